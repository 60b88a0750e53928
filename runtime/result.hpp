// Reading a runtime's answer, session id and usage from its captured output. A template's
// ResultSpec names the output's shape (one JSON document, JSON lines, JSON lines next to a
// result file, or plain text) and where each value sits. Never fails: what is not found is
// absent.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace parlox_runtime::result {

// Where one value sits in an event.
struct Locator {
  // Dotted member names; a segment "*" stands for every member value of an object.
  std::string path;
  // (key, value): an event matches only when its member `key` is the string `value`.
  std::optional<std::pair<std::string, std::string>> event;
  // false: the last event with a value decides; true: the numbers of all events are added.
  bool sum = false;

  // A locator selecting events whose `key` member is the string `value`, at `path`.
  static Locator in_event(std::string key, std::string value, std::string path);
  // A locator without event selector at `path`.
  static Locator at(std::string path);

  // The value at `path` in `event`; when several numbers are found (through "*"), their
  // saturated unsigned sum. Absent when the event selector does not match or nothing is there.
  std::optional<nlohmann::json> find(const nlohmann::json& event) const;

  friend bool operator==(const Locator&, const Locator&) = default;
};

// Any other byte value than the first three reads as kPlainText.
enum class ResultKind : std::uint8_t {
  kDocument = 0,
  kLines = 1,
  kLinesAndFile = 2,
  kPlainText = 3
};

struct Extracted {
  std::optional<std::string> text;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> turns;
  // The runtime reported that the run failed, though it may have exited 0; `failure` is its own
  // message when it gave one apart from the text.
  bool failed = false;
  std::optional<std::string> failure = std::nullopt;
  // The runtime's own word for how the run ended ("error_max_turns"), when it gives one.
  std::optional<std::string> status = std::nullopt;
  friend bool operator==(const Extracted&, const Extracted&) = default;
};

struct ResultSpec {
  std::optional<Locator> text;
  std::optional<Locator> session_id;
  std::optional<Locator> input_tokens;
  std::optional<Locator> output_tokens;
  std::optional<Locator> turns;
  ResultKind kind = ResultKind::kPlainText;
  // Where the runtime says that the run failed: a deciding value `true` or a non-empty string
  // (the failure's message) marks the run failed.
  std::optional<Locator> error = std::nullopt;
  // Where the runtime names how the run ended; what a failure with no message or text is
  // reported by.
  std::optional<Locator> status = std::nullopt;

  // Reads `output` (the runtime's standard output) and, for kLinesAndFile, `result_file` (the
  // content of the file named by "{result_file}", when the caller read one).
  Extracted extract(std::string_view output, std::optional<std::string_view> result_file) const;

  friend bool operator==(const ResultSpec&, const ResultSpec&) = default;
};

// The final agent message of a codex turn that completed as the last thing in `output`;
// absent when the output does not end with such a turn.
std::optional<std::string> completed_codex_text(std::string_view output);

// `spec.extract` and, for kLinesAndFile when no text was found, `completed_codex_text`, with
// the output read once.
Extracted extract_with_codex_text(const ResultSpec& spec, std::string_view output,
                                  std::optional<std::string_view> result_file);

}  // namespace parlox_runtime::result
