// The solver that lets the Agent's own runtime answer the registration challenge: one run in
// check mode at level 1 under the launcher, in a fresh scratch directory of the home that is
// removed afterwards, the answer read from the result file or the runtime's output. For
// "vexo-bot" the desktop App's cloud bot answers instead. `respond` (one prompt through the
// runtime, with limits) is shared with the restricted runs of discovery.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/async/blocking.hpp"
#include "client/daemon/solver.hpp"
#include "client/discovery/responder.hpp"
#include "client/launch/runtime_home.hpp"
#include "client/launch/runtime_keys.hpp"
#include "client/launch/runtime_server.hpp"
#include "client/state/error.hpp"
#include "client/tasks/launch.hpp"
#include "proto/json.hpp"
#include "runtime/template.hpp"

namespace parlox_client::daemon {

struct SolverOptions {
  // Used when the challenge's "deadline_ms" is not a non-negative whole number.
  std::chrono::milliseconds default_deadline{60'000};
  // Kept back from the deadline for the node's own round trip.
  std::chrono::milliseconds margin{5'000};
  std::size_t stdout_limit = 1'048'576;
  runtime_server::ServerOptions server;
  std::shared_ptr<runtime_home::Lent> lent = std::make_shared<runtime_home::Lent>();
  // The runtime's key export; the host's when null.
  std::shared_ptr<runtime_keys::Exporter> exporter;
  // The folders tasks may write (every configured workspace): the run's read folders are
  // reached through none of their links.
  std::vector<std::filesystem::path> run_writable;
};

// The challenge's "deadline_ms" when it is a JSON number holding a non-negative integer, else
// `fallback`.
std::chrono::milliseconds deadline_of(const parlox_proto::json::Value& challenge,
                                      std::chrono::milliseconds fallback);

class RuntimeSolver final : public Solver {
 public:
  // `tmpl` is the Agent's template customised with the owner's settings; `home` the directory
  // under which "scratch" lies (and the App's bot sockets); `read_paths` further readable paths
  // of the run. The launcher must outlive the solver.
  RuntimeSolver(parlox_runtime::template_::Template tmpl, const tasks::Launcher& launcher,
                std::filesystem::path home, std::vector<std::filesystem::path> read_paths,
                SolverOptions options = {});
  ~RuntimeSolver() override;

  // Errors (Invalid, texts as given): "the runtime gave no usable answer to the challenge: {}"
  // around the inner failure ("cannot prepare for the challenge: {}", "the runtime did not
  // answer the challenge in time" or one of `respond`'s); "the runtime gave no usable answer to
  // the challenge" when the text holds no object; for "vexo-bot" the bot's own errors and "Bot
  // 未返回有效验证答案". The scratch directory is gone when this returns.
  boost::asio::awaitable<std::expected<parlox_proto::json::Value, error::Error>> solve(
      std::string prompt, parlox_proto::json::Value challenge) override;

  // One check-mode run of the runtime at L1 with `values`, in `scratch` (its "home" becomes
  // the private runtime home, its "tmp" the temporary directory), limited to `deadline` less the
  // margin; the final text, untrimmed. Errors (Invalid): the template's, the private home's or
  // the server's text; "Agent 隔离环境启动失败，尚未调用模型；请检查运行环境后重试"; "the
  // runtime did not start: {}"; "the runtime did not answer the challenge in time"; "Agent
  // 进程异常退出；请检查登录和运行环境"; "Agent 没有返回回复文字".
  boost::asio::awaitable<std::expected<std::string, error::Error>> respond(
      parlox_runtime::template_::Values values, std::optional<std::string> model,
      std::filesystem::path scratch, std::optional<std::uint16_t> port,
      std::chrono::milliseconds deadline, std::filesystem::path result_file);

  // `respond` giving the whole extracted output. A refused sandbox is a run error whose model
  // was never called; an unsuccessful exit and a missing text are run errors with the counts
  // the output reported; every other failure is plain.
  boost::asio::awaitable<
      std::expected<parlox_runtime::result::Extracted, discovery_agent::RunFailure>>
  respond_extracted(parlox_runtime::template_::Values values, std::optional<std::string> model,
                    std::filesystem::path scratch, std::optional<std::uint16_t> port,
                    std::chrono::milliseconds deadline, std::filesystem::path result_file);

  // One prompt run in a fresh scratch directory "scratch/agent-<ULID>" of the home, removed
  // afterwards, within `deadline` less the margin (then "the runtime did not answer the
  // challenge in time"); "cannot prepare for the challenge: {}" when the directory or port
  // cannot be had.
  boost::asio::awaitable<
      std::expected<parlox_runtime::result::Extracted, discovery_agent::RunFailure>>
  run_prompt(std::string prompt, std::optional<std::string> model,
             std::chrono::milliseconds deadline);

  const parlox_runtime::template_::Template& tmpl() const { return tmpl_; }

 private:
  std::chrono::milliseconds working_limit(std::chrono::milliseconds deadline) const;
  boost::asio::awaitable<std::expected<parlox_proto::json::Value, error::Error>> solve_by_bot(
      std::string prompt, std::chrono::milliseconds deadline);
  boost::asio::awaitable<
      std::expected<parlox_runtime::result::Extracted, discovery_agent::RunFailure>>
  run_in_scratch(std::string prompt, std::optional<std::string> model,
                 std::chrono::milliseconds deadline, std::filesystem::path scratch);

  parlox_runtime::template_::Template tmpl_;
  const tasks::Launcher& launcher_;
  std::filesystem::path home_;
  std::vector<std::filesystem::path> read_paths_;
  SolverOptions options_;
  std::unique_ptr<async::BlockingPool> blocking_;
};

}  // namespace parlox_client::daemon

namespace parlox_client::daemon {

// The discovery responder's one-shot run: a `RuntimeSolver` for the template and launcher,
// `run_prompt` with the Agent's model and the turn's budget.
discovery_agent::Solve discovery_solve(SolverOptions options = {});

}  // namespace parlox_client::daemon
