// One attempt of an Agent's WebSocket link: open the connection, answer the node's "hello" with
// the signed "auth", then the online loop that pings, reports status changes, sends the due
// outbox rows (at most 16 awaiting an answer) and hands every received frame to `handle`.
// The rest of the link (identity, store, outbox wake and waiters, status slot, stop flag, the
// message handler and inbound item processing) is reached through `SessionLink`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "client/async/notify.hpp"
#include "client/async/watch.hpp"
#include "client/link/frames.hpp"
#include "client/link/link_state.hpp"
#include "client/link/ws_transport.hpp"
#include "client/state/error.hpp"
#include "client/state/store.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "proto/time.hpp"

namespace parlox_client::connection {

using store::Async;

// What a session needs of its Agent's link. The link handle implements it over its shared
// state and its message handler; tests implement it with fakes.
class SessionLink {
 public:
  virtual ~SessionLink() = default;

  virtual const std::string& address() const = 0;
  virtual const std::string& domain() const = 0;  // the node's, as configured
  virtual const std::string& url() const = 0;     // the node's WebSocket URL
  virtual const LinkSettings& settings() const = 0;
  virtual const parlox_proto::keys::SigningKey& key() const = 0;
  virtual store::Store& store() = 0;
  // The outbox's single-permit wake.
  virtual async::Notify& wake() = 0;
  // A receiver of the stop flag (true: stop).
  virtual async::Watch<bool>::Receiver stop_receiver() = 0;
  // A copy of the status slot, taken under its lock.
  virtual ReportedStatus status() = 0;
  virtual void publish(const State& state) = 0;

  // Seals a stored unsigned envelope for sending now: the wire text or the sealing error.
  [[nodiscard]] virtual std::expected<std::string, error::Error> seal(
      const parlox_proto::json::Value& unsigned_envelope, parlox_proto::time::Timestamp now) = 0;

  // The waiter of a message id: the final verdict (removes the waiter), or a postponement
  // (told at most once; the waiter stays).
  virtual void resolve(const std::string& id,
                       std::variant<SendAccepted, error::NodeError> verdict) = 0;
  virtual void postpone(const std::string& id, const error::NodeError& refusal,
                        std::uint64_t next_attempt_at) = 0;

  // The message handler.
  virtual Async<void> on_online() = 0;
  virtual Async<void> on_sent(store::Transaction& tx, const std::string& sent_text,
                              const SendAccepted& accepted) = 0;
  virtual boost::asio::awaitable<void> on_send_failed(std::string id, error::NodeError refusal) = 0;

  // Processes the items of one "deliver" frame, each in its own committed transaction, until
  // the stop is set; the seq of the last one committed, or nothing when none was. The items are
  // taken, so that a large one is not held twice.
  virtual Async<std::optional<std::int64_t>> deliver(parlox_proto::json::Array items) = 0;

  // The reliable HTTP inbox, run in place of the WebSocket when the node demands it; returns
  // normally when stopped.
  virtual Async<void> reliable_session() = 0;

  // Whether the link has logged that the node sent a message too large to take. A node
  // delivers it again on every connection, each of which it ends: told once, not every time.
  bool told_message_too_large = false;
};

// Message id -> sealed text of every "send" written on this connection and not yet answered.
using InFlight = std::map<std::string, std::string>;

// The outcome of one frame: go on, end the session, or fail (ends the session as lost).
using FrameOutcome = std::optional<SessionEnd>;

// Opens the WebSocket to link.url(). Errors are Network errors with the transport's text.
Async<ws_transport::Connection> open(SessionLink& link);

// Reads the hello, checks the node's domain, sends the signed "auth" and reads the answer:
// the heartbeat interval, or an end (Rejected with the node's code; Lost(false) otherwise).
boost::asio::awaitable<std::variant<std::chrono::milliseconds, SessionEnd>> authenticate(
    ws_transport::Connection& conn, SessionLink& link);

// The online loop; runs until the connection ends, the node ends it or the link stops.
boost::asio::awaitable<SessionEnd> online(std::chrono::milliseconds heartbeat, SessionLink& link,
                                          ws_transport::Connection& conn);

// The online loop's writes on its connection, each bounded by the ping deadline and the stop:
// a node that stops reading would otherwise hold the loop, its pings and its stop until TCP
// gives up, many minutes later. A write cut short leaves the stream in the middle of a frame,
// so the connection is dropped with it and the loop ends.
class FrameWriter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  FrameWriter(ws_transport::Connection& conn, async::Watch<bool>::Receiver stop)
      : conn_(conn), stop_(std::move(stop)) {}

  // Gives the moment by which a write must be over, asked as each write starts (a frame's
  // items may take long before their ack is written).
  void bound_by(std::function<TimePoint()> deadline) { deadline_ = std::move(deadline); }

  // Writes one frame, given up at the deadline or the stop. Error: the transport's failure, or
  // the cut (then `cut` says why).
  Async<void> send(std::string text);

  // Writes the loop's last frame once the stop is set (the ack of the items committed before
  // it): given up at the deadline or after a short grace instead of at once.
  Async<void> send_parting(std::string text);

  // Whether the stop is set.
  bool stopping() const { return stop_.get(); }

  // Why a write was given up: Stopped, or Lost when its deadline passed; nothing otherwise.
  const std::optional<SessionEnd>& cut() const { return cut_; }

 private:
  Async<void> write(std::string text, TimePoint until, bool heed_stop);

  ws_transport::Connection& conn_;
  async::Watch<bool>::Receiver stop_;
  std::function<TimePoint()> deadline_ = [] { return TimePoint::max(); };
  std::optional<SessionEnd> cut_;
};

struct FlushState;

// Dispatches one received frame (deliver, send.ok, send.error, superseded, reconnect). A
// "deliver" cut short by the stop still acknowledges the items committed before it. A deliver
// frame's items are handed over to the link, out of `frame`.
Async<FrameOutcome> handle(SessionLink& link, FrameWriter& out, FlushState& state,
                           parlox_proto::json::Value& frame);

// The treatment of a refused send: retried later while transient and attempts + 1 < 8, else
// failed for good (row 'failed', handler told, waiter resolved with the refusal).
Async<void> refused(SessionLink& link, const std::string& id, const error::NodeError& refusal);

// What a pass reads of the outbox: the rows due at `now` and the earliest time of a pending
// row that was not yet due then.
struct OutboxRows {
  std::int64_t now = 0;
  std::vector<store::Row> due;
  std::vector<store::Row> earliest;
  // Of the due rows the pass sends, those claimed for this process by the job that read them;
  // none when that job claimed nothing, and the pass claims them itself.
  std::optional<std::vector<std::string>> claimed;
};

// Everything the online loop needs to pass on between passes of its flush.
struct FlushState {
  InFlight in_flight;
  ReportedStatus last_status;  // what the node is believed to hold
  // The next pass's reads, made by the job that committed an answered message's deletion (the
  // pass follows it at once, and nothing but that job wrote the outbox in between).
  std::optional<OutboxRows> read_ahead;
};

// One pass: status when changed, then the due rows, freshly sealed; the milliseconds until
// the earliest row that is not yet due (none when there is none).
Async<std::optional<std::int64_t>> flush(SessionLink& link, FrameWriter& out, FlushState& state);

}  // namespace parlox_client::connection
