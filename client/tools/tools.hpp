// The agent tool set of one local Agent. Here: its catalogue, the fifteen tool specs an agent
// runtime is shown (names with the internal "parlox_" prefix, descriptions in Simplified
// Chinese written for the agent, input schemas), the same for every Agent.
#pragma once

#include <string_view>

#include "proto/json.hpp"

namespace parlox_client::tools {

// The session kind an Agent's tool set reports to "hello".
inline constexpr std::string_view kInteractiveSession = "interactive";

class Tools {
 public:
  // The fifteen specs in catalogue order, built afresh on each call; each is
  // {"description", "inputSchema": {"properties", "required", "type": "object"}, "name"}.
  static parlox_proto::json::Array specs();
};

}  // namespace parlox_client::tools
