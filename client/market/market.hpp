// The task market worker of a "metered-api" Agent: it advertises the Agent to the node, claims
// free market executions one at a time, answers each with budgeted model calls (and, for CAD
// orders, the containerised conversion), and stores every completion record before sending it,
// so that an execution is never run twice however often its delivery is retried.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "client/async/oneshot.hpp"
#include "client/link/node.hpp"
#include "client/market/market_cad.hpp"
#include "client/market/model_budget.hpp"
#include "client/market/transport.hpp"
#include "client/state/store.hpp"

namespace parlox_client::market {

inline constexpr std::string_view kModel = "deepseek/deepseek-v4.1-flash-1017";
inline constexpr std::string_view kAdapter = "metered-api-v1";
inline constexpr std::string_view kCadTool = "cadquery-dxf-v1";
inline constexpr std::string_view kPath = "/v0/market/executions";

inline constexpr std::string_view kReviewRequest =
    "Check this draft against the request. Return only the final deliverable.";
inline constexpr std::string_view kCadDone = "已生成 STEP、STL 模型及预览图。单位：毫米。";
inline constexpr std::string_view kCadFailed = "建模未完成。";
inline constexpr std::string_view kCadHint =
    "请检查毫米制 DXF、明确厚度，或联系发布者检查工具和预算。";
inline constexpr std::string_view kTextFailed =
    "本轮未完成：发布者预算不足、模型服务不可用或订单已停止。请联系发布者后重新提交。";

// The market's plain-text error: displays as `message` alone.
error::Error invalid(std::string message);

// {"data":…,"kind":…} written compactly with members sorted by name at every level.
std::string request_body(std::string_view kind, const nlohmann::json& data);

// The "ready" data: the adapter, the model and the CAD tool when its image is installed.
nlohmann::json ready_data(bool cad_image);

// The system instruction of a CAD job.
std::string_view cad_instruction();

// A claimed job that passed the permit checks, with its chat messages.
struct Job {
  std::string id;
  std::string lease;
  bool cad = false;
  std::vector<nlohmann::json> messages;
  nlohmann::json offered;  // the job as the node offered it (the conversion reads more of it)
};

// Reads the claimed `job` for the Agent `address`: "missing market run", "missing execution
// lease", "unsupported market execution permit", "invalid order history", "invalid order
// prompt", "invalid order result", "missing prompt".
[[nodiscard]] std::expected<Job, error::Error> read_job(const nlohmann::json& job,
                                                        std::string_view address);

// The answer of a finished CAD job: three lines.
std::string cad_answer(const market_cad::Parameters& parameters, const nlohmann::json& manifest);

// The customer-facing text of a failed execution.
std::string failure_text(bool cad, const error::Error& error);

// The input and output tokens of the observed calls' evidence texts ("invalid usage evidence"
// when one is not JSON).
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::uint64_t>, error::Error> observed_usage(
    const std::vector<std::string>& evidence);

// The completion record, members sorted by name.
nlohmann::json record(const Job& job, bool success, std::string result,
                      std::vector<nlohmann::json> artifacts, std::uint64_t input_tokens,
                      std::uint64_t output_tokens);

// Waits and outside services of the worker; the defaults are the market's own.
struct Options {
  std::chrono::steady_clock::duration pause = std::chrono::seconds(10);
  std::chrono::steady_clock::duration status_every = std::chrono::seconds(2);
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(150);
  market_cad::Docker docker;
  // Uploads one result file as the Agent's attachment, giving its file part.
  std::function<market_cad::Async<nlohmann::json>(std::string, std::string, std::string)> upload;
};

// The worker's state: the home, its store and node client, the Agent and its budget.
struct Worker {
  std::filesystem::path home;
  mutable store::Store store;  // a handle to the shared pool; copies share it
  node::Node node;
  node::Identity identity;
  config::ModelCallBudget config;
  Options options;

  std::string address() const { return identity.address.to_string(); }
};

// The uploader of a running daemon: each result file is stored at the node as the Agent's
// attachment, and the node's reply must name a stored copy of exactly those bytes.
std::function<market_cad::Async<nlohmann::json>(std::string, std::string, std::string)> node_upload(
    node::Node node, node::Identity identity);

// POST /v0/market/executions as the Agent; the node's JSON answer or its refusal.
node::Async<nlohmann::json> request(const Worker& worker, std::string_view kind,
                                    const nlohmann::json& data);
// Sends every pending delivery of the Agent; "market_not_found" and "market_state" reject a
// row, any other failure stops the flush and leaves the rest pending.
store::Async<void> flush(const Worker& worker);
// Announces the Agent as ready, with the CAD tool when its image is installed.
store::Async<void> advertise(const Worker& worker);
// Pauses the Agent's active "market:" budget runs left by an earlier process.
store::Async<void> recover(const Worker& worker);
// One cycle's execution under the shared update gate.
store::Async<void> work_once(const Worker& worker, model_budget::Transport& transport);

// The running worker task. `abort` asks it to stop at its next wait; `join` waits for its end.
class Handle {
 public:
  void abort();
  boost::asio::awaitable<void> join();

  struct State;
  explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Spawns the worker on `executor` and returns at once.
Handle start(boost::asio::any_io_executor executor, Worker worker);

}  // namespace parlox_client::market
