#include "runtime/renewal.hpp"

#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <vector>

#include "proto/json.hpp"

namespace parlox_runtime::renewal {
namespace {

using json = nlohmann::ordered_json;
using Path = std::vector<std::string>;

// The owner's file is the owner's own; the recursive walks below stay within this depth.
constexpr std::size_t kMaxOwnerDepth = 64;

Path segments(std::string_view pointer) {
  Path out;
  std::size_t at = 0;
  while (at < pointer.size()) {
    if (pointer[at] == '/') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(pointer.find('/', at), pointer.size());
    out.emplace_back(pointer.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string pointer_of(const Path& path) {
  std::string out;
  for (const auto& s : path) {
    out += "/" + s;
  }
  return out;
}

// Every member of `at` that `rest` names ("*" standing for each member), as full paths.
void expand(const json& at, std::span<const std::string> rest, Path& walked,
            std::vector<Path>& out) {
  if (rest.empty()) {
    out.push_back(walked);
    return;
  }
  if (!at.is_object()) {
    return;
  }
  const auto step = [&](const std::string& name, const json& value) {
    walked.push_back(name);
    expand(value, rest.subspan(1), walked, out);
    walked.pop_back();
  };
  if (rest.front() == "*") {
    for (const auto& [name, value] : at.items()) {
      step(name, value);
    }
  } else if (auto it = at.find(rest.front()); it != at.end()) {
    step(rest.front(), *it);
  }
}

// The members of `owner` that `patterns` name.
std::vector<Path> members(const json& owner, const template_::Strings& patterns) {
  std::vector<Path> out;
  for (const auto& pattern : patterns) {
    const Path wanted = segments(pattern);
    Path walked;
    expand(owner, wanted, walked, out);
  }
  return out;
}

const json* find(const json& root, const Path& path) {
  const json* at = &root;
  for (const auto& name : path) {
    if (!at->is_object()) {
      return nullptr;
    }
    auto it = at->find(name);
    if (it == at->end()) {
      return nullptr;
    }
    at = &*it;
  }
  return at;
}

json& slot(json& root, const Path& path) {
  json* at = &root;
  for (const auto& name : path) {
    at = &(*at)[name];
  }
  return *at;
}

bool renewable(const json& value) { return value.is_string() || value.is_number(); }

std::unexpected<Refusal> refused(const Path& path, std::string reason) {
  return std::unexpected(Refusal{pointer_of(path), std::move(reason)});
}

}  // namespace

std::expected<std::optional<std::string>, Refusal> take(const template_::Renewal& renewal,
                                                        std::string_view owner_text,
                                                        std::string_view copy_text) {
  // nlohmann keeps the last of two members of one name where a runtime may read the first: the
  // strict reader refuses such a copy before it is read for its values.
  if (!parlox_proto::json::parse(copy_text)) {
    return refused({}, "not strict JSON");
  }
  json copy = json::parse(copy_text, nullptr, false);
  if (copy.is_discarded() || !copy.is_object()) {
    return refused({}, "not a JSON object");
  }
  if (!parlox_proto::json::nesting_within(owner_text, kMaxOwnerDepth)) {
    return refused({}, "the owner's file nests too deep");
  }
  const json owner = json::parse(owner_text, nullptr, false);
  if (owner.is_discarded() || !owner.is_object()) {
    return refused({}, "the owner's file is not a JSON object");
  }
  for (const auto& path : members(owner, renewal.accounts)) {
    const json& named = *find(owner, path);
    const json* other = find(copy, path);
    if (!named.is_null() && (other == nullptr || *other != named)) {
      return refused(path, "another account");
    }
  }
  json result = owner;
  for (const auto& path : members(owner, renewal.tokens)) {
    const json& before = *find(owner, path);
    if (!renewable(before)) {
      continue;
    }
    const json* after = find(copy, path);
    if (after == nullptr) {
      return refused(path, "missing");
    }
    if (after->is_string() != before.is_string() || after->is_number() != before.is_number()) {
      return refused(path, "of another type");
    }
    if (after->is_string() && after->get_ref<const std::string&>().empty()) {
      return refused(path, "empty");
    }
    slot(result, path) = *after;
  }
  if (result == owner) {
    return std::nullopt;
  }
  const bool lines = owner_text.find('\n') != std::string_view::npos;
  std::string text = result.dump(lines ? 2 : -1, ' ', false, json::error_handler_t::replace);
  if (owner_text.ends_with('\n')) {
    text.push_back('\n');
  }
  return text;
}

}  // namespace parlox_runtime::renewal
