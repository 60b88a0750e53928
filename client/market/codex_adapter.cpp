/*
 * Parses one JSON line per call and moves a small turn state machine forward. A usage report is
 * accepted only once a session id is known and a turn has started; it closes the turn and yields
 * the counts under the current turn number. Event types not handled here pass without effect.
 */
#include "client/market/codex_adapter.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace parlox_client::metering {
namespace {

// Gives a shared null for a missing member or a non-object, so lookups can be chained; otherwise
// the reference points into `object`, which must stay alive.
const nlohmann::json& member(const nlohmann::json& object, std::string_view name) {
  static const nlohmann::json kNull;
  if (!object.is_object()) {
    return kNull;
  }
  const auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

}  // namespace

std::expected<std::optional<Observation>, error::Error> CodexAdapter::event(std::string_view line) {
  // With exceptions turned off, malformed input comes back as a discarded value.
  const auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded()) {
    return std::unexpected(invalid("invalid JSONL from metered runtime"));
  }
  const nlohmann::json& type_value = member(v, "type");
  if (!type_value.is_string()) {
    return std::nullopt;
  }
  const auto& type = type_value.get_ref<const std::string&>();
  if (type == "error" || type == "turn.failed") {
    return std::unexpected(invalid("runtime failed before complete usage"));
  }
  if (type == "turn.started") {
    if (active_) {
      return std::unexpected(invalid("overlapping turns"));
    }
    if (turns_ == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(invalid("turn overflow"));
    }
    ++turns_;
    active_ = true;
    completed_ = false;
    return std::nullopt;
  }
  if (type == "thread.started") {
    const nlohmann::json& id = member(v, "thread_id");
    if (!id.is_string() || id.get_ref<const std::string&>().empty() ||
        id.get_ref<const std::string&>().size() > 128) {
      return std::unexpected(invalid("missing session ID"));
    }
    const auto& text = id.get_ref<const std::string&>();
    if (session_ && *session_ != text) {
      return std::unexpected(invalid("session changed within an attempt"));
    }
    session_ = text;
    return std::nullopt;
  }
  if (type == "turn.completed") {
    // A completed turn may report again: the turn number is unchanged, so the repeat carries the
    // same event id.
    if (!session_ || turns_ < 1 || !(active_ || completed_)) {
      return std::unexpected(invalid("usage has no active turn"));
    }
    const nlohmann::json& usage = member(v, "usage");
    auto counts = Counts::parse(member(usage, "input_tokens"), member(usage, "cached_input_tokens"),
                                member(usage, "output_tokens"));
    if (!counts) {
      return std::unexpected(counts.error());
    }
    active_ = false;
    completed_ = true;
    // The second turn of session `thr_1` gives `thr_1:2`.
    return Observation{*session_ + ":" + std::to_string(turns_), *counts};
  }
  return std::nullopt;
}

}  // namespace parlox_client::metering
