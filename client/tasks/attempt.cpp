/*
 * Runs one attempt at a task on this machine, from its stored row to an Outcome. local_attempt
 * picks the way by the template's name; run_local then fetches attachments, prepares the run,
 * starts a server when one is needed and then the runtime, and wait_for_end watches it. The
 * process group is killed before wind_down closes the tool channel, and the output is collected
 * after that, so decide_exit judges a run that is over. An answer that passes goes through
 * delivered, which adds the files.
 */
#include "client/tasks/attempt.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "client/async/race.hpp"
#include "client/launch/process.hpp"
#include "client/launch/runtime_home.hpp"
#include "client/launch/runtime_server.hpp"
#include "client/market/capture.hpp"
#include "client/state/confined.hpp"
#include "client/state/leaks.hpp"
#include "client/state/terminal_text.hpp"
#include "client/tasks/arms.hpp"
#include "client/tasks/desktop_bot.hpp"
#include "client/tasks/metered.hpp"
#include "client/tasks/prepare.hpp"
#include "client/tasks/task_files.hpp"
#include "client/tasks/task_manager.hpp"
#include "client/tasks/usage_meter.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Replaces `path` with `text`, whatever the run left at that name; failures are ignored (these
// files are only for the owner).
void write_quietly(const fs::path& path, const std::string& text) {
  (void)confined::write(path.parent_path(), path.filename(), text, confined::Make::kNone);
}

// The end of a failed runtime's standard error on one line: it is the runtime's text, and the
// owner reads the log on a terminal.
std::string stderr_tail(const std::string& text) {
  // The text is cut first and flattened after, so the work stays small however much the runtime
  // wrote.
  return terminal_text::flatten(tail(text, 2000));
}

// The most of a failed runtime's own result text that goes into the log.
constexpr std::size_t kReasonLimit = 1000;

// What a runtime that failed said about it in its result, when that is all it says (claude
// prints "API Error: ..." in its result document and nothing on standard error): the start of
// the text, cut at a character boundary, on one line with nothing that steers a terminal, as
// it is the runtime's (and through it a model's or a server's) text.
std::string failure_reason(const std::optional<std::string>& text) {
  // No text gives an empty string, so the log line keeps its field.
  return text ? terminal_text::flatten(head(*text, kReasonLimit)) : std::string();
}

// A token count the runtime did not give is left out and not sent as 0, while missing turns count
// as 1. With 1,500 ms and 10 input tokens alone, the object holds duration_ms 1500, input_tokens
// 10, the runtime's name and turns 1.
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

// What the runtime's run ended with.
enum class End : std::uint8_t { kExited, kCanceled, kDeadline, kMeterStop };

}  // namespace

// Checks in a fixed order: usage out of range, failure, question, then result text. Deliver comes
// back just for a text that may be sent and still needs its files; the other ends are finished
// Outcomes.
std::variant<Outcome, Deliver> decide_exit(const parlox_runtime::template_::Template& tmpl,
                                           const RunExit& run, const std::string& task) {
  auto got = tmpl.extract_result(run.stdout_text, run.result_file);
  // The meter's counts replace what the runtime says about itself, also where it gave numbers of
  // its own.
  if (run.counted) {
    got.input_tokens = run.counted->first;
    got.output_tokens = run.counted->second;
  }
  // Runs after the replacement above, so metered counts are checked too. kMaxUsage itself still
  // passes, and the refusal carries no usage, as these numbers are the ones that cannot be
  // reported.
  for (const auto& count : {got.turns, got.input_tokens, got.output_tokens}) {
    if (count && *count > kMaxUsage) {
      Outcome over = Outcome::failed("runtime_error", "运行时返回的用量超出协议允许范围。");
      over.millis = run.millis;
      over.woke = true;
      return over;
    }
  }
  // Starts out as a failure that already holds usage, session and verdict, so an early return
  // below reports a failed run without losing what it used.
  Outcome base = Outcome::failed("runtime_error", std::string(kNoResult));
  base.usage = usage_of(got, run.millis, tmpl.name);
  // Here a missing count adds 0, while the usage object leaves it out.
  base.tokens = token_sum(got.input_tokens.value_or(0), got.output_tokens.value_or(0));
  base.millis = run.millis;
  // A session id from the result wins; without one, a resumed run keeps the id it was started
  // with.
  base.runtime_session_id = got.session_id ? got.session_id : run.resumed_session;
  base.verdict = run.channel.verdict;
  base.in_progress = run.channel.in_progress;
  base.woke = true;
  // A runtime that reports a failure in its result fails the run whatever its exit status.
  if (!run.success || got.failed) {
    // Logs the first of these that is set: the failure, the result text, the status.
    spdlog::warn("the runtime failed task={} reason={} stderr={}", task,
                 failure_reason(got.failure ? got.failure
                                : got.text  ? got.text
                                            : got.status),
                 stderr_tail(run.stderr_text));
    // A run that resumed no session cannot have failed at resuming, so the flag follows from
    // whether there was a session to resume.
    base.resume_failed = run.resumed_session.has_value();
    return base;
  }
  // Stands after the failure check, so a failed run's question is dropped, and before the result
  // text, so a question wins when there are both.
  if (run.channel.question) {
    Outcome asked = base;
    asked.state = "input_required";
    // The copy still has the "runtime_error" of `base`, which must not go out with a question.
    asked.reason.reset();
    asked.text = *run.channel.question;
    return asked;
  }
  if (got.text) {
    // On a find the state stays failed and a fixed text takes the place of the answer; the log
    // names the kind of credential, not the text.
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
  // A clean exit with neither question nor text still fails, with the kNoResult text that `base`
  // was made with.
  spdlog::warn("the runtime gave no result task={} stderr={}", task, stderr_tail(run.stderr_text));
  base.resume_failed = run.resumed_session.has_value();
  return base;
}

namespace {

// The runtime's output as it is read: plainly, or by the usage meter of a metered run.
struct Output {
  std::optional<process::Capture> plain;
  std::optional<metering::Capture> meter;
};

// Waits for the end of the runtime's run, syncing the home's login files on every tick. The
// arms are looked at in their fixed order: cancel, stop, deadline, the meter, then the exit.
asio::awaitable<std::pair<End, bool>> wait_for_end(Inner& engine, Arms& arms,
                                                   process::GuardedChild& child, PreparedRun& run,
                                                   Output& output) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  asio::steady_timer limit(ex);
  // The first tick is due at once, so the login files are synced right after the start and then at
  // each interval.
  auto next_tick = SteadyClock::now();
  // Null for a plain run, which makes the test of the meter's flag below fall through.
  auto* signal = output.meter ? &output.meter->watch() : nullptr;
  for (;;) {
    tick.expires_at(next_tick);
    // Set again on each turn from the time that is left, so the ticks do not push the deadline
    // back.
    limit.expires_after(arms.remaining());
    auto r = co_await async::race(arms.cancel().ready(), arms.stopped(),
                                  limit.async_wait(asio::use_awaitable), meter_stop(signal),
                                  child.child().wait(), tick.async_wait(asio::use_awaitable));
    // The race names one winner even when several are ready, so the arms are asked again first: a
    // runtime that exits just as the task is canceled counts as canceled.
    if (auto lost = arms.ready()) {
      co_return std::pair{*lost == Lost::kCanceled ? End::kCanceled : End::kDeadline, false};
    }
    if (signal != nullptr && signal->get()) {
      co_return std::pair{End::kMeterStop, false};
    }
    switch (r.index()) {
      case 0:
      case 1:
        co_return std::pair{End::kCanceled, false};
      case 2:
        co_return std::pair{End::kDeadline, false};
      case 3:
        co_return std::pair{End::kMeterStop, false};
      case 4:
        // The bool tells of a good exit status and has meaning with kExited alone; the other ends
        // return false.
        co_return std::pair{End::kExited, std::get<4>(r).success()};
      default:
        break;
    }
    for (auto& seed : run.runtime_home.seeded) {
      seed.sync(false);
    }
    // Counted from the end of the sync, so a slow sync delays the next tick and ticks do not pile
    // up.
    next_tick = SteadyClock::now() + engine.options.sync_every;
  }
}

// Stops the server and the browser, finishes the home and closes the tool channel with its
// verdict, once the runtime is gone.
asio::awaitable<ChannelVerdict> wind_down(Inner& engine, const TaskRow& row, PreparedRun& run,
                                          std::optional<runtime_server::Running>& server,
                                          const fs::path& files_dir) {
  // An empty files_dir means the run has no directory for its files; the server is then stopped
  // without a log path.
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
  // Comes after the server and the browser have stopped, so neither is still running when the home
  // is finished.
  run.runtime_home.finish();
  ChannelVerdict verdict;
  // A run without a channel returns the default verdict. Closing uses the channel up, so this must
  // be its last use.
  if (run.channel) {
    auto record = co_await std::move(*run.channel).close_with_verdict();
    verdict = ChannelVerdict{std::move(record.question), std::move(record.verdict), record.sent};
  }
  co_return verdict;
}

Outcome woken(Outcome out, std::int64_t millis) {
  out.woke = true;
  out.millis = millis;
  return out;
}

// Delivers the files the runtime left with its answer.
asio::awaitable<Outcome> delivered(Inner& engine, const TaskRow& row, Deliver deliver) {
  auto parts = co_await engine.deliver_files(row);
  // `base` is still marked as failed here. When the files cannot be delivered, just its reason and
  // text are replaced, so the usage of the run is still reported; the state becomes "completed"
  // once the parts are there.
  Outcome done = std::move(deliver.base);
  if (!parts) {
    done.reason = parts.error().reason;
    done.text = parts.error().text;
    co_return done;
  }
  done.state = "completed";
  done.reason.reset();
  done.text = std::move(deliver.text);
  done.parts = std::move(*parts);
  co_return done;
}

asio::awaitable<Outcome> run_local(Inner& engine, const TaskRow& row, const Parsed& read,
                                   Arms& arms, SteadyClock::time_point start) {
  auto fetched = co_await arms.guard(attachments::fetch(engine, row, read.task));
  // The variant has two layers: index 0 says an arm won, and index 1 holds the step's own result,
  // which can still be an error.
  if (auto* lost = std::get_if<Lost>(&fetched)) {
    co_return lost_outcome(*lost, millis_since(engine, start), false);
  }
  auto& saved = std::get<1>(fetched);
  if (!saved) {
    spdlog::warn("could not get the attachments of a task error={} task={}", saved.error(),
                 row.task_id);
    co_return Outcome::failed("precondition_failed", "没能取得任务的附件，任务没有执行。");
  }

  auto prepared = co_await arms.guard(prepare(engine, row, read, *saved, read.level));
  if (auto* lost = std::get_if<Lost>(&prepared)) {
    // `false`: the runtime has not started, so a cancellation here carries no duration.
    co_return lost_outcome(*lost, millis_since(engine, start), false);
  }
  auto& ready = std::get<1>(prepared);
  if (!ready) {
    // A refusal puts its own message into the outcome; for other errors the details go to the log
    // and the outcome gets the general kNotStarted text.
    if (refused_before_run(row, ready.error())) {
      co_return Outcome::failed("precondition_failed", ready.error().display());
    }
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
    // The process command holds the launcher's descriptors until the server has started.
    run.server->first.command.fds.clear();
    const std::uint16_t port = run.server->second;
    std::optional<fs::path> port_socket;
    // Stays empty when the launch serves this port by no socket.
    if (auto it = run.server->first.served_ports.find(port);
        it != run.server->first.served_ports.end()) {
      port_socket = it->second;
    }
    auto started = co_await arms.guard(runtime_server::start(
        spawner, std::move(command), run.run_dir, port, engine.options.server, port_socket));
    if (auto* lost = std::get_if<Lost>(&started)) {
      co_return lost_outcome(*lost, millis_since(engine, start), false);
    }
    auto& up = std::get<1>(started);
    if (!up) {
      spdlog::error("the runtime's server did not start error={} task={}", up.error(), row.task_id);
      if (!files_dir.empty()) {
        write_quietly(files_dir / "server.err", up.error());
      }
      // This return does not reach wind_down, so the channel is closed and the home finished here.
      if (run.channel) {
        co_await std::move(*run.channel).close();
      }
      run.runtime_home.finish();
      co_return Outcome::failed("runtime_error", std::string(kNotStarted));
    }
    server.emplace(std::move(*up));
  }
  std::optional<metering::Journal> journal;
  // Opened before the runtime is spawned, so that no model starts without a journal to record its
  // use.
  if (engine.agent_settings.usage_validation) {
    auto opened = co_await start_journal(engine, row.task_id);
    if (!opened) {
      co_return Outcome::failed("precondition_failed", fmt::format("用量日志不可用，未启动模型：{}",
                                                                   opened.error().display()));
    }
    journal.emplace(std::move(*opened));
  }

  // Without input text the runtime gets a null stdin and reads end of file at once, instead of
  // waiting on a pipe.
  const process::Stdios stdios{run.stdin_text ? process::Stdio::kPipe : process::Stdio::kNull,
                               process::Stdio::kPipe, process::Stdio::kPipe};
  auto spawned =
      process::Child::spawn(process_command(run.launched.command, run.run_dir), stdios, ex);
  run.launched.command.fds.clear();  // the child holds what it was handed
  if (!spawned) {
    spdlog::error("the runtime did not start error={} task={} bin={}", spawned.error().message(),
                  row.task_id, run.launched.command.program);
    if (journal) {
      (void)co_await journal->finish("startup_failed");
    }
    if (run.channel) {
      co_await std::move(*run.channel).close();
    }
    co_return Outcome::failed("runtime_error", std::string(kNotStarted));
  }
  process::GuardedChild child(std::move(*spawned));
  process::feed(ex, child.child().take_stdin(), run.stdin_text);
  Output output;
  // The journal moves into the meter, which owns it from here on; reading standard output and
  // metering are then the same step.
  if (journal) {
    output.meter.emplace(metering::Capture::spawn(
        ex, child.child().take_stdout().release(), std::move(*journal), kStdoutLimit,
        metering::CaptureOptions{engine.options.drain, std::nullopt}));
  } else {
    output.plain.emplace(process::Capture::spawn(ex, child.child().take_stdout(), kStdoutLimit));
  }
  // Read from the start and alongside standard output: a runtime that fills an unread pipe would
  // block on its next write.
  auto err = process::Capture::spawn(ex, child.child().take_stderr(), kStderrLimit);

  const auto [end, success] = co_await wait_for_end(engine, arms, child, run, output);
  // Whatever ended the wait, the whole group goes: a grandchild left behind dies with it.
  child.tree().kill(child.child());
  RunExit exit;
  // The group is dead by now, so no tool call can come from the runtime while the channel closes,
  // and its ends of the output pipes are gone before the captures are finished below.
  exit.channel = co_await wind_down(engine, row, run, server, files_dir);
  std::optional<std::string> meter_error;
  if (output.meter) {
    auto metered = co_await output.meter->finish();
    exit.stdout_text = std::move(metered.output);
    meter_error = std::move(metered.failure);
  } else {
    exit.stdout_text = co_await std::move(*output.plain).finish(engine.options.drain);
  }
  exit.stderr_text = co_await std::move(err).finish(engine.options.drain);
  // Counted from the start of the attempt, so fetching attachments and preparing the run are part
  // of it.
  exit.millis = millis_since(engine, start);
  if (!files_dir.empty()) {
    // Captures copies, as the job runs on the blocking executor and `exit` still needs both texts.
    // The files are written for canceled and timed-out runs too.
    auto keep = [dir = files_dir, o = exit.stdout_text, e = exit.stderr_text] {
      write_quietly(dir / "runtime.out", o);
      write_quietly(dir / "runtime.err", e);
      return 0;
    };
    co_await engine.blocking.run(std::move(keep));
  }
  // Looked at before `end`, so a failure of the meter is reported even when the run was also
  // canceled or timed out.
  if (meter_error) {
    co_return woken(
        Outcome::failed("precondition_failed",
                        fmt::format("M0 用量/预算验证停止（未产生扣费）：{}", *meter_error)),
        exit.millis);
  }
  // Past this switch the runtime has exited by itself; the result file is not read for the other
  // ends.
  switch (end) {
    case End::kCanceled:
      co_return lost_outcome(Lost::kCanceled, exit.millis, true);
    case End::kDeadline:
      co_return lost_outcome(Lost::kDeadline, exit.millis, true);
    case End::kMeterStop:
      co_return woken(Outcome::failed("precondition_failed", "M0 计量器停止执行，需核对本地记录。"),
                      exit.millis);
    case End::kExited:
      break;
  }
  exit.success = success;
  // Lets decide_exit keep the session id and mark a failed resume.
  exit.resumed_session = run.session_id;
  // The run could write the scratch directory: a link planted as the result file is not
  // followed out of it.
  auto read_result = [scratch = files_dir, file = run.result_file] {
    return confined::read(scratch, file, kStdoutLimit);
  };
  // A file that cannot be read is no error here: result_file stays unset, and the template looks
  // at what it has.
  if (auto text = co_await engine.blocking.run(std::move(read_result))) {
    exit.result_file = std::move(*text);
  }
  if (output.meter) {
    auto sums = co_await journal_sums(engine, row.task_id);
    if (!sums) {
      co_return Outcome::failed("precondition_failed", "M0 用量记录无法核对。");
    }
    // These sums reach decide_exit as `counted` and take precedence over the runtime's own
    // numbers.
    exit.counted = std::pair{sums->input, sums->output};
  }
  auto decided = decide_exit(engine.tmpl, exit, row.task_id);
  if (auto* done = std::get_if<Outcome>(&decided)) {
    co_return std::move(*done);
  }
  co_return co_await delivered(engine, row, std::move(std::get<Deliver>(decided)));
}

}  // namespace

asio::awaitable<Outcome> local_attempt(Inner& engine, const TaskRow& row,
                                       SteadyClock::time_point deadline,
                                       std::shared_ptr<async::Notify> cancel) {
  // Taken before the row is parsed, so that the reported duration covers the whole attempt.
  const auto start = engine.options.monotonic();
  Arms arms(engine, std::move(cancel), deadline);
  auto read = parsed(row);
  if (!read) {
    co_return Outcome::failed("runtime_error", read.error().display());
  }
  // The two named templates have attempts of their own and return before usage_gate, which
  // therefore applies to the runs of run_local.
  if (engine.tmpl.name == "vexo-bot") {
    co_return co_await bot_attempt(engine, row, *read, arms, start);
  }
  if (engine.tmpl.name == "metered-api") {
    co_return co_await metered_attempt(engine, row, *read, arms, start);
  }
  // A refusal ends the attempt before attachments are fetched or a process is started.
  if (auto refused = usage_gate(engine)) {
    co_return std::move(*refused);
  }
  co_return co_await run_local(engine, row, *read, arms, start);
}

}  // namespace parlox_client::tasks
