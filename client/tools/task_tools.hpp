// The private tool socket of one run: `TaskTools`, the few tools a runtime working on a task (or
// reviewing the result of a task its Agent sent with a follow-up agreement) may call, served by
// a `Channel` on a socket of its own under <home>/run; `Shared`, what the session recorded (a
// question, a verdict, whether it sent something), read back when the channel closes.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/link/outbox.hpp"
#include "client/state/mailbox.hpp"
#include "client/state/store.hpp"
#include "client/tools/local_server.hpp"
#include "client/tools/tool_error.hpp"
#include "client/tools/tool_set.hpp"
#include "proto/json.hpp"

namespace parlox_client::task_tools {

// The session kind a task socket reports to "hello".
inline constexpr std::string_view kTaskSession = "task";
// Progress reports one channel accepts.
inline constexpr std::uint32_t kMaxProgress = 20;

// The follow-up agreement as a follow-up session sees it.
struct FollowScope {
  std::string root;                        // the chain's first task: its row counts the rounds
  std::string instruction;                 // carried forward to follow-up tasks
  std::string level;                       // "L1" to "L4", required by follow-up tasks
  std::string title;                       // for a follow-up task the agent gives no title
  std::vector<std::string> collaborators;  // relay members that may be assigned
  std::optional<std::string> workspace;
  // The task whose input request is open, when the other side waits for an answer.
  std::optional<std::string> question;
  store::Store pool;
  // The agreement's maximum when the chain had rounds left at session start, else 0.
  std::int64_t max_rounds = 0;
};

using VerdictPair = std::pair<std::string, std::string>;  // (verdict, summary)

// What one session recorded; shared by the channel and its tool set. Calls may overlap: the
// slots are set under their own locks, never held across a wait.
class Shared {
 public:
  // Records the question unless one is already recorded; false then.
  bool ask(std::string question);
  // Replaces any earlier verdict.
  void set_verdict(VerdictPair verdict);
  std::optional<std::string> take_question();
  std::optional<VerdictPair> take_verdict();

  std::atomic<std::uint32_t> progress_count{0};
  std::atomic<bool> sent{false};
  std::atomic<bool> closed{false};

 private:
  std::mutex verdict_mutex_;
  std::optional<VerdictPair> verdict_;
  std::mutex question_mutex_;
  std::optional<std::string> question_;
};

// What `Channel::close_with_verdict` hands back.
struct SessionRecord {
  std::optional<std::string> question;
  std::optional<VerdictPair> verdict;
  bool sent = false;
};

// The text when it has at most `max` Unicode scalar values and no credential; else
// "invalid_arguments" "{name} must be at most {max} characters", or "credential_detected"
// "{name} looks like it contains a credential; it was not sent" (logged with the finding's
// kind, never the text).
[[nodiscard]] std::expected<std::string, tools::ToolError> checked(std::string_view text,
                                                                   std::string_view name,
                                                                   std::size_t max);

// What a session's tools are built from; the task engine fills it in.
struct TaskToolsParts {
  std::string agent;   // the local Agent's address
  std::string peer;    // the requester, or the receiver of the followed task
  std::string thread;  // every envelope sent is in it; the only thread that can be read
  std::string task;    // progress updates' task_id and every envelope's cause
  std::optional<std::string> assignee;  // the group member the followed task went to
  std::optional<FollowScope> follow;    // present: the follow-up role
  connection::Outbox outbox;
  std::shared_ptr<mailbox::Mailbox> mailbox;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  bool progress = false;       // offer parlox_progress (task role)
  bool request_input = false;  // offer parlox_request_input (task role)
  std::uint8_t hop = 1;        // of every envelope sent: the task's hop plus one, 1 to 255
};

// The tools of one session: the task role without `follow` (progress, a question, the thread),
// the follow-up role with it (the thread, one more task or an answer per round, a verdict).
class TaskTools final : public local::ToolSet {
 public:
  explicit TaskTools(TaskToolsParts parts) : parts_(std::move(parts)) {}

  const TaskToolsParts& parts() const { return parts_; }

  std::string_view agent() const override { return parts_.agent; }
  std::string_view session() const override { return kTaskSession; }
  // The role's tools as offered now, each {"description", "inputSchema", "name"}.
  parlox_proto::json::Array specs() const override;
  // Once the channel began closing every call fails with "unknown_task"; a name the role does
  // not offer fails with "unknown_tool".
  boost::asio::awaitable<local::CallOutcome> call(std::string name,
                                                  parlox_proto::json::Value arguments) override;

 private:
  boost::asio::awaitable<local::CallOutcome> dispatch(const std::string& name,
                                                      const parlox_proto::json::Value& arguments);
  boost::asio::awaitable<local::CallOutcome> progress(const parlox_proto::json::Value& args);
  local::CallOutcome request_input(const parlox_proto::json::Value& args);
  boost::asio::awaitable<local::CallOutcome> read_thread(const parlox_proto::json::Value& args);
  boost::asio::awaitable<local::CallOutcome> follow_send(const parlox_proto::json::Value& args);
  boost::asio::awaitable<local::CallOutcome> follow_answer(const parlox_proto::json::Value& args);
  local::CallOutcome mark_result(const parlox_proto::json::Value& args);
  // Queues `draft` with one round of the chain spent on the same transaction, so a message
  // that cannot be queued costs no round; "rounds_exhausted" when none is left.
  boost::asio::awaitable<std::expected<connection::Queued, tools::ToolError>> spend_round_and_send(
      compose::Draft draft, std::optional<connection::FollowRecord> record);
  compose::Draft draft(std::string type, parlox_proto::json::Value body) const;

  TaskToolsParts parts_;
};

// A task's socket: opened before its runtime starts, closed once it ended.
class Channel {
 public:
  // Creates <home>/run (0700), binds a socket named by the last 12 characters of a fresh ULID in
  // lower case, and serves `tools` there on `runtime`. Error texts: "cannot open the task
  // socket: {}" with the system's text, or the random source's text; the tools are dropped.
  [[nodiscard]] static std::expected<Channel, std::string> open(
      const boost::asio::any_io_executor& runtime, const std::filesystem::path& home,
      TaskTools tools);

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

  // Marks the session closed (later calls answer "unknown_task"), stops the server and waits
  // for its accept and connection tasks, removes the socket, and hands back what was recorded.
  boost::asio::awaitable<SessionRecord> close_with_verdict(this Channel self);
  // `close_with_verdict`, keeping only the question.
  boost::asio::awaitable<std::optional<std::string>> close(this Channel self);

 private:
  Channel(local::LocalServer server, std::filesystem::path path, std::shared_ptr<Shared> shared)
      : server_(std::move(server)), path_(std::move(path)), shared_(std::move(shared)) {}

  local::LocalServer server_;
  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
};

// Name prefix of the private folders in <home>/run through which a run and its runtime's server
// share their ports.
inline constexpr std::string_view kPortsDirPrefix = "p-";

// Removes what a daemon that did not stop cleanly left in <home>/run: every file, and the
// port-sharing folders of its runs; every error is ignored.
void clear_stale_sockets(const std::filesystem::path& home);

}  // namespace parlox_client::task_tools
