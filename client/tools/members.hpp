// Small readers and writers of JSON object members shared by the tool handlers.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "proto/json.hpp"

namespace parlox_client::tools {

// Sets `key` in `object`, replacing an existing member.
inline void put(parlox_proto::json::Object& object, std::string_view key,
                parlox_proto::json::Value value) {
  for (parlox_proto::json::Member& m : object) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  object.push_back(parlox_proto::json::Member{std::string(key), std::move(value)});
}

// A copy of the member, or null when absent.
inline parlox_proto::json::Value member_or_null(const parlox_proto::json::Value& value,
                                                std::string_view key) {
  const parlox_proto::json::Value* found = value.get(key);
  return found != nullptr ? *found : parlox_proto::json::Value();
}

// The member when it is a text.
inline std::optional<std::string_view> text_member(const parlox_proto::json::Value& value,
                                                   std::string_view key) {
  const parlox_proto::json::Value* found = value.get(key);
  const std::string* text = found != nullptr ? found->if_string() : nullptr;
  if (text == nullptr) {
    return std::nullopt;
  }
  return *text;
}

}  // namespace parlox_client::tools
