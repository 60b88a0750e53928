// The small steps every command shares: the home's settings, the user's home directory and
// "~/" expansion, this program's path for other programs' configuration, a question on the
// terminal, a phone number or e-mail address in the node's contact form, writing a changed
// config.toml and the owner's API client from the saved session. Every failure is a ready
// user text; only `ask` prints (its prompt).
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/link/owner_api.hpp"
#include "client/state/config.hpp"
#include "client/state/config_edit.hpp"
#include "client/state/desktop_bridge.hpp"
#include "proto/json.hpp"

namespace parlox {

inline constexpr std::string_view kNoHome = "没有设置 HOME";

// The settings of config.toml in `home` (a missing file reads as empty). HOME is checked first:
// "没有设置 HOME"; a read error "读不了 config.toml：" + the system's text; a parse error its
// display text ("config.toml: ...").
[[nodiscard]] std::expected<parlox_client::config::Settings, std::string> settings(
    const std::filesystem::path& home);

// "~/rest" as HOME joined with rest ("没有设置 HOME" without HOME); any other text unchanged.
[[nodiscard]] std::expected<std::filesystem::path, std::string> expand_home(std::string_view text);

// The program path written into other programs' configuration: in App mode the App root's
// "bin/vemo"; else the running executable made absolute; else the brand's program name.
[[nodiscard]] std::string this_program();
// The same with App mode's root given (nullptr outside App mode).
[[nodiscard]] std::string this_program(const std::filesystem::path* desktop_root);

namespace owner {

// HOME when set and not empty; else "没有设置 HOME".
[[nodiscard]] std::expected<std::filesystem::path, std::string> user_home();

// The text of config.toml in `home`; a missing file is the empty text, any other read error
// "读不了 config.toml：" + the system's text.
[[nodiscard]] std::expected<std::string, std::string> read_config(
    const std::filesystem::path& home);

// `text` as a TOML basic string: quotes and backslashes escaped, C0 and C1 controls dropped.
[[nodiscard]] std::string toml_string(std::string_view text);

// Writes `prompt` to standard error (no line feed) and reads one line of `in`, trimmed of
// white space. End of input before any byte: "没有输入"; a read error "读不到输入：" + text.
[[nodiscard]] std::expected<std::string, std::string> ask(std::string_view prompt,
                                                          std::FILE* in = stdin,
                                                          std::FILE* err = stderr);

// The string under `key` of the object `value`; empty for anything else.
[[nodiscard]] std::string_view text(const parlox_proto::json::Value& value, std::string_view key);

// Writes a configuration an editor produced: first creates the directory of every added
// workspace (0700, parents too, "~/" expanded), then replaces config.toml. Errors: "没有设置
// HOME", "建不了目录 {dir}：{why}" (nothing written), or the write's system text.
[[nodiscard]] std::expected<void, std::string> apply(
    const std::filesystem::path& home, std::string_view text,
    const std::vector<parlox_client::config_edit::Change>& changes);

// What the person typed as a contact: {"email": ...} when it holds "@", else {"phone": "+..."}
// after blanks, parentheses and hyphens are removed (11 digits beginning with 1 get "+86").
// Errors: "这不像一个手机号", "手机号要带国际区号，例如 +8613800000000".
[[nodiscard]] std::expected<parlox_proto::json::Value, std::string> contact(std::string_view input);

// App mode as start-up recorded it; both null outside App mode.
struct AppCells {
  const std::filesystem::path* root = nullptr;
  const parlox_client::desktop_bridge::Active* active = nullptr;
};

// The owner's API client for `home`: needs the settings' node; the session from owner.session
// (with `required`, a missing one fails with the sign-in hint). In App mode the home must be
// the active account's ("App 账号目录已变化，请重试") and the client checks the App first.
[[nodiscard]] std::expected<parlox_client::owner_api::OwnerApi, std::string> api(
    const std::filesystem::path& home, const parlox_client::config::Settings& settings,
    bool required);
[[nodiscard]] std::expected<parlox_client::owner_api::OwnerApi, std::string> api(
    const std::filesystem::path& home, const parlox_client::config::Settings& settings,
    bool required, const AppCells& app);

// The message for a home whose config.toml names no node.
[[nodiscard]] std::string missing_node(const std::filesystem::path& home);

}  // namespace owner

namespace join {

// A yes/no answer: empty (after trimming) gives `default_yes`; otherwise yes only for "y",
// "yes" (any ASCII case), "是" or "好", and no for everything else whatever the default.
[[nodiscard]] bool confirmed(std::string_view answer, bool default_yes);

}  // namespace join
}  // namespace parlox
