// A machine that already has Agents, after the install script replaced the program: the skills
// and plugins that earlier hook-ups wrote may describe the old program, and a running daemon
// still runs it. The refresh brings the former up to date; the service refresh offers to
// restart the daemon, or says whether it needs a restart.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/hookup/hookup.hpp"
#include "cli/setup/context.hpp"
#include "cli/setup/local_agents.hpp"
#include "client/state/config.hpp"

namespace parlox {

// For each Agent in the order given, under the runtime config.toml sets for it (else the one
// stored with it), once per runtime that needed it: a stale plugin is installed again, or a
// SKILL.md that differs from this program's skill is replaced ("已更新 {runtime} 里的 {Name}
// Skill：重新启动 {runtime} 之后生效。" on `hook.out`). A skill that is not installed stays so.
// Gives the runtimes refreshed. Never fails: what cannot be looked at is passed over.
[[nodiscard]] boost::asio::awaitable<std::vector<std::string>> refresh_skills(
    std::filesystem::path home, parlox_client::config::Settings settings,
    std::vector<setup::LocalAgent> agents, HookContext hook);

}  // namespace parlox

namespace parlox::setup {

// In App mode only says that the App loads the configuration. Otherwise, unless `no_service`,
// a registered service is offered a restart (the service installed again); declined or not
// registered, says on `terminal.out` whether the running daemon needs a restart, "没有改动。"
// first when `changed` is false. Errors: the question's read text, the reinstall's text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> refresh_service(
    std::filesystem::path home, bool no_service, bool changed, const Context& ctx);

}  // namespace parlox::setup
