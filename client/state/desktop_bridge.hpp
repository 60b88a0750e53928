// The desktop App's side of the home directory: its data root, the active account it records
// in active.json, and whether that account's daemon is listening. Every error is a Chinese
// sentence shown to the user as it is.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace parlox_client::desktop_bridge {

// The App's active account.
struct Active {
  std::filesystem::path home;  // a directory directly under <root>/accounts
  std::string generation;      // changes whenever the active account changes; compared bytewise
  friend bool operator==(const Active&, const Active&) = default;
};

inline constexpr std::string_view kNoRoot = "找不到 Vemo App 数据目录";
inline constexpr std::string_view kNotSignedIn = "请先打开 Vemo App 并登录；无需安装独立 vemod";
inline constexpr std::string_view kBadActive = "Vemo App 连接信息无效，请重新打开 App";
inline constexpr std::string_view kBadHome = "Vemo App 账号目录无效";
inline constexpr std::string_view kNotReady = "Vemo App 服务未就绪，请打开 App 并确认已登录";
inline constexpr std::string_view kSwitched = "App 账号已切换，请重新操作";
inline constexpr std::string_view kReloadTimedOut =
    "已保存配置，但 App 服务未完成重新加载，请查看 App 提示后重试";

// VEMO_DESKTOP_ROOT when set (any value, the empty one included, used unchanged); else HOME
// joined with "Library/Application Support/Vemo" when HOME is set and not empty; else kNoRoot.
[[nodiscard]] std::expected<std::filesystem::path, std::string> root();

// The JSON form {"home": ..., "generation": ...} in that order. Fails with "path contains
// invalid UTF-8 characters" when the home is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> to_json(const Active& active);

// Reads and checks <root>/active.json: unreadable -> kNotSignedIn; not an object with the
// texts "home" and "generation" (other members ignored, none twice) -> kBadActive; a home whose
// parent is not <root>/accounts (compared component by component) or an empty generation ->
// kBadHome.
[[nodiscard]] std::expected<Active, std::string> read(const std::filesystem::path& root);

// `read`, then whether a connection to <home>/parloxd.sock can be opened: kNotReady when not.
// Blocks for the connection attempt; asynchronous callers run it on the blocking pool.
[[nodiscard]] std::expected<Active, std::string> available(const std::filesystem::path& root);

// How long `request_reload` waits for the App.
struct ReloadOptions {
  int attempts = 300;
  std::chrono::milliseconds interval{100};
};

// Asks the App to reload the daemon of `active` (the account read at start-up) and waits until
// it has: kSwitched when active.json no longer names exactly `active`; writes `active` as JSON
// to <root>/reload.json (a write error's system text is the failure); then up to
// `options.attempts` checks of `available`, `options.interval` apart: the same home with a new
// generation is success, another home kSwitched, and running out kReloadTimedOut. Blocks.
[[nodiscard]] std::expected<void, std::string> request_reload(const std::filesystem::path& root,
                                                              const Active& active,
                                                              const ReloadOptions& options = {});

// Whether the two paths name the same place component by component: repeated separators, "."
// components and a trailing separator do not matter; nothing is resolved on disk.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace parlox_client::desktop_bridge
