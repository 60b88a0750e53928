#include "runtime/result.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "runtime/text.hpp"

namespace parlox_runtime::result {
namespace {

using nlohmann::json;
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// A usage count: a non-negative integer that fits in 64 bits (12.0 and -1 do not count).
std::optional<std::uint64_t> count_of(const json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>();
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > kMax - a ? kMax : a + b;
}

std::optional<json> parse_json(std::string_view text) {
  auto v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    return std::nullopt;
  }
  return v;
}

// One locator applied to the events as they stream by, so that no event has to be kept.
class Accumulator {
 public:
  explicit Accumulator(const std::optional<Locator>& locator) : locator_(locator) {}

  void see(const json& event) {
    if (!locator_) {
      return;
    }
    auto found = locator_->find(event);
    if (!found) {
      return;
    }
    if (!locator_->sum) {
      last_ = std::move(found);
    } else if (auto n = count_of(*found)) {
      sum_ = add_saturating(sum_.value_or(0), *n);
    }
  }

  std::optional<std::uint64_t> count() const {
    if (!locator_) {
      return std::nullopt;
    }
    if (locator_->sum) {
      return sum_;
    }
    return last_ ? count_of(*last_) : std::nullopt;
  }

  const std::optional<json>& last() const { return last_; }

 private:
  const std::optional<Locator>& locator_;
  std::optional<json> last_;
  std::optional<std::uint64_t> sum_;
};

}  // namespace

Locator Locator::in_event(std::string key, std::string value, std::string path) {
  return Locator{std::move(path), std::pair(std::move(key), std::move(value)), false};
}

Locator Locator::at(std::string path) { return Locator{std::move(path), std::nullopt, false}; }

std::optional<json> Locator::find(const json& ev) const {
  if (event) {
    auto it = ev.is_object() ? ev.find(event->first) : ev.end();
    if (it == ev.end() || !it->is_string() || it->get_ref<const std::string&>() != event->second) {
      return std::nullopt;
    }
  }
  std::vector<const json*> set{&ev};
  std::vector<const json*> next;
  std::string_view rest = path;
  while (true) {
    auto dot = rest.find('.');
    auto segment = rest.substr(0, dot);
    next.clear();
    for (const json* v : set) {
      if (!v->is_object()) {
        continue;
      }
      if (segment == "*") {
        for (const auto& member : v->items()) {
          next.push_back(&member.value());
        }
      } else if (auto it = v->find(segment); it != v->end()) {
        next.push_back(&*it);
      }
    }
    set.swap(next);
    if (dot == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  if (set.empty()) {
    return std::nullopt;
  }
  if (set.size() > 1 &&
      std::all_of(set.begin(), set.end(), [](const json* v) { return v->is_number(); })) {
    // A sum of several counts; a non-count among them makes the sum no count either.
    std::uint64_t total = 0;
    for (const json* v : set) {
      auto n = count_of(*v);
      if (!n) {
        return json(-1);
      }
      total = add_saturating(total, *n);
    }
    return json(total);
  }
  return *set.front();
}

Extracted ResultSpec::extract(std::string_view output,
                              std::optional<std::string_view> result_file) const {
  Accumulator acc[] = {Accumulator(text), Accumulator(session_id), Accumulator(input_tokens),
                       Accumulator(output_tokens), Accumulator(turns)};
  auto see = [&acc](const json& ev) {
    for (auto& a : acc) {
      a.see(ev);
    }
  };

  switch (kind) {
    case ResultKind::kDocument:
      if (auto doc = parse_json(text::trim(output))) {
        if (!doc->is_array()) {
          see(*doc);
          break;
        }
        bool any_result = std::any_of(doc->begin(), doc->end(), [](const json& e) {
          auto t = e.is_object() ? e.find("type") : e.end();
          return t != e.end() && *t == "result";
        });
        for (const auto& e : *doc) {
          auto t = e.is_object() ? e.find("type") : e.end();
          if (!any_result || (t != e.end() && *t == "result")) {
            see(e);
          }
        }
      }
      break;
    case ResultKind::kLines:
    case ResultKind::kLinesAndFile:
      text::for_each_line(output, [&see](std::string_view line) {
        line = text::trim(line);
        if (line.empty()) {
          return;
        }
        if (auto ev = parse_json(line)) {
          see(*ev);
        }
      });
      break;
    default:
      break;
  }

  Extracted out;
  switch (kind) {
    case ResultKind::kLinesAndFile:
      if (result_file) {
        if (auto t = text::trim(*result_file); !t.empty()) {
          out.text = std::string(t);
        }
      }
      break;
    case ResultKind::kDocument:
    case ResultKind::kLines:
      if (const auto& v = acc[0].last();
          v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
        out.text = v->get<std::string>();
      }
      break;
    default:
      if (auto t = text::trim(output); !t.empty()) {
        out.text = std::string(t);
      }
      break;
  }
  if (const auto& v = acc[1].last(); v && v->is_string()) {
    out.session_id = v->get<std::string>();
  }
  out.input_tokens = acc[2].count();
  out.output_tokens = acc[3].count();
  out.turns = acc[4].count();
  return out;
}

std::optional<std::string> completed_codex_text(std::string_view output) {
  bool in_turn = false;
  bool completed = false;
  std::string candidate;
  text::for_each_line(output, [&](std::string_view line) {
    auto ev = parse_json(line);
    if (!ev) {
      return;
    }
    auto t = ev->is_object() ? ev->find("type") : ev->end();
    std::string_view type =
        t != ev->end() && t->is_string() ? t->get_ref<const std::string&>() : "";
    if (type == "turn.started") {
      in_turn = true;
      completed = false;
      candidate.clear();
    } else if (type == "turn.completed" && in_turn) {
      in_turn = false;
      completed = true;
    } else if (type == "item.completed" && in_turn) {
      auto item = ev->find("item");
      auto member = [&](const char* key) -> const json* {
        if (item == ev->end() || !item->is_object()) {
          return nullptr;
        }
        auto it = item->find(key);
        return it == item->end() ? nullptr : &*it;
      };
      const json* item_type = member("type");
      const json* channel = member("channel");
      const json* msg = member("text");
      if (item_type != nullptr && *item_type == "agent_message" &&
          (channel == nullptr || *channel == "final") && msg != nullptr && msg->is_string()) {
        if (auto trimmed = text::trim(msg->get_ref<const std::string&>()); !trimmed.empty()) {
          candidate = std::string(trimmed);
        }
      } else {
        candidate.clear();
      }
    } else if (type == "thread.started" || type == "turn.failed") {
      in_turn = false;
      completed = false;
      candidate.clear();
    } else {
      completed = false;
      candidate.clear();
    }
  });
  if (!completed || candidate.empty()) {
    return std::nullopt;
  }
  return candidate;
}

}  // namespace parlox_runtime::result
