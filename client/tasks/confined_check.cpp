/*
 * Decides whether a runtime can take tasks from inside the sandbox and keeps that verdict in
 * memory and on disk. check_confined_start takes the host's result, looks for a refused read
 * folder first, then runs the template's first health command through the launcher in a throwaway
 * scratch folder. The verdict is compared with confined_failing and confined_refused under
 * confined_mutex, and only a change goes on to the finding file, with a log entry if it is a
 * failure. finding_text and read_finding are two halves of one line format and must change
 * together.
 */
#include "client/tasks/confined_check.hpp"

#include <system_error>
#include <utility>

#include "client/state/confined.hpp"
#include "client/state/log.hpp"
#include "client/state/terminal_text.hpp"
#include "client/tasks/read_folders.hpp"
#include "client/tasks/standing.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/id.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "parlox_client::tasks";
constexpr std::string_view kFindings = "confinement";
// Before the refused read folder's line.
constexpr std::string_view kRefused = "refused ";
// A finding is two short lines; anything longer is not one of ours.
constexpr std::size_t kFindingLimit = 8192;

// The launch of the version command: a level-1 run of the runtime in `dir`, which holds "tmp",
// with the workspaces config.toml names now.
Launch version_launch(const Inner& engine, const fs::path& dir,
                      std::vector<fs::path> run_writable) {
  const auto& t = engine.tmpl;
  Launch launch;
  launch.invocation.program = t.program;
  // Needs a non-empty `health`, which check_confined_start tests before it asks for a run.
  launch.invocation.args = t.health.front();
  for (const auto& [name, value] : t.env) {
    // A value with a placeholder such as `{task_id}` is left out, since this run has no task to
    // fill it from; a plain `FIXED=1` is passed on.
    if (value.find('{') == std::string::npos) {
      launch.invocation.env[name] = value;
    }
  }
  launch.dir = dir;
  launch.scratch = dir;
  launch.tmp = dir / "tmp";
  launch.deny_write_paths = t.deny_write_paths;
  launch.read_dirs = engine.runtime_read_dirs;
  launch.read_paths = t.read_paths;
  launch.run_writable = std::move(run_writable);
  launch.level = 1;
  return launch;
}

// The version command run confined in a fresh folder of the Agent's scratch, removed after;
// nothing when that folder (and the run's temporary folder in it) cannot be made, which says
// nothing about the runtime.
asio::awaitable<std::optional<ConfinedRun>> run_version(Inner& engine,
                                                        std::vector<fs::path> run_writable) {
  // A generated id gives the check a folder of its own; when none can be generated the fixed name
  // `health-check` is used.
  const auto id = parlox_proto::id::Ulid::generate();
  const std::string name = "health-" + (id ? id->to_string() : std::string("check"));
  const fs::path scratch = engine.home / "scratch" / engine.agent;
  // The run can write the folder: it is made and removed without following a link.
  const auto made = co_await engine.blocking.run([home = engine.home, scratch, name] {
    // Creating `tmp` also makes the run's folder above it. Success comes back as an empty error
    // code, so `made` tests true on failure.
    auto tmp = confined::open_dir(home, scratch / name / "tmp", confined::Make::kCreate);
    return tmp ? std::error_code() : tmp.error().error;
  });
  if (made) {
    log::event(spdlog::level::warn, kModule,
               "cannot make the folder for the runtime's sandbox check; the check is skipped",
               {log::field("agent", engine.agent), log::field("error", made.message())});
    co_return std::nullopt;
  }
  // Starts as not started, so a launch that the launcher refuses counts as a failure, with the
  // launcher's message as its output.
  ConfinedRun ran{CheckResult::kNotStarted, {}};
  const Launch launch = version_launch(engine, scratch / name, std::move(run_writable));
  if (auto launched = engine.launcher->command(launch); !launched) {
    ran.output = launched.error().display();
  } else {
    ran = co_await engine.options.probes->run_confined(launched->command, launch.dir,
                                                       engine.options.confined_limit);
  }
  // Reached after a refused launch as well as after a run; a failed removal does not change the
  // result.
  co_await engine.blocking.run(
      [scratch, name] { (void)confined::remove(scratch, fs::path(name)); });
  co_return ran;
}

// Ends each item with a newline, for example `codex`, `/opt/codex`, `/opt/npm`, `refused /w/docs`.
// The prefix is what tells the refused folder from a read folder when read_finding parses the
// text.
std::string finding_text(const ConfinedFinding& finding) {
  std::string text = finding.runtime + "\n" + finding.program + "\n";
  for (const std::string& dir : finding.read_dirs) {
    text += dir + "\n";
  }
  if (finding.refused) {
    text += std::string(kRefused) + *finding.refused + "\n";
  }
  return text;
}

// Keeps `finding` (or its absence) in the finding file.
void keep(const fs::path& home, const std::string& agent,
          const std::optional<ConfinedFinding>& finding) {
  standing::keep(home, kFindings, agent,
                 finding ? std::optional<std::string>(finding_text(*finding)) : std::nullopt,
                 "the runtime's sandbox finding");
}

}  // namespace

std::optional<fs::path> finding_file(const fs::path& home, std::string_view agent) {
  return standing::file(home, kFindings, agent);
}

std::optional<ConfinedFinding> read_finding(const fs::path& home, std::string_view agent) {
  auto text = standing::read(home, kFindings, agent, kFindingLimit);
  // A text without its final newline may have been cut short, so it is not accepted; an empty one
  // stops here too.
  if (!text || !text->ends_with('\n')) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  // The final newline checked above means `find` succeeds for each line, so `at` steps past one
  // newline per turn until it reaches the end.
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t end = text->find('\n', at);
    lines.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 2) {
    return std::nullopt;
  }
  ConfinedFinding finding{std::move(lines[0]), std::move(lines[1]), {}, std::nullopt};
  for (auto line = lines.begin() + 2; line != lines.end(); ++line) {
    if (line->starts_with(kRefused)) {
      finding.refused = line->substr(kRefused.size());
    } else {
      finding.read_dirs.push_back(std::move(*line));
    }
  }
  return finding;
}

asio::awaitable<std::optional<std::string>> check_confined_start(
    Inner& engine, std::optional<std::string> host_problem) {
  std::optional<ConfinedRun> ran;
  std::optional<RefusedFolder> refused;
  if (!host_problem) {
    auto bounds = co_await engine.blocking.run([&engine] { return read_bounds(engine); });
    // Copied before `bounds` is moved into the folder check, because the version run needs the
    // writable folders afterwards.
    std::vector<fs::path> run_writable = bounds.writable;
    refused = co_await refused_runtime_folder(engine, std::move(bounds));
    if (!refused && !engine.tmpl.health.empty()) {
      ran = co_await run_version(engine, std::move(run_writable));
      if (!ran) {
        // No finding either way: the standing one (or its absence) stays.
        std::lock_guard held(engine.confined_mutex);
        co_return engine.confined_failing.value_or(false)
            ? std::optional<std::string>("runtime_missing")
            : host_problem;
      }
    }
  }
  // A host problem or a template without a health command leaves both empty. That is not a
  // confinement failure, so an older finding is cleared.
  const bool failing = refused || (ran && ran->result != CheckResult::kPassed);
  std::optional<fs::path> refused_folder;
  if (refused) {
    refused_folder = refused->folder;
  }
  {
    // The lock covers just the comparison and the store; it is released before the file work below
    // is awaited.
    std::lock_guard held(engine.confined_mutex);
    // `confined_failing` holds nothing until the first result, and nothing equals neither true nor
    // false. The first check therefore goes on to the file even when it passes, which removes a
    // finding left from an earlier start.
    if (engine.confined_failing == failing && engine.confined_refused == refused_folder) {
      co_return failing ? std::optional<std::string>("runtime_missing") : host_problem;
    }
    engine.confined_failing = failing;
    engine.confined_refused = refused_folder;
  }
  std::optional<ConfinedFinding> finding;
  if (failing) {
    finding = ConfinedFinding{engine.tmpl.name, engine.tmpl.program, {}, std::nullopt};
    for (const fs::path& dir : engine.runtime_read_dirs) {
      finding->read_dirs.push_back(dir.string());
    }
  }
  if (refused) {
    finding->refused = refused->folder.string();
    log_refused(engine, *refused,
                "at the health check; the runtime takes no tasks until it is put right");
  } else if (failing) {
    // Failing without a refused folder means a version run took place or was refused at launch, so
    // `ran` has a value and its output can be read.
    log::event(spdlog::level::warn, kModule,
               fmt::format("the runtime starts on this machine but not in the sandbox, so it "
                           "cannot take tasks; let the sandbox read the folders it is installed "
                           "in with `[runtime.{}] read_dirs` in config.toml",
                           engine.tmpl.name),
               {log::field("agent", engine.agent), log::field("runtime", engine.tmpl.name),
                log::field("program", engine.tmpl.program),
                log::field("output", terminal_text::flatten(ran->output))});
  }
  co_await engine.blocking.run(
      [home = engine.home, agent = engine.agent, finding] { keep(home, agent, finding); });
  // A host problem is passed through here, since `failing` stays false whenever one was given.
  co_return failing ? std::optional<std::string>("runtime_missing") : host_problem;
}

}  // namespace parlox_client::tasks
