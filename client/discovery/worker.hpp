// The discovery worker of one Agent: it answers the turns recorded in `discovery_inbox` one at
// a time, each within the turn limit, sends every reply as a signed text with its "discovery"
// member through the outbox (queued in the same transaction that marks the turn 'queued'),
// parks a turn that cannot be answered where the node or the next connection can bring it
// back, and writes a small status file telling how the last turn ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/discovery/channel.hpp"

namespace parlox_client::discovery_channel {

// "代表 Agent 已通过 L0 消息回复".
extern const std::string_view kReplied;
// "代表 Agent 暂未完成交流：", followed by the error's text.
extern const std::string_view kNotFinished;

// <dir>/discovery-agent-<kid>.json.
std::filesystem::path status_path(const std::filesystem::path& dir, const node::Identity& identity);

struct Turn {
  std::string session;
  std::int32_t seq = 0;
  std::optional<std::string> cause;
  std::uint8_t hop = 0;
};

// Queues `reply` (a completion of `prepare`) for `turn` in one transaction with the turn's
// move to 'queued', then wakes the outbox. Errors: "missing encounter peer", "encounter closed
// before reply" (the turn is no longer 'pending'), the outbox's and the store's.
store::Async<void> queue(const Inbox& inbox, const connection::Outbox& outbox, const Turn& turn,
                         const nlohmann::json& reply);

// One pass of the worker, as the task makes them (the task runs on a strand; so must this):
// answers the next pending turn, if any. False when no turn was pending; an error only when
// the pending turns cannot be read.
store::Async<bool> work_once(std::shared_ptr<Inbox> inbox, discovery_agent::Responder& responder,
                             connection::Outbox outbox, std::filesystem::path status_dir,
                             WorkerOptions options);

// The worker task; stop it through the handle.
class WorkerHandle {
 public:
  static std::unique_ptr<WorkerHandle> start(boost::asio::any_io_executor executor,
                                             std::shared_ptr<Inbox> inbox,
                                             std::unique_ptr<discovery_agent::Responder> responder,
                                             connection::Outbox outbox,
                                             std::filesystem::path status_dir,
                                             WorkerOptions options);
  ~WorkerHandle();

  // Cancels the task and waits until it has ended.
  boost::asio::awaitable<void> stop();

  struct State;

 private:
  explicit WorkerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace parlox_client::discovery_channel
