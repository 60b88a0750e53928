// The beat of idle passes. Every Agent's scheduler passes again after at most its idle interval,
// and all of them on the same beat of the steady clock, so an idle daemon wakes once a beat for
// all its Agents rather than once for each.
#pragma once

#include <chrono>

namespace parlox_client::tasks {

// When the next pass without a wake is due: the next multiple of `every` on the steady clock
// after `now` (so at most `every` away); `now` itself when `every` is not positive.
inline std::chrono::steady_clock::time_point next_idle_pass(
    std::chrono::steady_clock::time_point now, std::chrono::milliseconds every) {
  if (every.count() <= 0) {
    return now;
  }
  const auto since = now.time_since_epoch();
  return std::chrono::steady_clock::time_point(since - since % every + every);
}

}  // namespace parlox_client::tasks
