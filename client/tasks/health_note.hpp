// The runtime problem the daemon last recorded for an Agent, kept where `status` shows it: the
// health code and, when the check knows it, what the owner does about it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/tasks/health.hpp"

namespace parlox_client::tasks {

// Where the daemon keeps the problem of `agent`: <home>/health/<agent>. Nothing for an address
// that cannot be a file name.
std::optional<std::filesystem::path> note_file(const std::filesystem::path& home,
                                               std::string_view agent);

// Keeps `problem` (the code on the first line, the fix after it), or removes the note when there
// is none. A note that cannot be written is logged at warn level. Blocking.
void keep_note(const std::filesystem::path& home, std::string_view agent,
               const std::optional<RuntimeProblem>& problem);

// The problem kept for `agent`; nothing when there is none or the file is not one of ours.
// Blocking.
std::optional<RuntimeProblem> read_note(const std::filesystem::path& home, std::string_view agent);

// Every problem kept in `home`, by Agent. Blocking.
std::map<std::string, RuntimeProblem> read_notes(const std::filesystem::path& home);

}  // namespace parlox_client::tasks
