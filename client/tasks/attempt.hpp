// One attempt of a started task. A "vexo-bot" Agent's task goes to the desktop App's cloud bot,
// a "metered-api" Agent's to a budgeted model call; any other runs in the local agent runtime:
// fetch the task's files, prepare the run, start the runtime's server when it has one, run the
// runtime under the launcher's command raced against cancellation, the engine's stop, the deadline
// and (for a usage-validated Agent) the usage meter, stop everything, and turn what the runtime
// left into one outcome. Never fails: every path ends in an outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "client/async/notify.hpp"
#include "client/tasks/outcome.hpp"
#include "client/tasks/task_row.hpp"
#include "runtime/template.hpp"

namespace parlox_client::tasks {

class Inner;

inline constexpr std::size_t kStdoutLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kStderrLimit = 64 * 1024;
inline constexpr std::uint64_t kMaxUsage = 9'007'199'254'740'992;  // 2^53
inline constexpr std::string_view kTimeoutText = "任务超过了时限，已被终止。";
inline constexpr std::string_view kNotStarted = "本机没能启动运行时。";
inline constexpr std::string_view kNoResult = "运行时没有给出结果。";
// A run that broke off on this machine for a reason of its own (the cause is in the log).
inline constexpr std::string_view kRunFailed = "本机运行任务时出错，任务没有完成。";
inline constexpr std::string_view kLeakText = "结果里含有疑似凭据的内容，已被本机拦截，没有发出。";

// The attempt the run driver makes when the engine was given none.
boost::asio::awaitable<Outcome> local_attempt(Inner& engine, const TaskRow& row,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::shared_ptr<async::Notify> cancel);

// What the per-task tool channel recorded by the end of a run.
struct ChannelVerdict {
  std::optional<std::string> question;
  std::optional<std::pair<std::string, std::string>> verdict;
  bool in_progress = false;
};

// What a runtime that exited left behind.
struct RunExit {
  bool success = false;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> result_file;
  ChannelVerdict channel;
  std::optional<std::string> resumed_session;
  std::int64_t millis = 0;
  // A metered run's input and output tokens as its journal recorded them, which replace the
  // counts the runtime reported.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counted;
};

// The answer still to be delivered with the files the runtime left: when delivery succeeds the
// outcome is `completed` with `text`; when it fails, `base` with the delivery's reason and text.
struct Deliver {
  Outcome base;
  std::string text;
};

// Decides the outcome of a runtime that exited (the table's rows from usage beyond 2^53 on);
// logs as the attempt does. `task` names the task in log lines.
std::variant<Outcome, Deliver> decide_exit(const parlox_runtime::template_::Template& tmpl,
                                           const RunExit& run, const std::string& task);

}  // namespace parlox_client::tasks
