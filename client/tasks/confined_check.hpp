// Whether the runtime that starts on this machine also starts the way a run is launched: its
// version command run once under the run's confinement. A runtime whose files the sandbox does
// not show (a package tree or an interpreter outside what the launcher offers) passes the check
// on the host and fails every task; this check finds it before a task is taken, tells the owner
// once which setting fixes it, and keeps the finding where `status` shows it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlox_client::tasks {

class Inner;

// A runtime that starts on the host but not confined.
struct ConfinedFinding {
  std::string runtime;  // the template's name, the section of its settings
  std::string program;
  // The runtime's extra read folders the check ran with: the daemon reads them at start, so
  // other ones in config.toml take effect only when it starts again.
  std::vector<std::string> read_dirs;
  // A read folder of the runtime that was refused (a task may have swapped it for a link); the
  // check then runs nothing.
  std::optional<std::string> refused;
  friend bool operator==(const ConfinedFinding&, const ConfinedFinding&) = default;
};

// Where the daemon keeps the standing finding of `agent`: <home>/confinement/<agent>. Nothing
// for an address that cannot be a file name.
std::optional<std::filesystem::path> finding_file(const std::filesystem::path& home,
                                                  std::string_view agent);

// The standing finding of `agent`; nothing when there is none or the file is not one of ours
// (the runtime, the program and each read folder on a line of its own, then the refused folder
// after "refused ").
std::optional<ConfinedFinding> read_finding(const std::filesystem::path& home,
                                            std::string_view agent);

// Follows the host's check of a local runtime. A problem the host found is returned as it is (a
// runtime that does not start at all is no confinement finding). A refused read folder of the
// runtime (read_folders.hpp) is a finding that names it, "runtime_missing". Otherwise the
// template's first
// check command (its version command) is launched through the engine's launcher as a run at
// level 1 is, with the runtime's extra read folders, in a fresh folder of the Agent's scratch that
// is removed afterwards, for at most `confined_limit`: nothing when it exits 0 or the template
// has no check command, else "runtime_missing". A folder that cannot be made (nor the run's
// temporary folder in it) is no finding against the runtime: the check is skipped with a warning
// and the standing finding, or its absence, stays. When the finding changes it is written to (or
// removed from) the finding file, and a new failure is logged once at warn level with the setting
// that fixes it and the start of the command's error output on one line. Never fails.
boost::asio::awaitable<std::optional<std::string>> check_confined_start(
    Inner& engine, std::optional<std::string> host_problem);

}  // namespace parlox_client::tasks
