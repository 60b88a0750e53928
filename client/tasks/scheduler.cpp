// The engine's one background task: recovery of what a previous daemon left running, then a
// pass on every wake or second (the Agent's status published when it changed) until the stop
// flag is set, when every live run is asked to cancel.

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/async/race.hpp"
#include "client/tasks/task_manager.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kForgetSessions =
    "DELETE FROM usage_validation_sessions WHERE agent=? AND EXISTS(SELECT 1 FROM "
    "usage_validation_runs WHERE agent=? AND status='active')";
constexpr std::string_view kInterruptRuns =
    "UPDATE usage_validation_runs SET status='interrupted' WHERE agent=? AND status='active'";
constexpr std::string_view kPaused = "SELECT paused FROM agents WHERE address = ?";
constexpr std::string_view kQueued =
    "SELECT count(*) AS n FROM tasks WHERE agent = ? AND direction = 'in' AND state = 'queued'";
constexpr std::string_view kRestarted = "parloxd 在任务执行途中重启了，任务没有完成。";

// Rows a previous daemon left in state working end failed/interrupted; the first failing step
// ends the recovery.
store::Async<void> recover(Inner& engine) {
  std::vector<TaskRow> working;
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
  auto paused = co_await engine.pool.query(kPaused, {engine.agent});
  if (!paused) {
    co_return std::unexpected(paused.error());
  }
  if (paused->empty()) {
    co_return std::unexpected(Error::store("the agent has no row"));
  }
  auto is_paused = paused->front().get<bool>("paused");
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
  auto queued = co_await engine.pool.query(kQueued, {engine.agent});
  if (!queued) {
    co_return std::unexpected(queued.error());
  }
  auto count = queued->front().get<std::int64_t>("n");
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

asio::awaitable<void> schedule(std::shared_ptr<Inner> engine) {
  if (auto recovered = co_await recover(*engine); !recovered) {
    spdlog::error("failed to recover interrupted tasks error={} agent={}",
                  recovered.error().display(), engine->agent);
  }
  auto stop = engine->stop.subscribe();
  asio::steady_timer idle(co_await asio::this_coro::executor);
  while (!stop.get()) {
    co_await publish_status(*engine);
    idle.expires_after(engine->options.idle_wake);
    co_await async::race(engine->wake.ready(), idle.async_wait(asio::use_awaitable),
                         stop.changed());
    (void)engine->wake.try_acquire();
  }
  std::lock_guard held(engine->running_mutex);
  for (auto& [id, run] : engine->running) {
    run.cancel->notify();
  }
}

}  // namespace

JoinHandle TaskManager::start(const asio::any_io_executor& executor) {
  auto [done_tx, done_rx] = async::Oneshot<std::monostate>::channel();
  asio::co_spawn(asio::make_strand(executor), schedule(inner_),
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
