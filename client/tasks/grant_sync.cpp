/*
 * Runs grant refreshes one at a time, each on its own strand, and hands their outcomes to the
 * scheduling passes. `ask_refresh` claims the single running place through `ask` and spawns
 * `refresh_beside`, which refreshes, reports to `ended`, logs and wakes the scheduler, and goes
 * round again while a contacts change is queued. The next `begin_pass` picks up what `ended`
 * stored. One mutex guards the shared state and is not held across a suspension; `stop` relies on
 * `ended` being called to see the refresh finish.
 */
#include "client/tasks/grant_sync.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <limits>
#include <utility>

#include "client/async/strand.hpp"
#include "client/tasks/grant_cache.hpp"
#include "client/tasks/task_manager.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;

void GrantSync::begin_pass() {
  std::lock_guard held(mutex_);
  // Moving the outcome out makes it serve a single pass: if no refresh ended since, `current_`
  // becomes empty and the older outcome is gone.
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

// Checks and claims `running_` under one lock, so two callers cannot both start. After true the
// caller must see to it that `ended` is called, or later asks are refused and `stop` waits
// forever.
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

namespace {

// A node asking for a longer wait is heeded up to this.
constexpr std::chrono::milliseconds kLongestAskedWait = std::chrono::hours(1);

// The wait after the failure that follows `failures` others.
std::chrono::milliseconds wait_after(const RefreshRetry& retry, unsigned failures,
                                     const error::Error& error) {
  // At least 1 ms, since doubling zero would never grow. With the defaults, 3 earlier failures
  // give 8'000 ms; 6 give 64'000, cut to 60'000 below.
  auto wait = std::max(retry.first, std::chrono::milliseconds(1));
  for (unsigned i = 0; i < failures && wait < retry.most; ++i) {
    wait *= 2;
  }
  wait = std::min(wait, retry.most);
  if (const auto* refusal = error.node_error(); refusal != nullptr && refusal->retry_after) {
    // The cap is applied in seconds, before the multiplication, so a huge value cannot overflow:
    // 7200 s becomes 3600 s, then 3'600'000 ms.
    const auto asked = std::chrono::milliseconds(
        std::min<std::uint64_t>(*refusal->retry_after, kLongestAskedWait.count() / 1000) * 1000);
    wait = std::max(wait, asked);
  }
  return wait;
}

}  // namespace

bool GrantSync::may_retry(std::int64_t now) const {
  std::lock_guard held(mutex_);
  return failures_ == 0 || now >= retry_at_;
}

GrantSync::End GrantSync::ended(Outcome outcome, std::int64_t now, const RefreshRetry& retry) {
  std::lock_guard held(mutex_);
  End out{reasons_, 0};
  if (outcome) {
    out.recovered = std::exchange(warned_, false);
    failures_ = 0;
  } else {
    // Emptying the queue here keeps a failure from running again at once below; the queued
    // contacts change goes back to the caller in `reasons` instead.
    out.reasons |= std::exchange(queued_, 0u);
    out.warn = !warned_ && (out.reasons & (kStartUp | kContacts)) != 0;
    warned_ = warned_ || out.warn;
    const auto wait = wait_after(retry, failures_, outcome.error());
    retry_at_ = now > std::numeric_limits<std::int64_t>::max() - wait.count()
                    ? std::numeric_limits<std::int64_t>::max()
                    : now + wait.count();
    // Capped so that the count cannot wrap round to 0, which `may_retry` takes for no failure.
    failures_ = std::min(failures_ + 1, 64u);
  }
  ended_ = std::move(outcome);
  // `running_` stays true here, so the same task goes on with its strand and signal and no second
  // one can start in between.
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
  // Looks at `running_` again after each wake-up, and releases the mutex before waiting because
  // `ended` needs it to clear the flag.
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
    // An exception, one from cancellation included, becomes a failed outcome, so `ended` is still
    // reached and `running_` does not stay set.
    try {
      outcome = co_await refresh_grants(*engine);
    } catch (...) {
      outcome = refresh_caught(std::current_exception());
    }
    const auto end =
        engine->grant_sync.ended(outcome, engine->now(), engine->options.refresh_retry);
    if (!outcome) {
      // One line for an outage, however often the refresh fails in it.
      if (end.warn && (end.reasons & GrantSync::kStartUp) != 0) {
        spdlog::warn("could not sync grants; using the local copy error={} agent={}",
                     outcome.error().display(), engine->agent);
      } else if (end.warn) {
        spdlog::warn("could not refresh grants after a contacts change error={} agent={}",
                     outcome.error().display(), engine->agent);
      }
      // The change is refreshed again once the wait after this failure is over.
      if ((end.reasons & GrantSync::kContacts) != 0) {
        engine->contacts_changed.store(true);
      }
    } else if (end.recovered) {
      spdlog::info("grants are in sync with the node again agent={}", engine->agent);
    }
    // Comes after `ended` has stored the outcome, so the pass this wakes can find it.
    engine->wake.notify();
    if (end.again == 0) {
      co_return;
    }
  }
}

}  // namespace

void ask_refresh(const std::shared_ptr<Inner>& engine, const asio::any_io_executor& executor,
                 GrantSync::Why why) {
  // The refresh and the emission of its signal share this strand, so a cancellation cannot run at
  // the same time as the task it cancels.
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
