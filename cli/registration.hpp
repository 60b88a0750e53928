// Putting an Agent on this machine: `agent add` registers a new one, `agent move` takes an
// existing one over with a migration token. Both run one driver: the runtime checked, the home
// opened, a token, a fresh key, the node's challenge answered by the runtime itself, the
// `agents` row, then the runtime hooked up and the closing lines printed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/cli.hpp"
#include "cli/helpers.hpp"
#include "cli/hookup/hookup.hpp"
#include "client/daemon/runtime_solver.hpp"
#include "client/tasks/launch.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox {

// The runtimes the unknown-runtime message offers, in this order: those the wizard looks for.
inline constexpr std::string_view kRuntimeList =
    "codex、workbuddy、codebuddy、hermes、claude、openclaw、gemini、opencode";

struct NewAgent {
  std::optional<std::string> token;  // none: fetched with the owner's session
  std::string name;
};
struct TakeOver {
  std::string token;  // the migration token
  // The Agent the token was asked for, when known: the node must name it back.
  std::optional<std::string> address;
};
using Settle = std::variant<NewAgent, TakeOver>;

// What a registration is given besides its inputs.
struct SettleContext {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  HookContext hook;  // its `out` is where the hook-up reports
  owner::AppCells app;
  // The launcher of the challenge's run; this user's sandboxed launcher when null.
  std::shared_ptr<const parlox_client::tasks::Launcher> launcher;
  parlox_client::daemon::SolverOptions solver;
};

// The driver: returns the Agent's address, or the error text. Errors: "不认识运行时 {}。可以
// 用的有：{}" (before anything is touched), the home's open text, the token fetch's text,
// "没有设置 HOME" (no launcher), the client's error texts.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> settle_agent(
    std::filesystem::path home, Settle what, std::string runtime, bool hook_up, SettleContext ctx);

[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> enroll_agent(
    std::filesystem::path home, std::optional<std::string> token, std::string name,
    std::string runtime, bool hook_up, SettleContext ctx);

// A take-over; with `address`, a node that names another Agent back changes nothing here.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> take_over_agent(
    std::filesystem::path home, std::string token, std::string runtime, bool hook_up,
    SettleContext ctx, std::optional<std::string> address = std::nullopt);

// `agent add` without --outbound-only: the driver, then the closing hint.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> agent_add(
    std::filesystem::path home, agent_command::Add args, SettleContext ctx);

// The runners of `agent add` (the outbound-only form included) and `agent move`, with this
// process's program, mode and streams.
[[nodiscard]] std::expected<void, std::string> run_agent_add(const std::filesystem::path& home,
                                                             agent_command::Add args,
                                                             boost::asio::io_context* runtime);
[[nodiscard]] std::expected<void, std::string> run_agent_move(const std::filesystem::path& home,
                                                              agent_command::Move args,
                                                              boost::asio::io_context* runtime);

// The context of this process: its program, mode, skill text and standard streams.
[[nodiscard]] SettleContext process_context();

}  // namespace parlox
