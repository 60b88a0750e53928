#include "client/tasks/outcome.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "proto/time.hpp"

namespace parlox_client::tasks {

namespace json = parlox_proto::json;

namespace {

constexpr std::array<std::string_view, 4> kCounters = {"turns", "duration_ms", "input_tokens",
                                                       "output_tokens"};
constexpr double kMaxCount = 9'007'199'254'740'992.0;  // 2^53

// A counter's value as a count: a non-negative integer, else 0.
double count_of(const json::Value* value) {
  if (value == nullptr) {
    return 0;
  }
  const double* number = value->if_number();
  if (number == nullptr || !std::isfinite(*number) || *number < 0 ||
      std::trunc(*number) != *number) {
    return 0;
  }
  return *number;
}

void put(json::Object& object, std::string_view key, json::Value value) {
  for (auto& member : object) {
    if (member.key == key) {
      member.value = std::move(value);
      return;
    }
  }
  object.push_back(json::Member{std::string(key), std::move(value)});
}

}  // namespace

Outcome Outcome::failed(std::string reason, std::string message) {
  Outcome out;
  out.text = std::move(message);
  out.state = "failed";
  out.reason = std::move(reason);
  return out;
}

std::optional<json::Value> total_usage(const std::optional<std::string>& stored,
                                       const std::optional<json::Value>& current) {
  std::optional<json::Value> before;
  if (stored) {
    if (auto value = json::parse(*stored)) {
      before = std::move(*value);
    }
  }
  if (!before) {
    return current;
  }
  if (!current) {
    return before;
  }
  json::Object* sum = before->if_object();
  if (sum == nullptr) {
    // Only objects are ever stored; anything else is replaced by this run's record.
    return current;
  }
  for (std::string_view key : kCounters) {
    const json::Value* old_value = before->get(key);
    const json::Value* new_value = current->get(key);
    if (old_value == nullptr && new_value == nullptr) {
      continue;
    }
    // Both counts are exact below 2^53 and the sum is capped there, so doubles lose nothing.
    const double total = std::min(count_of(old_value) + count_of(new_value), kMaxCount);
    put(*sum, key, json::Value(total));
  }
  return before;
}

std::string day_of(std::int64_t ms) {
  if (ms < 0) {
    return {};
  }
  auto stamp = parlox_proto::time::Timestamp::from_millis(static_cast<std::uint64_t>(ms));
  if (!stamp) {
    return {};
  }
  return stamp->to_string().substr(0, 10);
}

std::int64_t next_hop(std::int64_t hop) {
  if (hop < 0) {
    return 1;
  }
  if (hop >= 254) {
    return 255;
  }
  return hop + 1;
}

std::string_view tail(std::string_view text, std::size_t max) {
  if (text.size() <= max) {
    return text;
  }
  std::size_t start = text.size() - max;
  // Continuation bytes are 10xxxxxx; move forward to the next lead byte.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return text.substr(start);
}

std::string_view head(std::string_view text, std::size_t max) {
  if (text.size() <= max) {
    return text;
  }
  std::size_t end = max;
  // The byte at `end` is the first one left out; a continuation byte there belongs to a
  // character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

std::int64_t token_sum(std::uint64_t input, std::uint64_t output) {
  const std::uint64_t sum = input > std::numeric_limits<std::uint64_t>::max() - output
                                ? std::numeric_limits<std::uint64_t>::max()
                                : input + output;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace parlox_client::tasks
