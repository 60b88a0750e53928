// What the friend and group commands share: reading a level the owner typed, the node's texts
// as the terminal shows them, the lists of a reply, and the yes/no question that is asked only
// on a terminal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/owner/endpoints.hpp"
#include "cli/owner/terminal.hpp"
#include "client/link/owner_api.hpp"
#include "proto/json.hpp"

namespace parlox::owner {

// One request to `path` (a fixed path or one the path builder made); a path that could not be
// built and the node's refusal (through `explain`) are both ready texts.
[[nodiscard]] boost::asio::awaitable<std::expected<parlox_proto::json::Value, std::string>> request(
    const parlox_client::owner_api::OwnerApi& client, std::string_view method,
    endpoints::Built path, std::optional<parlox_proto::json::Value> body = std::nullopt);

// Whether `key` holds JSON true; whether it holds a text.
[[nodiscard]] bool is_true(const parlox_proto::json::Value& record, std::string_view key);
[[nodiscard]] bool is_text(const parlox_proto::json::Value& record, std::string_view key);

// `typed` trimmed, with a to z in capitals, when that is "L" and one digit from `lowest` to 4;
// else `refusal`.
[[nodiscard]] std::expected<std::string, std::string> level_from(std::string_view typed,
                                                                 char lowest,
                                                                 std::string_view refusal);

// The text under `key`, flattened: the node passes on what other people wrote.
[[nodiscard]] std::string shown(const parlox_proto::json::Value& record, std::string_view key);

// The array under `key`; an empty one when absent or of another kind.
[[nodiscard]] const parlox_proto::json::Array& list(const parlox_proto::json::Value& record,
                                                    std::string_view key);

// The texts of the array under `key`, flattened and joined with "、"; other elements skipped.
[[nodiscard]] std::string joined(const parlox_proto::json::Value& record, std::string_view key);

// Asks `prompt` (a "[y/N] " question) only when `skip` is false and standard input is a
// terminal; otherwise the answer is yes. The question's own failure is its text.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> agreed_on_terminal(
    const Terminal& terminal, std::string prompt, bool skip);

}  // namespace parlox::owner
