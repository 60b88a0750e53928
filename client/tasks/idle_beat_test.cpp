#include "client/tasks/idle_beat.hpp"

#include <gtest/gtest.h>

namespace parlox_client::tasks {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

TimePoint at(std::chrono::nanoseconds since) { return TimePoint(since); }

// Agents whose passes ended at different moments of one beat meet at its end, never later than
// one interval after their own pass.
TEST(IdleBeat, PassesMeetOnTheBeatWithinOneInterval) {
  struct Case {
    std::chrono::nanoseconds now;
    milliseconds every;
    std::chrono::nanoseconds due;
  };
  const Case cases[] = {
      {milliseconds(5'000), milliseconds(1'000), milliseconds(6'000)},  // on the beat
      {milliseconds(5'001), milliseconds(1'000), milliseconds(6'000)},  // just after it
      {std::chrono::nanoseconds(5'999'999'999), milliseconds(1'000), milliseconds(6'000)},
      {milliseconds(123'456), milliseconds(250), milliseconds(123'500)},
      {milliseconds(7), milliseconds(0), milliseconds(7)},  // no interval: at once
  };
  for (const Case& c : cases) {
    const TimePoint due = next_idle_pass(at(c.now), c.every);
    EXPECT_EQ(due, at(c.due)) << c.now.count() << " every " << c.every.count();
    if (c.every.count() > 0) {
      EXPECT_GT(due, at(c.now));
      EXPECT_LE(due - at(c.now), c.every);
    }
  }
}

}  // namespace
}  // namespace parlox_client::tasks
