/*
 * Carries out one parsed command on the calling thread and turns its outcome into a Failure with
 * an exit status. dispatch picks the runner by the command's type; most runners report plain text,
 * which failed_with_text converts. Runners here that need asynchronous work spawn a coroutine on
 * the context's runtime and block on a future, so the runtime's threads must already be running
 * and dispatch must not be called from one of them. That blocking also keeps the context and the
 * command alive for as long as the coroutine may refer to them.
 */
#include "cli/dispatch.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>

#include "cli/agent_tokens.hpp"
#include "cli/app_mode.hpp"
#include "cli/confirm.hpp"
#include "cli/daemon.hpp"
#include "cli/hookup/agent_setup.hpp"
#include "cli/join/approve.hpp"
#include "cli/join/join.hpp"
#include "cli/local/status.hpp"
#include "cli/local/workspace.hpp"
#include "cli/mcp_server.hpp"
#include "cli/outbound_registration.hpp"
#include "cli/owner/account.hpp"
#include "cli/owner/friends.hpp"
#include "cli/owner/grants.hpp"
#include "cli/owner/groups.hpp"
#include "cli/receiver_preflight.hpp"
#include "cli/registration.hpp"
#include "cli/service.hpp"
#include "cli/setup/setup.hpp"
#include "cli/threads.hpp"
#include "cli/vexo_task.hpp"
#include "client/async/hand_over.hpp"
#include "client/async/strand.hpp"
#include "client/state/desktop_bridge.hpp"
#include "client/tools/browser.hpp"
#include "client/tools/ipc.hpp"
#include "runtime/browser_image.hpp"

namespace parlox {
namespace {

std::expected<void, Failure> not_yet() {
  return std::unexpected(Failure{std::string(kNotImplemented)});
}

// Serves MCP over this process's standard input and output until serve returns. In App mode the
// socket and the outbound daemon may not be chosen by hand; that refusal has status 2, so it is
// printed without the program name in front.
std::expected<void, Failure> run_mcp(const DispatchContext& context, const command::Mcp& args) {
  if (context.desktop && (args.socket || args.outbound_daemon)) {
    return std::unexpected(Failure{std::string(kAppMcpRefusal), 2});
  }
  // Without a given socket the backend uses the one inside the home. The home itself is handed
  // over only for the outbound daemon; otherwise the backend gets nullopt in that place.
  auto backend = std::make_shared<mcp::Backend>(
      args.socket.value_or(context.home / std::string(parlox_client::daemon::kSocketName)),
      args.agent, args.outbound_daemon ? std::optional(context.home) : std::nullopt);
  if (context.desktop) {
    // The active account is read here because start-up does not settle it for this command. With
    // nobody signed in the backend still gets the root, with no home beside it.
    if (auto root = parlox_client::desktop_bridge::root()) {
      auto active = parlox_client::desktop_bridge::read(*root);
      backend->set_desktop(*root, active ? std::optional(active->home) : std::nullopt);
    }
  }
  auto executor = context.runtime->get_executor();
  auto outcome =
      boost::asio::co_spawn(
          *context.runtime,
          [executor, backend]() -> boost::asio::awaitable<std::expected<void, std::error_code>> {
            // The result is held while the backend closes, so the close is awaited after a failed
            // serve as well as a good one. It could not be left to a destructor, which cannot
            // await.
            auto served = co_await mcp::serve(executor, STDIN_FILENO, STDOUT_FILENO, backend);
            co_await backend->close();
            co_return served;
          },
          boost::asio::use_future)
          .get();
  if (!outcome) {
    return std::unexpected(Failure{outcome.error().message()});
  }
  return {};
}

// Gives a text failure the default status 1, so start-up prints it after the program name and ":
// ". A runner that needs status 2 has to build its Failure itself.
std::expected<void, Failure> failed_with_text(std::expected<void, std::string> outcome) {
  if (!outcome) {
    return std::unexpected(Failure{std::move(outcome.error())});
  }
  return {};
}

std::expected<void, Failure> run_service(const DispatchContext& context,
                                         const command::Service& args) {
  // In App mode a status request is answered with a fixed line and asks no service manager.
  if (context.desktop && std::holds_alternative<service_command::Status>(args.command)) {
    std::fputs("Vemo App 内置服务正在运行；账号和启停由 App 管理。\n", context.out);
    return {};
  }
  return failed_with_text(manage_service(context.home, args.command, context.out));
}

// Tries the subcommand's alternatives one after another. A variant holds exactly one of them, so
// the order of the tests does not matter, and a subcommand with no test here ends at not_yet.
std::expected<void, Failure> agent(const DispatchContext& context, const command::Agent& args) {
  if (std::holds_alternative<agent_command::Limit>(args.command)) {
    // Per-Agent grants were withdrawn; the command stays so that it can say what replaced it.
    return std::unexpected(Failure{std::string(kAgentLimitWithdrawn)});
  }
  // Without the all flag this runs the same function as the top-level status command, so a change
  // to that output shows in both places.
  if (const auto* list = std::get_if<agent_command::List>(&args.command)) {
    return failed_with_text(list->all ? list_all_agents(context.home, context.out, context.runtime)
                                      : status(context.home, context.out, context.runtime));
  }
  if (const auto* setup = std::get_if<agent_command::Setup>(&args.command)) {
    return failed_with_text(
        run_agent_setup(context.home, setup->address, context.out, context.runtime));
  }
  if (const auto* preflight = std::get_if<agent_command::ReceiverPreflight>(&args.command)) {
    return failed_with_text(
        agents::run_receiver_preflight(context.home, *preflight, context.out, context.runtime));
  }
  if (const auto* token = std::get_if<agent_command::Token>(&args.command)) {
    return failed_with_text(agents::run_token(context.home, *token, context.runtime));
  }
  if (const auto* revoke = std::get_if<agent_command::Revoke>(&args.command)) {
    return failed_with_text(agents::run_revoke(context.home, *revoke, context.runtime));
  }
  if (const auto* remove = std::get_if<agent_command::Delete>(&args.command)) {
    return failed_with_text(agents::run_delete(context.home, *remove, context.runtime));
  }
  if (const auto* add = std::get_if<agent_command::Add>(&args.command)) {
    return failed_with_text(run_agent_add(context.home, *add, context.runtime));
  }
  if (const auto* move = std::get_if<agent_command::Move>(&args.command)) {
    return failed_with_text(run_agent_move(context.home, *move, context.runtime));
  }
  if (const auto* complete = std::get_if<agent_command::Complete>(&args.command)) {
    return failed_with_text(run_agent_complete(context.home, *complete, context.runtime));
  }
  if (const auto* cancel = std::get_if<agent_command::CancelRegistration>(&args.command)) {
    return failed_with_text(run_agent_cancel(context.home, *cancel, context.runtime));
  }
  return not_yet();
}

// The daemon runs as one task on the runtime; this thread only waits for its outcome.
std::expected<void, Failure> run_daemon(const DispatchContext& context,
                                        const command::Daemon& args) {
  // No options are passed, so the daemon waits on shutdown_signal and get returns only after the
  // orderly stop, or at once if the home could not be taken or opened.
  auto outcome =
      boost::asio::co_spawn(*context.runtime, daemon(context.home, args.until_stdin_closes),
                            boost::asio::use_future)
          .get();
  if (!outcome) {
    return std::unexpected(Failure{std::move(outcome.error())});
  }
  return {};
}

// The relay runs on the connection's own strand, where its copies may be cancelled.
std::expected<void, Failure> browser_mcp(const DispatchContext& context,
                                         const command::BrowserMcp& args) {
  namespace ipc = parlox_client::ipc;
  auto outcome =
      boost::asio::co_spawn(
          parlox_client::async::new_strand(context.runtime->get_executor()),
          [socket = args.socket]() -> boost::asio::awaitable<std::expected<void, std::string>> {
            // A failed connection ends the task here, before standard input is touched.
            auto connected = co_await ipc::connect(socket);
            if (!connected) {
              co_return std::unexpected(connected.error().message());
            }
            std::shared_ptr<ipc::Duplex> stream = std::move(*connected);
            // The copying is started on the stream's own executor, and this coroutine waits for it
            // while holding its share of the stream.
            auto copied = co_await parlox_client::async::spawn_on(
                stream->executor(),
                parlox_client::browser::relay(stream, STDIN_FILENO, STDOUT_FILENO));
            if (!copied) {
              co_return std::unexpected(copied.error().message());
            }
            co_return std::expected<void, std::string>{};
          },
          boost::asio::use_future)
          .get();
  return failed_with_text(std::move(outcome));
}

std::expected<void, Failure> vexo(const DispatchContext& context, const command::VexoTask& args) {
  // The action is checked before anything is spawned, so a bad one fails without starting a task.
  auto action = vexo_task::action(args.action);
  if (!action) {
    return std::unexpected(Failure{std::move(action.error())});
  }
  // The two App cells are read on this thread while the arguments are built; start-up fills them
  // before it calls dispatch.
  auto outcome =
      boost::asio::co_spawn(parlox_client::async::new_strand(context.runtime->get_executor()),
                            vexo_task::run(args.identity, DESKTOP_ROOT.get(), DESKTOP_ACTIVE.get(),
                                           std::move(*action), context.out),
                            boost::asio::use_future)
          .get();
  return failed_with_text(std::move(outcome));
}

// Needs neither the home nor the runtime: it prints the image name and a newline, and has no
// failing path.
std::expected<void, Failure> browser_image(const DispatchContext& context) {
  fmt::print(context.out, "{}\n", parlox_runtime::browser::kImage);
  return {};
}

}  // namespace

// Takes the command by value, so the references handed to the runners stay valid until the visit
// returns. A command type without a branch still compiles and fails at run time with the
// not-implemented text, so a new command needs its branch added here.
std::expected<void, Failure> dispatch(const DispatchContext& context, Command command) {
  return std::visit(
      [&](const auto& args) -> std::expected<void, Failure> {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, command::Mcp>) {
          return run_mcp(context, args);
        } else if constexpr (std::is_same_v<T, command::Service>) {
          return run_service(context, args);
        } else if constexpr (std::is_same_v<T, command::Agent>) {
          return agent(context, args);
        } else if constexpr (std::is_same_v<T, command::Status>) {
          return failed_with_text(status(context.home, context.out, context.runtime));
        } else if constexpr (std::is_same_v<T, command::Peer>) {
          return failed_with_text(manage_peers(context.home, args.command, context.out,
                                               context.runtime, confirm::Options{}));
        } else if constexpr (std::is_same_v<T, command::Workspace>) {
          return failed_with_text(
              local::workspace(context.home, args.command, context.out, confirm::Options{}));
        } else if constexpr (std::is_same_v<T, command::Setup>) {
          return failed_with_text(setup::run_setup(context.home, args.args, context.runtime));
        } else if constexpr (std::is_same_v<T, command::Join>) {
          return failed_with_text(join::run_join(context.home, args, context.runtime));
        } else if constexpr (std::is_same_v<T, command::Approve>) {
          return failed_with_text(join::run_approve(context.home, args.args, context.runtime));
        } else if constexpr (std::is_same_v<T, command::Owner>) {
          return failed_with_text(owner::run_owner(context.home, args.command, context.runtime));
        } else if constexpr (std::is_same_v<T, command::Friend>) {
          return failed_with_text(friends::run_friend(context.home, args.command, context.runtime));
        } else if constexpr (std::is_same_v<T, command::Group>) {
          return failed_with_text(groups::run_group(context.home, args.command, context.runtime));
        } else if constexpr (std::is_same_v<T, command::Grant>) {
          return failed_with_text(owner::run_grant(context.home, args.command, context.runtime));
        } else if constexpr (std::is_same_v<T, command::Thread>) {
          return failed_with_text(
              threads::run_thread(context.home, args.command, context.out, context.runtime));
        } else if constexpr (std::is_same_v<T, command::Daemon>) {
          return run_daemon(context, args);
        } else if constexpr (std::is_same_v<T, command::BrowserImage>) {
          return browser_image(context);
        } else if constexpr (std::is_same_v<T, command::VexoTask>) {
          return vexo(context, args);
        } else if constexpr (std::is_same_v<T, command::BrowserMcp>) {
          return browser_mcp(context, args);
        } else {
          // The runners of these commands come with the parts of the program that own them.
          return not_yet();
        }
      },
      command);
}

}  // namespace parlox
