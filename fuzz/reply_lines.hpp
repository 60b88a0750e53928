// What the harnesses of the line servers share: a tool set that echoes its calls, and the
// check of what a server wrote back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/tools/tool_set.hpp"
#include "proto/json.hpp"

namespace parlox_fuzz {

// Answers every call with its own name and arguments, or a tool error for "fail".
class EchoSet final : public parlox_client::local::ToolSet {
 public:
  explicit EchoSet(std::string agent) : agent_(std::move(agent)) {}
  std::string_view agent() const override { return agent_; }
  std::string_view session() const override { return "interactive"; }
  parlox_proto::json::Array specs() const override {
    namespace json = parlox_proto::json;
    return json::Array{json::Object{{"name", "whoami"},
                                    {"description", "who"},
                                    {"inputSchema", json::Object{{"type", "object"}}}}};
  }
  boost::asio::awaitable<parlox_client::local::CallOutcome> call(
      std::string name, parlox_proto::json::Value arguments) override {
    namespace json = parlox_proto::json;
    if (name == "fail") {
      co_return std::unexpected(parlox_client::tools::ToolError("failed", "it failed"));
    }
    co_return json::Object{{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  }

 private:
  std::string agent_;
};

// Aborts unless `output` is whole JSON-RPC response lines (each with "jsonrpc", with "id" when
// `with_id`, and exactly one of "result" and "error"), no more of them than `input` has lines.
inline void check_replies(std::string_view input, std::string_view output, bool with_id) {
  const auto lines_sent =
      static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
  std::size_t answers = 0;
  while (!output.empty()) {
    const auto end = output.find('\n');
    if (end == std::string_view::npos) {
      std::abort();  // an answer cut short
    }
    auto reply = parlox_proto::json::parse(output.substr(0, end));
    if (!reply || reply->get("jsonrpc") == nullptr || (with_id && reply->get("id") == nullptr) ||
        (reply->get("result") == nullptr) == (reply->get("error") == nullptr)) {
      std::abort();
    }
    ++answers;
    output.remove_prefix(end + 1);
  }
  if (answers > lines_sent) {
    std::abort();
  }
}

}  // namespace parlox_fuzz
