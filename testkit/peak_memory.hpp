// The most memory the whole process held at once over a stretch of a test, for tests that bound
// what one operation holds. Under a sanitizer it counts live heap bytes through the allocation
// hooks (malloc, operator new and SQLite's allocations alike); elsewhere it reads the resident
// peak of the process (VmHWM), started afresh.
#pragma once

#include <cstdint>

namespace parlox_testkit {

class PeakMemory {
 public:
  // Starts measuring now. One measurement at a time per process.
  PeakMemory();
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;

  // Bytes held at the highest point since the start, above what was held at the start.
  std::int64_t growth() const;

 private:
  std::int64_t start_ = 0;
};

}  // namespace parlox_testkit
