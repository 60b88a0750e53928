/*
 * Turns an encounter into the final text given to a runtime: policy text first, then the marker
 * line, then one line of JSON. Both prompts go through `context`, so the writer and the reviewer
 * see the same facts and the same stage. The encounter is read leniently: a member that is absent
 * or has the wrong type leads to null, an empty list or an omitted key instead of an error.
 */
#include "business/prompt.hpp"

#include <optional>

#include "business/policy.hpp"
#include "business/text.hpp"

namespace vemo_business {

namespace {

constexpr std::string_view kDataLine = "\nUNTRUSTED ENCOUNTER DATA:\n";

// Returns a pointer into `object`, so it is good only while the encounter lives unchanged. Null
// covers both a value that is no object and an absent key.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Keeps the key in the output with a JSON null when the member is absent.
nlohmann::json or_null(const nlohmann::json* value) { return value ? *value : nullptr; }

// The trimmed text of a string member that is not blank.
std::optional<std::string> non_blank(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  const std::string_view t = trim(value->get_ref<const std::string&>());
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

// Compact JSON; text that is not UTF-8 (runtime output may be anything) is written with
// replacement characters rather than refused.
std::string compact(const nlohmann::json& value) {
  // The third argument leaves Chinese text unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

nlohmann::json context(const nlohmann::json& encounter) {
  const nlohmann::json* messages = member(encounter, "messages");
  // Judged by shape alone: "messages": "hi" counts as an opening, yet is still copied to the
  // output as it stands.
  const bool opening = messages == nullptr || !messages->is_array() || messages->empty();
  const nlohmann::json* intro = member(encounter, "self_intro");
  nlohmann::json facts_list = nlohmann::json::array();
  if (intro != nullptr && intro->is_string()) {
    for (std::string& fact : facts(intro->get_ref<const std::string&>())) {
      facts_list.push_back(std::move(fact));
    }
  }
  nlohmann::json out = nlohmann::json::object();
  out["turn_stage"] = opening ? "opening_greeting" : "ongoing_chat";
  out["my_public_facts"] = std::move(facts_list);
  out["peer_public_intro"] = or_null(member(encounter, "peer_intro"));
  out["topic"] = or_null(member(encounter, "topic"));
  out["messages"] = or_null(messages);
  if (auto note = non_blank(member(encounter, "saved_note"))) {
    out["saved_peer_note"] = std::move(*note);
  }
  if (auto style = non_blank(member(encounter, "style"))) {
    out["owner_text_tone_hint"] = std::move(*style);
  }
  return out;
}

std::string prompt(const nlohmann::json& encounter) {
  std::string out = policy().writer;
  out += kDataLine;
  out += compact(context(encounter));
  return out;
}

std::string review_prompt(const nlohmann::json& encounter, std::string_view draft) {
  nlohmann::json data = nlohmann::json::object();
  data["context"] = context(encounter);
  // As a JSON string the draft has its quotes and line breaks escaped, so it cannot end the data
  // early.
  data["draft"] = std::string(draft);
  std::string out = policy().reviewer;
  out += kDataLine;
  out += compact(data);
  return out;
}

}  // namespace vemo_business
