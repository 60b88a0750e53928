#include "runtime/result.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "proto/json.hpp"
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

// `s` without the white space the JSON reader itself skips around a document.
std::string_view json_trim(std::string_view s) {
  constexpr std::string_view kJsonSpace = " \t\r\n";
  auto b = s.find_first_not_of(kJsonSpace);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(kJsonSpace) - b + 1);
}

// A JSON document, or nothing for text that is not one or is nested deeper than the limit.
std::optional<json> parse_json(std::string_view text) {
  // Each level costs the JSON reader a heap node however little text it takes ("[" is one
  // byte), so without the strict reader's bound a deeply nested output of a few megabytes
  // grows to many times its size in memory.
  if (!parlox_proto::json::nesting_within(text)) {
    return std::nullopt;
  }
  auto v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    return std::nullopt;
  }
  return v;
}

// The value `loc` finds in `ev`: a pointer into `ev`, or to `scratch` holding the sum of
// several numbers; nullptr when there is none. Nothing is copied.
const json* locate(const Locator& loc, const json& ev, json& scratch) {
  const auto& event = loc.event;
  if (event) {
    auto it = ev.is_object() ? ev.find(event->first) : ev.end();
    if (it == ev.end() || !it->is_string() || it->get_ref<const std::string&>() != event->second) {
      return nullptr;
    }
  }
  std::vector<const json*> set{&ev};
  std::vector<const json*> next;
  std::string_view rest = loc.path;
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
    return nullptr;
  }
  if (set.size() > 1 &&
      std::all_of(set.begin(), set.end(), [](const json* v) { return v->is_number(); })) {
    // A sum of several counts; a non-count among them makes the sum no count either.
    std::uint64_t total = 0;
    for (const json* v : set) {
      auto n = count_of(*v);
      if (!n) {
        scratch = -1;
        return &scratch;
      }
      total = add_saturating(total, *n);
    }
    scratch = total;
    return &scratch;
  }
  return set.front();
}

// One locator applied to the events as they stream by, so that no event has to be kept.
class Accumulator {
 public:
  explicit Accumulator(const std::optional<Locator>& locator) : locator_(locator) {}

  void see(const json& event) {
    if (!locator_) {
      return;
    }
    json scratch;
    const json* found = locate(*locator_, event, scratch);
    if (found == nullptr) {
      return;
    }
    if (!locator_->sum) {
      last_ = Last{found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt,
                   count_of(*found), found->is_boolean() && found->get<bool>()};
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
    return last_ ? last_->count : std::nullopt;
  }

  // The string the deciding event held there, when it was a string.
  const std::optional<std::string>& string() const {
    static const std::optional<std::string> kNone;
    return last_ ? last_->string : kNone;
  }

  // Whether the deciding event held `true` there.
  bool truth() const { return last_ && last_->truth; }

 private:
  // What the result needs of the deciding value: its text, its count or its truth.
  struct Last {
    std::optional<std::string> string;
    std::optional<std::uint64_t> count;
    bool truth = false;
  };
  const std::optional<Locator>& locator_;
  std::optional<Last> last_;
  std::optional<std::uint64_t> sum_;
};

// codex's event stream, read for the final agent message of a turn that completed as the
// last thing in the output.
class CodexTurns {
 public:
  void see(const json& ev) {
    auto t = ev.is_object() ? ev.find("type") : ev.end();
    // Both arms must be views: a string and "" would meet in a temporary std::string.
    std::string_view type =
        t != ev.end() && t->is_string() ? std::string_view(t->get_ref<const std::string&>()) : "";
    if (type == "turn.started") {
      in_turn_ = true;
      completed_ = false;
      candidate_.clear();
    } else if (type == "turn.completed" && in_turn_) {
      in_turn_ = false;
      completed_ = true;
    } else if (type == "item.completed" && in_turn_) {
      if (auto message = final_agent_message(ev)) {
        if (auto trimmed = text::trim(*message); !trimmed.empty()) {
          candidate_ = std::string(trimmed);
        }
      } else {
        candidate_.clear();
      }
    } else if (type == "thread.started" || type == "turn.failed") {
      in_turn_ = false;
      completed_ = false;
      candidate_.clear();
    } else {
      completed_ = false;
      candidate_.clear();
    }
  }

  std::optional<std::string> text() const {
    if (!completed_ || candidate_.empty()) {
      return std::nullopt;
    }
    return candidate_;
  }

 private:
  // The text of an "agent_message" item on the final channel (or without channel).
  static std::optional<std::string_view> final_agent_message(const json& ev) {
    auto item = ev.find("item");
    if (item == ev.end() || !item->is_object()) {
      return std::nullopt;
    }
    auto type = item->find("type");
    auto channel = item->find("channel");
    auto message = item->find("text");
    if (type == item->end() || *type != "agent_message" ||
        (channel != item->end() && *channel != "final") || message == item->end() ||
        !message->is_string()) {
      return std::nullopt;
    }
    return message->get_ref<const std::string&>();
  }

  bool in_turn_ = false;
  bool completed_ = false;
  std::string candidate_;
};

}  // namespace

std::optional<json> Locator::find(const json& ev) const {
  json scratch;
  const json* found = locate(*this, ev, scratch);
  if (found == nullptr) {
    return std::nullopt;
  }
  return *found;
}

Locator Locator::in_event(std::string key, std::string value, std::string path) {
  return Locator{std::move(path), std::pair(std::move(key), std::move(value)), false};
}

Locator Locator::at(std::string path) { return Locator{std::move(path), std::nullopt, false}; }

namespace {

// `extract`, also feeding every event line to `codex` when given, so that the output is read
// once.
Extracted extract_impl(const ResultSpec& spec, std::string_view output,
                       std::optional<std::string_view> result_file, CodexTurns* codex) {
  const ResultKind kind = spec.kind;
  Accumulator acc[] = {Accumulator(spec.text),         Accumulator(spec.session_id),
                       Accumulator(spec.input_tokens), Accumulator(spec.output_tokens),
                       Accumulator(spec.turns),        Accumulator(spec.error),
                       Accumulator(spec.status)};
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
      text::for_each_line(output, [&see, codex](std::string_view line) {
        auto trimmed = text::trim(line);
        auto ev = trimmed.empty() ? std::nullopt : parse_json(trimmed);
        if (ev) {
          see(*ev);
        }
        if (codex == nullptr) {
          return;
        }
        // codex's reader takes the line as it is; only other white space than the JSON
        // reader's own at its ends can make the two readings differ.
        if (trimmed == json_trim(line)) {
          if (ev) {
            codex->see(*ev);
          }
        } else if (auto raw = parse_json(line)) {
          codex->see(*raw);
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
      if (const auto& v = acc[0].string(); v && !v->empty()) {
        out.text = *v;
      }
      break;
    default:
      if (auto t = text::trim(output); !t.empty()) {
        out.text = std::string(t);
      }
      break;
  }
  out.session_id = acc[1].string();
  out.input_tokens = acc[2].count();
  out.output_tokens = acc[3].count();
  out.turns = acc[4].count();
  if (const auto& message = acc[5].string(); message && !message->empty()) {
    out.failed = true;
    out.failure = *message;
  }
  out.failed = out.failed || acc[5].truth();
  if (const auto& status = acc[6].string(); status && !status->empty()) {
    out.status = *status;
  }
  return out;
}

}  // namespace

Extracted ResultSpec::extract(std::string_view output,
                              std::optional<std::string_view> result_file) const {
  return extract_impl(*this, output, result_file, nullptr);
}

std::optional<std::string> completed_codex_text(std::string_view output) {
  CodexTurns turns;
  text::for_each_line(output, [&turns](std::string_view line) {
    if (auto ev = parse_json(line)) {
      turns.see(*ev);
    }
  });
  return turns.text();
}

Extracted extract_with_codex_text(const ResultSpec& spec, std::string_view output,
                                  std::optional<std::string_view> result_file) {
  if (spec.kind != ResultKind::kLinesAndFile) {
    return spec.extract(output, result_file);
  }
  CodexTurns turns;
  auto out = extract_impl(spec, output, result_file, &turns);
  if (!out.text) {
    out.text = turns.text();
  }
  return out;
}

}  // namespace parlox_runtime::result
