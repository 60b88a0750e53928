// The `grant` command: who may contact the owner's Agents and how far. Grants are listed,
// set one at a time or in a batch from a JSON file, and revoked, all on the node. Every batch
// is previewed by the node, shown to the owner as the review text and, when the node asks for
// verification, confirmed in the native window before it is applied as a whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/args.hpp"
#include "cli/helpers.hpp"
#include "cli/owner/terminal.hpp"
#include "client/link/owner_api.hpp"
#include "client/state/config.hpp"
#include "proto/json.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox::owner {

namespace grant_command {
struct List {};
struct Set {
  std::string agent{};
  std::string peer{};
  std::string level{};  // passed on as typed; the review refuses what it cannot name
  std::optional<std::uint32_t> wakes_per_hour{};
};
struct Batch {
  std::filesystem::path file{};
};
struct Revoke {
  std::string agent{};
  std::string peer{};
};
}  // namespace grant_command

using GrantCommand = std::variant<grant_command::List, grant_command::Set, grant_command::Batch,
                                  grant_command::Revoke>;

// The parsed subcommand of `grant` (its matches); an unknown name or a wake limit that is not
// an unsigned 32-bit number fails with the parser's wording.
[[nodiscard]] std::expected<GrantCommand, std::string> grant_command_of(const args::Matches& m);

// Runs one `grant` subcommand for `home`; the owner's session is required before anything
// else (also before a batch file is read). Output on `terminal.out`; every failure is a ready
// text; a refused consent window is none.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> grant(
    std::filesystem::path home, parlox_client::config::Settings settings, GrantCommand command,
    const Terminal& terminal, AppCells app);

// The `grant` command as the dispatcher runs it, on `runtime` (a private context when null).
[[nodiscard]] std::expected<void, std::string> run_grant(const std::filesystem::path& home,
                                                         const args::Matches& command,
                                                         boost::asio::io_context* runtime);

// Previews `batch` on the node, prints the review text and, when the preview says
// "requires_verification": true, shows it in the consent window; then sends the same batch.
// The node's reply to the batch; nothing when the owner refused (after "没有授权，整批未执行。"
// is printed); the node's refusal through `explain`, the review's refusal or the window's
// failure as text. Nothing is sent after a failure.
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::optional<parlox_proto::json::Value>, std::string>>
apply_grant_batch(const parlox_client::owner_api::OwnerApi& client,
                  const parlox_proto::json::Value& batch, const Terminal& terminal);

}  // namespace parlox::owner
