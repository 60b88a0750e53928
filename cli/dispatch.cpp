#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "cli/app_mode.hpp"
#include "cli/daemon.hpp"
#include "runtime/browser_image.hpp"

namespace parlox {
namespace {

std::expected<void, Failure> not_yet() {
  return std::unexpected(Failure{std::string(kNotImplemented)});
}

std::expected<void, Failure> mcp(const DispatchContext& context, const command::Mcp& args) {
  if (context.desktop && (args.socket || args.outbound_daemon)) {
    return std::unexpected(Failure{std::string(kAppMcpRefusal), 2});
  }
  return not_yet();
}

std::expected<void, Failure> service(const DispatchContext& context, const command::Service& args) {
  if (context.desktop && std::holds_alternative<service_command::Status>(args.command)) {
    std::fputs("Vemo App 内置服务正在运行；账号和启停由 App 管理。\n", context.out);
    return {};
  }
  return not_yet();
}

std::expected<void, Failure> agent(const command::Agent& args) {
  if (std::holds_alternative<agent_command::Limit>(args.command)) {
    // Per-Agent grants were withdrawn; the command stays so that it can say what replaced it.
    return std::unexpected(Failure{std::string(kAgentLimitWithdrawn)});
  }
  return not_yet();
}

// The daemon runs as one task on the runtime; this thread only waits for its outcome.
std::expected<void, Failure> run_daemon(const DispatchContext& context,
                                        const command::Daemon& args) {
  auto outcome =
      boost::asio::co_spawn(*context.runtime, daemon(context.home, args.until_stdin_closes),
                            boost::asio::use_future)
          .get();
  if (!outcome) {
    return std::unexpected(Failure{std::move(outcome.error())});
  }
  return {};
}

std::expected<void, Failure> browser_image(const DispatchContext& context) {
  fmt::print(context.out, "{}\n", parlox_runtime::browser::kImage);
  return {};
}

}  // namespace

std::expected<void, Failure> dispatch(const DispatchContext& context, Command command) {
  return std::visit(
      [&](const auto& args) -> std::expected<void, Failure> {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, command::Mcp>) {
          return mcp(context, args);
        } else if constexpr (std::is_same_v<T, command::Service>) {
          return service(context, args);
        } else if constexpr (std::is_same_v<T, command::Agent>) {
          return agent(args);
        } else if constexpr (std::is_same_v<T, command::Daemon>) {
          return run_daemon(context, args);
        } else if constexpr (std::is_same_v<T, command::BrowserImage>) {
          return browser_image(context);
        } else {
          // The runners of these commands come with the parts of the program that own them.
          return not_yet();
        }
      },
      command);
}

}  // namespace parlox
