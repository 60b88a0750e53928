// How the dispatcher runs an owner command (`owner`, `friend`, `group`): the parsed
// subcommand, the home's settings, then the command's body on the runtime with the process's
// standard streams and the App's account cells, the calling thread waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "cli/app_mode.hpp"
#include "cli/helpers.hpp"
#include "cli/local/home.hpp"
#include "cli/owner/terminal.hpp"

namespace parlox::owner {

// `body` is called as body(home, settings, command, terminal, app cells) and gives the
// command's task; `runtime` null means a private context. The parser's or the settings' text
// ends the run before the body.
template <typename Command, typename Body>
std::expected<void, std::string> run_command(const std::filesystem::path& home,
                                             std::expected<Command, std::string> command,
                                             boost::asio::io_context* runtime, Body body) {
  if (!command) {
    return std::unexpected(std::move(command.error()));
  }
  auto read = settings(home);
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  parlox_client::async::BlockingPool waits(1);
  Terminal terminal;
  terminal.waits = &waits;
  return local::run_on(runtime, body(home, std::move(*read), std::move(*command), terminal,
                                     AppCells{DESKTOP_ROOT.get(), DESKTOP_ACTIVE.get()}));
}

// The start of every signed-in command: the owner's API client with the session required (its
// text ends the run before anything is sent), then handle(client, subcommand, terminal) for
// the alternative `command` holds; the output is flushed at the end.
template <typename Command, typename Handle>
boost::asio::awaitable<std::expected<void, std::string>> with_session(
    std::filesystem::path home, parlox_client::config::Settings settings, Command command,
    const Terminal& terminal, AppCells app, Handle handle) {
  auto client = api(home, settings, true, app);
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  auto outcome = co_await std::visit(
      [&](const auto& args) { return handle(*client, args, terminal); }, command);
  std::fflush(terminal.out);
  co_return outcome;
}

}  // namespace parlox::owner
