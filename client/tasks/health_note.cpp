/*
 * Turns a RuntimeProblem into a small text file and back. Writing and reading both take the path
 * from note_file, and read_notes passes each file name it finds to read_note as the agent, so a
 * listed entry meets the same checks as a single lookup.
 */
#include "client/tasks/health_note.hpp"

#include <system_error>

#include "client/state/confined.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "client/tasks/confined_check.hpp"

namespace parlox_client::tasks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "parlox_client::tasks";
constexpr std::string_view kNotes = "health";
// A code and a fix of a few lines; anything longer is not one of ours.
constexpr std::size_t kNoteLimit = 8192;

}  // namespace

std::optional<fs::path> note_file(const fs::path& home, std::string_view agent) {
  // The same names as the sandbox findings beside it.
  const auto finding = finding_file(home, agent);
  // keep_note and read_note both treat the missing path as nothing to do, without a log line.
  if (!finding) {
    return std::nullopt;
  }
  return home / kNotes / finding->filename();
}

void keep_note(const fs::path& home, std::string_view agent,
               const std::optional<RuntimeProblem>& problem) {
  const auto file = note_file(home, agent);
  if (!file) {
    return;
  }
  std::error_code ec;
  // Removing a file that does not exist sets no error, so a healthy Agent without a note is the
  // plain case.
  if (!problem) {
    fs::remove(*file, ec);
    return;
  }
  // The write is tried only once the folder exists; an error of either step lands in `ec` for the
  // one log line below.
  if (auto made = create_private_dir(file->parent_path()); !made) {
    ec = made.error();
  } else if (auto written = platform::write_private(*file, problem->code + "\n" + problem->fix);
             !written) {
    ec = written.error();
  }
  if (ec) {
    log::event(spdlog::level::warn, kModule, "cannot keep the runtime's health problem",
               {log::field("agent", agent), log::field("error", ec.message())});
  }
}

std::optional<RuntimeProblem> read_note(const fs::path& home, std::string_view agent) {
  const auto file = note_file(home, agent);
  if (!file) {
    return std::nullopt;
  }
  auto text = confined::read(home, *file, kNoteLimit);
  if (!text) {
    return std::nullopt;
  }
  // "runtime_missing\n" gives that code with an empty fix; an empty first line or no newline is
  // rejected. Later newlines stay in the fix.
  const std::size_t line = text->find('\n');
  if (line == 0 || line == std::string::npos) {
    return std::nullopt;
  }
  return RuntimeProblem{text->substr(0, line), text->substr(line + 1)};
}

std::map<std::string, RuntimeProblem> read_notes(const fs::path& home) {
  std::map<std::string, RuntimeProblem> out;
  std::error_code ec;
  // A missing folder sets `ec` at once and gives an empty map; an error midway ends the loop with
  // what was read so far.
  for (fs::directory_iterator it(home / kNotes, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string agent = it->path().filename().string();
    if (auto problem = read_note(home, agent)) {
      out.emplace(agent, std::move(*problem));
    }
  }
  return out;
}

}  // namespace parlox_client::tasks
