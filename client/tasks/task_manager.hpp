// The task engine of one hosted Agent. `TaskManager` is a shared handle to one `Inner`, whose
// fields every engine operation works on: the Agent's identity, store, node client, outbox and
// mailbox, its settings and runtime template, the launcher, the stop flag and wake
// notification, the live runs and the recorded health and status. The manager is the node
// link's message handler: it records what the link delivers (intake) and finishes runs.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/async/blocking.hpp"
#include "client/async/notify.hpp"
#include "client/async/oneshot.hpp"
#include "client/async/watch.hpp"
#include "client/launch/runtime_home.hpp"
#include "client/launch/runtime_keys.hpp"
#include "client/launch/runtime_server.hpp"
#include "client/link/connection.hpp"
#include "client/link/node.hpp"
#include "client/link/outbox.hpp"
#include "client/market/open_router.hpp"
#include "client/state/config.hpp"
#include "client/state/error.hpp"
#include "client/state/file_lock.hpp"
#include "client/state/mailbox.hpp"
#include "client/state/store.hpp"
#include "client/tasks/clock.hpp"
#include "client/tasks/grant_sync.hpp"
#include "client/tasks/health.hpp"
#include "client/tasks/launch.hpp"
#include "client/tasks/outcome.hpp"
#include "client/tasks/task_row.hpp"
#include "runtime/template.hpp"

namespace parlox_client::tasks {

// What the engine takes from the daemon's client: the home directory, the node client (copied)
// and the store (shared).
struct ClientParts {
  std::filesystem::path home;
  node::Node node;
  store::Store pool;
};

class Inner;

// One attempt of a started row until `deadline`, raced against `cancel`; it always ends in an
// outcome.
using Attempt = std::function<boost::asio::awaitable<Outcome>(
    Inner& engine, const TaskRow& row, std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<async::Notify> cancel)>;

// The engine's waits and outside probes, with their defaults.
struct EngineOptions {
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  // The monotonic time of health checks and run deadlines.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::milliseconds stop_poll{20};        // how often `stop` looks at the live runs
  std::chrono::milliseconds idle_wake{1'000};     // the scheduler's pass without a wake
  std::chrono::milliseconds record_retry{1'000};  // between tries to record a run's outcome
  RefreshRetry refresh_retry;  // before a failed grant refresh is tried again (on `clock`)
  std::chrono::milliseconds check_limit{20'000};  // per health check command
  // The runtime's version command run confined, limited as the same command on the host is: a
  // CLI on Node.js takes seconds to start on a busy machine, and a check cut short would keep
  // the runtime from tasks until the next one.
  std::chrono::milliseconds confined_limit{20'000};
  std::int64_t cleanup_every_ms = 3'600'000;  // old attachments and scratch directories
  std::shared_ptr<HealthProbes> probes = system_probes();
  Attempt attempt;  // absent: the local runtime is run (`local_attempt`)
  // What a local run uses beside the launcher.
  std::shared_ptr<runtime_home::Lent> lent = std::make_shared<runtime_home::Lent>();
  std::shared_ptr<runtime_keys::Exporter> key_exporter =
      std::make_shared<runtime_keys::HostExporter>();
  browser::StartBrowser start_browser;  // absent: a run that needs the task browser does not start
  runtime_server::ServerOptions server;
  std::chrono::milliseconds drain{2'000};       // for a capture after the runtime ended
  std::chrono::milliseconds sync_every{2'000};  // the login files of the runtime home
  // Where a "metered-api" Agent's model calls go.
  model_budget::OpenRouterOptions model_provider;
};

// The result of the last runtime health check.
struct Health {
  std::optional<std::chrono::steady_clock::time_point> checked_at;
  std::optional<std::string> problem;  // runtime_missing, auth_expired, sandbox_unavailable
  std::string fix;                     // what the owner does about it, when the check knows
  bool recheck = false;
  std::uint64_t checked_in_pass = 0;  // the scheduler pass of the last check
};

// The last status handed to the reporter; none reported compares unequal to every status.
using LastStatus = std::optional<connection::ReportedStatus>;

// A live run, registered before it is spawned and removed when it ends.
struct Running {
  std::optional<std::filesystem::path> run_dir;  // filled in by preparation
  std::string peer;
  std::string thread;
  std::shared_ptr<async::Notify> cancel;  // notified once to ask the run to cancel
};

// Why the files a runtime left were not delivered: the result's reason word and the fixed text
// for the sender.
struct DeliveryFailure {
  std::string reason;
  std::string text;
  friend bool operator==(const DeliveryFailure&, const DeliveryFailure&) = default;
};

class Inner : public std::enable_shared_from_this<Inner> {
 public:
  Inner(ClientParts client, connection::Outbox outbox, std::shared_ptr<mailbox::Mailbox> mailbox,
        node::Identity identity, const config::Settings& settings,
        parlox_runtime::template_::Template tmpl, std::unique_ptr<Launcher> launcher,
        EngineOptions options);
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  node::Identity identity;
  std::string agent;  // the identity's address text
  store::Store pool;
  node::Node node;
  std::filesystem::path home;
  std::shared_ptr<mailbox::Mailbox> mailbox;
  connection::Outbox outbox;
  config::AgentSettings agent_settings;
  config::Settings settings;
  parlox_runtime::template_::Template tmpl;
  std::vector<std::filesystem::path> runtime_read_dirs;
  std::unique_ptr<Launcher> launcher;
  async::Watch<bool> stop{false};
  async::Notify wake;
  std::mutex running_mutex;
  std::map<std::string, Running> running;
  async::Notify grant_refresh;         // one permit: refreshes of the grant cache never overlap
  GrantSync grant_sync;                // refreshes beside the passes, and what each pass knows
  std::atomic<std::uint64_t> pass{0};  // scheduler passes begun; a problem is re-probed once each
  std::mutex health_mutex;
  Health health;
  std::mutex confined_mutex;
  std::optional<bool> confined_failing;  // the last confined start; none before the first
  std::optional<std::filesystem::path> confined_refused;  // the read folder it refused, if any
  std::mutex reporter_mutex;
  std::optional<connection::StatusReporter> reporter;
  std::mutex last_status_mutex;
  LastStatus last_status;
  // The pause flag as the pass's first read found it, for the status published after the pass
  // (which then reads nothing of its own); the scheduler's alone.
  std::optional<bool> paused_in_pass;
  bool outbound_only = false;
  std::atomic<bool> contacts_changed{false};
  EngineOptions options;
  async::BlockingPool blocking{1};  // directory sweeps

  [[nodiscard]] std::int64_t now() const { return options.clock->now_millis(); }
  // The task's own directory, <home>/scratch/<agent>/<task_id>: one per Agent, so that two
  // local Agents given the same task never share it.
  [[nodiscard]] std::filesystem::path scratch(std::string_view task_id) const {
    return home / "scratch" / agent / task_id;
  }

  // The directory the row's task runs in: the live run's recorded directory; else the scratch
  // directory for a row without a workspace; else, in config.toml as it is now, the workspace
  // of that name open to the row's peer (`run_workspace` without a v2 grant), then the first
  // of that name ("工作区已移除，请重新选择" when there is none; a failing re-read is returned
  // as it is).
  [[nodiscard]] std::expected<std::filesystem::path, Error> run_dir(const TaskRow& row);

  // Until when a question of `row` asked at `now` is awaited: now plus the Agent's input
  // timeout (saturating), or the task's own deadline when that comes earlier.
  [[nodiscard]] std::int64_t input_deadline(const TaskRow& row, std::int64_t now) const;

  // Records `outcome` for `row` in one transaction: the row (only while it is unfinished), the
  // runtime session, the day's usage and the reply (task.update, task.result, or a text wake's
  // answer), then wakes the outbox. Follow rows go to `finish_follow`. A row that has already
  // reached a final state is left alone and nothing is queued. Any error rolls everything back.
  store::Async<void> finish_once(const TaskRow& row, const Outcome& outcome);
  // `finish_once`, and when the reply cannot become an envelope, once more as failed with
  // "runtime_error" and a fixed text (task and text rows).
  store::Async<void> finish(const TaskRow& row, const Outcome& outcome);
  // Queues a message of `type` with `body` answering `row` on the open transaction: to the
  // row's group or peer, in its thread, caused by its task, one hop further. Neither commits
  // nor wakes.
  store::Async<void> reply(store::Transaction& tx, const TaskRow& row, std::string type,
                           parlox_proto::json::Value body);
  // The draft `reply` queues.
  compose::Draft reply_draft(const TaskRow& row, std::string type,
                             parlox_proto::json::Value body) const;
  // Ends the run of a follow row in one transaction: the row, the follow session, the
  // agreement closed once the watched task ended, the peer's messages marked read when the
  // runtime ran, and a "follow_up" notice for the owner. Sends nothing. A row that has already
  // reached a final state is left alone and no notice is written.
  store::Async<void> finish_follow(const TaskRow& row, const Outcome& outcome);

  // Uploads the files the runtime left in the row's outbox (name order) and returns their file
  // parts, none for a missing or empty outbox. Refused files (too many, too large, empty,
  // unreadable, holding a credential) or a failed upload send nothing: the failure says why.
  boost::asio::awaitable<std::expected<std::vector<parlox_proto::json::Value>, DeliveryFailure>>
  deliver_files(const TaskRow& row);

  // Intake helpers on the link's transaction.
  store::Async<void> note_progress(store::Transaction& tx, const std::string& task_id,
                                   const std::string& peer, std::string_view state,
                                   std::optional<std::string_view> reason,
                                   std::optional<std::int64_t> ended_at);
  store::Async<void> note_follow(store::Transaction& tx, const std::string& watched,
                                 const inbound::Incoming& message, std::int64_t now);
};

// The workspace a run of `row` works in, found in `current` the way admission authorised it:
// with a v2 grant the first of the row's workspace name, else the first of that name open to
// the Agent and the row's peer or group. Null when there is none.
const config::Workspace* run_workspace(const config::Settings& current, const Inner& engine,
                                       const TaskRow& row, bool v2);

// Completes when the engine's scheduler loop has ended.
class JoinHandle {
 public:
  explicit JoinHandle(async::Oneshot<std::monostate>::Receiver done) : done_(std::move(done)) {}
  boost::asio::awaitable<void> join() { co_await done_.ready(); }

 private:
  async::Oneshot<std::monostate>::Receiver done_;
};

class TaskManager final : public connection::Handler {
 public:
  // Builds the engine: the template customised by the settings (with its extra read
  // directories), the Agent's settings, a copy of the settings; no runs, no health check, no
  // reporter, not outbound-only. Cannot fail.
  static TaskManager create(ClientParts client, connection::Outbox outbox,
                            std::shared_ptr<mailbox::Mailbox> mailbox, node::Identity identity,
                            const config::Settings& settings,
                            parlox_runtime::template_::Template tmpl,
                            std::unique_ptr<Launcher> launcher, EngineOptions options = {});

  TaskManager(const TaskManager&) = default;
  TaskManager& operator=(const TaskManager&) = default;
  TaskManager(TaskManager&&) noexcept = default;
  TaskManager& operator=(TaskManager&&) noexcept = default;

  // Marks the Agent as one that only sends. Must be applied while this is the only handle;
  // on a shared handle the process stops with "configure before sharing".
  TaskManager with_outbound_only() &&;

  // Spawns the scheduler loop on a strand of `executor`: it recovers what a previous daemon left
  // unfinished and asks for a grant refresh, then on every wake or second cleans up hourly,
  // asks for a grant refresh after a contacts change, checks the runtime when due, runs a
  // scheduling pass (runs are driven on strands of `executor`) and publishes the Agent's status
  // when it changed, until the stop flag is set; then it asks every live run to cancel, cancels
  // a running refresh (refreshes run beside the passes) and ends once it has. One loop per
  // manager; the handle completes when it has ended.
  JoinHandle start(const boost::asio::any_io_executor& executor);
  // Stores the reporter (replacing an earlier one), forgets the last reported status so the
  // next pass publishes again, and wakes the scheduler.
  void report_to(connection::StatusReporter reporter);
  // Sets the stop flag and wakes the scheduler; returns at once.
  void request_stop();
  // Waits until no run is live, looking every `stop_poll`. Does not set the stop flag.
  boost::asio::awaitable<void> stop();
  // Finishes every unfinished received row as canceled; stops at the first failure and
  // returns it.
  store::Async<void> cancel_unfinished();
  // See `Inner::run_dir`.
  [[nodiscard]] std::expected<std::filesystem::path, Error> run_dir(const TaskRow& row) const {
    return inner_->run_dir(row);
  }

  // The node link's calls (intake); see the definitions for what each records.
  std::optional<store::Prelude> prepare_message(inbound::Incoming& message) override;
  void after_commit() override;
  store::Async<void> on_message(store::Transaction& tx, const inbound::Incoming& message) override;
  store::Async<void> on_notice(store::Transaction& tx, const inbound::Notice& notice) override;
  store::Async<void> on_online() override;
  store::Async<void> on_sent(store::Transaction& tx, std::string_view envelope,
                             const connection::Accepted& accepted) override;
  boost::asio::awaitable<void> on_send_failed(std::string id, error::NodeError error) override;

  [[nodiscard]] const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit TaskManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace parlox_client::tasks
