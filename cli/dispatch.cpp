#include "cli/dispatch.hpp"

#include <cstdio>
#include <type_traits>
#include <variant>

#include "cli/app_mode.hpp"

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

}  // namespace

std::expected<void, Failure> dispatch(const DispatchContext& context, Command command) {
  return std::visit(
      [&](const auto& args) -> std::expected<void, Failure> {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, command::Mcp>) {
          return mcp(context, args);
        } else if constexpr (std::is_same_v<T, command::Service>) {
          return service(context, args);
        } else {
          // The runners of these commands come with the parts of the program that own them.
          return not_yet();
        }
      },
      command);
}

}  // namespace parlox
