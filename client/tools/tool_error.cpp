#include "client/tools/tool_error.hpp"

#include <spdlog/spdlog.h>

namespace parlox_client::tools {

ToolError ToolError::from(const error::Error& e) {
  using Kind = error::Error::Kind;
  switch (e.kind()) {
    case Kind::kNode: {
      const error::NodeError& node = *e.node_error();
      return ToolError(node.code, node.message);
    }
    case Kind::kNetwork:
      return ToolError("network", e.text());
    case Kind::kInvalid:
      return ToolError("invalid_arguments", e.text());
    case Kind::kStore:
    case Kind::kMigration:
    case Kind::kKeys:
    case Kind::kRandom:
      break;
  }
  // Local faults may name paths and SQL; the agent gets a fixed sentence instead.
  spdlog::error("a tool call failed error={}", e.display());
  return ToolError("internal_error", "parloxd failed to carry out this call");
}

}  // namespace parlox_client::tools
