// Small operating-system helpers shared by the whole client, so that program lookup, process
// creation and path handling behave the same everywhere: finding a program, the machine's
// display name, the command builder every child process goes through, HOME, canonical paths
// and private (0700) directories.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/state/fd.hpp"

namespace parlox_client {

// Creates `path` and every missing parent, each new directory with mode 0700 (whatever the
// umask); directories that already exist keep their mode and are no error.
[[nodiscard]] std::expected<void, std::error_code> create_private_dir(
    const std::filesystem::path& path);

namespace platform {

// Outcome of writing a file that must not replace an existing one.
enum class Written : std::uint8_t { kCreated, kExisted };

// Writes `data` to a new file at `path` with mode 0600: through a temporary ".partial" file in
// the same directory, flushed to disk, then linked into place only when no file of that name
// exists (kExisted leaves the existing file as it was). The directory must exist.
[[nodiscard]] std::expected<Written, std::error_code> write_private_new(
    const std::filesystem::path& path, std::string_view data);

// The whole content of the file at `path`, or the operating system's error.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path);

// Writes `data` to `path` with mode 0600 through a temporary ".partial" file, flushed to disk
// and renamed over any existing file. The directory must exist.
[[nodiscard]] std::expected<void, std::error_code> write_private(const std::filesystem::path& path,
                                                                 std::string_view data);

// Renames `from` to `to` (replacing a file there) in one step and makes the new entry durable;
// the operating system's error otherwise (no_such_file_or_directory when `from` is gone).
[[nodiscard]] std::expected<void, std::error_code> rename_durably(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to);

// A name containing '/' is returned when it names an existing regular file (links followed);
// PATH is not used for it. Otherwise each PATH entry in order (an empty entry is the current
// directory) is joined with the name and the first existing regular file is returned. No
// execute permission is required. Unset PATH or no hit: nothing.
std::optional<std::filesystem::path> find_program(std::string_view name);

// The host name as a display name: decoded as UTF-8 (invalid sequences become U+FFFD), a
// trailing ".local" removed, control characters dropped, at most 64 characters. Empty when the
// host name cannot be read.
std::string machine_name();

// The same tidying applied to raw host-name bytes (up to the first NUL); exposed for tests.
std::string tidy_machine_name(std::string_view raw);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid
// subpart).
std::string utf8_lossy(std::string_view text);
// The same for text this caller owns: valid text is handed back without a copy.
std::string utf8_lossy_owned(std::string text);
// A path as text for a configuration file, a command line or a log: its bytes, made valid UTF-8.
inline std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

// `text` without Unicode white space (White_Space property) at either end.
std::string_view trim_space(std::string_view text);

// `text` in double quotes with backslash escapes, as names are shown inside messages: \", \\,
// \n, \r, \t, \0, and \u{..} (lower-case hex) for every other character that is not printable
// (C0 and C1 controls, format characters, separators other than the space, private-use and
// unassigned code points) and for grapheme extenders. Bytes that are not UTF-8 show as \xNN.
std::string debug_quoted(std::string_view text);

// HOME when it is set and not empty.
std::optional<std::string> home_var();

// True when a Unix-domain connection to the socket at `path` can be opened; it is closed at
// once without writing. A missing file, a stale socket and a path too long for a socket address
// are false. Never waits: a listener whose queue of connections is full is listening.
[[nodiscard]] bool socket_listening(const std::filesystem::path& path);

// The canonical absolute form of an existing path, every symbolic link resolved.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> real_path(
    const std::filesystem::path& path);

// What a finished child left behind.
struct Output {
  int exit_code = -1;  // -1 when the child ended by a signal
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

// A child-process command. Nothing is set at first: arguments are empty and environment and
// working directory are inherited until the caller changes them. Every child process of the
// client is created through it. Dropping the command never kills a child.
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string a);
  Command& args(const std::vector<std::string>& as);
  // Sets one variable for the child, over the inherited value.
  Command& env(std::string name, std::string value);
  Command& env_remove(std::string name);
  // Starts the child from an empty environment (variables set afterwards still apply).
  Command& env_clear();
  Command& current_dir(std::filesystem::path dir);
  // Hands `fd` to the child as descriptor 3 + the number of descriptors passed before it; in
  // this process it keeps its close-on-exec flag, so no other child gets it. The command and its
  // copies share it until they are dropped.
  Command& pass(std::shared_ptr<const Fd> fd);
  // Drops this command's share of the passed descriptors, once its child has started.
  void drop_passed() { passed_.clear(); }

  const std::string& program() const { return program_; }
  const std::vector<std::shared_ptr<const Fd>>& passed() const { return passed_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
  // The child's environment as NAME=value entries.
  std::vector<std::string> environment() const;

  // Starts the command as the leader of a new process group, nothing blocked and every signal
  // at its default (an ignored SIGPIPE would otherwise be inherited), with the standard streams
  // `actions` sets up, the passed descriptors and nothing else of this process open, and the
  // working directory added to them. A bare program name is searched
  // on this process's PATH. The child's id, or posix_spawnp's error. The caller reaps the child.
  [[nodiscard]] std::expected<pid_t, std::error_code> spawn(
      posix_spawn_file_actions_t& actions) const;

  // Runs the command to completion with standard input from the null device, capturing
  // standard output and standard error. A bare program name is searched on this process's PATH.
  // The child leads its own process group, which is killed once the child has exited, so no
  // grandchild outlives it. Blocks the calling thread. Fails with the operating system's error
  // when the child cannot be started.
  [[nodiscard]] std::expected<Output, std::error_code> output() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  bool clear_env_ = false;
  std::map<std::string, std::optional<std::string>> env_;  // nullopt: removed
  std::optional<std::filesystem::path> cwd_;
  std::vector<std::shared_ptr<const Fd>> passed_;
};

// A new command for `program`, with nothing set.
Command command(std::string program);

}  // namespace platform
}  // namespace parlox_client
