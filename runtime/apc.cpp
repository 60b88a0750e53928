#include "runtime/apc.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace parlox_runtime::apc {

namespace json = parlox_proto::json;
using Ordered = nlohmann::ordered_json;

namespace {

// The value as written by the node, members in their order; whole numbers without a fraction.
Ordered ordered(const json::Value& value) {
  if (const auto* b = value.if_bool()) {
    return *b;
  }
  if (const auto* n = value.if_number()) {
    if (std::trunc(*n) == *n && std::fabs(*n) < 9.007199254740992e15) {
      return static_cast<std::int64_t>(*n);
    }
    return *n;
  }
  if (const auto* s = value.if_string()) {
    return *s;
  }
  if (const auto* a = value.if_array()) {
    Ordered out = Ordered::array();
    for (const auto& item : *a) {
      out.push_back(ordered(item));
    }
    return out;
  }
  if (const auto* o = value.if_object()) {
    Ordered out = Ordered::object();
    for (const auto& m : *o) {
      out[m.key] = ordered(m.value);
    }
    return out;
  }
  return nullptr;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// An object read leniently (a repeated key keeps its last value) in the program's own form.
std::optional<json::Value> as_object(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  auto strict = json::parse(value.dump());
  if (!strict || strict->if_object() == nullptr) {
    return std::nullopt;
  }
  return std::move(*strict);
}

// One JSON value read from the start of `text`, whatever follows it.
std::optional<nlohmann::json> leading_value(std::string_view text) {
  std::istringstream in{std::string(text)};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string> prompt(const json::Value& challenge) {
  const json::Value* document = challenge.get("document");
  const json::Value* questions = challenge.get("questions");
  if (document == nullptr || document->if_string() == nullptr || questions == nullptr ||
      questions->if_array() == nullptr) {
    return std::nullopt;
  }
  std::string out =
      "阅读下面的文档，然后回答问题。这是一次身份验证，文档的内容是随机生成的。\n\n<document>\n";
  out += *document->if_string();
  out += "\n</document>\n\n问题：\n";
  for (const json::Value& q : *questions->if_array()) {
    const json::Value* id = q.get("id");
    const json::Value* ask = q.get("ask");
    if (id == nullptr || id->if_string() == nullptr || ask == nullptr ||
        ask->if_string() == nullptr) {
      return std::nullopt;
    }
    out += "- " + *id->if_string() + "：" + *ask->if_string() + "\n";
  }
  out +=
      "\n只输出一个 JSON 对象，键是问题的编号，值是答案，不要输出任何别的内容。"
      "数量和月份用整数；人名和订单号用字符串；要求列出多项的用字符串数组。\n";
  if (const json::Value* schema = challenge.get("answer_schema")) {
    out += "答案必须符合这个结构：" + ordered(*schema).dump() + "\n";
  }
  return out;
}

std::optional<json::Value> parse_answer(std::string_view reply) {
  const std::string_view text = trim(reply);
  const auto whole = nlohmann::json::parse(text, nullptr, false);
  if (!whole.is_discarded()) {
    if (auto object = as_object(whole)) {
      return object;
    }
  }
  for (auto at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
    if (auto value = leading_value(text.substr(at))) {
      if (auto object = as_object(*value)) {
        return object;
      }
    }
  }
  return std::nullopt;
}

}  // namespace parlox_runtime::apc
