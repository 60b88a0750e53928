// The states of a runtime that the owner is told about alike in the wizard, `agent setup` and
// `status`: stand-in programs for each (a shell script, or none for a runtime that is not
// installed), the variables they need, and the reason the owner reads.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "testkit/e2e/program.hpp"

namespace parlox_e2e {

struct RuntimeState {
  const char* name;
  const char* runtime;
  const char* script;  // the program's body under /bin/sh; none: not installed
  Environment env;     // added to the program's environment
  const char* reason;  // as the owner reads it; empty: the runtime can take tasks
};

// codex answers its version and not its login check; opencode 1.x answers its version and
// prints its help for every other command; gemini is not installed; claude answers everything.
inline const RuntimeState kRuntimeStates[] = {
    {"codex with only OPENAI_API_KEY",
     "codex",
     "[ \"$1\" = --version ] && { echo codex-cli 0.50.0; exit 0; }\n"
     "[ \"$1\" = login ] && { echo 'Not logged in' >&2; exit 1; }\nexit 0",
     {{"OPENAI_API_KEY", "sk-test"}},
     "没有登录（`codex exec` does not take OPENAI_API_KEY as a login: set CODEX_API_KEY in the "
     "daemon's environment (the same key will do), or log in with `codex login`）"},
    {"opencode 1.x",
     "opencode",
     "[ \"$1\" = --version ] && { echo 1.19.5; exit 0; }\n"
     "printf 'opencode mcp add\\n\\nadd an MCP server\\n\\nOptions:\\n  -h, --help  show help  "
     "[boolean]\\n'\nexit 1",
     {},
     "用不了（opencode 1.x refuses the configuration a run is given and has no `run --server`: "
     "install opencode 2 or later）"},
    {"a missing runtime", "gemini", nullptr, {}, "没有装"},
    {"a healthy runtime", "claude", "exit 0", {}, ""},
};

// Installs `state`'s program in `bin` (removing one left by another state).
inline void install(const RuntimeState& state, const std::filesystem::path& bin) {
  const std::filesystem::path program = bin / state.runtime;
  std::filesystem::create_directories(bin);
  std::filesystem::remove(program);
  if (state.script == nullptr) {
    return;
  }
  std::ofstream(program) << "#!/bin/sh\n" << state.script << "\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

}  // namespace parlox_e2e
