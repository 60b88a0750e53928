// Whether the Agent's runtime can take work: the ordered probe (sandbox, then the cloud bot,
// the metered model key, or the local program's check commands, credentials and model keys, and
// its start under a run's confinement), the recorded result with a log line on change, and the
// owner's pause.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/launch/runtime_files.hpp"
#include "client/state/config.hpp"
#include "client/state/store.hpp"
#include "client/tasks/launch.hpp"
#include "runtime/template.hpp"

namespace parlox_client::config {
struct ModelCallBudget;
}

namespace parlox_client::tasks {

class Inner;

// One check command: the program with its arguments, the variables added to the inherited
// environment, standard streams on the null device.
struct CheckCommand {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  friend bool operator==(const CheckCommand&, const CheckCommand&) = default;
};

enum class CheckResult { kPassed, kFailed, kNotStarted };

// How a check command ended, with the start of its standard output (a version, say).
struct CheckRun {
  CheckResult result = CheckResult::kNotStarted;
  std::string output;
};

// Why a local runtime cannot take work: its health code and, when the check knows the cause
// better than the code says, what the owner does about it.
struct RuntimeProblem {
  std::string code;
  std::string fix;
  friend bool operator==(const RuntimeProblem&, const RuntimeProblem&) = default;
};

// How a confined check command ended, with the start of its standard error for the log.
struct ConfinedRun {
  CheckResult result = CheckResult::kNotStarted;
  std::string output;
};

// What a probe asks of the world outside the engine; tests swap it.
class HealthProbes {
 public:
  virtual ~HealthProbes() = default;
  // Runs `command` as one process and waits at most `limit`; a process still running then is
  // killed and counts as failed. Standard output is kept up to a short line, the rest and
  // standard error are dropped. Never starts a second process.
  virtual boost::asio::awaitable<CheckRun> run_check(CheckCommand command,
                                                     std::chrono::milliseconds limit) = 0;
  // Runs the launcher's `command` in `dir` as one process, from an empty environment plus its
  // own, and waits at most `limit`; a process still running then is killed with its group and
  // counts as failed. Standard input is the null device, the output is dropped but for the first
  // bytes of standard error.
  virtual boost::asio::awaitable<ConfinedRun> run_confined(Command command,
                                                           std::filesystem::path dir,
                                                           std::chrono::milliseconds limit) = 0;
  // Whether the desktop App's bot in `home` answers its ready request with status 200 within
  // `limit`.
  virtual boost::asio::awaitable<bool> bot_ready(std::filesystem::path home,
                                                 std::chrono::milliseconds limit) = 0;
  // Whether a model client can be made from the budget section (its credential is usable).
  virtual bool model_credential(const config::ModelCallBudget& budget) = 0;
  // Whether the runtime's own key store holds a key for a provider it uses.
  virtual bool model_keys(const parlox_runtime::template_::Template& tmpl) = 0;
  // The first file of the runtime started as `program` that a run of the program home `home`
  // could have written (runtime_files::exposed, with the places of `home` and the workspaces
  // config.toml names now, those of `settings` without one); nothing when none could.
  virtual boost::asio::awaitable<std::optional<runtime_files::Exposed>> exposed(
      std::string program, std::filesystem::path home, config::Settings settings) = 0;
};

// The probes of this machine. Check commands run on a blocking pool of their own, each as one
// child in its own process group, killed with the group when it outlives its limit.
std::shared_ptr<HealthProbes> system_probes();

// The check commands of a local runtime, in order, each within `limit`: nothing when they all
// pass and the runtime's credentials and model keys are there; else "runtime_missing" (the
// first command failed, or a command could not start, or it names an opencode older than 2,
// which refuses a run's configuration) or "auth_expired". A later command (a login check) that
// fails counts as passed when a key variable that the runtime takes as a login is set in this
// process's environment and the run would be given it (codex's `exec` takes CODEX_API_KEY, not
// OPENAI_API_KEY). The problems with a known cause carry their fix. First of all, a runtime
// whose own files a run of the program home `home` (with the workspaces of config.toml, or of
// `settings` without one) could have written is "runtime_missing" with the fix that names the
// folder, and nothing of it is run: the check commands run outside every sandbox.
boost::asio::awaitable<std::optional<RuntimeProblem>> runtime_check(
    const parlox_runtime::template_::Template& tmpl, HealthProbes& probes,
    std::chrono::milliseconds limit, const std::filesystem::path& home,
    const config::Settings& settings);

// The ordered probe; records the result in `engine.health` (time, problem, recheck cleared)
// and logs when the problem changed. On the first check and on every change the problem (or
// its absence) is also kept for `status` in <home>/health/<agent>. Never fails.
boost::asio::awaitable<void> check_health(Inner& engine);

// The problem the daemon keeps for `agent`: its code and fix, as the last check found them;
// nothing when there is none or the file is not one of ours (a line for each).
std::optional<RuntimeProblem> standing_problem(const std::filesystem::path& home,
                                               std::string_view agent);

// The recorded problem, re-probed first when one is recorded; absent at once when healthy.
boost::asio::awaitable<std::optional<std::string>> unhealthy(Inner& engine);

// Whether the owner paused the Agent; an error when the Agent has no row.
store::Async<bool> paused(Inner& engine);
// The same on the caller's connection.
store::Async<bool> paused(Inner& engine, store::Lease& connection);

}  // namespace parlox_client::tasks
