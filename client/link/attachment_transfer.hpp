// What an attachment's trip through the node must prove: a download must have exactly the size
// and SHA-256 its sender signed, and an upload's reply must name a stored copy of exactly the
// bytes sent. The transfers themselves are `Node::download` and `Node::upload`; shelf work
// stays with the callers, who run it on their blocking pools.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "client/state/attachments.hpp"
#include "client/state/error.hpp"
#include "proto/json.hpp"

namespace parlox_client::attachments {

// Nothing when `bytes` has exactly `size` bytes and the SHA-256 `digest`; else Invalid
// "attachment {att_id} does not match the size and sha256 its sender signed".
[[nodiscard]] std::expected<void, error::Error> check_download(std::string_view att_id,
                                                               std::string_view bytes,
                                                               const Digest& digest,
                                                               std::uint64_t size);

// The file part {"att_id", "kind": "file", "mime", "name", "sha256", "size"} of an upload of
// `bytes`, when the node's `reply` is an object with a non-empty text "att_id", a "sha256" equal
// to the bytes' lower-case hex SHA-256 and a "size" equal to their count; else Network "the node
// did not store the attachment as it was sent".
[[nodiscard]] std::expected<parlox_proto::json::Value, error::Error> stored_part(
    const parlox_proto::json::Value& reply, std::string_view name, std::string_view mime,
    std::string_view bytes);

}  // namespace parlox_client::attachments
