// Desktop-App mode (`--desktop`): the App's data root and active account as seen at start-up
// (set-once cells), the commands the App owns and refuses, the commands after which the App
// reloads its daemon, and the bridge through which start-up reaches the App.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "client/state/desktop_bridge.hpp"

namespace parlox {

// A cell written at most once, before any command runs, and only read afterwards.
template <typename T>
class SetOnce {
 public:
  // Stores `value` unless a value is already stored; returns whether it stored.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_ = std::move(value);
      stored = true;
    });
    return stored;
  }
  [[nodiscard]] const T* get() const { return value_ ? &*value_ : nullptr; }

 private:
  std::once_flag once_;
  std::optional<T> value_;
};

// Set only in App mode, before dispatch.
inline SetOnce<std::filesystem::path> DESKTOP_ROOT;
inline SetOnce<parlox_client::desktop_bridge::Active> DESKTOP_ACTIVE;

// How start-up talks to the desktop App; the program uses `parlox_client::desktop_bridge`, tests
// put a scripted App in its place. Every failure is a ready-to-print text.
class AppBridge {
 public:
  using Active = parlox_client::desktop_bridge::Active;
  virtual ~AppBridge() = default;
  // The App's data root.
  virtual std::expected<std::filesystem::path, std::string> root() = 0;
  // The active account, once its daemon socket answers.
  virtual std::expected<Active, std::string> available(const std::filesystem::path& root) = 0;
  // Asks the App to reload the account's daemon and waits until it has.
  virtual std::expected<void, std::string> request_reload(const std::filesystem::path& root,
                                                          const Active& active) = 0;
};

// The real App, reached through the files and socket in its data root.
[[nodiscard]] AppBridge& app_bridge();

inline constexpr std::string_view kAppOwnsService =
    "服务和账号由 Vemo App 管理，请在 App 中启动、退出或切换账号";
inline constexpr std::string_view kAppOwnsAccount =
    "App 接入必须使用当前登录账号及节点，不接受另一账号的登录或注册令牌";
inline constexpr std::string_view kAppMcpRefusal = "App 模式不能指定其他 socket 或启动独立 daemon";

// The refusal text when `command` is one the App owns in App mode, else nothing. The `mcp`
// refusal is separate (`mcp_refusal`) because it is tested at dispatch.
[[nodiscard]] std::optional<std::string_view> app_refusal(const Command& command);

// Whether, in App mode, a successful `command` must be followed by a reload of the App's daemon.
[[nodiscard]] bool reload_mark(const Command& command);

}  // namespace parlox
