// Test helper: a task-engine clock that stands still until a test sets or advances it; safe to
// use from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "client/tasks/clock.hpp"

namespace parlox_testkit {

class ManualClock final : public parlox_client::tasks::Clock {
 public:
  explicit ManualClock(std::int64_t millis) : millis_(millis) {}
  [[nodiscard]] std::int64_t now_millis() const override { return millis_.load(); }
  void set(std::int64_t millis) { millis_.store(millis); }
  void advance(std::int64_t millis) { millis_.fetch_add(millis); }

 private:
  std::atomic<std::int64_t> millis_;
};

}  // namespace parlox_testkit
