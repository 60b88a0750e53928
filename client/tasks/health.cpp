#include "client/tasks/health.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "client/async/blocking.hpp"
#include "client/launch/process.hpp"
#include "client/state/health.hpp"
#include "client/tasks/confined_check.hpp"
#include "client/tasks/outcome.hpp"
#include "client/tasks/standing.hpp"
#include "client/tasks/task_manager.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kBotLimit{2};
// Where the running daemon keeps each Agent's standing health problem for `status`.
constexpr std::string_view kStanding = "health";
constexpr std::string_view kPaused = "SELECT paused FROM agents WHERE address = ?";

// GET /ready over the bot's socket in `home`; only a 200 status counts.
bool ask_bot(const fs::path& home, std::chrono::milliseconds limit) {
  std::error_code ignored;
  fs::path socket_path = home / "vexo.sock";
  if (!fs::exists(socket_path, ignored)) {
    socket_path = home / "vexo-bot.sock";
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = socket_path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ready = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    constexpr std::string_view kRequest =
        "GET /ready HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(kRequest.size())) {
      std::string head;
      char buffer[256];
      const auto until = std::chrono::steady_clock::now() + limit;
      while (head.find("\r\n") == std::string::npos && head.size() < 1024 &&
             std::chrono::steady_clock::now() < until) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          break;
        }
        head.append(buffer, static_cast<std::size_t>(got));
      }
      const auto line = head.substr(0, head.find("\r\n"));
      ready = line.starts_with("HTTP/1.") && line.size() >= 12 && line.substr(8, 4) == " 200";
    }
  }
  ::close(fd);
  return ready;
}

class SystemProbes final : public HealthProbes {
 public:
  asio::awaitable<CheckRun> run_check(CheckCommand command,
                                      std::chrono::milliseconds limit) override {
    // Enough of standard output for a version; the rest is drained and dropped.
    constexpr std::size_t kOutputLimit = 256;
    platform::Command child(command.program);
    child.args(command.args);
    for (const auto& [name, value] : command.env) {
      child.env(name, value);
    }
    process::RunOptions options;
    options.stderr_limit = 0;
    auto finished =
        co_await process::run_to_end(std::move(child), std::nullopt, limit, kOutputLimit, options);
    if (!finished) {
      co_return CheckRun{CheckResult::kNotStarted, {}};
    }
    co_return CheckRun{finished->success ? CheckResult::kPassed : CheckResult::kFailed,
                       std::move(finished->stdout_text)};
  }
  asio::awaitable<ConfinedRun> run_confined(Command command, fs::path dir,
                                            std::chrono::milliseconds limit) override {
    // What a program that cannot start says comes first ("Error: Cannot find module ..."); a
    // stack trace follows it.
    constexpr std::size_t kOutputHead = 1'000;
    process::RunOptions options;
    options.stderr_limit = 16'384;
    auto finished = co_await process::run_to_end(process_command(command, dir), std::nullopt, limit,
                                                 0, options);
    if (!finished) {
      co_return ConfinedRun{CheckResult::kNotStarted, finished.error().message()};
    }
    co_return ConfinedRun{finished->success ? CheckResult::kPassed : CheckResult::kFailed,
                          std::string(head(finished->stderr_text, kOutputHead))};
  }
  asio::awaitable<bool> bot_ready(fs::path home, std::chrono::milliseconds limit) override {
    co_return co_await pool_.run([home = std::move(home), limit] { return ask_bot(home, limit); });
  }
  bool model_credential(const config::ModelCallBudget& budget) override {
    const char* key = std::getenv(budget.credential_env.c_str());
    return key != nullptr && *key != '\0';
  }
  bool model_keys(const parlox_runtime::template_::Template& tmpl) override {
    if (!tmpl.include_config || !tmpl.include_config->store_path) {
      return true;
    }
    std::error_code ignored;
    auto store = health::expand(*tmpl.include_config->store_path);
    auto user = health::expand(tmpl.include_config->user_file);
    return store && user && fs::is_regular_file(*store, ignored) &&
           fs::is_regular_file(*user, ignored);
  }
  asio::awaitable<std::optional<runtime_files::Exposed>> exposed(
      std::string program, fs::path home, config::Settings settings) override {
    co_return co_await pool_.run(
        [program = std::move(program), home = std::move(home), settings = std::move(settings)] {
          return runtime_files::exposed(program, runtime_files::places(home, settings));
        });
  }

 private:
  async::BlockingPool pool_{2};
};

using Problem = std::optional<RuntimeProblem>;

Problem problem(std::string code) { return RuntimeProblem{std::move(code), {}}; }

asio::awaitable<Problem> probe(Inner& engine) {
  if (engine.outbound_only) {
    co_return std::nullopt;
  }
  if (!engine.launcher->available()) {
    co_return problem("sandbox_unavailable");
  }
  if (engine.tmpl.name == "vexo-bot") {
    const bool ready = co_await engine.options.probes->bot_ready(engine.home, kBotLimit);
    co_return ready ? std::nullopt : problem("runtime_missing");
  }
  if (engine.tmpl.name == "metered-api") {
    const auto& budget = engine.agent_settings.model_call_budget;
    if (!budget || !engine.options.probes->model_credential(*budget)) {
      co_return problem("auth_expired");
    }
    co_return std::nullopt;
  }
  auto host = co_await runtime_check(engine.tmpl, *engine.options.probes,
                                     engine.options.check_limit, engine.home, engine.settings);
  auto code = co_await check_confined_start(
      engine, host ? std::optional<std::string>(host->code) : std::nullopt);
  if (!code) {
    co_return std::nullopt;
  }
  co_return host && host->code == *code ? host : problem(std::move(*code));
}

bool set(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value != '\0';
}

// The key variables that the runtime takes as a login. codex hands OPENAI_API_KEY to its model
// provider but `codex exec` does not count it as logged in ("Not logged in. Run `codex login` or
// set CODEX_API_KEY"), so every task of a codex that has only that key fails.
std::vector<std::string> login_keys(const parlox_runtime::template_::Template& tmpl) {
  if (tmpl.name == "codex") {
    return {"CODEX_API_KEY"};
  }
  return tmpl.key_env;
}

// A login key of the template set in this process's environment is handed on to every run of a
// runtime whose keys are not exported from its own store, so such a runtime needs no saved login
// of its own: its login check may fail ("Not logged in") and the run still works.
bool key_reaches_run(const parlox_runtime::template_::Template& tmpl) {
  if (tmpl.credentials_export) {
    return false;  // only the keys of the providers a run selects are handed on
  }
  return std::ranges::any_of(login_keys(tmpl), set);
}

// What fixes a failed login check when a key variable is set that the runtime does not take as
// a login; empty otherwise.
std::string login_fix(const parlox_runtime::template_::Template& tmpl) {
  if (tmpl.credentials_export) {
    return {};
  }
  const auto keys = login_keys(tmpl);
  for (const std::string& name : tmpl.key_env) {
    if (set(name) && std::ranges::find(keys, name) == keys.end()) {
      return fmt::format(
          "`{0} exec` does not take {1} as a login: set {2} in the daemon's environment "
          "(the same key will do), or log in with `{0} login`",
          tmpl.name, name, fmt::join(keys, " or "));
    }
  }
  return {};
}

// The major version in a version line ("1.19.5", "opencode 1.2.0", "v2.0.1"); nothing when
// there is no number.
std::optional<unsigned> major_version(std::string_view line) {
  const auto digit = line.find_first_of("0123456789");
  if (digit == std::string_view::npos) {
    return std::nullopt;
  }
  unsigned major = 0;
  const auto* end = line.data() + line.size();
  if (std::from_chars(line.data() + digit, end, major).ec != std::errc()) {
    return std::nullopt;
  }
  return major;
}

// opencode before 2 (what `npm install -g opencode-ai` installs) starts, but refuses the
// configuration every run is given ("V2 permissions are not supported by OpenCode V1") and has
// no `run --server`: each of its tasks would fail after seconds.
Problem version_misfit(const parlox_runtime::template_::Template& tmpl, std::string_view output) {
  const std::string_view line = output.substr(0, output.find('\n'));
  const auto major = tmpl.name == "opencode" ? major_version(line) : std::nullopt;
  if (!major || *major >= 2) {
    return std::nullopt;
  }
  return RuntimeProblem{
      "runtime_missing",
      fmt::format("opencode {}.x refuses the configuration a run is given and has no `run "
                  "--server`: install opencode 2 or later",
                  *major)};
}

}  // namespace

std::shared_ptr<HealthProbes> system_probes() { return std::make_shared<SystemProbes>(); }

asio::awaitable<std::optional<RuntimeProblem>> runtime_check(
    const parlox_runtime::template_::Template& tmpl, HealthProbes& probes,
    std::chrono::milliseconds limit, const fs::path& home, const config::Settings& settings) {
  if (auto found = co_await probes.exposed(tmpl.program, home, settings)) {
    co_return RuntimeProblem{"runtime_missing", runtime_files::fix(*found, tmpl.name)};
  }
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : tmpl.env) {
    if (value.find('{') == std::string::npos) {
      env[name] = value;
    }
  }
  if (tmpl.name == "codex") {
    for (const auto& seed : tmpl.seeds) {
      const fs::path from(seed.from);
      if (fs::path(seed.to).filename() == "auth.json" && from.is_absolute()) {
        env["CODEX_HOME"] = from.parent_path().native();
        break;
      }
    }
  }
  const bool keyed = key_reaches_run(tmpl);
  for (std::size_t i = 0; i < tmpl.health.size(); ++i) {
    const auto ran =
        co_await probes.run_check(CheckCommand{tmpl.program, tmpl.health[i], env}, limit);
    if (ran.result == CheckResult::kNotStarted) {
      co_return problem("runtime_missing");
    }
    if (ran.result == CheckResult::kFailed && (i == 0 || !keyed)) {
      co_return i == 0 ? problem("runtime_missing")
                       : RuntimeProblem{"auth_expired", login_fix(tmpl)};
    }
    if (i == 0) {
      if (auto misfit = version_misfit(tmpl, ran.output)) {
        co_return misfit;
      }
    }
  }
  if (!health::logged_in_by_env(tmpl)) {
    co_return problem("auth_expired");
  }
  if (tmpl.include_config && tmpl.include_config->store_path && !probes.model_keys(tmpl)) {
    co_return problem("auth_expired");
  }
  co_return std::nullopt;
}

asio::awaitable<void> check_health(Inner& engine) {
  auto found = co_await probe(engine);
  bool changed = false;
  {
    std::lock_guard held(engine.health_mutex);
    const auto& before = engine.health.problem;
    if (before && !found) {
      spdlog::info("the runtime is healthy again agent={}", engine.agent);
    } else if (found && (found->code != before || found->fix != engine.health.fix)) {
      spdlog::warn(
          "the runtime cannot take tasks; check that `{}` is installed and logged in agent={} "
          "runtime={} reason={}{}{}",
          engine.tmpl.program, engine.agent, engine.tmpl.name, found->code,
          found->fix.empty() ? "" : " fix=", found->fix);
    }
    const std::string fix = found ? found->fix : std::string();
    // The first check also replaces what an earlier daemon kept.
    changed = !engine.health.checked_at ||
              (found ? std::optional<std::string>(found->code) : std::nullopt) != before ||
              fix != engine.health.fix;
    engine.health.checked_at = engine.options.monotonic();
    engine.health.problem = found ? std::optional<std::string>(found->code) : std::nullopt;
    engine.health.fix = fix;
    engine.health.recheck = false;
    engine.health.checked_in_pass = engine.pass.load();
  }
  if (changed) {
    std::optional<std::string> text;
    if (found) {
      text = found->code + "\n" + found->fix + "\n";
    }
    co_await engine.blocking.run([home = engine.home, agent = engine.agent, text] {
      standing::keep(home, kStanding, agent, text, "the runtime's health");
    });
  }
}

std::optional<RuntimeProblem> standing_problem(const fs::path& home, std::string_view agent) {
  constexpr std::size_t kLimit = 8192;
  auto text = standing::read(home, kStanding, agent, kLimit);
  if (!text || !text->ends_with('\n')) {
    return std::nullopt;
  }
  const auto first = text->find('\n');
  if (first == 0 || text->find('\n', first + 1) != text->size() - 1) {
    return std::nullopt;
  }
  return RuntimeProblem{text->substr(0, first), text->substr(first + 1, text->size() - first - 2)};
}

asio::awaitable<std::optional<std::string>> unhealthy(Inner& engine) {
  {
    std::lock_guard held(engine.health_mutex);
    // Re-probed at most once per scheduling pass: each probe may take 20 s per check
    // command, and a pass admits many rows.
    if (!engine.health.problem ||
        (engine.health.checked_at && engine.health.checked_in_pass == engine.pass.load())) {
      co_return engine.health.problem;
    }
  }
  co_await check_health(engine);
  std::lock_guard held(engine.health_mutex);
  co_return engine.health.problem;
}

namespace {

std::expected<bool, Error> paused_on(store::Connection& c, const std::string& agent) {
  auto row = c.query(kPaused, {agent});
  if (!row) {
    return std::unexpected(row.error());
  }
  if (row->empty()) {
    return std::unexpected(Error::store("the agent has no row"));
  }
  return row->front().get<bool>("paused");
}

}  // namespace

store::Async<bool> paused(Inner& engine) {
  co_return co_await engine.pool.read(
      [&engine](store::Connection& c) { return paused_on(c, engine.agent); });
}

store::Async<bool> paused(Inner& engine, store::Lease& connection) {
  co_return co_await connection.call(
      [&engine](store::Connection& c) { return paused_on(c, engine.agent); });
}

}  // namespace parlox_client::tasks
