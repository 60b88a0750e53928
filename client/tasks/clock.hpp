// The task engine's clock: wall-clock milliseconds since the Unix epoch. Everything the engine
// dates (intake times, ends, input deadlines, usage days, clean-up ages) reads it, so tests can
// set the time instead of waiting for it.
#pragma once

#include <cstdint>

namespace parlox_client::tasks {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the epoch.
  [[nodiscard]] virtual std::int64_t now_millis() const = 0;
};

// The system's wall clock.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t now_millis() const override;
};

}  // namespace parlox_client::tasks
