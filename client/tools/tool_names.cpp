/*
 * Translates tool specs from the first brand's words to a given brand's, and called names the
 * other way. `branded` edits its own by-value list in place and returns it, so specs that cannot
 * be rewritten fully still keep their position.
 */
#include "client/tools/tool_names.hpp"

#include <utility>

namespace parlox_client::tools {

namespace json = parlox_proto::json;

namespace {

// The member `key` of `object`, added as null when it is missing.
json::Value& member(json::Object& object, std::string_view key) {
  for (json::Member& m : object) {
    if (m.key == key) {
      return m.value;
    }
  }
  object.push_back(json::Member{std::string(key), json::Value()});
  return object.back().value;
}

// Rewrites the member `key` of `object` when it is a string; adds nothing.
void rebrand_member(json::Object& object, std::string_view key,
                    const parlox_proto::brand::Brand& brand) {
  for (json::Member& m : object) {
    if (m.key == key) {
      if (auto* text = std::get_if<std::string>(&m.value.variant())) {
        *text = parlox_proto::brand::rebrand(*text, brand);
      }
      return;
    }
  }
}

}  // namespace

json::Array branded(json::Array specs, const parlox_proto::brand::Brand& brand) {
  for (json::Value& spec : specs) {
    json::Object* object = spec.if_object();
    if (object == nullptr) {
      continue;
    }
    rebrand_member(*object, "name", brand);
    rebrand_member(*object, "description", brand);
    json::Value& schema = member(*object, "inputSchema");
    // An explicit null counts as missing: {"name":"parlox_a"} gains an empty schema here, and the
    // lookup below then adds "properties" as null.
    if (schema.is_null()) {
      schema = json::Object{};
    }
    json::Object* schema_object = schema.if_object();
    // A schema of another type, such as "x", stays as it is; the name and description are already
    // rewritten by now.
    if (schema_object == nullptr) {
      continue;
    }
    json::Object* properties = member(*schema_object, "properties").if_object();
    if (properties == nullptr) {
      continue;
    }
    for (json::Member& property : *properties) {
      if (json::Object* fields = property.value.if_object()) {
        rebrand_member(*fields, "description", brand);
      }
    }
  }
  return specs;
}

std::string internal_name(std::string_view name, const parlox_proto::brand::Brand& brand) {
  // Under the second brand "vemo_send" leaves "send" and becomes "parlox_send", while
  // "parlox_send" has no matching prefix and falls through unchanged.
  if (auto rest = brand.short_tool(name)) {
    return "parlox_" + std::string(*rest);
  }
  return std::string(name);
}

}  // namespace parlox_client::tools
