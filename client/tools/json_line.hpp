// The text form of every JSON value the local tool sockets write: compact (no white space),
// members of every object sorted by key in byte order, strings escaped and numbers written as
// in canonical JSON. A hand-built value with a non-finite number writes that number as null.
#pragma once

#include <string>

#include "proto/json.hpp"

namespace parlox_client::local {

[[nodiscard]] std::string compact(const parlox_proto::json::Value& value);

}  // namespace parlox_client::local
