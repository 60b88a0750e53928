// Which allow-list edits a runtime's configuration still needs. The edits themselves are made
// by the runtime's own configuration command, so this only reads.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/include_config.hpp"

namespace parlox_runtime::include_config {
namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
}

std::vector<std::string_view> split_dots(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = path.find('.', at);
    if (dot == std::string_view::npos) {
      parts.push_back(path.substr(at));
      return parts;
    }
    parts.push_back(path.substr(at, dot - at));
    at = dot + 1;
  }
}

// A point reached while expanding a path: the segments taken and the value stood at (null
// when a plain segment named a missing member).
struct Candidate {
  std::vector<std::string> segments;
  const json* at = nullptr;
};

std::vector<Candidate> expand(const json& config, const std::vector<std::string_view>& parts) {
  std::vector<Candidate> candidates{Candidate{{}, &config}};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string_view part = parts[i];
    std::vector<Candidate> next;
    for (Candidate& c : candidates) {
      if (part == "*") {
        if (c.at == nullptr || !c.at->is_object()) {
          continue;
        }
        // json objects iterate in member-name order.
        for (const auto& [name, member] : c.at->items()) {
          if (!provider_name(name)) {
            continue;
          }
          Candidate child{c.segments, &member};
          child.segments.emplace_back(name);
          next.push_back(std::move(child));
        }
        continue;
      }
      const json* step = nullptr;
      if (c.at != nullptr && c.at->is_object()) {
        const auto found = c.at->find(std::string(part));
        if (found != c.at->end()) {
          step = &*found;
        }
      }
      c.segments.emplace_back(part);
      c.at = step;
      next.push_back(std::move(c));
    }
    candidates = std::move(next);
  }
  return candidates;
}

std::string joined(const std::vector<std::string>& segments, std::string_view last) {
  std::string out;
  for (const std::string& s : segments) {
    out += s;
    out += '.';
  }
  out += last;
  return out;
}

}  // namespace

std::vector<std::pair<std::string, json>> AllowInConfig::changes(const json& config,
                                                                 std::string_view skill) const {
  std::vector<std::pair<std::string, json>> out;
  for (const AllowEntry& entry : entries) {
    const std::string text = replace_all(entry.value, "{skill}", skill);
    const std::vector<std::string_view> parts = split_dots(entry.path);
    const std::string last(parts.back());
    for (const Candidate& c : expand(config, parts)) {
      if (c.at == nullptr || !c.at->is_object()) {
        continue;
      }
      const json& parent = *c.at;
      const auto list = parent.find(last);
      if (list != parent.end()) {
        if (!list->is_array()) {
          continue;
        }
        bool present = false;
        for (const json& item : *list) {
          if (item.is_string() && item.get_ref<const std::string&>() == text) {
            present = true;
          }
        }
        if (present) {
          continue;
        }
        json grown = *list;
        grown.push_back(text);
        out.emplace_back(joined(c.segments, last), std::move(grown));
        continue;
      }
      if (entry.guard && parent.contains(*entry.guard)) {
        out.emplace_back(joined(c.segments, last), json::array({text}));
      }
    }
  }
  return out;
}

}  // namespace parlox_runtime::include_config
