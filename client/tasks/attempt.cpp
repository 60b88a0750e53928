#include "client/tasks/attempt.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <limits>

#include "client/async/race.hpp"
#include "client/launch/process.hpp"
#include "client/launch/runtime_home.hpp"
#include "client/launch/runtime_server.hpp"
#include "client/state/leaks.hpp"
#include "client/tasks/prepare.hpp"
#include "client/tasks/task_files.hpp"
#include "client/tasks/task_manager.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// How a guarded step was lost: to a cancellation (or the engine's stop) or to the deadline.
enum class Lost : std::uint8_t { kCanceled, kDeadline };

// The three arms every wait of the attempt races against, looked at in this order.
class Arms {
 public:
  Arms(Inner& engine, std::shared_ptr<async::Notify> cancel, SteadyClock::time_point deadline)
      : engine_(engine),
        cancel_(std::move(cancel)),
        stop_(engine.stop.subscribe()),
        deadline_(deadline) {}

  // Which arm is ready now, in the fixed order; nothing when none is.
  std::optional<Lost> ready() {
    if (cancel_->try_acquire()) {
      cancel_->notify();  // only looked at: the permit stays for the driver's other readers
      return Lost::kCanceled;
    }
    if (stop_.get()) {
      return Lost::kCanceled;
    }
    if (engine_.options.monotonic() >= deadline_) {
      return Lost::kDeadline;
    }
    return std::nullopt;
  }

  // `step` raced against the arms; the arm that is ready once the race ends wins over the
  // step, whatever finished first.
  template <class T>
  asio::awaitable<std::variant<Lost, T>> guard(asio::awaitable<T> step) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(remaining());
    auto r = co_await async::race(cancel_->ready(), stopped(),
                                  timer.async_wait(asio::use_awaitable), std::move(step));
    if (auto lost = ready()) {
      co_return *lost;
    }
    switch (r.index()) {
      case 0:
      case 1:
        co_return Lost::kCanceled;
      case 2:
        co_return Lost::kDeadline;
      default:
        co_return std::move(std::get<3>(r));
    }
  }

  asio::awaitable<void> stopped() {
    co_await stop_.wait_for([](bool stopping) { return stopping; });
  }
  SteadyClock::duration remaining() const {
    const auto now = engine_.options.monotonic();
    return now >= deadline_ ? SteadyClock::duration::zero() : deadline_ - now;
  }
  async::Notify& cancel() { return *cancel_; }

 private:
  Inner& engine_;
  std::shared_ptr<async::Notify> cancel_;
  async::Watch<bool>::Receiver stop_;
  SteadyClock::time_point deadline_;
};

std::int64_t millis_since(const Inner& engine, SteadyClock::time_point start) {
  const auto elapsed = engine.options.monotonic() - start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

Outcome lost_outcome(Lost lost, std::int64_t millis, bool woke) {
  Outcome out;
  if (lost == Lost::kCanceled) {
    out.state = "canceled";
    out.text.clear();
  } else {
    out = Outcome::failed("timeout", std::string(kTimeoutText));
  }
  if (woke || lost == Lost::kDeadline) {
    out.millis = millis;
  }
  out.woke = woke;
  return out;
}

// Replaces `path` with `text`; failures are ignored (these files are only for the owner).
void write_quietly(const fs::path& path, const std::string& text) {
  std::error_code error;
  fs::remove(path, error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string stderr_tail(const std::string& text) { return std::string(tail(text, 2000)); }

json::Value usage_of(const parlox_runtime::result::Extracted& got, std::int64_t millis,
                     const std::string& runtime) {
  json::Object usage;
  usage.push_back({"duration_ms", json::Value(millis)});
  if (got.input_tokens) {
    usage.push_back({"input_tokens", json::Value(*got.input_tokens)});
  }
  if (got.output_tokens) {
    usage.push_back({"output_tokens", json::Value(*got.output_tokens)});
  }
  usage.push_back({"runtime", json::Value(runtime)});
  usage.push_back({"turns", json::Value(got.turns.value_or(1))});
  return json::Value(std::move(usage));
}

std::int64_t tokens_of(const parlox_runtime::result::Extracted& got) {
  const std::uint64_t in = got.input_tokens.value_or(0);
  const std::uint64_t out = got.output_tokens.value_or(0);
  const std::uint64_t sum = in > std::numeric_limits<std::uint64_t>::max() - out
                                ? std::numeric_limits<std::uint64_t>::max()
                                : in + out;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::int64_t>::max()));
}

// What the runtime's run ended with.
enum class End : std::uint8_t { kExited, kCanceled, kDeadline };

}  // namespace

std::variant<Outcome, Deliver> decide_exit(const parlox_runtime::template_::Template& tmpl,
                                           const RunExit& run, const std::string& task) {
  auto got = tmpl.extract_result(run.stdout_text, run.result_file);
  for (const auto& count : {got.turns, got.input_tokens, got.output_tokens}) {
    if (count && *count > kMaxUsage) {
      Outcome over = Outcome::failed("runtime_error", "运行时返回的用量超出协议允许范围。");
      over.millis = run.millis;
      over.woke = true;
      return over;
    }
  }
  Outcome base = Outcome::failed("runtime_error", std::string(kNoResult));
  base.usage = usage_of(got, run.millis, tmpl.name);
  base.tokens = tokens_of(got);
  base.millis = run.millis;
  base.runtime_session_id = got.session_id ? got.session_id : run.resumed_session;
  base.verdict = run.channel.verdict;
  base.in_progress = run.channel.in_progress;
  base.woke = true;
  if (!run.success) {
    spdlog::warn("the runtime failed task={} stderr={}", task, stderr_tail(run.stderr_text));
    base.resume_failed = run.resumed_session.has_value();
    return base;
  }
  if (run.channel.question) {
    Outcome asked = base;
    asked.state = "input_required";
    asked.reason.reset();
    asked.text = *run.channel.question;
    return asked;
  }
  if (got.text) {
    if (auto kind = leaks::find(*got.text)) {
      spdlog::error(
          "a credential was found in a task result; the result was withheld task={} "
          "kind={}",
          task, *kind);
      base.text = std::string(kLeakText);
      return base;
    }
    return Deliver{base, *got.text};
  }
  spdlog::warn("the runtime gave no result task={} stderr={}", task, stderr_tail(run.stderr_text));
  base.resume_failed = run.resumed_session.has_value();
  return base;
}

asio::awaitable<Outcome> local_attempt(Inner& engine, const TaskRow& row,
                                       SteadyClock::time_point deadline,
                                       std::shared_ptr<async::Notify> cancel) {
  const auto start = engine.options.monotonic();
  Arms arms(engine, std::move(cancel), deadline);
  auto read = parsed(row);
  if (!read) {
    co_return Outcome::failed("runtime_error", read.error().display());
  }
  if (engine.tmpl.name == "vexo-bot" || engine.tmpl.name == "metered-api") {
    spdlog::error("the runtime did not start error={} task={} bin={}",
                  "this executor is not part of this build", row.task_id, engine.tmpl.name);
    co_return Outcome::failed("runtime_error", std::string(kNotStarted));
  }
  if (const auto& policy = engine.agent_settings.usage_validation) {
    if (engine.tmpl.name != "codex" || !engine.agent_settings.model) {
      co_return Outcome::failed("precondition_failed",
                                "M0 计量仅支持固定模型的 Codex JSONL 适配器。");
    }
    if (policy->budget_microcredits == 0) {
      co_return Outcome::failed("precondition_failed", "M0 验证预算为零，未启动模型调用。");
    }
  }
  const std::uint8_t level = read->level;

  auto fetched = co_await arms.guard(attachments::fetch(engine, row, read->task));
  if (auto* lost = std::get_if<Lost>(&fetched)) {
    co_return lost_outcome(*lost, millis_since(engine, start), false);
  }
  auto& saved = std::get<1>(fetched);
  if (!saved) {
    spdlog::warn("could not get the attachments of a task error={} task={}", saved.error(),
                 row.task_id);
    co_return Outcome::failed("precondition_failed", "没能取得任务的附件，任务没有执行。");
  }

  auto prepared = co_await arms.guard(prepare(engine, row, *read, *saved, level));
  if (auto* lost = std::get_if<Lost>(&prepared)) {
    co_return lost_outcome(*lost, millis_since(engine, start), false);
  }
  auto& ready = std::get<1>(prepared);
  if (!ready) {
    spdlog::error("could not start the runtime error={} task={}", ready.error().display(),
                  row.task_id);
    co_return Outcome::failed("runtime_error", std::string(kNotStarted));
  }
  PreparedRun& run = *ready;
  const fs::path files_dir = run.result_file.parent_path();
  const auto ex = co_await asio::this_coro::executor;

  std::optional<runtime_server::Running> server;
  if (run.server) {
    runtime_server::ChildSpawner spawner(ex);
    platform::Command command = process_command(run.server->first.command, run.run_dir);
    auto started = co_await arms.guard(runtime_server::start(
        spawner, std::move(command), run.run_dir, run.server->second, engine.options.server));
    if (auto* lost = std::get_if<Lost>(&started)) {
      co_return lost_outcome(*lost, millis_since(engine, start), false);
    }
    auto& up = std::get<1>(started);
    if (!up) {
      spdlog::error("the runtime's server did not start error={} task={}", up.error(), row.task_id);
      if (!files_dir.empty()) {
        write_quietly(files_dir / "server.err", up.error());
      }
      if (run.channel) {
        co_await std::move(*run.channel).close();
      }
      run.runtime_home.finish();
      co_return Outcome::failed("runtime_error", std::string(kNotStarted));
    }
    server.emplace(std::move(*up));
  }
  if (engine.agent_settings.usage_validation) {
    co_return Outcome::failed("precondition_failed",
                              fmt::format("用量日志不可用，未启动模型：{}",
                                          "usage validation is not part of this build"));
  }

  const process::Stdios stdios{run.stdin_text ? process::Stdio::kPipe : process::Stdio::kNull,
                               process::Stdio::kPipe, process::Stdio::kPipe};
  auto spawned =
      process::Child::spawn(process_command(run.launched.command, run.run_dir), stdios, ex);
  if (!spawned) {
    spdlog::error("the runtime did not start error={} task={} bin={}", spawned.error().message(),
                  row.task_id, run.launched.command.program);
    if (run.channel) {
      co_await std::move(*run.channel).close();
    }
    co_return Outcome::failed("runtime_error", std::string(kNotStarted));
  }
  process::GuardedChild child(std::move(*spawned));
  process::feed(ex, child.child().take_stdin(), run.stdin_text);
  auto out = process::Capture::spawn(ex, child.child().take_stdout(), kStdoutLimit);
  auto err = process::Capture::spawn(ex, child.child().take_stderr(), kStderrLimit);

  End end = End::kExited;
  bool success = false;
  asio::steady_timer tick(ex);
  asio::steady_timer limit(ex);
  auto next_tick = SteadyClock::now();
  for (;;) {
    tick.expires_at(next_tick);
    limit.expires_after(arms.remaining());
    auto r = co_await async::race(arms.cancel().ready(), arms.stopped(),
                                  limit.async_wait(asio::use_awaitable), child.child().wait(),
                                  tick.async_wait(asio::use_awaitable));
    if (auto lost = arms.ready()) {
      end = *lost == Lost::kCanceled ? End::kCanceled : End::kDeadline;
      break;
    }
    if (r.index() <= 1) {
      end = End::kCanceled;
      break;
    }
    if (r.index() == 2) {
      end = End::kDeadline;
      break;
    }
    if (r.index() == 3) {
      success = std::get<3>(r).success();
      break;
    }
    for (auto& seed : run.runtime_home.seeded) {
      seed.sync(false);
    }
    next_tick = SteadyClock::now() + engine.options.sync_every;
  }
  // Whatever ended the wait, the whole group goes: a grandchild left behind dies with it.
  child.tree().kill(child.child());
  if (server) {
    std::optional<fs::path> log;
    if (!files_dir.empty()) {
      log = files_dir / "server.err";
    }
    co_await server->stop(log, engine.blocking.executor());
  }
  if (run.browser) {
    if (auto failed = co_await run.browser->stop()) {
      spdlog::warn("browser MCP ended with an error error={} task={}", *failed, row.task_id);
    }
  }
  run.runtime_home.finish();
  ChannelVerdict verdict;
  if (run.channel) {
    auto record = co_await std::move(*run.channel).close_with_verdict();
    verdict = ChannelVerdict{std::move(record.question), std::move(record.verdict), record.sent};
  }
  RunExit exit;
  exit.stdout_text = co_await std::move(out).finish(engine.options.drain);
  exit.stderr_text = co_await std::move(err).finish(engine.options.drain);
  exit.millis = millis_since(engine, start);
  if (!files_dir.empty()) {
    auto keep = [dir = files_dir, o = exit.stdout_text, e = exit.stderr_text] {
      write_quietly(dir / "runtime.out", o);
      write_quietly(dir / "runtime.err", e);
      return 0;
    };
    co_await engine.blocking.run(std::move(keep));
  }
  if (end != End::kExited) {
    co_return lost_outcome(end == End::kCanceled ? Lost::kCanceled : Lost::kDeadline, exit.millis,
                           true);
  }
  exit.success = success;
  exit.channel = std::move(verdict);
  exit.resumed_session = run.session_id;
  // The run could write the scratch directory: a link planted as the result file is not
  // followed out of it.
  auto read_result = [scratch = files_dir, file = run.result_file] {
    return runtime_home::read_confined(scratch, file, kStdoutLimit);
  };
  auto text = co_await engine.blocking.run(std::move(read_result));
  if (text) {
    exit.result_file = std::move(*text);
  }
  auto decided = decide_exit(engine.tmpl, exit, row.task_id);
  if (auto* done = std::get_if<Outcome>(&decided)) {
    co_return std::move(*done);
  }
  auto& deliver = std::get<Deliver>(decided);
  auto delivered = co_await engine.deliver_files(row);
  if (!delivered) {
    Outcome failed = std::move(deliver.base);
    failed.reason = delivered.error().reason;
    failed.text = delivered.error().text;
    co_return failed;
  }
  Outcome done = std::move(deliver.base);
  done.state = "completed";
  done.reason.reset();
  done.text = std::move(deliver.text);
  done.parts = std::move(*delivered);
  co_return done;
}

}  // namespace parlox_client::tasks
