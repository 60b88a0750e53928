// A command prepared by the sandbox for one confined run, not started: the program, its
// arguments, the complete environment it starts with (nothing is inherited) and the descriptors
// it must hold. The caller adds the working directory and the standard streams.
#pragma once

#include <spawn.h>

#include <map>
#include <string>
#include <vector>

namespace parlox_sandbox {

// The first descriptor number a command's passed descriptors take in the child.
inline constexpr int kFirstPassedFd = 3;

struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Descriptors of the caller that the child holds as kFirstPassedFd + i (the arguments name
  // them by those numbers). The caller keeps them open until the child has started; one
  // descriptor may appear more than once.
  std::vector<int> fds;

  friend bool operator==(const PreparedCommand&, const PreparedCommand&) = default;
};

// Adds the file actions that give the child `fds[i]` as descriptor kFirstPassedFd + i (without
// close-on-exec) and then close every other descriptor from kFirstPassedFd up, whatever the
// parent opened. Goes after the actions that set up the standard streams. The passed ones may
// be open with close-on-exec in the parent, so that no other child inherits them.
void pass_descriptors(posix_spawn_file_actions_t& actions, const std::vector<int>& fds);

}  // namespace parlox_sandbox
