// The `join` command: this machine's runtime put under the owner's account without signing in
// here. The node is recorded, a runtime and a name chosen, a pairing code shown and approved
// elsewhere, and the Agent registered with the token the approval gave.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "cli/cli.hpp"
#include "cli/join/pair.hpp"
#include "cli/join/runtime.hpp"
#include "cli/owner/terminal.hpp"
#include "cli/registration.hpp"
#include "cli/service.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox::join {

// What `join` works with besides its arguments; tests replace the probes, the poll's wait, the
// registration's launcher and the service manager.
struct JoinContext {
  Detection detection;
  PairOptions pairing;  // its streams are the terminal's
  SettleContext settle;
  ServiceOptions service;
};

// The command's steps in order; the first failure's text ends it.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> join(
    std::filesystem::path home, command::Join args, const owner::Terminal& terminal,
    JoinContext context);

// The runner with this process's streams and program.
[[nodiscard]] std::expected<void, std::string> run_join(const std::filesystem::path& home,
                                                        command::Join args,
                                                        boost::asio::io_context* runtime);

}  // namespace parlox::join
