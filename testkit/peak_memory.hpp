// The most resident memory the whole process held at once over a stretch of a test, for tests
// that bound what one operation holds: the growth of the resident peak (VmHWM), started afresh.
// It is measured the same way in every build, or not at all: under a sanitizer the resident
// memory also holds shadow memory and freed blocks kept in quarantine, and says nothing of what
// the program itself holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace parlox_testkit {

class PeakMemory {
 public:
  // Why this process's resident memory cannot be measured here, for the test to say when it
  // skips; nothing when it can.
  static std::optional<std::string> unmeasurable();

  // Starts measuring now. One measurement at a time per process. From now on the process
  // allocates large blocks as the program does (cli/entry.cpp): each mapped on its own and given
  // back when freed, so that the peak is what was held, not where the allocator kept blocks
  // freed earlier.
  PeakMemory();
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;

  // Resident bytes at the highest point since the start, above those resident at the start.
  std::int64_t growth() const;

 private:
  std::int64_t start_ = 0;
};

}  // namespace parlox_testkit
