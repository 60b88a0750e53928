// How tool names and texts follow the active brand: the catalogue is written with the first
// brand's words, `branded` rewrites a list of specs for the brand that lists them, and
// `internal_name` maps a name a client called back to the first brand's form, which the tool
// sets dispatch on.
#pragma once

#include <string>
#include <string_view>

#include "proto/brand.hpp"
#include "proto/json.hpp"

namespace parlox_client::tools {

// Each spec's "name", "description" and the "description" of each member of
// "inputSchema"."properties" (when they are strings) run through `brand::rebrand`; nothing
// deeper, no "items", "enum" or "required". A spec object without "inputSchema" or without
// "properties" gets the missing member (null) added on the way, as an indexing writer would.
// Order and length are kept.
[[nodiscard]] parlox_proto::json::Array branded(
    parlox_proto::json::Array specs,
    const parlox_proto::brand::Brand& brand = parlox_proto::brand::current());

// "parlox_" + the rest of `name` when it starts with the brand's tool prefix, else `name`
// unchanged: under the second brand "vemo_send" and "parlox_send" both give "parlox_send".
[[nodiscard]] std::string internal_name(
    std::string_view name,
    const parlox_proto::brand::Brand& brand = parlox_proto::brand::current());

}  // namespace parlox_client::tools
