/*
 * Builds the engine shared by the copies of a `TaskManager` and handles its directory lookup,
 * question deadlines and shutdown. State lives in one `Inner`; its live runs, reporter and last
 * status each have their own mutex, held briefly and one at a time here. An orderly shutdown calls
 * `request_stop`, which sets the flag and wakes the scheduler, and then awaits `stop`, which only
 * watches the live runs drain.
 */
#include "client/tasks/task_manager.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "client/state/workspaces.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;

// Members initialise in the order the class declares them: `agent` is derived from `identity`, and
// `agent_settings` is looked up by `agent`, so these three must keep that order.
Inner::Inner(ClientParts client, connection::Outbox box, std::shared_ptr<mailbox::Mailbox> archive,
             node::Identity id, const config::Settings& config,
             parlox_runtime::template_::Template runtime, std::unique_ptr<Launcher> runs,
             EngineOptions engine_options)
    : identity(std::move(id)),
      agent(identity.address.to_string()),
      pool(std::move(client.pool)),
      node(std::move(client.node)),
      home(std::move(client.home)),
      mailbox(std::move(archive)),
      outbox(std::move(box)),
      agent_settings(config.agent(agent)),
      settings(config),
      launcher(std::move(runs)),
      options(std::move(engine_options)) {
  auto [customized, read_dirs] = config.customize(std::move(runtime));
  tmpl = std::move(customized);
  runtime_read_dirs = std::move(read_dirs);
  grant_refresh.notify();  // the one permit
}

std::expected<std::filesystem::path, Error> Inner::run_dir(const TaskRow& row) {
  {
    // The lock covers only the map lookup and is released before the settings are read again. A
    // live run whose directory is not yet filled in falls through to the lookup below.
    std::lock_guard held(running_mutex);
    auto it = running.find(row.task_id);
    if (it != running.end() && it->second.run_dir) {
      return *it->second.run_dir;
    }
  }
  if (!row.workspace) {
    return scratch(row.task_id);
  }
  auto now = workspaces::current(home, settings);
  if (!now) {
    return std::unexpected(now.error());
  }
  // `found` points into the settings held by `now`, so the path is copied out before `now` goes
  // away. The lookup open to the peer goes first; the v2 one is the fallback.
  const auto* found = run_workspace(*now, *this, row, false);
  if (found == nullptr) {
    found = run_workspace(*now, *this, row, true);
  }
  if (found == nullptr) {
    return std::unexpected(Error::invalid("工作区已移除，请重新选择"));
  }
  return found->path;
}

const config::Workspace* run_workspace(const config::Settings& current, const Inner& engine,
                                       const TaskRow& row, bool v2) {
  if (!row.workspace) {
    return nullptr;
  }
  return current.workspace_for_authorization(
      engine.agent, row.peer,
      row.group_addr ? std::optional<std::string_view>(*row.group_addr) : std::nullopt,
      *row.workspace, v2);
}

std::int64_t Inner::input_deadline(const TaskRow& row, std::int64_t now) const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t seconds = agent_settings.input_timeout.count();
  std::int64_t deadline = kMax;
  // Guards the multiplication by 1000; a larger timeout leaves the deadline at the maximum.
  if (seconds <= static_cast<std::uint64_t>(kMax / 1000)) {
    const std::int64_t span = static_cast<std::int64_t>(seconds) * 1000;
    // Compares before adding, so the sum cannot overflow. With now 1,000,000 and a timeout of 600
    // s, span is 600,000 and the deadline 1,600,000; a task deadline of 1,200,000 would then win
    // below.
    deadline = now > kMax - span ? kMax : now + span;
  }
  // A row that cannot be parsed keeps the deadline from the timeout.
  if (auto read = parsed(row); read && read->task.deadline) {
    const auto own = static_cast<std::int64_t>(read->task.deadline->millis());
    deadline = std::min(deadline, own);
  }
  return deadline;
}

TaskManager TaskManager::create(ClientParts client, connection::Outbox outbox,
                                std::shared_ptr<mailbox::Mailbox> mailbox, node::Identity identity,
                                const config::Settings& settings,
                                parlox_runtime::template_::Template tmpl,
                                std::unique_ptr<Launcher> launcher, EngineOptions options) {
  return TaskManager(std::make_shared<Inner>(
      std::move(client), std::move(outbox), std::move(mailbox), std::move(identity), settings,
      std::move(tmpl), std::move(launcher), std::move(options)));
}

TaskManager TaskManager::with_outbound_only() && {
  if (inner_.use_count() != 1) {
    // A caller's programming error: the flag would change under a handler already in use.
    std::fputs("configure before sharing\n", stderr);
    std::abort();
  }
  inner_->outbound_only = true;
  return std::move(*this);
}

void TaskManager::report_to(connection::StatusReporter reporter) {
  {
    std::lock_guard held(inner_->reporter_mutex);
    inner_->reporter.emplace(std::move(reporter));
  }
  {
    // Cleared after the new reporter is in place, so that a status recorded for the earlier one
    // does not suppress the first report.
    std::lock_guard held(inner_->last_status_mutex);
    inner_->last_status.reset();
  }
  inner_->wake.notify();
}

void TaskManager::request_stop() {
  // The flag is set before the wake, so the woken loop finds it.
  inner_->stop.send(true);
  inner_->wake.notify();
}

asio::awaitable<void> TaskManager::stop() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    {
      // Released before the wait below; a mutex must not stay locked while the coroutine is
      // suspended.
      std::lock_guard held(inner_->running_mutex);
      if (inner_->running.empty()) {
        co_return;
      }
    }
    timer.expires_after(inner_->options.stop_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

store::Async<void> TaskManager::cancel_unfinished() {
  std::vector<TaskRow> rows;
  {
    // The lease ends with this block, so none is held while `finish` does its own store work.
    auto lease = co_await inner_->pool.acquire();
    if (!lease) {
      co_return std::unexpected(lease.error());
    }
    auto read = co_await tasks_where(*lease, inner_->agent, kUnfinishedStates);
    if (!read) {
      co_return std::unexpected(read.error());
    }
    rows = std::move(*read);
  }
  for (const auto& row : rows) {
    Outcome canceled;
    canceled.state = "canceled";
    // Rows finished before a failure stay canceled. A repeated call selects only those still
    // unfinished.
    auto done = co_await inner_->finish(row, canceled);
    if (!done) {
      co_return std::unexpected(done.error());
    }
  }
  co_return std::expected<void, Error>();
}

}  // namespace parlox_client::tasks
