/*
 * Runs a node link as a detached coroutine and passes results between it and the code waiting on
 * it. The supervisor is spawned on a strand, and its completion handler fires a oneshot that
 * shutdown awaits after raising the stop flag. Verdicts and postponements go through the outbox's
 * waiters map: the entry is changed under the waiters mutex, and the sender taken from it is used
 * once the lock is released.
 */
#include "client/link/connection.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <utility>

#include "client/async/strand.hpp"

namespace parlox_client::connection {

namespace asio = boost::asio;

std::optional<store::Prelude> Handler::prepare_message(inbound::Incoming&) { return std::nullopt; }

void Handler::after_commit() {}

ReportedStatus Shared::status() const {
  // The returned copy is made before the lock is released, so it cannot mix the fields of two
  // reports.
  std::lock_guard held(status_mutex_);
  return status_;
}

void Shared::set_status(ReportedStatus status) {
  std::lock_guard held(status_mutex_);
  status_ = std::move(status);
}

std::string Shared::agent() const { return outbox->identity.address.to_string(); }

void StatusReporter::report(std::string state, std::optional<std::string> reason,
                            std::optional<std::uint32_t> queue) const {
  // The slot is written before the wake, so a link woken by it finds the new status.
  shared_->set_status(ReportedStatus{std::move(state), std::move(reason), queue});
  shared_->outbox->wake.notify();
}

AgentHandle AgentHandle::start(const asio::any_io_executor& executor,
                               std::shared_ptr<Shared> shared, Supervisor supervisor) {
  auto [done_tx, done_rx] = async::Oneshot<std::monostate>::channel();
  auto task = supervisor(shared);
  // The handler keeps `supervisor` alive until the task ends: a coroutine lambda reads its
  // captures from that object.
  asio::co_spawn(async::new_strand(executor), std::move(task),
                 [done = std::move(done_tx), agent = shared->agent(),
                  keep = std::move(supervisor)](std::exception_ptr e) mutable {
                   // The exception ends here: one leaving a completion handler would come out of
                   // the executor's run call.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       spdlog::error("node link task failed agent={} e={}", agent, ex.what());
                     } catch (...) {
                       spdlog::error("node link task failed agent={}", agent);
                     }
                   }
                   keep = nullptr;  // the task's frame is gone; its captures may go too
                   // Sent last, and after a failure too, so shutdown resumes only once this copy
                   // of the supervisor is released.
                   std::move(done).send(std::monostate{});
                 });
  return AgentHandle(std::move(shared), std::move(done_rx));
}

async::Watch<State>::Receiver AgentHandle::subscribe() const {
  return shared_->state_watch.subscribe();
}

asio::awaitable<void> AgentHandle::shutdown() && {
  shared_->stop_watch.send(true);
  co_await done_.ready();
}

void resolve(Shared& shared, const std::string& id, Outcome outcome) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard held(shared.outbox->waiters_mutex);
    // Taking the entry out under the lock means a second verdict for the same id finds nothing.
    auto node = shared.outbox->waiters.extract(id);
    if (node.empty()) {
      return;
    }
    waiter = std::move(node.mapped());
  }
  // Sent outside the lock; a receiver already gone just drops the value.
  if (waiter->acceptance) {
    std::move(*waiter->acceptance).send(std::move(outcome));
  }
  // Dropping the postponement sender closes that channel.
}

void postpone(Shared& shared, const std::string& id, Postponed postponed) {
  std::optional<async::Oneshot<Postponed>::Sender> sender;
  {
    std::lock_guard held(shared.outbox->waiters_mutex);
    auto it = shared.outbox->waiters.find(id);
    if (it == shared.outbox->waiters.end() || !it->second.postponement) {
      return;
    }
    sender = std::move(it->second.postponement);
    // A moved-from optional still holds a value, so without this reset a second postpone would
    // pass the check above and use a spent sender.
    it->second.postponement.reset();
  }
  std::move(*sender).send(std::move(postponed));
}

asio::awaitable<void> stopped(async::Watch<bool>::Receiver stop) {
  co_await stop.wait_for([](bool flag) { return flag; });
}

}  // namespace parlox_client::connection
