/*
 * Turns an archived mailbox entry into the JSON object that an agent tool returns. `present`
 * settles the parties and the sender's kind from the index row and the raw envelope, then writes
 * the envelope out as text and parses it back before quoting it. `describe` flattens a message
 * body into labels and parts, and the local `quote` passes these to `prompt::quote` along with
 * values from the row. No state is kept between calls.
 */
#include "client/tools/present.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <variant>

#include "client/tools/members.hpp"
#include "proto/envelope.hpp"
#include "proto/jcs.hpp"
#include "runtime/prompt.hpp"

namespace parlox_client::tools {

namespace json = parlox_proto::json;
namespace message = parlox_proto::message;
namespace prompt = parlox_runtime::prompt;

namespace {

std::pair<bool, std::string> part_text(const message::Part& part) {
  if (const auto* t = std::get_if<message::TextContent>(&part.content)) {
    return {false, t->text};
  }
  if (const auto* d = std::get_if<message::DataContent>(&part.content)) {
    auto text = parlox_proto::jcs::canonicalize(d->data);
    // A failed canonicalization still yields an entry, with empty text, so the parts stay one to
    // one with those of the body.
    return {true, text ? std::move(*text) : std::string()};
  }
  // `std::get` throws on any other alternative, so a new content type needs its own branch above
  // this line.
  const message::FilePart& f = std::get<message::FilePart>(part.content);
  return {false, fmt::format("[附件 {}（{}，{} 字节），编号 {}]", f.name, f.mime, f.size,
                             f.att_id.to_string())};
}

void add_parts(const std::vector<message::Part>& parts, Described& out) {
  for (const message::Part& p : parts) {
    out.parts.push_back(part_text(p));
  }
}

// The envelope's hop when it is a non-negative integer, capped at 255; else 0.
std::uint8_t hop_of(const json::Value& envelope) {
  const json::Value* hop = envelope.get("hop");
  const double* n = hop != nullptr ? hop->if_number() : nullptr;
  // The `trunc` test drops fractions and also NaN, which never equals itself: 3.5 and NaN both
  // give 0.
  if (n == nullptr || *n < 0 || std::trunc(*n) != *n) {
    return 0;
  }
  // The cap comes before the cast because converting an out-of-range double to an 8-bit integer is
  // undefined; 300 gives 255.
  return *n >= 255 ? 255 : static_cast<std::uint8_t>(*n);
}

std::string quote(const parlox_proto::envelope::Envelope& envelope, std::string_view from,
                  std::string_view kind, const mailbox::IndexRow& row, std::uint8_t hop) {
  // `fields` holds views into this object's strings, so it has to stay alive until `prompt::quote`
  // returns.
  const Described described = describe(envelope.body);
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  for (const auto& [label, value] : described.labels) {
    fields.emplace_back(label, value);
  }
  std::vector<prompt::Part> parts;
  for (const auto& [is_data, value] : described.parts) {
    // File parts carry a false flag, so their one-line description is quoted as text.
    parts.push_back(is_data ? prompt::Part(prompt::DataPart{value})
                            : prompt::Part(prompt::TextPart{value}));
  }
  // Sender, kind, type and thread come from the caller and the row, not the parsed envelope, so
  // the quoted tag agrees with the JSON members beside it.
  prompt::Quoted quoted{from, kind, row.type, row.thread, fields, parts, std::nullopt, hop};
  if (row.task_id) {
    quoted.task_id = *row.task_id;
  }
  return prompt::quote(quoted);
}

}  // namespace

// Label names are views of string literals and so outlive the returned value; a name built at run
// time would dangle.
Described describe(const message::Body& body) {
  Described out;
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, message::Text> || std::is_same_v<T, message::TaskInput>) {
          add_parts(b.parts, out);
        } else if constexpr (std::is_same_v<T, message::Task>) {
          out.labels.emplace_back("title", b.title);
          out.labels.emplace_back("required_level", message::level_word(b.required_level));
          add_parts(b.parts, out);
        } else if constexpr (std::is_same_v<T, message::TaskUpdate>) {
          out.labels.emplace_back("state", message::update_state_word(b.state));
          if (b.reason) {
            out.labels.emplace_back("reason", message::reject_reason_word(*b.reason));
          }
          if (b.note) {
            out.labels.emplace_back("note", *b.note);
          }
          add_parts(b.parts, out);
        } else if constexpr (std::is_same_v<T, message::TaskResult>) {
          out.labels.emplace_back("state", message::result_state_word(b.state));
          if (b.reason) {
            out.labels.emplace_back("reason", message::fail_reason_word(*b.reason));
          }
          add_parts(b.parts, out);
        } else if constexpr (std::is_same_v<T, message::TaskCancel>) {
          if (b.reason) {
            out.labels.emplace_back("reason", *b.reason);
          }
        } else if constexpr (std::is_same_v<T, message::Probe>) {
          out.labels.emplace_back("required_level", message::level_word(b.required_level));
        } else {
          // A body type added to the variant without a branch above stops the build here instead
          // of being read as a probe result.
          static_assert(std::is_same_v<T, message::ProbeResult>);
          out.labels.emplace_back("ready", b.ready ? "true" : "false");
          // Added even when nothing is missing, with empty text.
          out.labels.emplace_back("missing", fmt::format("{}", fmt::join(b.missing, ", ")));
        }
      },
      body.value);
  return out;
}

json::Value present(std::string_view own_address, const mailbox::Entry& entry) {
  const mailbox::IndexRow& row = entry.row;
  const json::Value& envelope = entry.envelope();
  std::string from;
  std::string to;
  std::string kind;
  // Any direction other than "in" is handled as sent.
  if (row.direction == "in") {
    from = text_member(envelope, "from").value_or(row.peer);
    to = text_member(envelope, "to").value_or(own_address);
    const json::Value* sender = entry.record.get("sender");
    kind = (sender != nullptr ? text_member(*sender, "kind") : std::nullopt).value_or("agent");
  } else {
    from = own_address;
    to = row.peer;
    kind = "self";
  }

  // Only an envelope that reads back as one is quoted; the archive line is not trusted to be.
  std::string content;
  // The parser takes text, so the JSON tree is serialized first; if either step fails, `content`
  // stays empty and the other members are still filled.
  if (auto text = parlox_proto::jcs::canonicalize(envelope)) {
    if (auto parsed = parlox_proto::envelope::parse(*text)) {
      content = quote(*parsed, from, kind, row, hop_of(envelope));
    }
  }

  return json::Object{
      {"at", entry.at.to_string()},
      {"content", std::move(content)},
      {"direction", row.direction},
      {"from", std::move(from)},
      {"id", row.id},
      {"kind", std::move(kind)},
      {"task_id", row.task_id ? json::Value(*row.task_id) : json::Value()},
      {"thread", row.thread},
      {"to", std::move(to)},
      {"type", row.type},
      {"verified", true},
  };
}

}  // namespace parlox_client::tools
