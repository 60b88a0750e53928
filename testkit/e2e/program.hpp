// Runs the real `parlox` program (found through the environment variable PARLOX_BIN) with
// exactly the given arguments and environment, and captures what it prints and its status.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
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

// The same with a fresh pty as standard input, on which `typed` is typed up front; `scratch`
// is a directory for the captured output.
[[nodiscard]] parlox_client::platform::Output run_on_terminal(const std::filesystem::path& path,
                                                              const std::vector<std::string>& args,
                                                              const Environment& env,
                                                              const std::string& typed,
                                                              const std::filesystem::path& scratch);

}  // namespace parlox_e2e
