/*
 * Turns a prompt into an answer by running an agent runtime once, confined to a scratch directory,
 * or by asking the bot when the template is named vexo-bot. solve and run_prompt each create a
 * scratch path with a guard that removes it and go through run_in_scratch, which fills the
 * template values and races the work against a timer. respond_extracted does that work: private
 * home, model keys, an optional server, the launched process and its result. solve then parses the
 * text as a challenge answer, while run_prompt returns it with the failure details intact.
 */
#include "client/daemon/runtime_solver.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <system_error>
#include <utility>

#include "client/async/hand_over.hpp"
#include "client/async/race.hpp"
#include "client/async/strand.hpp"
#include "client/daemon/daemon.hpp"
#include "client/launch/model_keys.hpp"
#include "client/launch/process.hpp"
#include "client/link/http_client.hpp"
#include "client/state/confined.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "client/tools/vexo_bot.hpp"
#include "proto/id.hpp"
#include "runtime/apc.hpp"

namespace parlox_client::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
namespace tpl = parlox_runtime::template_;
using discovery_agent::RunFailure;
using error::Error;
using parlox_runtime::result::Extracted;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kModule = "parlox_client::daemon";
// Used both as a whole message and as the prefix that no_usable_answer puts before an inner error.
constexpr std::string_view kNoAnswer = "the runtime gave no usable answer to the challenge";
constexpr std::string_view kNotInTime = "the runtime did not answer the challenge in time";
// Shown in place of the launcher's own error when the run's command cannot be built, so no model
// has been called yet.
constexpr std::string_view kNoSandbox =
    "Agent 隔离环境启动失败，尚未调用模型；请检查运行环境后重试";
constexpr std::string_view kBadExit = "Agent 进程异常退出；请检查登录和运行环境";
constexpr std::string_view kNoText = "Agent 没有返回回复文字";
// How much of the end of each output stream goes into the warning about a run that timed out.
constexpr std::size_t kLogTail = 1'500;

using platform::path_text;

// Keeps just the display text of the inner error: whatever kind it had, the result is an invalid
// error reading "the runtime gave no usable answer to the challenge: ..." with the inner text at
// the end.
Error no_usable_answer(const Error& inner) {
  return Error::invalid(fmt::format("{}: {}", kNoAnswer, inner.display()));
}

// Removes a run's scratch directory when dropped: also when the run is abandoned, as a turn
// whose deadline passes or whose session closes is, and the awaiting frame unwinds.
class ScratchRemoval {
 public:
  explicit ScratchRemoval(fs::path path) : path_(std::move(path)) {}
  // Not copyable, since the end of a copy would remove the directory while the run still uses it.
  ScratchRemoval(const ScratchRemoval&) = delete;
  ScratchRemoval& operator=(const ScratchRemoval&) = delete;
  // The run wrote there: its links go, never what they point to.
  ~ScratchRemoval() { (void)confined::remove(path_.parent_path(), path_.filename()); }

 private:
  fs::path path_;
};

// An empty text counts as blank, because all_of holds for an empty range. Only these six ASCII
// characters are whitespace here, so a text made of a wider Unicode space counts as an answer.
bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

// Reads the node's deadline and falls back when it is absent, not a number, negative or
// fractional: 1500 gives 1500 ms, 1500.5 gives the fallback. Zero is accepted. NaN falls back
// because it differs from itself, and infinity because it exceeds the upper bound.
milliseconds deadline_of(const json::Value& challenge, milliseconds fallback) {
  const json::Value* value = challenge.get("deadline_ms");
  const double* ms = value != nullptr ? value->if_number() : nullptr;
  // Whole numbers up to 2^53 are exact in a double; beyond that nothing a node means.
  if (ms == nullptr || *ms < 0 || std::trunc(*ms) != *ms || *ms > 9.007199254740992e15) {
    return fallback;
  }
  // The checks above make this cast exact: the value is whole, not negative and far below the
  // range of the integer.
  return milliseconds(static_cast<std::int64_t>(*ms));
}

RuntimeSolver::RuntimeSolver(tpl::Template tmpl, const tasks::Launcher& launcher, fs::path home,
                             std::vector<fs::path> read_paths, SolverOptions options)
    : tmpl_(std::move(tmpl)),
      launcher_(launcher),
      home_(std::move(home)),
      read_paths_(std::move(read_paths)),
      options_(std::move(options)),
      blocking_(std::make_unique<async::BlockingPool>(1)) {
  // respond_extracted dereferences the exporter without a check, so one has to exist from here on.
  if (!options_.exporter) {
    options_.exporter = std::make_shared<runtime_keys::HostExporter>();
  }
}

RuntimeSolver::~RuntimeSolver() = default;

// The time the run itself may take, leaving the margin for what follows. With a margin of 5 s, a
// deadline of 60 s gives 55 s, and one of 3 s gives zero instead of a negative duration.
milliseconds RuntimeSolver::working_limit(milliseconds deadline) const {
  return std::max(deadline - options_.margin, milliseconds::zero());
}

asio::awaitable<std::expected<json::Value, Error>> RuntimeSolver::solve(std::string prompt,
                                                                        json::Value challenge) {
  const milliseconds deadline = deadline_of(challenge, options_.default_deadline);
  // The bot takes the prompt through its own call, so this path needs no scratch directory and no
  // launcher.
  if (tmpl_.name == "vexo-bot") {
    co_return co_await solve_by_bot(std::move(prompt), deadline);
  }
  auto ulid = parlox_proto::id::Ulid::generate();
  if (!ulid) {
    co_return std::unexpected(no_usable_answer(Error::invalid(
        fmt::format("cannot prepare for the challenge: {}", ulid.error().message()))));
  }
  // A new ULID for each run keeps runs at the same time out of each other's directories, and lets
  // the guard remove the whole directory.
  const fs::path scratch = home_ / "scratch" / fmt::format("agent-{}", ulid->to_string());
  // The inner coroutine ends the guard's life before the answer is parsed, so the directory is
  // gone by then. It is awaited in the same expression because its captures live in a temporary
  // closure.
  auto extracted = co_await [&]() -> asio::awaitable<std::expected<Extracted, RunFailure>> {
    const ScratchRemoval removal(scratch);
    co_return co_await run_in_scratch(std::move(prompt), std::nullopt, deadline, scratch);
  }();
  if (!extracted) {
    co_return std::unexpected(no_usable_answer(extracted.error().error));
  }
  // A missing text becomes an empty one, so it ends in the same error as a text without a readable
  // answer.
  auto answer = parlox_runtime::apc::parse_answer(extracted->text.value_or(""));
  if (!answer) {
    co_return std::unexpected(Error::invalid(std::string(kNoAnswer)));
  }
  co_return std::move(*answer);
}

// Unlike solve, this neither parses the text nor flattens the failure: the caller gets the
// RunFailure with its token counts as it is.
asio::awaitable<std::expected<Extracted, RunFailure>> RuntimeSolver::run_prompt(
    std::string prompt, std::optional<std::string> model, milliseconds deadline) {
  auto ulid = parlox_proto::id::Ulid::generate();
  if (!ulid) {
    co_return std::unexpected(discovery_agent::plain(Error::random(ulid.error().message())));
  }
  const fs::path scratch = home_ / "scratch" / fmt::format("agent-{}", ulid->to_string());
  // Declared before the run starts, so the guard lives in this coroutine's frame and also acts
  // when the frame is dropped in the middle of the run.
  const ScratchRemoval removal(scratch);
  co_return co_await run_in_scratch(std::move(prompt), std::move(model), deadline, scratch);
}

asio::awaitable<std::expected<Extracted, RunFailure>> RuntimeSolver::run_in_scratch(
    std::string prompt, std::optional<std::string> model, milliseconds deadline, fs::path scratch) {
  auto prepare_error = [](const std::string& why) {
    return discovery_agent::plain(
        Error::invalid(fmt::format("cannot prepare for the challenge: {}", why)));
  };
  std::error_code ec;
  // Creates the scratch directory along with the tmp directory inside it, which the launch later
  // uses as its temporary directory.
  fs::create_directories(scratch / "tmp", ec);
  if (ec) {
    co_return std::unexpected(prepare_error(ec.message()));
  }
  const fs::path result_file = scratch / "result.txt";
  std::optional<std::uint16_t> port;
  // The port is chosen once and used in three places: the template values, the launch's allowed
  // ports and the start of the server. All three have to agree.
  if (tmpl_.needs_local_port()) {
    auto free = tasks::free_local_port();
    if (!free) {
      co_return std::unexpected(prepare_error(free.error().display()));
    }
    port = *free;
  }
  tpl::Values values;
  if (tmpl_.server) {
    auto secret = runtime_server::secret();
    if (!secret) {
      co_return std::unexpected(discovery_agent::plain(secret.error()));
    }
    values.secret = std::move(*secret);
  }
  values.prompt = std::move(prompt);
  // Whole seconds, rounded down, from the full deadline and not the working limit: 90500 ms
  // becomes 90.
  values.timeout_s = static_cast<std::uint64_t>(deadline.count() / 1000);
  // The workspace and the scratch directory are the same place.
  values.workspace = path_text(scratch);
  values.scratch = path_text(scratch);
  values.result_file = path_text(result_file);
  // Must stay the same path as run_home in respond_extracted, or the runtime would look for its
  // state outside the home prepared for it.
  values.state_dir = path_text(scratch / "home");
  values.max_turns = 1;
  values.local_port = port;

  // The whole run, preparation included, lives within the working limit: when the timer wins,
  // the run is dropped and its guards kill what it started.
  const milliseconds limit = working_limit(deadline);
  // The timer and the run share one strand, so their handlers cannot run at the same time on two
  // threads.
  auto strand = async::new_strand(co_await asio::this_coro::executor);
  // The lambda refers to this frame's locals, which stay alive because the spawned work is awaited
  // here.
  co_return co_await async::spawn_on(
      strand, [&]() -> asio::awaitable<std::expected<Extracted, RunFailure>> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(limit);
        auto r = co_await async::race(timer.async_wait(asio::use_awaitable),
                                      respond_extracted(std::move(values), std::move(model),
                                                        scratch, port, deadline, result_file));
        // Index 0 is the timer, the first argument of the race; index 1 holds the result of the
        // run.
        if (r.index() == 0) {
          co_return std::unexpected(
              discovery_agent::plain(Error::invalid(std::string(kNotInTime))));
        }
        co_return std::move(std::get<1>(r));
      });
}

asio::awaitable<std::expected<json::Value, Error>> RuntimeSolver::solve_by_bot(
    std::string prompt, milliseconds deadline) {
  json::Object body{{"kind", "enrollment"}, {"prompt", std::move(prompt)}};
  auto text = co_await vexo_bot::run(home_, json::Value(std::move(body)), working_limit(deadline));
  if (!text) {
    // The bot's error is passed on unchanged, without the prefix that solve puts before a failed
    // run.
    co_return std::unexpected(text.error());
  }
  auto answer = parlox_runtime::apc::parse_answer(*text);
  if (!answer) {
    co_return std::unexpected(Error::invalid("Bot 未返回有效验证答案"));
  }
  co_return std::move(*answer);
}

// The same run as respond_extracted, reduced to text or error; token counts and failure flags are
// dropped.
asio::awaitable<std::expected<std::string, Error>> RuntimeSolver::respond(
    tpl::Values values, std::optional<std::string> model, fs::path scratch,
    std::optional<std::uint16_t> port, milliseconds deadline, fs::path result_file) {
  auto extracted =
      co_await respond_extracted(std::move(values), std::move(model), std::move(scratch), port,
                                 deadline, std::move(result_file));
  if (!extracted) {
    co_return std::unexpected(std::move(extracted.error().error));
  }
  co_return std::move(extracted->text).value_or(std::string());
}

// Does the whole run in order: invocation, keys, private home, server, launch, result. Each
// failure returns at once, and the guards declared so far undo what was started.
asio::awaitable<std::expected<Extracted, RunFailure>> RuntimeSolver::respond_extracted(
    tpl::Values values, std::optional<std::string> model, fs::path scratch,
    std::optional<std::uint16_t> port, milliseconds deadline, fs::path result_file) {
  using discovery_agent::plain;
  auto invocation = tmpl_.invocation(tpl::Mode::kCheck, tpl::Level::kL1, values, {});
  if (!invocation) {
    co_return std::unexpected(plain(Error::invalid(invocation.error().display())));
  }
  // The model's arguments follow the ones the template produced.
  for (auto& arg : tasks::model_args(tmpl_, model)) {
    invocation->args.push_back(std::move(arg));
  }
  parlox_runtime::include_config::ProviderKeys keys;
  if (tmpl_.include_config) {
    // Loaded on the blocking pool, so that reading does not hold up the strand with the timer. The
    // lambda takes its own copy of the config.
    keys = co_await blocking_->run(
        [config = *tmpl_.include_config] { return model_keys::load(config); });
  }
  const parlox_runtime::include_config::Run run{path_text(scratch), path_text(scratch),
                                                std::nullopt, tpl::Level::kL1};
  const fs::path run_home = scratch / "home";
  // Declared in the order they must go at the end, last first: the run's outcome, the
  // launcher's guard, the runtime's server, the private home.
  auto home =
      runtime_home::prepare(tmpl_, run_home, invocation->env, nullptr, run, keys, options_.lent);
  if (!home) {
    co_return std::unexpected(plain(home.error()));
  }
  home->label({values.address.value_or(""), "", ""});
  // The client serves this one run, so a single thread is enough.
  http::ClientOptions one_transfer;
  one_transfer.threads = 1;
  auto http = http::Client::create(one_transfer);
  if (!http) {
    co_return std::unexpected(plain(Error::network(http.error())));
  }
  std::vector<std::string> env_pass = co_await runtime_keys::supply(
      tmpl_, home_, run_home, *invocation, model,
      runtime_keys::Services{*http, *options_.exporter, blocking_->executor()});

  tasks::Launch launch;
  // Copied only after the private home and the key supply have had the invocation in hand, so what
  // they put into it goes along.
  launch.invocation = *invocation;
  launch.dir = scratch;
  launch.scratch = scratch;
  launch.tmp = scratch / "tmp";
  launch.home_writable = home->writable;
  launch.deny_write_paths = tmpl_.deny_write_paths;
  // Two separate lists: the paths the solver was given by its caller and, on the next line, those
  // the template asks for.
  launch.read_dirs = read_paths_;
  launch.read_paths = tmpl_.read_paths;
  launch.lock_paths = tmpl_.lock_paths;
  launch.net_allow = tmpl_.hosts;
  // The allowed hosts are the template's own plus the ones the prepared home adds.
  launch.net_allow.insert(launch.net_allow.end(), home->hosts.begin(), home->hosts.end());
  launch.env_pass = std::move(env_pass);
  if (port) {
    launch.ports.push_back(*port);
  }
  launch.socket_prefixes = home->socket_dirs;
  launch.run_writable = options_.run_writable;
  launch.level = 1;

  // The server's launcher guard goes with the server, after the run's own guard.
  std::shared_ptr<void> server_guard;
  // Declared after its launcher guard, and so destroyed before it: the server stops while its
  // guard still holds.
  std::optional<runtime_server::Running> server;
  // The result has two layers: nothing at all means the template has no server, while a value
  // holding an error means that its invocation could not be built.
  if (auto server_invocation = tmpl_.server_invocation(values)) {
    if (!*server_invocation) {
      co_return std::unexpected(plain(Error::invalid(server_invocation->error().display())));
    }
    // A copy of the run's launch, so the server gets the same directories, hosts and limits; only
    // the invocation differs.
    tasks::Launch server_launch = launch;
    server_launch.invocation = std::move(**server_invocation);
    // The server gets the run's environment in place of its own.
    server_launch.invocation.env = launch.invocation.env;
    auto command = launcher_.command(server_launch);
    if (!command) {
      co_return std::unexpected(plain(command.error()));
    }
    // Moved out of this block, since the guard would otherwise end with the command while the
    // server is still running.
    server_guard = std::move(command->keep_alive);
    runtime_server::ChildSpawner spawner(co_await asio::this_coro::executor);
    platform::Command process = tasks::process_command(command->command, scratch);
    command->command.fds.clear();  // held by the process command until the server has started
    auto started = co_await runtime_server::start(spawner, std::move(process), scratch,
                                                  port.value_or(0), options_.server);
    if (!started) {
      co_return std::unexpected(plain(Error::invalid(started.error())));
    }
    server.emplace(std::move(*started));
  }

  auto launched = launcher_.command(launch);
  // The second flag sets this failure apart from the two at the end, which have it false: here the
  // run never started. There are no token counts for the same reason.
  if (!launched) {
    co_return std::unexpected(RunFailure{Error::invalid(std::string(kNoSandbox)), true, true,
                                         std::nullopt, std::nullopt});
  }
  platform::Command process = tasks::process_command(launched->command, scratch);
  launched->command.fds.clear();  // held by the process command until the run has started
  // The same limit as the timer in run_in_scratch, but counted from here, after the preparation.
  // Running out here still yields the output, which the timer's path does not.
  auto finished = co_await process::run_to_end(std::move(process), launch.invocation.stdin_text,
                                               working_limit(deadline), options_.stdout_limit);
  if (!finished) {
    co_return std::unexpected(plain(
        Error::invalid(fmt::format("the runtime did not start: {}", finished.error().message()))));
  }
  if (finished->timed_out) {
    // The output of a run that was cut off appears in the log alone; the caller just gets the
    // message.
    log::event(spdlog::level::warn, kModule, kNotInTime,
               {log::field("stdout", std::string(tail(finished->stdout_text, kLogTail))),
                log::field("stderr", std::string(tail(finished->stderr_text, kLogTail)))});
    co_return std::unexpected(plain(Error::invalid(std::string(kNotInTime))));
  }
  // The run could write the scratch directory: a link planted as the result file is not
  // followed out of it, and a missing or unreadable file counts as none.
  auto file = co_await blocking_->run([scratch, result_file, limit = options_.stdout_limit] {
    return confined::read(scratch, result_file, limit);
  });
  log::event(spdlog::level::debug, kModule, "the runtime's output for the challenge",
             {log::field("stdout", finished->stdout_text)});
  std::optional<std::string_view> file_text;
  // A view into the file's contents, so the file must stay alive until the result has been
  // extracted.
  if (file) {
    file_text = *file;
  }
  // Extracted before the exit status is looked at, so that a failed run still reports the tokens
  // it used.
  auto extracted = tmpl_.extract_result(finished->stdout_text, file_text);
  // A bad exit outweighs any text: even a complete answer is not used when the process failed.
  if (!finished->success) {
    co_return std::unexpected(RunFailure{Error::invalid(std::string(kBadExit)), true, false,
                                         extracted.input_tokens, extracted.output_tokens});
  }
  // Whitespace alone is no reply. Past this point the text is present and not blank, which respond
  // and solve build on.
  if (!extracted.text || blank(*extracted.text)) {
    co_return std::unexpected(RunFailure{Error::invalid(std::string(kNoText)), true, false,
                                         extracted.input_tokens, extracted.output_tokens});
  }
  co_return extracted;
}

}  // namespace parlox_client::daemon

namespace parlox_client::daemon {

// Returns a function that makes a new solver for each run from a copy of the options. It is a
// coroutine whose captures live in the returned object, so that object has to outlive its runs, as
// do the template and launcher passed by reference.
discovery_agent::Solve discovery_solve(SolverOptions options) {
  // The path and model by value: this coroutine outlives the caller's arguments.
  return [options](const parlox_runtime::template_::Template& tmpl, const tasks::Launcher& launcher,
                   fs::path home, std::optional<std::string> model, std::string prompt,
                   milliseconds budget) -> discovery_agent::RunResult {
    // Lives in this coroutine's frame until the run is over. The list of extra read paths is
    // empty, so a discovery run gets just the template's own.
    RuntimeSolver solver(tmpl, launcher, home, {}, options);
    co_return co_await solver.run_prompt(std::move(prompt), model, budget);
  };
}

}  // namespace parlox_client::daemon
