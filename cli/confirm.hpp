// The native confirmation window shown before every action that hands out power or cannot be
// undone: a window of the operating system, never a question on the terminal, so that a person
// and not a program driving the terminal agrees. The request text travels to the window
// program as an argument (data); the program prints "allowed" when the confirming button was
// clicked and nothing otherwise.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::confirm {

inline constexpr std::string_view kCannotOpen =
    "无法打开系统确认窗口，请确认当前处于桌面会话后重试。";
inline constexpr std::string_view kUnreadable = "无法识别系统确认结果，本次操作未执行。";

// How the window is shown: `program` run with `leading`, then the brand's display name, the
// cleaned text and "0".
struct Window {
  std::string program;
  std::vector<std::string> leading;
};

// The operating system's window: `zenity --question` on Linux behind a fixed shell script that
// turns its answer into the output contract, zenity found in the system's folders only (never
// through the caller's PATH); `osascript` on macOS.
[[nodiscard]] Window native_window();

// The Linux window with the zenity at the absolute path `zenity` (none when empty: the window
// cannot be opened). The script runs it with the system's PATH; a zenity that cannot open its
// display fails the window instead of counting as a refusal.
[[nodiscard]] Window zenity_window(const std::string& zenity);

struct Options {
  Window window = native_window();
  std::chrono::seconds limit{120};     // an unanswered window counts as refused
  std::chrono::milliseconds poll{50};  // how often the child is looked at
};

// Shows the window with `text` and waits for the person. The window gets, of this process's
// environment, only the display, session-bus and runtime-folder variables and the locale, with
// the system's PATH. True when confirmed; false when cancelled or not answered within the
// limit (the window is killed). Errors:
// "弹不出确认的对话框：" + system text (cannot start), "无法读取系统确认结果：" + text (polling
// failed), the system text (output not collected), kCannotOpen (the program failed: no
// graphical session), kUnreadable (output other than "allowed" or nothing).
[[nodiscard]] std::expected<bool, std::string> allow(std::string_view text,
                                                     const Options& options = {});

// `text` with C0 controls other than line feed, U+007F to U+009F, U+202A to U+202E and U+2066
// to U+2069 each replaced by a blank.
[[nodiscard]] std::string clean(std::string_view text);

}  // namespace parlox::confirm
