// Pairing, the approving side: the owner, signed in here, looks at what asks to join under the
// code another machine shows and approves it (optionally with mutual L1 grants between the new
// Agent and the owner's others) or denies it. The approval itself is confirmed in the native
// window, whatever the options say.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "cli/helpers.hpp"
#include "cli/owner/terminal.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox::join {

// The code with every white-space character removed; refused when empty or holding anything
// but ASCII letters, digits and "-": "这不像一个配对码。…".
[[nodiscard]] std::expected<std::string, std::string> pairing_code(std::string_view typed);

// The `approve` command on the owner's API client of `home`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> approve(
    std::filesystem::path home, parlox_client::config::Settings settings, ApproveArgs args,
    const owner::Terminal& terminal, owner::AppCells app);

// The runner: the home's settings, then `approve` with this process's streams.
[[nodiscard]] std::expected<void, std::string> run_approve(const std::filesystem::path& home,
                                                           ApproveArgs args,
                                                           boost::asio::io_context* runtime);

}  // namespace parlox::join
