// The state machine that reads a metered `codex` run's JSON Lines output one line at a time:
// it follows the runtime session and its turns and turns each turn's reported usage (a running
// total for the whole session) into a usage observation for the journal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/market/metering.hpp"
#include "client/state/error.hpp"

namespace parlox_client::metering {

// The adapter's name in the runs table.
inline constexpr std::string_view kCodexAdapterName = "codex-jsonl-turn-v1";

// One usage report: "<session>:<turn>" and the session's cumulative counts.
struct Observation {
  std::string event_id;
  Counts counts;
  friend bool operator==(const Observation&, const Observation&) = default;
};

class CodexAdapter {
 public:
  // Feeds one non-empty line without its line feed (a carriage return stays and is JSON white
  // space). Nothing for lines without usage, an observation for a turn's usage, or a
  // plain-text error: "invalid JSONL from metered runtime", "runtime failed before complete
  // usage", "overlapping turns", "turn overflow", "missing session ID", "session changed
  // within an attempt", "usage has no active turn" or the errors of `Counts::parse` (which
  // leave the state as it was).
  [[nodiscard]] std::expected<std::optional<Observation>, error::Error> event(
      std::string_view line);

  const std::optional<std::string>& session() const { return session_; }
  std::uint64_t turns() const { return turns_; }
  bool active() const { return active_; }
  bool completed() const { return completed_; }
  // Every started turn reported its usage and none is open.
  bool complete() const { return completed_ && !active_; }

 private:
  std::optional<std::string> session_;
  std::uint64_t turns_ = 0;
  bool active_ = false;
  bool completed_ = false;
};

}  // namespace parlox_client::metering
