// The running daemon of one home: every local Agent started in address order with its task
// engine, node link, tool set and helper workers, and the local tool socket parloxd.sock
// serving them all; and the orderly stop that takes it apart again (engines told first, the
// socket closed, then each Agent's workers, engine and link in turn, last the store).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/daemon/client.hpp"
#include "client/discovery/channel.hpp"
#include "client/discovery/responder.hpp"
#include "client/link/connection.hpp"
#include "client/link/link_state.hpp"
#include "client/link/workspaces_poll.hpp"
#include "client/market/market.hpp"
#include "client/state/config.hpp"
#include "client/tasks/launch.hpp"
#include "client/tasks/task_manager.hpp"
#include "client/tools/local_server.hpp"
#include "runtime/template.hpp"

namespace boost::asio {
class thread_pool;
}

namespace parlox_client::daemon {

// The name of the daemon's socket in the home, the same under both brands.
inline constexpr std::string_view kSocketName = "parloxd.sock";

// A helper task of one Agent (its workspace poll, discovery worker or market worker).
class Worker {
 public:
  virtual ~Worker() = default;
  // Aborts the task and completes once it has ended; its outcome is ignored.
  virtual boost::asio::awaitable<void> stop() = 0;
};

// What one Agent's start hands the neighbouring workers.
struct AgentStart {
  const Client& client;
  const node::Identity& identity;
  const connection::Outbox& outbox;
  const config::AgentSettings& settings;
  const parlox_runtime::template_::Template& tmpl;
  const std::string& runtime;
};

// The message handler of an Agent's link and, when a discovery responder runs, its worker.
struct Discovery {
  std::shared_ptr<connection::Handler> handler;
  std::unique_ptr<Worker> worker;
};

using TemplateLookup =
    std::function<std::optional<parlox_runtime::template_::Template>(std::string_view)>;
// Makes a new launcher on each call; none is an internal fault.
using LauncherFactory = std::function<std::unique_ptr<tasks::Launcher>()>;
// Wraps the engine as the link's handler. `launcher` is given only for an Agent that may
// answer discovery turns (not outbound-only; claude, codex, codebuddy or workbuddy).
using DiscoveryStart = std::function<Discovery(
    const AgentStart&, std::shared_ptr<tasks::TaskManager>, std::unique_ptr<tasks::Launcher>)>;
// The market worker of a "metered-api" Agent with a model-call budget.
using MarketStart =
    std::function<std::unique_ptr<Worker>(const AgentStart&, const config::ModelCallBudget&)>;
// The remote workspace poll of every started Agent.
using PollStart = std::function<std::unique_ptr<Worker>(const AgentStart&)>;

struct StartOptions {
  // 1 s, 60 s, 10 s, 15 s: first and longest reconnect wait, ping answer, open/authenticate.
  connection::LinkSettings link;
  TemplateLookup templates;   // default: the built-in table
  LauncherFactory launchers;  // required
  // Default: the discovery channel around the engine, with a worker when the Agent may answer
  // discovery turns.
  DiscoveryStart discovery;
  // The one-shot runtime run of a discovery turn; default: the runtime solver's.
  discovery_agent::Solve discovery_solve;
  discovery_agent::ResponderOptions responder;
  discovery_channel::WorkerOptions discovery_worker;
  MarketStart market;  // default: the market worker (`market_options`)
  PollStart poll;      // default: the remote workspace poll
  tasks::EngineOptions engine;
  workspaces_poll::PollOptions poll_options;
  market::Options market_options;
};

struct StopOptions {
  // The common deadline of the desktop stop's outbox drains, from the start of the per-Agent
  // phase.
  std::chrono::milliseconds deadline{5'000};
  // Between counts of pending outbox rows while draining.
  std::chrono::milliseconds outbox_poll{50};
};

// One started Agent.
struct Hosted {
  std::string agent;
  std::unique_ptr<Worker> poll;
  std::shared_ptr<tasks::TaskManager> engine;
  std::optional<tasks::JoinHandle> scheduler;
  std::optional<connection::AgentHandle> link;
  std::unique_ptr<Worker> market;
  std::unique_ptr<Worker> discovery;
};

class Daemon {
 public:
  // Starts every Agent of the store, in address order, on `runtime` (each link and engine on a
  // strand of its own), then serves the socket. An Agent whose runtime has no template, or
  // whose stored address is not an Agent address, is logged and skipped. A failed identity or
  // outbox ends start-up with that error; a socket that cannot be bound with Invalid "cannot open
  // the local socket: {}". When start-up fails part-way, the Agents already started are stopped in
  // the stop's order before the error is returned (the store stays open for the caller's other
  // copies).
  static store::Async<Daemon> start(boost::asio::any_io_executor runtime, Client client,
                                    config::Settings settings, StartOptions options);

  Daemon(Daemon&&) noexcept;
  Daemon& operator=(Daemon&&) noexcept;
  ~Daemon();

  // <home>/parloxd.sock.
  std::filesystem::path socket_path() const;
  const std::vector<Hosted>& hosted() const { return hosted_; }
  const Client& client() const { return client_; }

  // Takes the daemon apart; cannot fail. With `desktop`, each Agent's unfinished received
  // tasks end as canceled and its outbox gets until the common deadline to empty before its
  // link closes; the ordinary stop leaves pending rows in the store for the next start.
  static boost::asio::awaitable<void> stop(Daemon daemon, bool desktop, StopOptions options = {});
  static boost::asio::awaitable<void> shutdown(Daemon daemon, StopOptions options = {});
  static boost::asio::awaitable<void> shutdown_desktop(Daemon daemon, StopOptions options = {});

 private:
  Daemon(Client client, std::shared_ptr<boost::asio::thread_pool> blocking);
  static boost::asio::awaitable<void> wind_down(Daemon& daemon, bool desktop, StopOptions options);

  Client client_;
  std::vector<Hosted> hosted_;
  std::optional<local::LocalServer> server_;
  // Where workers that can only be stopped by a blocking wait are stopped.
  std::shared_ptr<boost::asio::thread_pool> blocking_;
};

// The longest ending of `text` of at most `bytes` bytes that begins at a UTF-8 character
// boundary (all of it when short enough; possibly empty).
std::string_view tail(std::string_view text, std::size_t bytes);

}  // namespace parlox_client::daemon
