/*
 * Finds the first folder among a runtime's read folders that the given bounds refuse, and words
 * the log event for it. The bounds built by read_bounds go into refused_runtime_folder, which
 * gathers the folder list on the coroutine and leaves the path checks to refused_folder on the
 * blocking pool. A refusal comes back as a value, which log_refused can turn into a warning.
 */
#include "client/tasks/read_folders.hpp"

#include <fmt/format.h>

#include <utility>

#include "client/state/health.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "client/state/workspaces.hpp"
#include "client/tasks/task_manager.hpp"

namespace parlox_client::tasks {

namespace fs = std::filesystem;

std::vector<fs::path> workspace_paths(const config::Settings& settings) {
  std::vector<fs::path> out;
  for (const config::Workspace& w : settings.workspaces) {
    out.push_back(w.path);
  }
  return out;
}

bound_paths::ReadBounds read_bounds(const Inner& engine) {
  const auto current = workspaces::current(engine.home, engine.settings);
  // With HOME unset the first bound is an empty path, so the bounds are still built.
  return bound_paths::ReadBounds{fs::path(platform::home_var().value_or("")), engine.home,
                                 workspace_paths(current ? *current : engine.settings)};
}

std::optional<RefusedFolder> refused_folder(const std::vector<fs::path>& folders,
                                            const bound_paths::ReadBounds& bounds) {
  for (const fs::path& folder : folders) {
    auto real = bound_paths::resolve_read(folder, bounds);
    // An error marked `missing` falls through to the next folder, so for {absent, refused} the
    // second is returned.
    if (!real && !real.error().missing) {
      return RefusedFolder{folder, real.error().text};
    }
  }
  return std::nullopt;
}

void log_refused(const Inner& engine, const RefusedFolder& refused, std::string_view when) {
  log::event(spdlog::level::warn, "parlox_client::tasks",
             fmt::format("a read folder was refused {}", when),
             {log::field("agent", engine.agent), log::field("runtime", engine.tmpl.name),
              log::field("folder", platform::path_text(refused.folder)),
              log::field("check", refused.why)});
}

boost::asio::awaitable<std::optional<RefusedFolder>> refused_runtime_folder(
    Inner& engine, bound_paths::ReadBounds bounds) {
  // A copy, because the template's paths are appended and the list is then moved away; the
  // engine's own list stays as it was.
  std::vector<fs::path> folders = engine.runtime_read_dirs;
  for (const std::string& path : engine.tmpl.read_paths) {
    if (auto expanded = health::expand(path)) {
      folders.push_back(std::move(*expanded));
    }
  }
  // The closure owns the list and the bounds, so the pool's work refers to nothing in this
  // coroutine's frame.
  auto refused =
      co_await engine.blocking.run([folders = std::move(folders), bounds = std::move(bounds)] {
        return refused_folder(folders, bounds);
      });
  co_return refused;
}

}  // namespace parlox_client::tasks
