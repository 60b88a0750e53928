// A command prepared by the sandbox for one confined run, not started: the program, its
// arguments and the complete environment it starts with (nothing is inherited). The caller adds
// the working directory and the standard streams.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace parlox_sandbox {

struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  friend bool operator==(const PreparedCommand&, const PreparedCommand&) = default;
};

}  // namespace parlox_sandbox
