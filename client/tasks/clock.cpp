/*
 * Takes the wall-clock time from the protocol's timestamp type as signed milliseconds.
 */
#include "client/tasks/clock.hpp"

#include "proto/time.hpp"

namespace parlox_client::tasks {

std::int64_t SystemClock::now_millis() const {
  return static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis());
}

}  // namespace parlox_client::tasks
