// How many threads run the daemon's runtime.
#pragma once

#include <algorithm>
#include <thread>

namespace parlox_client::async {

// The daemon's tasks wait on the network, timers and the blocking pools, never on the
// processor: a few threads serve them. Each thread keeps its stack and its allocation caches
// resident (some 90 KiB once it has run a share of the daemon's tasks), so one per core would
// make an idle daemon's memory grow with the machine.
inline unsigned runtime_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
}

}  // namespace parlox_client::async
