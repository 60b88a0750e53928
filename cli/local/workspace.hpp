// The `workspace` command: `list` shows the workspaces of config.toml; `add` registers a
// directory (with its trusted resources for L4 tasks) after the native confirmation. Both hold
// workspace-management.lock in the home while they read and edit, the window included. The
// directory checks and the naming are shared with setup.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/confirm.hpp"
#include "cli/service.hpp"
#include "client/state/config.hpp"

namespace parlox::setup {

// "~" alone is the user's home, "~/rest" under it (the slashes after "~" are one: "~//x" is
// "~/x"); anything else (the empty text included) is taken as it is.
[[nodiscard]] std::filesystem::path expanded(std::string_view text,
                                             const std::filesystem::path& user_home);

// The directory of a workspace as config.toml keeps it.
struct DirText {
  // Its real path (links on the way resolved, as far as it exists): "~/rest" when it lies
  // under the user's home or the home's real path, else the absolute path.
  std::string text;
  // Whether that names it otherwise than the input did: a link on the way was resolved.
  bool resolved = false;
  friend bool operator==(const DirText&, const DirText&) = default;
};

// The directory of a workspace: `input` trimmed, expanded, made absolute and its links
// resolved; every check is made on what it names. Refused: "{input} 不是一个能用的目录：{why}"
// (also for a link on the way whose target does not exist yet), a ".." component, the user's
// home or `home` or a directory above either ("{dir} 范围太大了：…"), an existing
// non-directory ("{dir} 不是一个目录").
[[nodiscard]] std::expected<DirText, std::string> workspace_dir(
    std::string_view input, const std::filesystem::path& user_home,
    const std::filesystem::path& home);

// The name of the workspace that already has `path`, else one made from its last component
// (ASCII letters, digits, ".", "-", "_" kept, others "-", at most 56, "-" and "." trimmed,
// "workspace" when empty), made unique with "-2", "-3", ...
[[nodiscard]] std::string workspace_name(
    const std::vector<parlox_client::config::Workspace>& workspaces,
    const std::filesystem::path& path);

}  // namespace parlox::setup

namespace parlox::local {

inline constexpr std::string_view kGrantsWithdrawn =
    "已取消工作区和 Agent 单独授权；请使用 workspace add <目录>，并通过 friend level "
    "设置好友等级。";

// How a changed configuration reaches a running daemon: the service manager and the
// terminal the restart question is asked on.
struct EffectOptions {
  ServiceOptions service;
  std::FILE* in = stdin;
  std::FILE* err = stderr;
};

// After a change to config.toml: nothing when no daemon answers on parloxd.sock; when it does
// not run as the OS service, the hint "{daemon} 重启之后才会用上新的配置（系统服务：{program}
// service install）。"; otherwise the service is installed again (which restarts it) at once
// with `yes`, or after a yes to the question on a terminal (the hint without a terminal or
// after a no). The reinstall's failure text is the only error.
[[nodiscard]] std::expected<void, std::string> take_effect(const std::filesystem::path& home,
                                                           bool yes, std::FILE* out,
                                                           const EffectOptions& options = {});

// Runs `workspace list` or `workspace add` (the matches of the chosen subcommand) for `home`.
// A successful add that changed the configuration then lets it take effect, after releasing
// the lock.
[[nodiscard]] std::expected<void, std::string> workspace(const std::filesystem::path& home,
                                                         const args::Matches& command,
                                                         std::FILE* out,
                                                         const confirm::Options& dialog,
                                                         const EffectOptions& effect = {});

}  // namespace parlox::local
