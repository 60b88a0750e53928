// The folders every run of a runtime is shown read-only because the owner (the runtime's
// `read_dirs`) or its template (its read paths) names them, checked before each run and at each
// health check as the launcher opens them: reached through no link that lies in a folder a run
// can write, and neither being, holding nor lying inside a private place. A task in a workspace
// may swap such a folder for a link; until it is put right the runtime takes no tasks, and the
// check names the folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/launch/bound_paths.hpp"
#include "client/state/config.hpp"

namespace parlox_client::tasks {

class Inner;

// A read folder that did not pass: as configured, and the check's text for the log.
struct RefusedFolder {
  std::filesystem::path folder;
  std::string why;
  friend bool operator==(const RefusedFolder&, const RefusedFolder&) = default;
};

// Every configured workspace of `settings`: the folders any task may write.
std::vector<std::filesystem::path> workspace_paths(const config::Settings& settings);

// What a read folder of `engine`'s runs is checked against: the owner's home (HOME), the program
// home and the workspaces config.toml names now (the engine's settings when it cannot be read).
bound_paths::ReadBounds read_bounds(const Inner& engine);

// The first of `folders` that `bounds` refuse; one that does not exist is no refusal (the
// launcher reports it).
std::optional<RefusedFolder> refused_folder(const std::vector<std::filesystem::path>& folders,
                                            const bound_paths::ReadBounds& bounds);

// The first of the runtime's read folders (its `read_dirs`, then its template's read paths
// with "~" the owner's home) that `bounds` refuse, checked on the engine's blocking pool. Never
// fails.
boost::asio::awaitable<std::optional<RefusedFolder>> refused_runtime_folder(
    Inner& engine, bound_paths::ReadBounds bounds);

// Logs `refused` at warn level as refused `when`.
void log_refused(const Inner& engine, const RefusedFolder& refused, std::string_view when);

}  // namespace parlox_client::tasks
