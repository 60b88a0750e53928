// The fake node's WebSocket side on loopback (ws:// or wss:// with a test CA): it says hello,
// checks each "auth" proof against the Agent keys it was given, records every frame, answers
// "send" with "send.ok" or a scripted reply, takes "ack"s, and lets a test push frames
// ("deliver", "superseded", "reconnect", ...) or cut the connection. In relay mode it is the
// node between its Agents instead: several Agents stay connected at once, and a "send" whose
// envelope comes from the sending Agent and carries that Agent's valid signature is delivered
// to the Agent it names, as an item with the sender's key, through that Agent's own delivery
// log. It runs its own thread; every member is safe to call from the test's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/test_ca.hpp"

namespace parlox_testkit {

class FakeNodeWs {
 public:
  struct Options {
    std::string domain = "node.test";  // sent in "hello" and bound into the auth proof
    std::optional<TestCa> tls;         // serve wss:// with this CA's server certificate
    bool select_subprotocol = true;    // false: answer the handshake without a subprotocol
    bool relay = false;                // relay "send"s between the Agents (see above)
  };

  // One "auth" frame as received, with the nonce of its connection's hello.
  struct Auth {
    std::string address, kid, sig, nonce;
    std::int64_t since_seq = -1;
    bool accepted = false;
  };

  // One "send" frame as received: the rid, the envelope as JSON text and the address the
  // connection authenticated as.
  struct Sent {
    std::string rid;
    std::string envelope;
    std::string from;
  };

  // One envelope the relay accepted: who sent it to whom, its seq in the recipient's delivery
  // log, its type, and the envelope as delivered (canonical JSON text, signature included).
  struct Relayed {
    std::string from, to;
    std::int64_t seq = 0;
    std::string type;
    std::string envelope;
  };

  // Decides the reply frame to a "send"; an empty text sends no reply.
  using SendReply = std::function<std::string(const Sent&)>;

  explicit FakeNodeWs(Options options);
  ~FakeNodeWs();
  FakeNodeWs(const FakeNodeWs&) = delete;
  FakeNodeWs& operator=(const FakeNodeWs&) = delete;

  // "ws://127.0.0.1:<port>/v0/ws" (or wss://localhost:<port>/v0/ws with TLS).
  std::string url() const;
  const std::string& domain() const;

  // Agents whose proofs are accepted: address and 32-byte Ed25519 public key.
  void add_agent(const std::string& address, const std::array<unsigned char, 32>& public_key);
  // The "hello"'s "d" object members after nonce and node: the raw JSON text of the
  // heartbeat_ms value ("" leaves it out). Default "30000".
  void set_heartbeat(std::string heartbeat_json);
  // Answers every later "auth" with "auth.error" and this code ("" restores checking).
  void refuse_auth(std::string code);
  // Replaces the default reply to "send" ({"op":"send.ok","rid":rid,"d":{"id":rid}}).
  void set_send_reply(SendReply reply);
  // Whether to answer {"op":"ping"} with {"op":"pong"} (default true).
  void set_answer_pings(bool answer);
  // Whether resuming after "auth.ok" starts after the lower of since_seq and the highest seq
  // acknowledged so far, as a node that never heard an ack replays (default false).
  void set_replay_unacked(bool replay);
  // From now on the node reads nothing more on any connection, old or new (a read already
  // under way still takes its frame), as a node stuck behind a full socket does: the Agent's
  // writes back up until its socket takes no more.
  void stop_reading();
  // The next "ack" is lost: the connection is cut when it arrives and it is not recorded.
  void drop_at_next_ack();
  // From now on the node cuts authenticated connections at random points, as a flaky network
  // between node and Agent does: every frame it reads or writes on one ends the connection
  // with chance `chance` (0 stops it), the dice seeded with `seed`. A frame being written
  // then goes out only in part (a prefix of its bytes on the wire, inside TLS on wss://); a
  // frame read is dropped, before or after the node acted on it (a "send" may thus be taken
  // with its "send.ok" never sent).
  void cut_at_random(std::uint64_t seed, double chance);
  int cuts() const;  // connections cut by cut_at_random

  // The peer whose envelopes this node delivers: its public key and kid.
  const std::array<unsigned char, 32>& peer_public_key() const;
  std::string peer_kid() const;
  // One delivered item for `envelope_json` (an envelope object without "sig"), signed by the
  // peer key: {"envelope":…,"sender":{"kid","kind":"agent","pubkey"},"seq":seq}.
  std::string signed_item(std::int64_t seq, const std::string& envelope_json) const;
  // Appends a signed item under the next seq to the delivery log and sends it in its own
  // "deliver" frame when an Agent is connected; returns the seq. After every "auth.ok" the
  // node delivers, in one frame, the logged items after the Agent's since_seq, as a node
  // resuming delivery does.
  std::int64_t deliver(const std::string& envelope_json);
  // In relay mode: the same, signed by the peer key, through `address`'s own delivery log and
  // to that Agent's open connection, if any; returns the seq in that log.
  std::int64_t deliver_to(const std::string& address, const std::string& envelope_json);

  // Sends one text frame on the current authenticated connection; false when there is none.
  bool push(const std::string& frame);
  // Cuts the current connection without a closing handshake.
  void drop();

  std::vector<std::string> frames() const;  // every text frame received, all connections
  std::vector<Auth> auths() const;
  std::vector<Sent> sends() const;
  std::vector<std::int64_t> acks() const;  // d.seq of every "ack"
  int connections() const;                 // WebSocket handshakes completed
  int authenticated() const;               // connections that got "auth.ok"
  bool connected() const;                  // an authenticated connection is open now
  // Whether `address` has an authenticated connection open now.
  bool connected(const std::string& address) const;
  // The highest seq that `address` acknowledged so far (0 before any).
  std::int64_t acked(const std::string& address) const;
  std::vector<Relayed> relayed() const;  // in the order accepted

  // Polls `done` until it holds or `timeout` passes; returns its last value.
  bool wait_for(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Helpers to build frames for push().
std::string deliver_frame(const std::vector<std::string>& item_json);
std::string send_error_frame(const std::string& rid, const std::string& code,
                             std::optional<double> retry_after = std::nullopt);

}  // namespace parlox_testkit
