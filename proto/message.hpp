// The eight message bodies an envelope carries, their shared sub-records (parts, file parts,
// triggers, usage, discovery) and word lists, and the reader that validates a body JSON
// object into a typed `Body`. The reader is the single authority on a well-formed body:
// every limit, presence rule and word list is enforced here, in a fixed order, first fault
// reported.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/address.hpp"
#include "proto/id.hpp"
#include "proto/json.hpp"
#include "proto/time.hpp"
#include "proto/validate.hpp"

namespace parlox_proto::message {

enum class MessageType : std::uint8_t {
  kText,
  kTask,
  kTaskUpdate,
  kTaskResult,
  kTaskInput,
  kTaskCancel,
  kProbe,
  kProbeResult,
};
// "text", "task", "task.update", ... exact and case-sensitive; nothing for any other word.
std::optional<MessageType> parse_type(std::string_view word);
std::string_view type_word(MessageType type);

// A grant level, "L0" to "L4", ordered by value. Grants and discovery know L0; a body that
// requires a level names one of L1 to L4.
enum class Level : std::uint8_t { kL0 = 0, kL1 = 1, kL2 = 2, kL3 = 3, kL4 = 4 };
// "L0" to "L4", exact and case-sensitive; nothing for any other word.
std::optional<Level> parse_level(std::string_view word);
// A level a body may require: "L1" to "L4" only.
std::optional<Level> parse_required_level(std::string_view word);
std::string_view level_word(Level level);

enum class RejectReason : std::uint8_t {
  kGrantInsufficient,
  kWorkspaceDenied,
  kBusy,
  kExpired,
  kPolicy,
  kRuntimeUnavailable,
  kCoalesced,
  kPaused,
  kQuotaExceeded,
};
std::optional<RejectReason> parse_reject_reason(std::string_view word);
std::string_view reject_reason_word(RejectReason reason);

enum class FailReason : std::uint8_t {
  kInterrupted,
  kTimeout,
  kInputTimeout,
  kRuntimeError,
  kAttachmentLimit,
  kOwnerAbort,
  kPreconditionFailed,
};
std::optional<FailReason> parse_fail_reason(std::string_view word);
std::string_view fail_reason_word(FailReason reason);

enum class PartRole : std::uint8_t { kSummary, kDeliverable, kOpenIssues, kLog };
enum class TextFormat : std::uint8_t { kPlain, kMarkdown };

// A file carried as an attachment reference, never inline.
struct FilePart {
  id::Id att_id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  friend bool operator==(const FilePart&, const FilePart&) = default;
};

struct TextContent {
  std::string text;
  std::optional<TextFormat> format;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};

struct DataContent {
  json::Value data;
  std::optional<json::Value> schema;
  friend bool operator==(const DataContent&, const DataContent&) = default;
};

struct Part {
  std::variant<TextContent, DataContent, FilePart> content;
  std::optional<PartRole> role;
  const FilePart* file() const { return std::get_if<FilePart>(&content); }
  friend bool operator==(const Part&, const Part&) = default;
};

// What started a task: a CloudEvents-like record with specversion "1.0".
struct Trigger {
  std::string id;
  std::string source;
  std::string type;
  std::optional<std::string> subject;
  std::optional<std::string> time;  // as written
  friend bool operator==(const Trigger&, const Trigger&) = default;
};

struct Usage {
  std::string runtime;
  std::uint64_t turns = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// Marks a text as one turn of an L0 discovery chat.
struct Discovery {
  std::uint8_t seq = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<std::string> attempt_id;
  friend bool operator==(const Discovery&, const Discovery&) = default;
};

struct Limits {
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint32_t> timeout_s;
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct Text {
  std::vector<Part> parts;
  std::vector<address::Address> mentions;
  std::optional<Discovery> discovery;
  friend bool operator==(const Text&, const Text&) = default;
};

struct Task {
  std::string title;
  std::vector<Part> parts;
  std::optional<std::string> workspace;
  std::optional<std::string> collapse_key;
  std::optional<json::Value> output_schema;
  Level required_level = Level::kL1;
  std::optional<time::Timestamp> deadline;
  Limits limits;
  std::optional<Trigger> trigger;
  std::optional<std::string> based_on;  // message id text
  std::optional<address::Address> assignee;
  friend bool operator==(const Task&, const Task&) = default;
};

enum class UpdateState : std::uint8_t { kWorking, kRejected, kSubmitted, kInputRequired };

struct TaskUpdate {
  std::string task_id;
  UpdateState state = UpdateState::kWorking;
  std::optional<RejectReason> reason;
  std::optional<id::Id> coalesced_into;
  std::optional<std::string> note;
  std::vector<Part> parts;
  friend bool operator==(const TaskUpdate&, const TaskUpdate&) = default;
};

enum class ResultState : std::uint8_t { kCompleted, kCanceled, kFailed };

// The protocol's words: "working", "rejected", "submitted", "input_required"; "completed",
// "canceled", "failed".
std::string_view update_state_word(UpdateState state);
std::string_view result_state_word(ResultState state);

struct TaskResult {
  std::string task_id;
  ResultState state = ResultState::kCompleted;
  std::optional<FailReason> reason;
  std::vector<Part> parts;
  std::optional<Usage> usage;
  friend bool operator==(const TaskResult&, const TaskResult&) = default;
};

struct TaskInput {
  std::string task_id;
  std::vector<Part> parts;
  friend bool operator==(const TaskInput&, const TaskInput&) = default;
};

struct TaskCancel {
  std::string task_id;
  std::optional<std::string> reason;
  friend bool operator==(const TaskCancel&, const TaskCancel&) = default;
};

struct Probe {
  Level required_level = Level::kL1;
  std::optional<std::string> workspace;
  friend bool operator==(const Probe&, const Probe&) = default;
};

struct ProbeResult {
  std::string probe_id;
  bool ready = false;
  std::vector<std::string> missing;  // reject-reason words, "net_unreachable", "mcp_unreachable"
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// One body; the alternatives are in the order of the message-type codes.
struct Body {
  std::variant<Text, Task, TaskUpdate, TaskResult, TaskInput, TaskCancel, Probe, ProbeResult> value;

  MessageType type() const { return static_cast<MessageType>(value.index()); }
  // The file parts of the body in part order (empty for cancel, probe and probe result).
  std::vector<const FilePart*> file_parts() const;
  friend bool operator==(const Body&, const Body&) = default;
};

// Validates `body` as the body of a message of `type`; `to_group` says whether the envelope
// goes to a group. A non-object body is "body: invalid"; every other path starts "body.".
[[nodiscard]] std::expected<Body, validate::Invalid> parse_body(MessageType type,
                                                                const json::Value& body,
                                                                bool to_group);

}  // namespace parlox_proto::message
