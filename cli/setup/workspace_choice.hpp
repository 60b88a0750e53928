// The workspace setup offers the Agent it registers: a directory asked for before the
// registration, and once the Agent's address is known the read-only workspace entry, open to
// all Agents of the same owner on the same node, with its directory created.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "cli/owner/terminal.hpp"
#include "client/state/config.hpp"

namespace parlox::setup {

inline constexpr std::string_view kDefaultWorkspace = "~/parlox-workspace";

struct WorkspaceChoice {
  std::string name;
  std::string dir;  // "~/..." under the user's home, else absolute
  friend bool operator==(const WorkspaceChoice&, const WorkspaceChoice&) = default;
};

// None with `--no-workspace`; the checked `--workspace` (its refusal is the error); otherwise
// up to three answers to the directory question ("-" for none, empty for kDefaultWorkspace),
// each refusal printed, then "没有定下工作区的目录。重新执行 {} setup". The name is the one
// config.toml already gives that directory, or one made from it. Errors also: "没有设置 HOME",
// a question's read text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<WorkspaceChoice>, std::string>>
choose_workspace(std::filesystem::path home, parlox_client::config::Settings settings,
                 SetupArgs args, const owner::Terminal& terminal);

// Adds (or extends) the workspace `name` at `dir` for the Agent `address`: contacts
// "*.{owner}@{domain}" of the address, highest level L1; creates the directory (0700, parents
// too) and then writes config.toml, under the workspace-management lock. Errors: "节点给的地址
// 读不懂", "没有设置 HOME", the read, edit, directory and write texts.
[[nodiscard]] std::expected<void, std::string> open_workspace(const std::filesystem::path& home,
                                                              std::string_view address,
                                                              std::string_view name,
                                                              std::string_view dir);

}  // namespace parlox::setup
