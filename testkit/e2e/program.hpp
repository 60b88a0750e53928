// Runs the real `parlox` program (found through the environment variable PARLOX_BIN) with
// exactly the given arguments and environment, and captures what it prints and its status.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/state/platform.hpp"

namespace parlox_e2e {

using Environment = std::map<std::string, std::string>;

// The program under test.
[[nodiscard]] std::filesystem::path program();

// Runs `path` with `args` in an environment holding only `env`, standard input from the null
// device. Fails the calling test when the program cannot be started.
[[nodiscard]] parlox_client::platform::Output run(const std::filesystem::path& path,
                                                  const std::vector<std::string>& args,
                                                  const Environment& env);

// The program's confirmation window runs the system's zenity only. The command line that runs
// `path` with `args` in a mount namespace of its own (bubblewrap) where `zenity` is the only
// zenity of the system's folders; everything else is the machine as it is.
[[nodiscard]] std::vector<std::string> with_window(const std::filesystem::path& zenity,
                                                   const std::filesystem::path& path,
                                                   const std::vector<std::string>& args);

// A fake zenity for `with_window`: appends its arguments to `log`, one a line, then `end` as a
// line of its own when not empty, and exits with the status last given to `answer_window` for
// the same log (0 before any). It learns both from files, as the program hands its window none
// of the variables of its own caller.
[[nodiscard]] std::string fake_window(const std::filesystem::path& log, std::string_view end = "");
void answer_window(const std::filesystem::path& log, int status);

// The same with a fresh pty as standard input, on which `typed` is typed up front; `scratch`
// is a directory for the captured output.
[[nodiscard]] parlox_client::platform::Output run_on_terminal(const std::filesystem::path& path,
                                                              const std::vector<std::string>& args,
                                                              const Environment& env,
                                                              const std::string& typed,
                                                              const std::filesystem::path& scratch);

}  // namespace parlox_e2e
