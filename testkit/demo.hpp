// The demonstration of the system's main job, shared by `make run`'s driver and its end-to-end
// test: an embedded node in this process, two homes with one Agent each (keys in files), a
// daemon per home with a runtime program first on PATH, and the sending Agent's `parlox mcp`
// driven over its standard input and output exactly as an agent runtime drives it. Each step
// is a call of its own, so the driver can show and the test can check what happened between.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testkit/child_process.hpp"
#include "testkit/embedded_node.hpp"

namespace parlox_testkit::demo {

inline constexpr const char* kDomain = "node.test";
inline constexpr const char* kSender = "claude.alice@node.test";
inline constexpr const char* kReceiver = "claude.bob@node.test";
// The runtime both Agents are registered with, and the name the runtime program is installed
// under.
inline constexpr const char* kRuntime = "claude";

struct Options {
  std::filesystem::path parlox;  // the program
  std::filesystem::path dir;     // an existing directory that the demonstration fills
  // The runtime program, copied to <dir>/bin/claude, which comes first on the daemons' PATH.
  std::optional<std::filesystem::path> runtime;
  std::chrono::milliseconds limit = std::chrono::seconds(60);  // for each wait
  // Ends every wait early when it turns true (the driver's Ctrl-C); may be empty.
  std::function<bool()> cancelled;
  // The receiver's runtime (its address is then "<runtime>.bob@node.test"), further lines of
  // its config.toml, and what the daemons' environment has beyond HOME and PATH; `path` comes
  // before <dir>/bin on PATH.
  std::string receiver_runtime = kRuntime;
  std::string receiver_config;
  std::map<std::string, std::string> env;
  std::vector<std::filesystem::path> path;
};

struct Home {
  std::string address;
  std::filesystem::path path;
  std::filesystem::path log;                   // the daemon's standard error
  std::array<unsigned char, 32> public_key{};  // once the home is created
};

// One envelope of the task as the node relayed it.
struct Step {
  std::string type;    // "task", "task.update" or "task.result"
  std::string state;   // the body's "state" ("" for the task itself)
  std::string reason;  // the body's "reason", when given
  std::string text;    // the text parts, joined by line feeds
  nlohmann::json usage;
  std::string from, to;
  std::int64_t seq = 0;  // in the recipient's delivery log
  nlohmann::json envelope;
};

class Scenario {
 public:
  explicit Scenario(Options options);
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  EmbeddedNode& node() { return node_; }
  const Home& sender() const { return sender_; }
  const Home& receiver() const { return receiver_; }

  // Both homes: config.toml pointing at the node with `[keys] store = "file"`, a new key in
  // the home's key files and the Agent's row, as registration leaves them; the node is given
  // both public keys, and the receiver grants the sender L1.
  std::expected<void, std::string> create_homes();
  // `parlox daemon --until-stdin-closes` for each home, up to "parloxd 已启动" and until the
  // node sees both Agents connected.
  std::expected<void, std::string> start_daemons();
  // `parlox --home <sender> mcp --agent <sender>` and its "initialize"; the result object.
  std::expected<nlohmann::json, std::string> start_mcp();
  // One "tools/call"; the tool's result ("structuredContent"), or its failure text.
  std::expected<nlohmann::json, std::string> call_tool(const std::string& name,
                                                       const nlohmann::json& arguments,
                                                       std::chrono::milliseconds limit);
  // The next envelope of `task_id` the node relays (the task itself, then the envelopes whose
  // body names it), after those already taken through `cursor`; nothing within the limit.
  std::optional<Step> next_step(const std::string& task_id, std::size_t& cursor);
  // Whether `address` acknowledges the item `seq` within the limit.
  bool acknowledged(const std::string& address, std::int64_t seq);

  // What the MCP server wrote to standard error so far.
  std::string mcp_err() const;
  // The environment the daemons and the MCP server run with.
  std::map<std::string, std::string> environment() const;
  // The MCP server first, then each daemon: input closed, each given 10 s to stop on its own.
  // The daemons' exit statuses, sender first (-1 for one that was not started).
  std::vector<int> stop();

  const Options& options() const { return options_; }

 private:
  bool cancelled() const { return options_.cancelled && options_.cancelled(); }
  // Runs `step` with short time slices until it holds, the limit passes or the run is
  // cancelled; whether it held.
  bool keep_trying(std::chrono::milliseconds limit,
                   const std::function<bool(std::chrono::milliseconds)>& step) const;
  // The next line of the MCP server's output within `limit`.
  std::optional<std::string> mcp_line(std::chrono::milliseconds limit);

  Options options_;
  EmbeddedNode node_;
  Home sender_, receiver_;
  std::vector<ChildProcess> daemons_;
  std::optional<ChildProcess> mcp_;
  int next_id_ = 1;
};

}  // namespace parlox_testkit::demo
