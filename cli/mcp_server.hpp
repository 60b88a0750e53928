// The stdio MCP server an agent runtime starts: JSON-RPC 2.0, one message per line on standard
// input, one compact reply line per request on standard output. The handshake is answered
// here; tool listings and calls go to the daemon through the `Backend`, each call in a task of
// its own so that replies come in the order the calls finish.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/mcp_backend.hpp"
#include "proto/json.hpp"

namespace parlox::mcp {

inline constexpr std::string_view kServerVersion = "0.1.0";
inline constexpr std::string_view kLatestProtocol = "2025-06-18";

// The value's text indented by two spaces per level, ": " after each key, members sorted by
// key; an empty object or array is "{}" or "[]".
std::string pretty(const parlox_proto::json::Value& value);

// The "initialize" result for the client's params.
parlox_proto::json::Value initialize_result(const parlox_proto::json::Value& params);

// A daemon reply as an MCP tool result: {"content": [{"text", "type": "text"}], "isError",
// "structuredContent"?}.
parlox_proto::json::Value tool_result(const Reply& reply);

// Lines written one whole line at a time, in the order asked, on a thread of its own so that no
// event-loop thread waits on a slow reader.
class Output {
 public:
  explicit Output(int fd);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes `line` and a line feed completely; the system's error, or a write-zero error.
  boost::asio::awaitable<std::expected<void, std::error_code>> line(std::string line);

 private:
  struct Imp;
  std::unique_ptr<Imp> imp_;
};

// Writes the reply with `id` and the result (or, with `is_error`, the error object).
boost::asio::awaitable<std::expected<void, std::error_code>> write(
    Output& out, parlox_proto::json::Value id, parlox_proto::json::Value outcome,
    bool is_error = false);

// Runs one session over the descriptors `in` and `out`: reading ends with success at the end
// of input, or with the read error (invalid UTF-8 included) or the first failed loop write.
// Tool calls run as tasks on `runtime`; calls still running at the end are abandoned.
boost::asio::awaitable<std::expected<void, std::error_code>> serve(
    boost::asio::any_io_executor runtime, int in, int out, std::shared_ptr<const Backend> backend);

}  // namespace parlox::mcp
