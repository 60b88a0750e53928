/*
 * Starts the Agents listed in one home's store and takes them down again. Start-up fills unset
 * options with defaults and clears leftovers. It then builds each Agent's engine, handler, link,
 * tool set and pollers in that order, since each step uses the one before, and opens the local
 * socket last. What runs for an Agent is kept in a Hosted entry of hosted_. One routine,
 * wind_down, takes those entries apart both for a failed start and for a normal stop, and only the
 * normal stop then closes the store. A one-thread pool shared with the poll workers takes the
 * blocking work off the runtime.
 */
#include "client/daemon/daemon.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "client/async/blocking.hpp"
#include "client/async/strand.hpp"
#include "client/daemon/runtime_solver.hpp"
#include "client/launch/egress_dirs.hpp"
#include "client/launch/runtime_home.hpp"
#include "client/link/shared_link.hpp"
#include "client/market/market_cad.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "client/tools/ipc.hpp"
#include "client/tools/task_tools.hpp"
#include "client/tools/tools.hpp"
#include "proto/address.hpp"
#include "runtime/builtin.hpp"

namespace parlox_client::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::Error;

namespace {

constexpr std::string_view kModule = "parlox_client::daemon";

// The workspace poll stops with a blocking wait, which must not run on the runtime's own
// threads: the stop hands the poller to the daemon's blocking thread, where it is dropped.
class PollWorker final : public Worker {
 public:
  PollWorker(std::unique_ptr<workspaces_poll::Poller> poller,
             std::shared_ptr<asio::thread_pool> pool)
      : poller_(std::move(poller)), pool_(std::move(pool)) {}

  asio::awaitable<void> stop() override {
    // stop() moves the poller out below, so a second call finds a null pointer here and returns at
    // once.
    if (!poller_) {
      co_return;
    }
    // The explicit reset makes the poller's blocking destructor run inside the job on the pool's
    // thread, and not wherever the finished lambda happens to be destroyed.
    co_await async::run_on(pool_, [poller = std::move(poller_)]() mutable { poller.reset(); });
  }

 private:
  std::unique_ptr<workspaces_poll::Poller> poller_;
  // Shared with the Daemon, so the pool still exists when stop() needs it, whichever of the two is
  // destroyed first.
  std::shared_ptr<asio::thread_pool> pool_;
};

// The market worker of one Agent; its task stops at its next wait once aborted.
class MarketWorker final : public Worker {
 public:
  explicit MarketWorker(market::Handle handle) : handle_(std::move(handle)) {}

  asio::awaitable<void> stop() override {
    // The abort has to come first: a join alone would wait for a task that nobody has told to end.
    handle_.abort();
    co_await handle_.join();
  }

 private:
  market::Handle handle_;
};

// The discovery worker of one Agent, stopped through its channel.
class DiscoveryWorker final : public Worker {
 public:
  explicit DiscoveryWorker(std::shared_ptr<discovery_channel::Channel> channel)
      : channel_(std::move(channel)) {}

  asio::awaitable<void> stop() override { co_await channel_->stop_worker(); }

 private:
  std::shared_ptr<discovery_channel::Channel> channel_;
};

// The discovery channel around the Agent's engine; with a launcher (the Agent may answer
// discovery turns) and a solver, its responder and worker too.
DiscoveryStart discovery_start(asio::any_io_executor runtime,
                               std::shared_ptr<const config::Settings> settings,
                               const StartOptions& options) {
  // The returned function is called long after this one has returned, so it copies what it needs
  // and keeps no reference to `options`.
  return [runtime, settings, solve = options.discovery_solve, responder = options.responder,
          worker = options.discovery_worker](const AgentStart& a,
                                             std::shared_ptr<tasks::TaskManager> engine,
                                             std::unique_ptr<tasks::Launcher> launcher) {
    std::unique_ptr<discovery_agent::Responder> agent;
    // Without a launcher or a solver the channel is created with a null responder and still serves
    // as the link's handler.
    if (launcher && solve) {
      agent =
          discovery_agent::registered(a.client.home(), *settings, a.identity.address.to_string(),
                                      a.tmpl, std::move(launcher), solve, responder);
    }
    auto channel = discovery_channel::Channel::create(runtime, std::move(engine), a.client.node(),
                                                      a.identity, a.client.store(), a.outbox,
                                                      std::move(agent), a.client.home(), worker);
    Discovery out;
    out.handler = channel;
    // The worker holds the same channel as the handler, so stopping the worker acts on the object
    // the link delivers to.
    if (channel->has_worker()) {
      out.worker = std::make_unique<DiscoveryWorker>(channel);
    }
    return out;
  };
}

// Removes the copies of the runtime's login files that crashed runs left in this Agent's run
// homes (one per peer under runtimes/<agent>). What cannot be listed is passed over.
void clear_stale_run_homes(const fs::path& home, const std::string& agent,
                           const parlox_runtime::template_::Template& tmpl) {
  // The error_code overloads keep a missing folder from throwing: for an Agent that has never run,
  // `ec` is set by the constructor and the loop body is not entered. An error while advancing ends
  // the loop the same way.
  std::error_code ec;
  fs::directory_iterator it(home / "runtimes" / agent, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    runtime_home::clear_stale(tmpl, it->path());
  }
}

// The match is exact and case-sensitive. A runtime not named here gets no responder launcher, and
// so no responder from discovery_start. The comment on DiscoveryStart in the header lists the same
// names and must change with this list.
bool may_discover(const std::string& runtime) {
  return runtime == "claude" || runtime == "codex" || runtime == "codebuddy" ||
         runtime == "workbuddy";
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // Redirecting the error into `ec` means a cancelled timer ends the wait early without throwing.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Waits while this Agent's pending outbox rows remain, until `deadline`; a failed count ends
// the wait at once.
asio::awaitable<void> drain(store::Store pool, const std::string& agent,
                            std::chrono::steady_clock::time_point deadline,
                            std::chrono::milliseconds every) {
  for (;;) {
    // The count comes before the deadline check, so even a call made after the deadline looks at
    // the table once and then returns.
    auto rows = co_await pool.query(
        "SELECT count(*) FROM outbox WHERE agent = ? AND status = 'pending'", {agent});
    if (!rows || rows->empty()) {
      co_return;
    }
    // A first column that is not an integer is treated like zero and ends the wait.
    const auto* count = std::get_if<std::int64_t>(&rows->front().values().at(0).variant());
    if (count == nullptr || *count == 0) {
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      co_return;
    }
    // The cast cuts off fractions of a millisecond, so one is added first. With 0.4 ms left the
    // sleep is 1 ms and not 0, which would spin; with 12.3 ms left and `every` at 50 ms it is 13
    // ms, just past the deadline.
    co_await sleep_for(std::min(every, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - now + std::chrono::milliseconds(1))));
  }
}

}  // namespace

Daemon::Daemon(Client client, std::shared_ptr<asio::thread_pool> blocking)
    : client_(std::move(client)), blocking_(std::move(blocking)) {}
Daemon::Daemon(Daemon&&) noexcept = default;
Daemon& Daemon::operator=(Daemon&&) noexcept = default;
// Destruction alone runs none of wind_down's steps; the orderly end is Daemon::stop.
Daemon::~Daemon() = default;

fs::path Daemon::socket_path() const { return client_.home() / kSocketName; }

store::Async<Daemon> Daemon::start(asio::any_io_executor runtime, Client client,
                                   config::Settings settings, StartOptions options) {
  if (!options.templates) {
    options.templates = [](std::string_view name) {
      return parlox_runtime::builtin::template_(name);
    };
  }
  // Checked before the pool is made and files are cleared, so a refused start has nothing to undo.
  if (!options.launchers) {
    co_return std::unexpected(Error::invalid("the daemon was started without a launcher"));
  }
  // With a single thread the jobs run one after another: the start-up clean-ups below, and later
  // the dropping of each Agent's poller.
  auto blocking = std::make_shared<asio::thread_pool>(1);
  if (!options.poll) {
    options.poll = [runtime, blocking, poll = options.poll_options](const AgentStart& a) {
      return std::make_unique<PollWorker>(
          workspaces_poll::start(async::new_strand(runtime), a.client.node(), a.identity,
                                 a.client.home(), poll),
          blocking);
    };
  }
  // Sockets of runs an earlier daemon never closed, and proxy folders of daemons that were
  // killed.
  co_await async::run_on(blocking, [home = client.home()] {
    task_tools::clear_stale_sockets(home);
    if (const std::size_t removed = sandboxed::sweep_egress_dirs(); removed > 0) {
      log::event(spdlog::level::info, kModule, "egress folders of stopped daemons were removed",
                 {log::field("removed", std::to_string(removed))});
    }
  });
  // Must come before the discovery default below, because discovery_start copies the solver out of
  // `options`. In the opposite order it would copy an empty function and no responder would be
  // made.
  if (!options.discovery_solve) {
    options.discovery_solve = discovery_solve();
  }
  if (!options.discovery) {
    options.discovery =
        discovery_start(runtime, std::make_shared<const config::Settings>(settings), options);
  }
  if (!options.market) {
    options.market = [runtime, market = options.market_options](
                         const AgentStart& a, const config::ModelCallBudget& budget) {
      // A fresh copy for each Agent, because the default upload is bound to that Agent's own
      // identity.
      market::Options with_upload = market;
      if (!with_upload.upload) {
        with_upload.upload = market::node_upload(a.client.node(), a.identity);
      }
      return std::make_unique<MarketWorker>(
          market::start(runtime, market::Worker{a.client.home(), a.client.store(), a.client.node(),
                                                a.identity, budget, std::move(with_upload)}));
    };
  }
  Daemon daemon(std::move(client), blocking);
  // Refers into the local `daemon`, so it is valid only until the final co_return moves that
  // object out.
  const Client& c = daemon.client_;
  std::shared_ptr<mailbox::Mailbox> mailbox = c.mailbox();
  // Filled by the loop and handed to the socket server after it. A skipped Agent gets no entry, so
  // the socket does not serve it.
  auto tool_map = std::make_shared<local::AgentSets>();

  // On a failure part-way, the Agents already running are stopped before the error goes back,
  // so that a caller retrying never finds a first set of links still connected.
  const auto fail = [&daemon](Error e) -> asio::awaitable<std::expected<Daemon, Error>> {
    co_await wind_down(daemon, false, StopOptions{});
    co_return std::unexpected(std::move(e));
  };

  store::Store pool = c.store();
  auto agents = co_await pool.agents();
  // Nothing has been started yet, so the error goes back directly and not through `fail`.
  if (!agents) {
    co_return std::unexpected(agents.error());
  }
  for (const store::AgentRecord& row : *agents) {
    // The address names the Agent's folders below the home: a row that no registration could
    // have written (a node's word stored unchecked, a hand edit) costs only its own Agent,
    // before anything touches a path made from it.
    if (!parlox_proto::address::Address::parse(row.address)) {
      log::event(spdlog::level::err, kModule,
                 "a stored agent's address is not an agent address; the agent is not started",
                 {log::field("agent", platform::debug_quoted(row.address))});
      continue;
    }
    const config::AgentSettings agent_settings = settings.agent(row.address);
    // A runtime set in the configuration wins over the one in the store. A row saying "codex" with
    // a setting of "metered-api" gets the metered-api template and is considered for the market,
    // not for discovery.
    const std::string runtime_name = agent_settings.runtime.value_or(row.runtime);
    auto tmpl = options.templates(runtime_name);
    if (!tmpl) {
      log::event(spdlog::level::err, kModule,
                 "no template for this runtime; the agent is not started",
                 {log::field("agent", row.address), log::field("runtime", runtime_name)});
      continue;
    }
    // File work of a few entries, still kept off the runtime's threads.
    co_await async::run_on(blocking, [home = c.home(), agent = row.address, &tmpl] {
      clear_stale_run_homes(home, agent, *tmpl);
    });
    auto identity = co_await c.identity(row.address);
    if (!identity) {
      co_return co_await fail(identity.error());
    }
    auto outbox = co_await c.outbox(row.address);
    if (!outbox) {
      co_return co_await fail(outbox.error());
    }
    auto launcher = options.launchers();
    if (!launcher) {
      co_return co_await fail(Error::invalid("no launcher for the agent"));
    }
    // AgentStart holds only references, several of them to locals of this loop pass. A helper that
    // lives longer must copy what it keeps.
    const AgentStart start{c, *identity, *outbox, agent_settings, *tmpl, runtime_name};
    // From here until the entry is pushed into hosted_ there must be no error return: `fail` stops
    // only what hosted_ contains, and the scheduler and link below would be missed.
    Hosted hosted;
    hosted.agent = row.address;
    auto manager = tasks::TaskManager::create(tasks::ClientParts{c.home(), c.node(), c.store()},
                                              *outbox, mailbox, *identity, settings, *tmpl,
                                              std::move(launcher), options.engine);
    if (row.outbound_only) {
      manager = std::move(manager).with_outbound_only();
    }
    hosted.scheduler.emplace(manager.start(runtime));
    hosted.engine = std::make_shared<tasks::TaskManager>(std::move(manager));

    // The budget is a further condition: a metered-api Agent without one keeps a null `market`,
    // which wind_down skips.
    if (runtime_name == "metered-api" && !row.outbound_only && options.market) {
      const config::AgentSettings again = settings.agent(row.address);
      if (again.model_call_budget) {
        hosted.market = options.market(start, *again.model_call_budget);
      }
    }
    std::unique_ptr<tasks::Launcher> responder_launcher;
    if (!row.outbound_only && may_discover(runtime_name)) {
      // A second launcher is needed because the first has been moved into the engine.
      responder_launcher = options.launchers();
    }
    Discovery discovery;
    if (options.discovery) {
      discovery = options.discovery(start, hosted.engine, std::move(responder_launcher));
    }
    // With no discovery function, or one that returns no handler, the engine receives the link's
    // messages itself.
    if (!discovery.handler) {
      discovery.handler = hosted.engine;
    }
    hosted.discovery = std::move(discovery.worker);

    auto shared =
        std::make_shared<connection::Shared>(c.node().endpoint(), options.link, outbox->inner());
    hosted.link.emplace(connection::AgentHandle::start(
        async::new_strand(runtime), shared, connection::websocket_supervisor(discovery.handler)));
    // Attached afterwards because the two need each other: the link is started with a handler
    // built on the engine, and the reporter exists only once the link does.
    hosted.engine->report_to(hosted.link->reporter());

    auto tools = std::make_shared<tools::Tools>(
        tools::ToolsParts{row.address, runtime_name, c.home(), *identity, c.node(), c.store(),
                          *outbox, mailbox, hosted.link->subscribe()});
    (*tool_map)[row.address] = std::make_shared<tools::AgentToolSet>(std::move(tools));

    // Everything obtained so far for this Agent belongs to `hosted`, which the failure path
    // stops with the others.
    daemon.hosted_.push_back(std::move(hosted));
    auto poll_identity = co_await c.identity(row.address);
    if (!poll_identity) {
      co_return co_await fail(poll_identity.error());
    }
    const AgentStart poll_start{c, *poll_identity, *outbox, agent_settings, *tmpl, runtime_name};
    // `hosted` has been moved from, so the poll goes into the stored entry, which is the last one.
    daemon.hosted_.back().poll = options.poll(poll_start);
  }

  auto server =
      local::LocalServer::start(runtime, daemon.socket_path(), local::Agents{std::move(tool_map)});
  // The socket opens after the loop, so a tool client that can connect finds the tool sets
  // complete. If opening fails, server_ is still empty and wind_down goes straight to the Agents.
  if (!server) {
    co_return co_await fail(
        Error::invalid(fmt::format("cannot open the local socket: {}", server.error().message())));
  }
  daemon.server_.emplace(std::move(*server));
  co_return std::move(daemon);
}

asio::awaitable<void> Daemon::wind_down(Daemon& daemon, bool desktop, StopOptions options) {
  // All engines are told before the first await, so the last Agent does not learn of the stop only
  // when its turn comes.
  for (Hosted& h : daemon.hosted_) {
    h.engine->request_stop();
  }
  if (daemon.server_) {
    co_await daemon.server_->stop();
    daemon.server_.reset();  // removes the socket file
  }
  // Fixed once for all Agents. With 5,000 ms, if the first drain takes 4,000 ms the second has at
  // most 1,000 ms left, and an Agent reached after the deadline gets a single count.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  for (Hosted& h : daemon.hosted_) {
    // The list sets the stop order: poll, discovery, market. Each is awaited before the next,
    // while the engine and link still exist.
    for (std::unique_ptr<Worker>* worker : {&h.poll, &h.discovery, &h.market}) {
      if (*worker) {
        co_await (*worker)->stop();
        worker->reset();
      }
    }
    h.engine->request_stop();
    if (h.scheduler) {
      co_await h.scheduler->join();
    }
    co_await h.engine->stop();
    if (desktop) {
      auto canceled = co_await h.engine->cancel_unfinished();
      // A failed cancellation is logged and the stop goes on, since the remaining Agents and links
      // must still be closed.
      if (!canceled) {
        log::event(spdlog::level::err, kModule,
                   "failed to persist cancellation on desktop shutdown",
                   {log::field("error", canceled.error().display())});
      }
      // Must stay ahead of the link's shutdown, because pending rows can leave only while the link
      // is up.
      co_await drain(daemon.client_.store(), h.agent, deadline, options.outbox_poll);
    }
    if (h.link) {
      co_await std::move(*h.link).shutdown();
      h.link.reset();
    }
  }
  // Cleared only after the loop; removing entries inside it would invalidate the iteration.
  daemon.hosted_.clear();
  // Removals of CAD containers that stopped conversions started, before the store closes.
  co_await market_cad::drain_cleanup();
}

asio::awaitable<void> Daemon::stop(Daemon daemon, bool desktop, StopOptions options) {
  // `daemon` was taken by value and lives in this coroutine's frame, so it outlasts the reference
  // given to wind_down. The store closes afterwards because the cancellation and the drains still
  // use it.
  co_await wind_down(daemon, desktop, options);
  co_await daemon.client_.store().close();
}

asio::awaitable<void> Daemon::shutdown(Daemon daemon, StopOptions options) {
  co_await stop(std::move(daemon), false, options);
}

asio::awaitable<void> Daemon::shutdown_desktop(Daemon daemon, StopOptions options) {
  co_await stop(std::move(daemon), true, options);
}

std::string_view tail(std::string_view text, std::size_t bytes) {
  // Also keeps the subtraction below from wrapping around when `bytes` is larger than the text.
  if (text.size() <= bytes) {
    return text;
  }
  std::size_t start = text.size() - bytes;
  // Bytes of the form 10xxxxxx continue a UTF-8 character. In a 7-byte text of one letter and two
  // 3-byte characters, a limit of 4 starts at index 3, a continuation byte, and moves to 4,
  // leaving 3 bytes. Moving forward only shortens the result, so the limit holds.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return text.substr(start);
}

}  // namespace parlox_client::daemon
