// The run driver. Every way out of the recording loop goes through the removal of the live
// entry and the wake, in that order, so the woken scheduler sees the free slot.

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "client/async/race.hpp"
#include "client/async/strand.hpp"
#include "client/tasks/attempt.hpp"
#include "client/tasks/scheduling.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/jcs.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kForgetSession =
    "DELETE FROM sessions WHERE agent = ? AND peer = ? AND thread = ? AND role = ?";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (b > 0 && a > kMax - b) {
    return kMax;
  }
  if (b < 0 && a < kMin - b) {
    return kMin;
  }
  return a + b;
}

asio::awaitable<Outcome> attempt(Inner& engine, const TaskRow& row,
                                 std::chrono::steady_clock::time_point deadline,
                                 const std::shared_ptr<async::Notify>& cancel) {
  if (!engine.options.attempt) {
    co_return co_await local_attempt(engine, row, deadline, cancel);
  }
  co_return co_await engine.options.attempt(engine, row, deadline, cancel);
}

// Gives the run's place back however the driver ends, an exception included: the entry
// leaves `running` before the scheduler is woken, so the woken pass sees the free slot.
class Release {
 public:
  Release(std::shared_ptr<Inner> engine, std::string task_id)
      : engine_(std::move(engine)), task_id_(std::move(task_id)) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() {
    {
      std::lock_guard held(engine_->running_mutex);
      engine_->running.erase(task_id_);
    }
    engine_->wake.notify();
  }

 private:
  std::shared_ptr<Inner> engine_;
  std::string task_id_;
};

std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// `run`, where an exception thrown on the way (a library call of the preparation, an
// allocation) fails the task like any other runtime error instead of leaving it working.
asio::awaitable<Outcome> run_caught(Inner& engine, const TaskRow& row,
                                    const std::shared_ptr<async::Notify>& cancel) {
  std::exception_ptr thrown;
  try {
    co_return co_await run(engine, row, cancel);
  } catch (...) {
    thrown = std::current_exception();
  }
  spdlog::error("a task run failed task={} error={}", row.task_id, what_of(thrown));
  co_return Outcome::failed("runtime_error", std::string(kRunFailed));
}

// `finish`, with an exception counted as a failed recording, which is tried again.
store::Async<void> finish_caught(Inner& engine, const TaskRow& row, const Outcome& outcome) {
  std::exception_ptr thrown;
  try {
    co_return co_await engine.finish(row, outcome);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return std::unexpected(Error::store(what_of(thrown)));
}

asio::awaitable<void> drive(std::shared_ptr<Inner> engine, TaskRow row, FileLock gate,
                            std::shared_ptr<async::Notify> cancel) {
  // Declared after the gate, so destroyed before it: the hold ends after the release.
  const Release release(engine, row.task_id);
  Outcome outcome = co_await run_caught(*engine, row, cancel);
  if (outcome.reason == "runtime_error") {
    std::lock_guard held(engine->health_mutex);
    engine->health.recheck = true;
  }
  auto stop = engine->stop.subscribe();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // One try even when the engine is already stopping: the outcome is lost to the store
  // otherwise.
  for (bool first = true;; first = false) {
    if (!first && stop.get()) {
      break;
    }
    auto recorded = co_await finish_caught(*engine, row, outcome);
    if (recorded) {
      break;
    }
    spdlog::error("failed to record a task result; will retry error={} task={}",
                  recorded.error().display(), row.task_id);
    if (stop.get()) {
      break;
    }
    pause.expires_after(engine->options.record_retry);
    auto woke = co_await async::race(pause.async_wait(asio::use_awaitable),
                                     stop.wait_for([](bool stopping) { return stopping; }));
    if (woke.index() == 1) {
      break;
    }
  }
  (void)gate;  // released with the driver, after the release above
}

}  // namespace

asio::awaitable<Outcome> run(Inner& engine, const TaskRow& row,
                             std::shared_ptr<async::Notify> cancel) {
  auto read = parsed(row);
  if (!read) {
    co_return Outcome::failed("runtime_error", read.error().display());
  }
  std::uint64_t seconds = engine.agent_settings.default_timeout.count();
  if (read->task.limits.timeout_s) {
    seconds = std::min<std::uint64_t>(seconds, *read->task.limits.timeout_s);
  }
  // A timeout beyond any real run is kept within what the clock can add.
  seconds = std::min<std::uint64_t>(seconds, 100ULL * 365 * 24 * 3600);
  const auto deadline = engine.options.monotonic() + std::chrono::seconds(seconds);
  Outcome first = co_await attempt(engine, row, deadline, cancel);
  if (!first.resume_failed || engine.stop.get() || engine.agent_settings.usage_validation) {
    co_return first;
  }
  spdlog::warn("the runtime session could not be resumed; starting a new one task={}", row.task_id);
  auto released = co_await engine.pool.execute(
      kForgetSession, {engine.agent, row.group_addr.value_or(row.peer), row.thread,
                       row.kind == "follow" ? "follow" : "exec"});
  if (!released) {
    spdlog::error("could not release a runtime session error={} task={}",
                  released.error().display(), row.task_id);
    co_return first;
  }
  Outcome second = co_await attempt(engine, row, deadline, cancel);
  std::optional<std::string> first_usage;
  if (first.usage) {
    if (auto text = parlox_proto::jcs::canonicalize(*first.usage)) {
      first_usage = std::move(*text);
    }
  }
  second.usage = total_usage(first_usage, second.usage);
  second.tokens = saturating_add(first.tokens, second.tokens);
  second.millis = saturating_add(first.millis, second.millis);
  co_return second;
}

void spawn_driver(std::shared_ptr<Inner> engine, const asio::any_io_executor& runs_on, TaskRow row,
                  FileLock gate, std::shared_ptr<async::Notify> cancel) {
  const std::string task = row.task_id;
  // A strand of the io_context itself: the attempt races on it.
  asio::co_spawn(async::new_strand(runs_on),
                 drive(std::move(engine), std::move(row), std::move(gate), std::move(cancel)),
                 [task](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       spdlog::error("a task run failed task={} error={}", task, ex.what());
                     } catch (...) {
                       spdlog::error("a task run failed task={}", task);
                     }
                   }
                 });
}

}  // namespace parlox_client::tasks
