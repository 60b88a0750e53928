// The daemon command and what leads into it: reading a home's settings, opening a home as a
// client (the door of the daemon and most commands), the wait for a reason to stop (SIGINT,
// SIGTERM or, when asked, the end of standard input) and the command's body from opening to
// the orderly stop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "cli/helpers.hpp"
#include "client/daemon/client.hpp"
#include "client/daemon/daemon.hpp"
#include "client/launch/sandboxed.hpp"
#include "client/state/config.hpp"

namespace parlox {

// The settings of `home`, which must name a node: otherwise the three-line hint. Reads only.
[[nodiscard]] std::expected<parlox_client::config::Settings, std::string> node_settings(
    const std::filesystem::path& home);

// The home opened for use: its settings, then the client (a home without a node URL fails
// with the three-line hint before anything is created), the key store in the keychain unless
// config.toml says [keys] store = "file". Every failure is one printable text.
boost::asio::awaitable<
    std::expected<std::pair<parlox_client::Client, parlox_client::config::Settings>, std::string>>
open(std::filesystem::path home);
// As `open`, with the settings `node_settings` read.
boost::asio::awaitable<
    std::expected<std::pair<parlox_client::Client, parlox_client::config::Settings>, std::string>>
open(std::filesystem::path home, parlox_client::config::Settings settings);

// The sandboxed launcher of this user, found off the runtime's threads (finding it may run the
// sandbox's start-up probe), hiding the program `home` from every confined run; nothing when no
// launcher can be made for this user.
boost::asio::awaitable<std::optional<parlox_client::sandboxed::Sandboxed>> find_launcher(
    boost::asio::any_io_executor executor, std::filesystem::path home);

// Completes on SIGINT, on SIGTERM or, with `until_stdin_closes`, when standard input ends
// (read on a thread of its own). Listening for the signals begins when this is awaited.
boost::asio::awaitable<void> shutdown_signal(bool until_stdin_closes);

// What the daemon body can be given besides its home (tests replace the wait and the stop).
struct DaemonOptions {
  // The wait for a reason to stop; `shutdown_signal` when empty.
  std::function<boost::asio::awaitable<void>()> wait;
  parlox_client::daemon::StopOptions stop;
  parlox_client::daemon::StartOptions start;  // the launchers default to the sandboxed one
};

// The daemon command: takes the home's lock before it touches anything else (a daemon already
// running the home makes this one fail with `refusal`, leaving the home as it was), opens the
// home, records this program's path in the settings, checks the
// sandbox (without it the daemon only exchanges messages), starts the daemon, logs
// "parloxd 已启动", waits, logs "正在停止后台服务" and stops it (the desktop stop when
// `until_stdin_closes` and VEMO_DESKTOP_MANAGED is exactly "1", which also clears the owner
// session). Errors are printable texts.
boost::asio::awaitable<std::expected<void, std::string>> daemon(std::filesystem::path home,
                                                                bool until_stdin_closes,
                                                                DaemonOptions options = {});

}  // namespace parlox
