// How a run of a received row ended (`Outcome`), and the small pure helpers that finishing and
// its neighbours share: the running usage total, the UTC day of a time, the next hop of a reply
// and the tail or head of a long text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/json.hpp"

namespace parlox_client::tasks {

struct Outcome {
  std::string text;  // the answer, the question (input_required) or the failure text
  std::vector<parlox_proto::json::Value> parts;  // part objects sent after the text part
  std::optional<std::string> runtime_session_id;
  std::optional<std::pair<std::string, std::string>> verdict;  // word, summary (follow-ups)
  std::optional<parlox_proto::json::Value> usage;              // this run's usage object
  std::string state = "completed";  // completed, failed, canceled or input_required
  std::optional<std::string> reason;
  std::int64_t tokens = 0;
  std::int64_t millis = 0;
  bool woke = false;           // the runtime was really started
  bool resume_failed = false;  // the stored session could not be resumed
  bool in_progress = false;    // a follow-up session reported the work still going

  // A failure with `reason` and the text `message`; nothing else set.
  static Outcome failed(std::string reason, std::string message);
};

// The running total of a task's usage: `current` added to the `stored` JSON text. The four
// counters turns, duration_ms, input_tokens and output_tokens are summed (a value that is not a
// non-negative integer counts 0; sums capped at 2^53); other members keep the stored value's
// content. Stored text that is not JSON counts as absent; either side absent gives the other.
std::optional<parlox_proto::json::Value> total_usage(
    const std::optional<std::string>& stored,
    const std::optional<parlox_proto::json::Value>& current);

// The `tokens` of an outcome: input plus output tokens, saturating at the unsigned 64-bit limit
// and then capped at the largest signed 64-bit value.
std::int64_t token_sum(std::uint64_t input, std::uint64_t output);

// "YYYY-MM-DD", the UTC date of `ms`; empty for a time a timestamp cannot hold.
std::string day_of(std::int64_t ms);

// hop + 1, kept within 1 to 255.
std::int64_t next_hop(std::int64_t hop);

// The whole text when it has at most `max` bytes, else its longest suffix of at most `max` bytes
// that starts on a UTF-8 character boundary.
std::string_view tail(std::string_view text, std::size_t max);

// The whole text when it has at most `max` bytes, else its longest prefix of at most `max` bytes
// that ends on a UTF-8 character boundary.
std::string_view head(std::string_view text, std::size_t max);

}  // namespace parlox_client::tasks
