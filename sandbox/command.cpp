#include "sandbox/command.hpp"

#include <algorithm>

namespace parlox_sandbox {

void pass_descriptors(posix_spawn_file_actions_t& actions, const std::vector<int>& fds) {
  const int count = static_cast<int>(fds.size());
  if (count > 0) {
    // Each descriptor goes first to a number above every source and every target, so that
    // placing one never overwrites another still to be placed; the copies then move down into
    // place. dup2 leaves a copy without close-on-exec.
    const int high = std::max(kFirstPassedFd + count, *std::ranges::max_element(fds) + 1);
    for (int i = 0; i < count; ++i) {
      posix_spawn_file_actions_adddup2(&actions, fds[static_cast<std::size_t>(i)], high + i);
    }
    for (int i = 0; i < count; ++i) {
      posix_spawn_file_actions_adddup2(&actions, high + i, kFirstPassedFd + i);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, kFirstPassedFd + count);
}

}  // namespace parlox_sandbox
