// What a local tool server serves: a `ToolSet` (the tools of one Agent, answering many calls at
// once) and a `Binding`, either one set (a task's private socket) or a read-only map from Agent
// address to set (the daemon socket, where a client says which Agent it speaks for).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "client/tools/tool_error.hpp"
#include "proto/json.hpp"

namespace parlox_client::local {

using CallOutcome = std::expected<parlox_proto::json::Value, tools::ToolError>;

// Shared by every connection that binds it: `call` may run many times at once, and the other
// operations read only data fixed at construction.
class ToolSet {
 public:
  virtual ~ToolSet() = default;

  // The Agent's address.
  virtual std::string_view agent() const = 0;
  // The kind of session: "interactive" for an Agent's tools, "task" for a task's own.
  virtual std::string_view session() const = 0;
  // The tool descriptions, each {"name", "description", "inputSchema"}, with internal names.
  virtual parlox_proto::json::Array specs() const = 0;
  // Runs the tool `name` (an internal name) with `arguments`; the operation owns both and
  // starts when awaited. The caller keeps the set alive until it completes.
  virtual boost::asio::awaitable<CallOutcome> call(std::string name,
                                                   parlox_proto::json::Value arguments) = 0;
};

// A single set, bound by any "hello".
struct One {
  std::shared_ptr<ToolSet> set;
};

// Agent address to set; never changed once serving.
using AgentSets = std::map<std::string, std::shared_ptr<ToolSet>, std::less<>>;

// Sets chosen by the "agent" of "hello".
struct Agents {
  std::shared_ptr<const AgentSets> sets;
};

// Cheap to copy: every connection holds its own copy of the shared handles.
using Binding = std::variant<One, Agents>;

}  // namespace parlox_client::local
