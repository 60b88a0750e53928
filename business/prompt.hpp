// The writer's and the reviewer's prompts of a discovery turn. Both are the policy's text, the
// line "\nUNTRUSTED ENCOUNTER DATA:\n" and compact JSON derived from the encounter (the claim
// the node returned for the turn), so the runtime can tell instructions from data.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vemo_business {

// The data both prompts embed, members in lexical order: "messages", "my_public_facts",
// "owner_text_tone_hint" (only with a non-blank "style"), "peer_public_intro",
// "saved_peer_note" (only with a non-blank "saved_note"), "topic", "turn_stage"
// ("opening_greeting" without a non-empty "messages" list, else "ongoing_chat").
nlohmann::json context(const nlohmann::json& encounter);

// The writer policy followed by the encounter's context.
std::string prompt(const nlohmann::json& encounter);

// The reviewer policy followed by {"context": ..., "draft": draft}.
std::string review_prompt(const nlohmann::json& encounter, std::string_view draft);

}  // namespace vemo_business
