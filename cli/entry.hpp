// The process entry: builds the asynchronous runtime, then selects the brand, parses the
// command line, settles desktop-App mode and the home directory, sets up logging, dispatches
// the command and turns its outcome into the exit status.
#pragma once

#include <spdlog/common.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/app_mode.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox {

// Everything the home directory can come from, in order of precedence.
struct HomeChoice {
  const parlox_client::desktop_bridge::Active* active = nullptr;  // App mode: the account
  const std::filesystem::path* app_root = nullptr;                // App mode: the App's data root
  std::optional<std::filesystem::path> option;                    // --home
  std::optional<std::string> home_var;                            // PARLOX_HOME / VEMO_HOME, raw
  std::optional<std::filesystem::path> fallback;                  // default_home()
};

// The home: in App mode the active account's home, or "signed-out" under the App root when no
// account was read; else --home; else the home variable when set and not empty; else the
// fallback. Made absolute against the current directory without touching the file system.
// Nothing when none exists.
[[nodiscard]] std::optional<std::filesystem::path> choose_home(const HomeChoice& choice);

// The brand's home directory name under `HOME`; nothing when `HOME` is unset or empty.
[[nodiscard]] std::optional<std::filesystem::path> default_home();

// The level `PARLOX_LOG` selects: exactly "trace" or "debug", anything else (or nothing) info.
[[nodiscard]] spdlog::level::level_enum log_level(std::optional<std::string_view> value);

// What one run of the program is given. The runtime is where commands spawn their tasks;
// `start_runtime`, when set, starts its threads and is called once the command line names a
// command to run, so `--version`, help and usage errors end without starting any thread.
struct Startup {
  std::span<const std::string> args;  // without the program name
  AppBridge& app;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  boost::asio::io_context* runtime = nullptr;
  std::function<void()> start_runtime;
};

// The main body on an existing runtime: brand, parse, App mode, home, logging, dispatch, App
// reload; returns the exit status. Texts go to `out` (help, version) and `err` (all others).
[[nodiscard]] int run(const Startup& startup);

// The program: builds the runtime, then runs the body on the process's arguments. Returns the
// process exit status (0 success, 1 failed command, 2 start-up refusals and usage errors).
[[nodiscard]] int main(int argc, char** argv);

}  // namespace parlox
