// The prompts handed to an agent runtime: a received task, a text message that wakes the
// runtime, an answer to the runtime's question, and a follow-up session judging a peer's
// answer; and `quote`, one archived message as a tagged element. What the Owner authorised
// (the rules) stays outside the message element; outside text is escaped so that it can
// neither open nor close that element. Pure functions; the brand supplies the display name,
// the tool prefix and the message tag.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "proto/brand.hpp"

namespace parlox_runtime::prompt {

using parlox_proto::brand::Brand;

// Display marker: formats as the current brand's prompt message tag ("parlox_message" or
// "vemo_message"), e.g. fmt::format("</{}>", Tag{}).
struct Tag {};

// One message part; every text is a view of the caller's data.
struct TextPart {
  std::string_view text;
};
struct DataPart {
  std::string_view text;  // the data, rendered as text by the caller
};
struct FilePart {
  std::string_view name;
  std::string_view mime;
  std::string_view path;
  // Absent: not an image the runtime might look at; true/false: whether it can view it.
  std::optional<bool> viewable;
};
using Part = std::variant<TextPart, DataPart, FilePart>;

// The fields of a task's trigger that a prompt shows.
struct Trigger {
  std::string_view type;
  std::string_view source;
  std::optional<std::string_view> subject;
};

struct History {
  std::span<const std::string> entries;  // rendered with `quote`, oldest first
  bool truncated = false;
};

// A view record: the texts belong to the caller for the duration of one call.
struct Message {
  std::string_view agent;  // the receiving Agent's own address
  std::string_view from;
  std::string_view kind;  // the sender's kind ("agent" when unknown)
  std::string_view thread;
  std::string_view task_id;  // empty for a text message
  std::uint8_t hop = 0;
  std::uint8_t level = 0;  // 0 to 4
  std::optional<std::string_view> title;
  std::span<const Part> parts;
  std::optional<Trigger> trigger;
  std::optional<std::string_view> output_schema;  // JSON text
  std::optional<std::string_view> workspace;      // the workspace's name
  std::optional<std::string_view> group;          // the group address
  std::string_view run_dir;                       // result files go to its `outbox`
  std::optional<History> history;
  bool offers_progress = false;
  bool offers_read_thread = false;
  bool offers_request_input = false;
};

struct FollowUp {
  std::string_view instruction;                // the agreement written when the task was sent
  std::string_view state;                      // state word of the peer's latest update or result
  std::span<const std::string> collaborators;  // relay members, group tasks only
  std::optional<std::string_view> reason;
  std::uint32_t rounds_left = 0;
  bool asked = false;  // the peer's update asks a question
};

struct Quoted {
  std::string_view from;
  std::string_view kind;
  std::string_view type;
  std::string_view thread;
  std::span<const std::pair<std::string_view, std::string_view>> fields;  // (element, text)
  std::span<const Part> parts;
  std::optional<std::string_view> task_id;
  std::uint8_t hop = 0;
};

// The prompt of a received task.
std::string task(const Message& m, const Brand& brand = parlox_proto::brand::current());
// The prompt of a received text message that wakes the runtime.
std::string text(const Message& m, const Brand& brand = parlox_proto::brand::current());
// The requester's answer, continuing the runtime session that asked.
std::string input(const Message& m, const Brand& brand = parlox_proto::brand::current());
// The answer when the session that asked cannot be resumed: the task prompt, the question
// and the answer.
std::string input_in_new_session(const Message& task_message, std::string_view question,
                                 const Message& input_message,
                                 const Brand& brand = parlox_proto::brand::current());
// A follow-up session judging a peer's update or result to a task this Agent sent.
std::string follow_up(const Message& m, const FollowUp& f,
                      const Brand& brand = parlox_proto::brand::current());
// One archived message as a tagged element.
std::string quote(const Quoted& q, const Brand& brand = parlox_proto::brand::current());

// Element content: the "<" of an opening or closing tag of either brand's message element
// (any letter case) becomes "&lt;"; everything else is copied.
std::string content(std::string_view text);
// Attribute values: & " < > become entities, control characters (C0, DEL, C1) one blank.
std::string attribute(std::string_view text);

}  // namespace parlox_runtime::prompt

template <>
struct fmt::formatter<parlox_runtime::prompt::Tag> : fmt::formatter<std::string_view> {
  auto format(parlox_runtime::prompt::Tag, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(parlox_proto::brand::current().message_tag,
                                                    ctx);
  }
};
