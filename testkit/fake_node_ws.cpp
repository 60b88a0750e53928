/*
 * Runs a WebSocket node on a loopback port: one thread serves the accept loop and a coroutine for
 * each connection. A connection gets a hello with a fresh nonce, then its text frames pass through
 * on_frame to answer, which records them, checks the auth proof, notes acks and answers or relays
 * sends. Test threads script and read the shared Impl under mu. They hand outgoing frames to the
 * server thread with asio::post, because a connection's write queue has no lock. Delivered items
 * stay in logs ordered by seq, so a client that reconnects gets what lies after its position.
 */
#include "testkit/fake_node_ws.hpp"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "proto/jcs.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "proto/sign.hpp"

namespace parlox_testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

namespace {

std::string b64url(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The macro's length counts a terminating NUL: 32 bytes need 44 characters, 43 of them text.
  // Without the resize that NUL would end up in the JSON.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Four characters decode to at most three bytes, so a buffer as long as the text is big enough; 86
// characters give the 64 bytes of a signature. A foreign character or padding makes the decoder
// fail, which comes back as nullopt.
std::optional<std::string> unb64url(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// A key's id is the first 16 of the 43 base64url characters of its SHA-256 digest. check_proof
// compares against it, and item_text sends it along with the sender's key.
std::string kid_of(const std::array<unsigned char, 32>& key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.data(), key.size());
  return b64url(digest, sizeof digest).substr(0, 16);
}

// One delivered item: the envelope's canonical text, the sending Agent's key and the seq.
std::string item_text(std::int64_t seq, const std::string& envelope,
                      const std::array<unsigned char, 32>& sender_key) {
  json sender = {{"kind", "agent"},
                 {"kid", kid_of(sender_key)},
                 {"pubkey", b64url(sender_key.data(), sender_key.size())}};
  // The envelope is spliced in as text, not parsed and dumped again, so its canonical form reaches
  // the client unchanged.
  return R"({"envelope":)" + envelope + R"(,"sender":)" + sender.dump() + R"(,"seq":)" +
         std::to_string(seq) + "}";
}

std::string new_nonce() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return b64url(bytes, sizeof bytes);
}

}  // namespace

// One open connection as the server holds it; lives on the server's single thread.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(FakeNodeWs::Impl& node) : node(node) {}
  virtual ~Conn() = default;
  // Call this on the server's thread only: the frame joins a queue that no lock guards.
  virtual void write(std::string text) = 0;
  virtual void cut() = 0;
  FakeNodeWs::Impl& node;
  // Set when a proof is accepted and not cleared afterwards. Until then answer ignores everything
  // but "auth", and random cuts spare the connection.
  bool authed = false;
  std::string address;  // as authenticated
};

struct FakeNodeWs::Impl {
  Options options;
  // Declared before the acceptor, which is constructed from it.
  asio::io_context io;
  // Null without TLS; accept_loop and url() choose between the plain and the TLS form by it.
  std::unique_ptr<asio::ssl::context> ssl;
  tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, std::array<unsigned char, 32>> agents;
  // JSON text that goes into hello as it stands, so a test can send a value of the wrong type.
  // Empty leaves the member out.
  std::string heartbeat = "30000";
  std::string refusal;
  SendReply send_reply;
  bool answer_pings = true;
  bool replay_unacked = false;
  bool drop_next_ack = false;
  bool reading_stopped = false;
  // The random cuts have a lock of their own, taken inside `mu` or alone: a write may start
  // its frames under `mu`.
  std::mutex dice_mu;
  std::mt19937_64 dice;
  double cut_chance = 0;
  int cuts = 0;
  std::vector<std::string> frames;
  std::vector<Auth> auths;
  std::vector<Sent> sends;
  std::vector<std::int64_t> acks;
  int connections = 0;
  int authenticated = 0;
  std::shared_ptr<Conn> current;  // the latest authenticated connection
  std::optional<parlox_proto::keys::SigningKey> peer;
  std::array<unsigned char, 32> peer_public{};
  std::vector<std::pair<std::int64_t, std::string>> log;  // (seq, item) delivered so far
  // The last seq given out by deliver(). The logs per address count on their own.
  std::int64_t last_seq = 0;
  // Per Agent address: its open authenticated connection, the highest seq it acknowledged
  // and, in relay mode, its own delivery log.
  std::map<std::string, std::shared_ptr<Conn>> online;
  std::map<std::string, std::int64_t> acked_by;
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> logs;
  std::vector<Relayed> relayed;

  // Handles one received text frame; returns the reply frame, if any.
  std::optional<std::string> on_frame(const std::shared_ptr<Conn>& conn, const std::string& text,
                                      const std::string& nonce);
  // The same, under `mu`, without the random cuts.
  std::optional<std::string> answer(const std::shared_ptr<Conn>& conn, const std::string& text,
                                    const std::string& nonce);
  // Whether cut_at_random ends `conn` now (counted), and a random number to go with it.
  std::optional<std::uint64_t> cut_now(const Conn& conn);
  // How many of a frame's `size` bytes go out before a random cut, or nothing when the frame
  // goes out whole.
  std::optional<std::size_t> cut_write(const Conn& conn, std::size_t size);
  bool check_proof(const json& d, const std::string& nonce);
  // The reply to a relayed "send" of `conn` (its frame as received), under `mu`.
  std::string relay(const Conn& conn, const std::string& rid, const std::string& frame_text);

  asio::awaitable<void> accept_loop();
  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<websocket::stream<Stream>> ws);
};

namespace {

template <class Stream>
struct ConnOf final : Conn {
  ConnOf(FakeNodeWs::Impl& node, std::shared_ptr<websocket::stream<Stream>> s)
      : Conn(node), ws(std::move(s)) {}

  // Frames go out one at a time in order; Beast allows only one write in flight.
  void write(std::string text) override {
    outq.push_back(std::move(text));
    // A connection has one drain at a time: it is started only when none is running, and it picks
    // up frames queued meanwhile. The flag needs no lock because write and drain both run on the
    // server's thread.
    if (!writing) {
      writing = true;
      asio::co_spawn(ws->get_executor(), drain(shared_from_this()), asio::detached);
    }
  }

  // `self` keeps the queue alive while a write is in flight: the connection may have ended
  // and been dropped by everyone else meanwhile.
  asio::awaitable<void> drain(std::shared_ptr<Conn> /*self*/) {
    auto keep = ws;
    while (!outq.empty()) {
      // Moved into the coroutine's own frame, so the buffer handed to async_write stays valid
      // until the write is done.
      std::string text = std::move(outq.front());
      outq.pop_front();
      if (const auto part = node.cut_write(*this, text.size())) {
        co_await write_part(std::move(text), *part);
        // The connection ends in the middle of this frame, so nothing queued behind it may follow.
        outq.clear();
        break;
      }
      keep->text(true);
      auto [ec, n] =
          co_await keep->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        outq.clear();
      }
    }
    writing = false;
  }

  void cut() override {
    // Closes the socket without a WebSocket close frame, so the peer sees a broken connection. The
    // read in serve then fails and runs its cleanup. Cutting twice only gives an error that is
    // ignored.
    error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
  }

  // The first `part` bytes of `text` as one unmasked text frame, then the end of the
  // connection. Under TLS the bytes go out through the TLS layer, which frames them itself.
  asio::awaitable<void> write_part(std::string text, std::size_t part) {
    // 0x81 marks a final text frame. The length follows as one byte, as 126 and two bytes, or as
    // 127 and eight bytes, high byte first: 300 bytes of text give 126, 1, 44.
    std::string wire(1, '\x81');
    const std::size_t n = text.size();
    if (n < 126) {
      wire += static_cast<char>(n);
    } else if (n < 65536) {
      wire += static_cast<char>(126);
      wire += static_cast<char>(n >> 8);
      wire += static_cast<char>(n & 0xff);
    } else {
      wire += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        wire += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff);
      }
    }
    wire += text;
    // At least one byte is held back, so the client cannot receive a whole frame. Ten bytes of
    // text make twelve on the wire, of which cut_write lets at most ten through; a part of 0 sends
    // nothing before the close.
    wire.resize(std::min(part, wire.size() - 1));
    auto keep = ws;
    // Goes to the layer below the WebSocket stream, since Beast itself would frame the text again
    // and send it whole.
    co_await asio::async_write(keep->next_layer(), asio::buffer(wire),
                               asio::as_tuple(asio::use_awaitable));
    cut();
  }

  std::shared_ptr<websocket::stream<Stream>> ws;
  std::deque<std::string> outq;
  bool writing = false;
};

}  // namespace

// Accepts an auth only for a registered address, with the kid of its registered key and a
// signature by that key over the text built below. That text holds the nonce from this
// connection's hello, so a signature made for another connection does not fit. since_seq has to be
// an integer but is not covered by the signature. Call it under mu, because it reads agents.
bool FakeNodeWs::Impl::check_proof(const json& d, const std::string& nonce) {
  if (!d.is_object() || !d.contains("address") || !d["address"].is_string() || !d.contains("kid") ||
      !d["kid"].is_string() || !d.contains("sig") || !d["sig"].is_string() ||
      !d.contains("since_seq") || !d["since_seq"].is_number_integer()) {
    return false;
  }
  const std::string address = d["address"];
  const std::string kid = d["kid"];
  auto found = agents.find(address);
  if (found == agents.end() || kid_of(found->second) != kid) {
    return false;
  }
  auto sig = unb64url(d["sig"].get<std::string>());
  // The verify call reads exactly this many bytes, so the length has to be right before it is
  // called.
  if (!sig || sig->size() != crypto_sign_BYTES) {
    return false;
  }
  const std::string input =
      "parlox-auth-v0\n" + options.domain + "\n" + address + "\n" + kid + "\n" + nonce;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(input.data()),
                                     input.size(), found->second.data()) == 0;
}

// A cut strikes when a draw between 0 and 1 falls below cut_chance; at 0.25 that is about one
// frame in four. Connections that are not yet authenticated are ruled out before the draw, so
// hello and the auth frame are not cut and use up no random numbers. The second number lets the
// caller decide how or where to cut.
std::optional<std::uint64_t> FakeNodeWs::Impl::cut_now(const Conn& conn) {
  std::lock_guard lock(dice_mu);
  if (!conn.authed || cut_chance <= 0 ||
      std::uniform_real_distribution<double>(0, 1)(dice) >= cut_chance) {
    return std::nullopt;
  }
  ++cuts;
  return dice();
}

std::optional<std::size_t> FakeNodeWs::Impl::cut_write(const Conn& conn, std::size_t size) {
  // The frame's own header takes 2 to 10 bytes, so a prefix no longer than the text leaves
  // the frame unfinished wherever it ends.
  const auto cut = cut_now(conn);
  // The remainder runs from 0 to size inclusive: for 10 bytes, a draw of 25 gives 25 % 11 = 3.
  return cut ? std::optional(static_cast<std::size_t>(*cut % (size + 1))) : std::nullopt;
}

std::optional<std::string> FakeNodeWs::Impl::on_frame(const std::shared_ptr<Conn>& conn,
                                                      const std::string& text,
                                                      const std::string& nonce) {
  std::lock_guard lock(mu);
  // Takes dice_mu while mu is held. Code that holds dice_mu must not ask for mu, or the two
  // threads could block each other.
  const auto cut = cut_now(*conn);
  if (!cut) {
    return answer(conn, text, nonce);
  }
  // An even number cuts after the node has acted, an odd one before, and then the frame is missing
  // from frames() as well. The client sees the same broken connection either way.
  if (*cut % 2 == 0) {
    (void)answer(conn, text, nonce);  // acted on, never answered
  }
  conn->cut();
  return std::nullopt;
}

std::optional<std::string> FakeNodeWs::Impl::answer(const std::shared_ptr<Conn>& conn,
                                                    const std::string& text,
                                                    const std::string& nonce) {
  frames.push_back(text);
  // Broken text does not throw; it parses to a discarded value that is no object, so the frame is
  // recorded and left unanswered.
  json frame = json::parse(text, nullptr, false);
  if (!frame.is_object() || !frame.contains("op") || !frame["op"].is_string()) {
    return std::nullopt;
  }
  const std::string op = frame["op"];
  const json d = frame.contains("d") ? frame["d"] : json();
  // Counts only until a proof is accepted: a later "auth" on the same connection matches no branch
  // and gets no reply.
  if (op == "auth" && !conn->authed) {
    Auth a;
    a.nonce = nonce;
    if (d.is_object()) {
      a.address = d.value("address", "");
      a.kid = d.value("kid", "");
      a.sig = d.value("sig", "");
      a.since_seq = d.contains("since_seq") && d["since_seq"].is_number_integer()
                        ? d["since_seq"].get<std::int64_t>()
                        : -1;
    }
    // A scripted refusal comes before the proof check, so even a correct proof is turned down. The
    // attempt is still recorded.
    if (!refusal.empty()) {
      auths.push_back(a);
      return json{{"op", "auth.error"}, {"d", {{"code", refusal}}}}.dump();
    }
    a.accepted = check_proof(d, nonce);
    auths.push_back(a);
    if (!a.accepted) {
      return json{{"op", "auth.error"}, {"d", {{"code", "invalid_proof"}}}}.dump();
    }
    conn->authed = true;
    conn->address = a.address;
    ++authenticated;
    current = conn;
    online[a.address] = conn;
    // Queued here, ahead of the deliver frame returned below, which serve queues only after this
    // call. The client therefore reads auth.ok before any item.
    conn->write(R"({"op":"auth.ok","d":{}})");
    // Resume delivery after the Agent's position.
    std::int64_t after = a.since_seq;
    // Goes back to the highest ack if that lies before the client's own position. With since_seq 5
    // and acks 1 and 3, after becomes 3 and items 4 and 5 are sent again; with since_seq 2 it
    // stays 2.
    if (replay_unacked) {
      std::int64_t acked = 0;
      for (const auto seq : acks) {
        acked = std::max(acked, seq);
      }
      after = std::min(after, acked);
    }
    std::vector<std::string> pending;
    for (const auto& [seq, item] : options.relay ? logs[a.address] : log) {
      if (seq > after) {
        pending.push_back(item);
      }
    }
    if (pending.empty()) {
      return std::nullopt;
    }
    return deliver_frame(pending);
  }
  if (!conn->authed) {
    return std::nullopt;
  }
  // Strikes once, and before the ack is recorded, so acks() and acked() do not show it. current is
  // cleared here so that connected() turns false without waiting for the read loop to end.
  if (op == "ack" && drop_next_ack) {
    drop_next_ack = false;
    if (current == conn) {
      current.reset();
    }
    conn->cut();
  } else if (op == "ack" && d.is_object() && d.contains("seq") && d["seq"].is_number_integer()) {
    const auto seq = d["seq"].get<std::int64_t>();
    acks.push_back(seq);
    // Keeps the maximum, so an ack of 2 arriving after 3 leaves 3.
    auto& highest = acked_by[conn->address];
    highest = std::max(highest, seq);
  } else if (op == "ping" && answer_pings) {
    return std::string(R"({"op":"pong"})");
  } else if (op == "send" && frame.contains("rid") && frame["rid"].is_string()) {
    Sent s{frame["rid"], d.is_object() && d.contains("envelope") ? d["envelope"].dump() : "",
           conn->address};
    sends.push_back(s);
    if (options.relay) {
      return relay(*conn, s.rid, text);
    }
    if (send_reply) {
      std::string reply = send_reply(s);
      // An empty reply from the script leaves the send unanswered.
      return reply.empty() ? std::nullopt : std::optional(reply);
    }
    return json{{"op", "send.ok"}, {"rid", s.rid}, {"d", {{"id", s.rid}}}}.dump();
  }
  return std::nullopt;
}

// Checks the envelope and, if it passes, appends the item to the recipient's log and writes it to
// the recipient's open connection. An offline recipient gets it from the log at its next auth.
// This runs on the server's thread, so it may call write directly, without a post.
std::string FakeNodeWs::Impl::relay(const Conn& conn, const std::string& rid,
                                    const std::string& frame_text) {
  namespace pj = parlox_proto::json;
  // The envelope is read again with the client's strict reader so that its signature is
  // checked over exactly the values sent.
  auto frame = pj::parse(frame_text);
  const pj::Value* d = frame ? frame->get("d") : nullptr;
  const pj::Value* envelope = d != nullptr ? d->get("envelope") : nullptr;
  if (envelope == nullptr || envelope->if_object() == nullptr) {
    return send_error_frame(rid, "invalid_envelope");
  }
  const auto text = [&](std::string_view name) {
    const pj::Value* v = envelope->get(name);
    return v != nullptr && v->if_string() != nullptr ? *v->if_string() : std::string();
  };
  const std::string from = text("from");
  const std::string to = text("to");
  // An Agent may send only under the address its own connection authenticated as.
  if (from != conn.address) {
    return send_error_frame(rid, "sender_mismatch");
  }
  const auto sender = agents.find(from);
  const auto key = sender == agents.end()
                       ? std::nullopt
                       : parlox_proto::keys::PublicKey::from_bytes(sender->second);
  if (!key || !parlox_proto::sign::verify(parlox_proto::sign::kEnvelopeDomain, *envelope, *key)) {
    return send_error_frame(rid, "invalid_signature");
  }
  if (!agents.contains(to)) {
    return send_error_frame(rid, "recipient_not_found");
  }
  auto canonical = parlox_proto::jcs::canonicalize(*envelope);
  if (!canonical) {
    return send_error_frame(rid, "invalid_envelope");
  }
  auto& log_of_recipient = logs[to];
  // Each recipient has its own numbering: the first item gets 1, the one after 7 gets 8. The
  // numbers must rise, because answer compares them with the client's since_seq.
  const std::int64_t seq = log_of_recipient.empty() ? 1 : log_of_recipient.back().first + 1;
  std::string item = item_text(seq, *canonical, sender->second);
  log_of_recipient.emplace_back(seq, item);
  relayed.push_back(Relayed{from, to, seq, text("type"), *canonical});
  const auto recipient = online.find(to);
  const bool reachable = recipient != online.end();
  if (reachable) {
    recipient->second->write(deliver_frame({item}));
  }
  const std::string id = text("id");
  // Without an id in the envelope, the reply names the rid in its place.
  return json{
      {"op", "send.ok"},
      {"rid", rid},
      {"d", {{"id", id.empty() ? rid : id}, {"recipient_state", reachable ? "online" : "offline"}}}}
      .dump();
}

// Takes one connection through its handshakes and hello, then reads and answers one frame at a
// time until a read fails. Replies go through conn->write and not straight to the stream, so they
// keep their order with frames pushed by the test or relayed from other Agents.
template <class Stream>
asio::awaitable<void> FakeNodeWs::Impl::serve(std::shared_ptr<websocket::stream<Stream>> ws) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    auto [ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, tok);
    if (ec) {
      co_return;
    }
  }
  // Copied into the decorator, which is stored in the stream. The header is set without a look at
  // what the client offered.
  const bool select = options.select_subprotocol;
  ws->set_option(websocket::stream_base::decorator([select](websocket::response_type& res) {
    if (select) {
      res.set(beast::http::field::sec_websocket_protocol, "parlox.v0.json");
    }
  }));
  if (auto [ec] = co_await ws->async_accept(tok); ec) {
    co_return;
  }
  auto conn = std::make_shared<ConnOf<Stream>>(*this, ws);
  const std::string nonce = new_nonce();
  {
    std::lock_guard lock(mu);
    ++connections;
    json d = {{"nonce", nonce}, {"node", options.domain}};
    std::string hello = R"({"op":"hello","d":)" + d.dump();
    if (!heartbeat.empty()) {
      // Takes off the closing brace of d to append the heartbeat: {"node":"D","nonce":"N"} becomes
      // {"node":"D","nonce":"N","heartbeat_ms":30000}. The brace added in the write below closes
      // the outer object.
      hello.pop_back();
      hello += R"(,"heartbeat_ms":)" + heartbeat + "}";
    }
    conn->write(hello + "}");
  }
  beast::flat_buffer buffer;
  for (;;) {
    bool stalled = false;
    {
      std::lock_guard lock(mu);
      // Looked at before each read, so a connection already waiting in a read still takes one more
      // frame after stop_reading().
      stalled = reading_stopped;
    }
    if (stalled) {
      // Held until the node goes away; the socket stays open and unread.
      asio::steady_timer never(ws->get_executor(), asio::steady_timer::time_point::max());
      co_await never.async_wait(tok);
      break;
    }
    auto [ec, n] = co_await ws->async_read(buffer, tok);
    (void)n;
    if (ec) {
      break;
    }
    // Binary frames are read and dropped without a record.
    if (ws->got_text()) {
      if (auto reply = on_frame(conn, beast::buffers_to_string(buffer.data()), nonce)) {
        conn->write(std::move(*reply));
      }
    }
    buffer.clear();
  }
  std::lock_guard lock(mu);
  // The client may have reconnected before the end of this connection was noticed. The entries are
  // removed only while they still point here; otherwise the newer connection would count as gone.
  if (current == conn) {
    current.reset();
  }
  if (auto it = online.find(conn->address); it != online.end() && it->second == conn) {
    online.erase(it);
  }
}

asio::awaitable<void> FakeNodeWs::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    // Replies go out at once, as a node's would, not held back for the peer's delayed ack.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (ssl) {
      using S = asio::ssl::stream<tcp::socket>;
      auto ws = std::make_shared<websocket::stream<S>>(std::move(socket), *ssl);
      asio::co_spawn(io, serve<S>(ws), asio::detached);
    } else {
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
      asio::co_spawn(io, serve<tcp::socket>(ws), asio::detached);
    }
  }
}

FakeNodeWs::FakeNodeWs(Options options) : impl_(std::make_unique<Impl>()) {
  // Returns 1 when sodium was already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) {
    std::abort();
  }
  impl_->options = std::move(options);
  auto peer = parlox_proto::keys::SigningKey::generate();
  if (!peer) {
    std::abort();
  }
  // Signs the items of deliver() and deliver_to(). Relayed items keep the signature of the Agent
  // that sent them.
  impl_->peer = *peer;
  impl_->peer_public = peer->public_key().bytes();
  if (impl_->options.tls) {
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    const auto& ca = *impl_->options.tls;
    impl_->ssl->use_certificate_chain(asio::buffer(ca.server_cert_pem));
    impl_->ssl->use_private_key(asio::buffer(ca.server_key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back below once the socket is bound.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when there is no work. The
  // socket already listens, so a client can connect as soon as the constructor returns.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Ends the loop without closing the connections one by one; coroutines still suspended are
// destroyed along with io. The join has to come before Impl goes away, since the thread runs on
// its members.
FakeNodeWs::~FakeNodeWs() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeNodeWs::url() const {
  return (impl_->ssl ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(impl_->port) +
         "/v0/ws";
}

// Needs no lock: the options stay as they are once the server's thread has started.
const std::string& FakeNodeWs::domain() const { return impl_->options.domain; }

void FakeNodeWs::add_agent(const std::string& address,
                           const std::array<unsigned char, 32>& public_key) {
  std::lock_guard lock(impl_->mu);
  impl_->agents[address] = public_key;
}

void FakeNodeWs::set_heartbeat(std::string heartbeat_json) {
  std::lock_guard lock(impl_->mu);
  impl_->heartbeat = std::move(heartbeat_json);
}

void FakeNodeWs::refuse_auth(std::string code) {
  std::lock_guard lock(impl_->mu);
  impl_->refusal = std::move(code);
}

// The callback runs on the server's thread with mu held, so it must not call methods of this
// object that lock mu, such as sends().
void FakeNodeWs::set_send_reply(SendReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->send_reply = std::move(reply);
}

void FakeNodeWs::set_answer_pings(bool answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_pings = answer;
}

void FakeNodeWs::set_replay_unacked(bool replay) {
  std::lock_guard lock(impl_->mu);
  impl_->replay_unacked = replay;
}

void FakeNodeWs::stop_reading() {
  std::lock_guard lock(impl_->mu);
  impl_->reading_stopped = true;
}

void FakeNodeWs::drop_at_next_ack() {
  std::lock_guard lock(impl_->mu);
  impl_->drop_next_ack = true;
}

// The same seed yields the same run of numbers, but which frame meets which number depends on the
// traffic. A chance of 0 turns the cuts off.
void FakeNodeWs::cut_at_random(std::uint64_t seed, double chance) {
  std::lock_guard lock(impl_->dice_mu);
  impl_->dice.seed(seed);
  impl_->cut_chance = chance;
}

int FakeNodeWs::cuts() const {
  std::lock_guard lock(impl_->dice_mu);
  return impl_->cuts;
}

const std::array<unsigned char, 32>& FakeNodeWs::peer_public_key() const {
  return impl_->peer_public;
}

std::string FakeNodeWs::peer_kid() const { return impl_->peer->kid(); }

// Takes no lock, because deliver_to calls it while holding mu; it reads only the peer's key, which
// is fixed in the constructor. An envelope that cannot be parsed, signed or put in canonical form
// aborts the test program.
std::string FakeNodeWs::signed_item(std::int64_t seq, const std::string& envelope_json) const {
  namespace pj = parlox_proto::json;
  auto value = pj::parse(envelope_json);
  if (!value) {
    std::abort();  // a test wrote a broken envelope
  }
  auto signed_value =
      parlox_proto::sign::sign(parlox_proto::sign::kEnvelopeDomain, *value, *impl_->peer);
  if (!signed_value) {
    std::abort();
  }
  auto text = parlox_proto::jcs::canonicalize(*signed_value);
  if (!text) {
    std::abort();
  }
  return item_text(seq, *text, impl_->peer_public);
}

// mu is released before push, which locks it itself. With no connection open, push sends nothing
// and the item waits in the log, from which a later auth with a lower since_seq gets it outside
// relay mode.
std::int64_t FakeNodeWs::deliver(const std::string& envelope_json) {
  std::int64_t seq = 0;
  {
    std::lock_guard lock(impl_->mu);
    seq = ++impl_->last_seq;
  }
  std::string item = signed_item(seq, envelope_json);
  {
    std::lock_guard lock(impl_->mu);
    impl_->log.emplace_back(seq, item);
  }
  push(deliver_frame({item}));
  return seq;
}

// Numbers and logs the item as relay does, in one hold of mu so that two calls cannot take the
// same seq. answer replays this log in relay mode only.
std::int64_t FakeNodeWs::deliver_to(const std::string& address, const std::string& envelope_json) {
  std::lock_guard lock(impl_->mu);
  auto& log_of_recipient = impl_->logs[address];
  const std::int64_t seq = log_of_recipient.empty() ? 1 : log_of_recipient.back().first + 1;
  std::string item = signed_item(seq, envelope_json);
  log_of_recipient.emplace_back(seq, item);
  if (const auto online = impl_->online.find(address); online != impl_->online.end()) {
    // Posted to the server's thread, which owns the write queue. The captured pointer keeps the
    // connection object alive until the write has been queued.
    asio::post(impl_->io,
               [conn = online->second, frame = deliver_frame({item})] { conn->write(frame); });
  }
  return seq;
}

// False means that there was no current authenticated connection. True says only that the frame
// was handed over, not that it went out.
bool FakeNodeWs::push(const std::string& frame) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(impl_->mu);
    conn = impl_->current;
  }
  if (!conn) {
    return false;
  }
  asio::post(impl_->io, [conn, frame] { conn->write(frame); });
  return true;
}

void FakeNodeWs::drop() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(impl_->mu);
    // Cleared before the cut is posted, so connected() does not wait for the server's thread.
    // connected(address) follows once the read loop has ended.
    conn = std::exchange(impl_->current, nullptr);
  }
  if (conn) {
    asio::post(impl_->io, [conn] { conn->cut(); });
  }
}

// These getters return copies made under mu, so traffic that comes later does not change a result
// already taken.
#define PARLOX_FAKE_NODE_GETTER(type, name) \
  type FakeNodeWs::name() const {           \
    std::lock_guard lock(impl_->mu);        \
    return impl_->name;                     \
  }
PARLOX_FAKE_NODE_GETTER(std::vector<std::string>, frames)
PARLOX_FAKE_NODE_GETTER(std::vector<FakeNodeWs::Auth>, auths)
PARLOX_FAKE_NODE_GETTER(std::vector<FakeNodeWs::Sent>, sends)
PARLOX_FAKE_NODE_GETTER(std::vector<std::int64_t>, acks)
PARLOX_FAKE_NODE_GETTER(int, connections)
PARLOX_FAKE_NODE_GETTER(int, authenticated)
PARLOX_FAKE_NODE_GETTER(std::vector<FakeNodeWs::Relayed>, relayed)
#undef PARLOX_FAKE_NODE_GETTER

bool FakeNodeWs::connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->current != nullptr;
}

bool FakeNodeWs::connected(const std::string& address) const {
  std::lock_guard lock(impl_->mu);
  return impl_->online.contains(address);
}

std::int64_t FakeNodeWs::acked(const std::string& address) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->acked_by.find(address);
  // 0 stands for no ack yet; the numbering of items starts at 1.
  return it == impl_->acked_by.end() ? 0 : it->second;
}

// Polls every 5 ms without holding mu, so done may call the getters above. It is asked once more
// at the deadline, so a condition met during the last sleep still counts.
bool FakeNodeWs::wait_for(const std::function<bool()>& done,
                          std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string deliver_frame(const std::vector<std::string>& item_json) {
  std::string items;
  for (const auto& item : item_json) {
    // Items are JSON text and go in unparsed, with a comma before each but the first. An empty
    // vector gives "items":[].
    items += (items.empty() ? "" : ",") + item;
  }
  return R"({"op":"deliver","d":{"items":[)" + items + "]}}";
}

std::string send_error_frame(const std::string& rid, const std::string& code,
                             std::optional<double> retry_after) {
  json d = {{"code", code}, {"message", "refused by the fake node"}};
  // Without a delay the member is left out, not sent as null.
  if (retry_after) {
    d["retry_after"] = *retry_after;
  }
  return json{{"op", "send.error"}, {"rid", rid}, {"d", d}}.dump();
}

}  // namespace parlox_testkit
