// The engine's one background task: recovery of what a previous daemon left running and a
// grant refresh, then, on every wake or second, the hourly clean-up, a grant refresh after a
// contacts change, the health check when due, a scheduling pass and the Agent's status when it
// changed, until the stop flag is set, when every live run is asked to cancel. The refreshes run
// beside the passes (`GrantSync`) and are cancelled at the stop.

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/async/strand.hpp"
#include "client/state/attachments.hpp"
#include "client/state/confined.hpp"
#include "client/state/platform.hpp"
#include "client/tasks/admission.hpp"
#include "client/tasks/grant_cache.hpp"
#include "client/tasks/health.hpp"
#include "client/tasks/idle_beat.hpp"
#include "client/tasks/scheduling.hpp"
#include "client/tasks/task_manager.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kActiveBudgetRuns =
    "SELECT task_id FROM model_budget_runs WHERE agent=? AND status='active' AND task_id NOT "
    "LIKE 'market:%'";
constexpr std::string_view kBudgetRunForReview =
    "UPDATE model_budget_runs SET status='needs_review' WHERE agent=? AND task_id=? AND "
    "status='active'";
constexpr std::string_view kBudgetCallsUncertain =
    "UPDATE model_budget_calls SET status='uncertain' WHERE agent=? AND task_id=? AND "
    "status='reserved'";
constexpr std::string_view kEndedAt =
    "SELECT ended_at FROM tasks WHERE agent = ? AND task_id = ? AND direction = 'in'";
constexpr std::string_view kForgetSessions =
    "DELETE FROM usage_validation_sessions WHERE agent=? AND EXISTS(SELECT 1 FROM "
    "usage_validation_runs WHERE agent=? AND status='active')";
constexpr std::string_view kInterruptRuns =
    "UPDATE usage_validation_runs SET status='interrupted' WHERE agent=? AND status='active'";
constexpr std::string_view kRestarted = "parloxd 在任务执行途中重启了，任务没有完成。";

constexpr std::int64_t kScratchRetentionCapS = 604'800;
constexpr std::uint64_t kDefaultRetentionS = 2'592'000;
constexpr std::uint64_t kDefaultHealthIntervalS = 1'800;

// A budget run of a task left active is held for the owner's review, with its reserved calls.
store::Async<void> pause_budget_run(Inner& engine, const std::string& task_id) {
  auto tx = co_await engine.pool.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  for (auto sql : {kBudgetRunForReview, kBudgetCallsUncertain}) {
    if (auto done = co_await tx->execute(sql, {engine.agent, task_id}); !done) {
      co_return std::unexpected(done.error());
    }
  }
  co_return co_await tx->commit();
}

// Rows a previous daemon left in state working end failed/interrupted; the first failing step
// ends the recovery.
store::Async<void> recover(Inner& engine) {
  std::vector<TaskRow> working;
  auto budget_runs = co_await engine.pool.query(kActiveBudgetRuns, {engine.agent});
  if (!budget_runs) {
    co_return std::unexpected(budget_runs.error());
  }
  for (const auto& run : *budget_runs) {
    auto task_id = run.get<std::string>("task_id");
    if (!task_id) {
      co_return std::unexpected(task_id.error());
    }
    if (auto paused_run = co_await pause_budget_run(engine, *task_id); !paused_run) {
      co_return paused_run;
    }
  }
  {
    auto lease = co_await engine.pool.acquire();
    if (!lease) {
      co_return std::unexpected(lease.error());
    }
    for (auto [sql, params] :
         {std::pair{kForgetSessions, store::Params{engine.agent, engine.agent}},
          std::pair{kInterruptRuns, store::Params{engine.agent}}}) {
      if (auto done = co_await lease->execute(sql, std::move(params)); !done) {
        co_return std::unexpected(done.error());
      }
    }
    auto rows = co_await tasks_where(*lease, engine.agent, "state = 'working'");
    if (!rows) {
      co_return std::unexpected(rows.error());
    }
    working = std::move(*rows);
  }
  for (const auto& row : working) {
    auto done =
        co_await engine.finish(row, Outcome::failed("interrupted", std::string(kRestarted)));
    if (!done) {
      co_return std::unexpected(done.error());
    }
  }
  co_return std::expected<void, Error>();
}

// The status the node should see now: state, reason, queue.
store::Async<connection::ReportedStatus> current_status(Inner& engine) {
  std::size_t live = 0;
  {
    std::lock_guard held(engine.running_mutex);
    live = engine.running.size();
  }
  std::optional<std::string> problem;
  {
    std::lock_guard held(engine.health_mutex);
    problem = engine.health.problem;
  }
  // The pass that came just before read the flag along with its rows.
  std::expected<bool, Error> is_paused = false;
  if (auto read = std::exchange(engine.paused_in_pass, std::nullopt)) {
    is_paused = *read;
  } else {
    is_paused = co_await paused(engine);
  }
  if (!is_paused) {
    co_return std::unexpected(is_paused.error());
  }
  if (*is_paused) {
    co_return connection::ReportedStatus{"degraded", "paused", std::nullopt};
  }
  if (problem) {
    co_return connection::ReportedStatus{"degraded", problem, std::nullopt};
  }
  if (live == 0) {
    co_return connection::ReportedStatus{"online", std::nullopt, std::nullopt};
  }
  auto count = co_await queued_count(engine);
  if (!count) {
    co_return std::unexpected(count.error());
  }
  co_return connection::ReportedStatus{"busy", std::nullopt, static_cast<std::uint32_t>(*count)};
}

// Hands the status to the reporter when it differs from the last one handed over.
asio::awaitable<void> publish_status(Inner& engine) {
  std::optional<connection::StatusReporter> reporter;
  {
    std::lock_guard held(engine.reporter_mutex);
    reporter = engine.reporter;
  }
  if (!reporter) {
    co_return;
  }
  auto status = co_await current_status(engine);
  if (!status) {
    spdlog::warn("could not work out the agent's status error={} agent={}",
                 status.error().display(), engine.agent);
    co_return;
  }
  std::lock_guard held(engine.last_status_mutex);
  if (engine.last_status != *status) {
    reporter->report(status->state, status->reason, status->queue);
    engine.last_status = std::move(*status);
  }
}

std::uint64_t seconds_or(const std::optional<config::Duration>& value, std::uint64_t fallback) {
  return value ? value->count() : fallback;
}

// Scratch directories under `scratch` of this Agent's in-tasks that ended before `cutoff` (ms);
// only rows of this Agent count, so another Agent's directories in the same home stay.
store::Async<std::size_t> sweep_scratch(Inner& engine, std::filesystem::path scratch,
                                        std::int64_t cutoff) {
  auto names = co_await engine.blocking.run([scratch] {
    std::vector<std::string> out;
    std::error_code error;
    for (std::filesystem::directory_iterator it(scratch, error), end; !error && it != end;
         it.increment(error)) {
      out.push_back(platform::utf8_lossy(it->path().filename().native()));
    }
    return out;
  });
  std::size_t removed = 0;
  for (const auto& name : names) {
    auto ended = co_await engine.pool.query(kEndedAt, {engine.agent, name});
    if (!ended) {
      co_return std::unexpected(ended.error());
    }
    if (ended->empty()) {
      continue;
    }
    auto at = ended->front().get<std::optional<std::int64_t>>("ended_at");
    if (!at) {
      co_return std::unexpected(at.error());
    }
    if (!*at || **at >= cutoff) {
      continue;
    }
    // The runs wrote there: their links go, never what they point to.
    const bool gone = co_await engine.blocking.run(
        [scratch, name] { return confined::remove(scratch, name).value_or(false); });
    removed += gone ? 1 : 0;
  }
  co_return removed;
}

asio::awaitable<void> clean_up(Inner& engine, std::uint64_t retention_s) {
  const attachments::Shelf shelf(engine.home, engine.agent);
  const auto max_age = std::chrono::seconds(
      std::min<std::uint64_t>(retention_s, std::chrono::seconds::max().count()));
  const std::size_t copies =
      co_await engine.blocking.run([shelf, max_age] { return shelf.sweep(max_age); });
  if (copies > 0) {
    spdlog::info("old attachment copies were removed agent={} removed={}", engine.agent, copies);
  }
  const auto keep_s = static_cast<std::int64_t>(
      std::min<std::uint64_t>(retention_s, static_cast<std::uint64_t>(kScratchRetentionCapS)));
  const std::int64_t now = engine.now();
  const std::int64_t cutoff = now < std::numeric_limits<std::int64_t>::min() + keep_s * 1000
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : now - keep_s * 1000;
  // The Agent's own directory, then task directories an earlier version kept directly under
  // scratch (an Agent's own directory never matches one of its task ids).
  auto swept = co_await sweep_scratch(engine, engine.scratch(""), cutoff);
  if (swept) {
    auto older = co_await sweep_scratch(engine, engine.home / "scratch", cutoff);
    swept = older ? std::expected<std::size_t, Error>(*swept + *older) : older;
  }
  if (!swept) {
    spdlog::warn("could not clean up task scratch directories error={} agent={}",
                 swept.error().display(), engine.agent);
  } else if (*swept > 0) {
    spdlog::info("old task scratch directories were removed agent={} removed={}", engine.agent,
                 *swept);
  }
}

// Whether a health check is due: asked for, never done, or older than the interval.
bool health_due(Inner& engine, std::chrono::seconds interval) {
  std::lock_guard held(engine.health_mutex);
  return engine.health.recheck || !engine.health.checked_at ||
         engine.options.monotonic() - *engine.health.checked_at >= interval;
}

asio::awaitable<void> schedule(std::shared_ptr<Inner> engine, asio::any_io_executor runs_on) {
  if (auto recovered = co_await recover(*engine); !recovered) {
    spdlog::error("failed to recover interrupted tasks error={} agent={}",
                  recovered.error().display(), engine->agent);
  }
  // Beside the passes: a node that does not answer holds up no start or cancellation.
  ask_refresh(engine, runs_on, GrantSync::kStartUp);
  const auto interval = std::chrono::seconds(std::min<std::uint64_t>(
      seconds_or(engine->settings.health_check_interval, kDefaultHealthIntervalS),
      static_cast<std::uint64_t>(std::chrono::seconds::max().count() / 1'000'000'000)));
  const std::uint64_t retention =
      seconds_or(engine->settings.attachments_retention, kDefaultRetentionS);
  std::optional<std::int64_t> cleaned_at;
  auto stop = engine->stop.subscribe();
  // Between passes the scheduler sleeps on its timer alone, which a wake (the stop comes with
  // one) cuts short: racing the wake against the timer would cost an idle Agent several thread
  // hand-overs every second. The waker may run after the loop has ended: it holds the timer
  // weakly.
  const auto ex = co_await asio::this_coro::executor;
  auto idle = std::make_shared<asio::steady_timer>(ex);
  engine->wake.set_waker([ex, weak = std::weak_ptr(idle)] {
    asio::post(ex, [weak] {
      if (auto timer = weak.lock()) {
        timer->cancel();
      }
    });
  });
  while (!stop.get()) {
    engine->pass.fetch_add(1);
    if (!cleaned_at || engine->now() - *cleaned_at >= engine->options.cleanup_every_ms) {
      co_await clean_up(*engine, retention);
      cleaned_at = engine->now();
    }
    // After a failed refresh the change waits, so that a node that is down is not asked again
    // and again.
    if (engine->grant_sync.may_retry(engine->now()) && engine->contacts_changed.exchange(false)) {
      ask_refresh(engine, runs_on, GrantSync::kContacts);
    }
    if (health_due(*engine, interval)) {
      co_await check_health(*engine);
    }
    if (auto passed = co_await tick(engine, runs_on); !passed) {
      spdlog::error("task scheduling failed error={} agent={}", passed.error().display(),
                    engine->agent);
    }
    co_await publish_status(*engine);
    idle->expires_at(next_idle_pass(std::chrono::steady_clock::now(), engine->options.idle_wake));
    if (!engine->wake.try_acquire()) {
      co_await idle->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)engine->wake.try_acquire();
    }
  }
  engine->wake.set_waker(nullptr);
  {
    std::lock_guard held(engine->running_mutex);
    for (auto& [id, run] : engine->running) {
      run.cancel->notify();
    }
  }
  co_await engine->grant_sync.stop();
}

}  // namespace

JoinHandle TaskManager::start(const asio::any_io_executor& executor) {
  auto [done_tx, done_rx] = async::Oneshot<std::monostate>::channel();
  asio::co_spawn(async::new_strand(executor), schedule(inner_, executor),
                 [done = std::move(done_tx), agent = inner_->agent](std::exception_ptr e) mutable {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       spdlog::error("the task scheduler failed agent={} error={}", agent,
                                     ex.what());
                     } catch (...) {
                       spdlog::error("the task scheduler failed agent={}", agent);
                     }
                   }
                   std::move(done).send(std::monostate{});
                 });
  return JoinHandle(std::move(done_rx));
}

}  // namespace parlox_client::tasks
