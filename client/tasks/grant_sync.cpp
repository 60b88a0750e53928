#include "client/tasks/grant_sync.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "client/async/strand.hpp"
#include "client/tasks/grant_cache.hpp"
#include "client/tasks/task_manager.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;

void GrantSync::begin_pass() {
  std::lock_guard held(mutex_);
  current_ = std::exchange(ended_, std::nullopt);
  noted_ = false;
}

bool GrantSync::first_note() {
  std::lock_guard held(mutex_);
  return !std::exchange(noted_, true);
}

std::optional<GrantSync::Outcome> GrantSync::outcome() const {
  std::lock_guard held(mutex_);
  return current_;
}

bool GrantSync::ask(Why why, const asio::any_io_executor& strand,
                    const std::shared_ptr<asio::cancellation_signal>& signal) {
  std::lock_guard held(mutex_);
  if (stopped_) {
    return false;
  }
  if (running_) {
    if ((why & kContacts) != 0) {
      queued_ |= why;
    }
    return false;
  }
  if (why == kGrant && ended_) {
    return false;  // one ended during this pass: the next pass decides with it
  }
  running_ = true;
  reasons_ = why;
  strand_ = strand;
  signal_ = signal;
  return true;
}

GrantSync::End GrantSync::ended(Outcome outcome) {
  std::lock_guard held(mutex_);
  End out{reasons_, 0};
  ended_ = std::move(outcome);
  if (queued_ != 0 && !stopped_) {
    reasons_ = std::exchange(queued_, 0);
    out.again = reasons_;
    return out;
  }
  running_ = false;
  reasons_ = 0;
  queued_ = 0;
  idle_.notify();
  return out;
}

asio::awaitable<void> GrantSync::stop() {
  std::shared_ptr<asio::cancellation_signal> signal;
  asio::any_io_executor strand;
  {
    std::lock_guard held(mutex_);
    stopped_ = true;
    if (running_) {
      signal = signal_;
      strand = strand_;
    }
  }
  if (signal) {
    // The signal is emitted only on the refresh's own strand, and never under the mutex.
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  for (;;) {
    {
      std::lock_guard held(mutex_);
      if (!running_) {
        co_return;
      }
    }
    co_await idle_.wait();
  }
}

namespace {

GrantSync::Outcome refresh_caught(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::unexpected(error::Error::network(ex.what()));
  } catch (...) {
    return std::unexpected(error::Error::network("the grant refresh failed"));
  }
}

asio::awaitable<void> refresh_beside(std::shared_ptr<Inner> engine) {
  for (;;) {
    GrantSync::Outcome outcome;
    try {
      outcome = co_await refresh_grants(*engine);
    } catch (...) {
      outcome = refresh_caught(std::current_exception());
    }
    const auto end = engine->grant_sync.ended(outcome);
    if (!outcome) {
      if ((end.reasons & GrantSync::kStartUp) != 0) {
        spdlog::warn("could not sync grants; using the local copy error={} agent={}",
                     outcome.error().display(), engine->agent);
      }
      if ((end.reasons & GrantSync::kContacts) != 0) {
        spdlog::warn("could not refresh grants after a contacts change error={} agent={}",
                     outcome.error().display(), engine->agent);
        engine->contacts_changed.store(true);
      }
    }
    engine->wake.notify();
    if (end.again == 0) {
      co_return;
    }
  }
}

}  // namespace

void ask_refresh(const std::shared_ptr<Inner>& engine, const asio::any_io_executor& executor,
                 GrantSync::Why why) {
  auto strand = async::new_strand(executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  if (!engine->grant_sync.ask(why, strand, signal)) {
    return;
  }
  asio::co_spawn(strand, refresh_beside(engine),
                 asio::bind_cancellation_slot(signal->slot(), [strand, signal](std::exception_ptr) {
                   // The finished task's frame may still reach into the signal's slot while
                   // this handler returns: let the signal go only after that.
                   asio::post(strand, [signal] {});
                 }));
}

}  // namespace parlox_client::tasks
