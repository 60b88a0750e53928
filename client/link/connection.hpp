// One Agent's node link as the rest of the client sees it: the `Handler` to which the link
// hands everything it receives, the `Shared` state of a link (endpoint, settings, outbox core,
// state and stop watches, status slot), the `AgentHandle` with which the daemon follows and
// stops it, the `StatusReporter` of the task engine, and `resolve`, which delivers the node's
// verdict on a message to the sender waiting for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/async/oneshot.hpp"
#include "client/async/watch.hpp"
#include "client/link/link_state.hpp"
#include "client/link/node.hpp"
#include "client/link/outbox.hpp"
#include "client/state/error.hpp"
#include "client/state/store.hpp"

namespace parlox_client::inbound {
struct Incoming;
struct Notice;
}  // namespace parlox_client::inbound

namespace parlox_client::connection {

// The Agent's message handler (in the daemon, the discovery channel around the task engine).
// The calls that take a transaction run inside the store transaction of the item or of the
// acceptance: everything they write commits or rolls back with it, and an error rolls it back.
// On the WebSocket road that transaction runs as one job on the store's worker thread, so these
// calls may run there: they use the transaction given, never acquire the store, and keep
// anything they share with other threads under a lock (or atomic).
class Handler {
 public:
  virtual ~Handler() = default;
  // Work on an accepted inbound envelope that needs no store (the archive append and its flush),
  // done on the WebSocket road before the item's transaction begins so that the connection is
  // not held for it: the returned job runs on its own executor (or on the store's worker) and
  // may fill `message`, which outlives it, for on_message, which must still do the work itself
  // when it finds it not done. This call itself may run on the store's worker. An error of the
  // job ends the item as one of on_message would, before anything was written to the store. By
  // default there is none.
  virtual std::optional<store::Prelude> prepare_message(inbound::Incoming& message);
  // An accepted inbound envelope.
  virtual store::Async<void> on_message(store::Transaction& tx,
                                        const inbound::Incoming& message) = 0;
  // A notice of the node.
  virtual store::Async<void> on_notice(store::Transaction& tx, const inbound::Notice& notice) = 0;
  // The transaction of the items just given to on_message or on_notice has committed. Work
  // they woke may read on a connection of its own, which sees their rows only from now on (a
  // wake inside the transaction can start a read that still finds the rows missing): it is
  // woken again here. By default nothing is.
  virtual void after_commit();
  // Once per attempt right after authentication (and by the reliable inbox when first online).
  virtual store::Async<void> on_online() = 0;
  // The node accepted a queued message; `envelope` is the sent wire text.
  virtual store::Async<void> on_sent(store::Transaction& tx, std::string_view envelope,
                                     const Accepted& accepted) = 0;
  // The node refused a queued message for good; the handler logs its own failures.
  virtual boost::asio::awaitable<void> on_send_failed(std::string id, NodeError error) = 0;
};

// The state of one link, shared by its handle, its supervisor task and its status reporters.
struct Shared {
  config::NodeEndpoint endpoint;
  LinkSettings settings;
  std::shared_ptr<OutboxInner> outbox;
  async::Watch<State> state_watch{State{state::Connecting{}}};
  async::Watch<bool> stop_watch{false};

  Shared(config::NodeEndpoint ep, LinkSettings s, std::shared_ptr<OutboxInner> box)
      : endpoint(std::move(ep)), settings(s), outbox(std::move(box)) {}

  // A copy of the status slot.
  [[nodiscard]] ReportedStatus status() const;
  // Replaces the status slot.
  void set_status(ReportedStatus status);

  // The Agent's address text (of the outbox's identity).
  [[nodiscard]] std::string agent() const;

 private:
  mutable std::mutex status_mutex_;
  ReportedStatus status_;  // initially "online", no reason, no queue
};

// The task engine's way to tell the link the Agent's status.
class StatusReporter {
 public:
  explicit StatusReporter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Replaces the whole status slot with copies of the values, then gives the outbox's wake so
  // that the link tells the node (a report made while nobody waits is not lost).
  void report(std::string state, std::optional<std::string> reason,
              std::optional<std::uint32_t> queue) const;

 private:
  std::shared_ptr<Shared> shared_;
};

// The daemon's handle on a running link: it owns the supervisor task.
class AgentHandle {
 public:
  using Supervisor = std::function<boost::asio::awaitable<void>(std::shared_ptr<Shared>)>;

  // Starts `supervisor(shared)` as a task on a strand of its own on `executor`, so the link's
  // coroutines never run at once however many threads run the executor. What the task throws
  // is logged.
  static AgentHandle start(const boost::asio::any_io_executor& executor,
                           std::shared_ptr<Shared> shared, Supervisor supervisor);

  // A receiver of the state that has already seen the current value.
  [[nodiscard]] async::Watch<State>::Receiver subscribe() const;
  // A status reporter sharing this link's state.
  [[nodiscard]] StatusReporter reporter() const { return StatusReporter(shared_); }
  [[nodiscard]] const std::shared_ptr<Shared>& shared() const { return shared_; }

  // Sets the stop flag (waking every receiver) and waits until the supervisor task finished.
  boost::asio::awaitable<void> shutdown() &&;

 private:
  AgentHandle(std::shared_ptr<Shared> shared, async::Oneshot<std::monostate>::Receiver done)
      : shared_(std::move(shared)), done_(std::move(done)) {}

  std::shared_ptr<Shared> shared_;
  async::Oneshot<std::monostate>::Receiver done_;  // closes when the supervisor task ends
};

// Removes the waiter of `id` and sends it `outcome`, closing its postponement channel. With no
// waiter (nobody waits, or it was resolved already) the outcome is dropped.
void resolve(Shared& shared, const std::string& id, Outcome outcome);

// Gives the waiter of `id`, if any, its one postponement notice; the waiter stays registered.
void postpone(Shared& shared, const std::string& id, Postponed postponed);

// Completes once the stop flag is true, or when the stop watch is gone.
boost::asio::awaitable<void> stopped(async::Watch<bool>::Receiver stop);

}  // namespace parlox_client::connection
