/*
 * Cleans and checks UTF-8 text one character at a time. `decode` and `decode_last` are the base:
 * trimming, counting and the clause search step by the sizes they return, so they do not stop
 * inside a valid character. `render` builds on this by trimming, looking past a greeting, judging
 * the first clause and then validating what remains. Nothing here keeps state, and the views
 * returned by `trim` point into the caller's text.
 */
#include "business/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vemo_business {

namespace {

struct Decoded {
  char32_t cp;       // U+FFFD for a byte that starts no valid sequence
  std::size_t size;  // bytes taken, at least 1
};

// The character at the start of `s` (not empty).
Decoded decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    // `min` is the smallest value that needs this length. For "你" (E4 BD A0) the lead gives 4, and
    // the two following bytes make it 0x13D and then 0x4F60.
    n = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // A sequence cut off by the end of the text takes one byte, so the bytes after the lead are
  // looked at again on their own.
  if (s.size() < n) {
    return {0xFFFD, 1};
  }
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) {
      return {0xFFFD, 1};
    }
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms (C0 80 would give 0, below 0x80), values beyond Unicode, and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0xFFFD, 1};
  }
  return {cp, n};
}

// The character that ends `s` (not empty), found by walking back over continuation bytes.
Decoded decode_last(std::string_view s) {
  std::size_t start = s.size() - 1;
  // Three steps back are enough, since a sequence has at most four bytes.
  for (std::size_t back = 0;
       back < 3 && start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  const Decoded d = decode(s.substr(start));
  // The character found must reach exactly to the end. In "a" followed by a stray 0x80 the walk
  // stops at "a", which covers one byte of two, so the last byte counts as invalid by itself.
  if (start + d.size == s.size()) {
    return d;
  }
  return {0xFFFD, 1};
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (!is_space(d.cp)) {
      break;
    }
    s.remove_prefix(d.size);
  }
  return s;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) {
      return true;
    }
  }
  return false;
}

bool valid(std::string_view text, std::size_t max_chars) {
  const std::string_view t = trim(text);
  // Tested after trimming, so leading space cannot hide a bracket or brace.
  if (t.empty() || t.starts_with('[') || t.starts_with('{') ||
      t.find("```") != std::string_view::npos) {
    return false;
  }
  std::size_t chars = 0;
  for (std::string_view rest = t; !rest.empty();) {
    const Decoded d = decode(rest);
    rest.remove_prefix(d.size);
    // Covers C0, DEL and C1. A carriage return inside the text is refused, but one at either end
    // has already been trimmed.
    const bool control = d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F);
    if (control && d.cp != U'\t' && d.cp != U'\n') {
      return false;
    }
    if (++chars > max_chars) {
      return false;
    }
  }
  return true;
}

// The characters that end a draft's first clause.
constexpr std::array<std::string_view, 6> kClauseEnds = {"\n", "!", ",", "。", "，", "！"};

// Where the first clause of `u` ends: the position and size of the character that ends it.
std::optional<std::pair<std::size_t, std::size_t>> clause_end(std::string_view u) {
  // Tries the marks at each character in turn, so the earliest mark in the text wins, whatever its
  // place in the list.
  for (std::size_t i = 0; i < u.size();) {
    for (std::string_view end : kClauseEnds) {
      if (u.substr(i).starts_with(end)) {
        return std::pair{i, end.size()};
      }
    }
    i += decode(u.substr(i)).size;
  }
  return std::nullopt;
}

bool contains_agent(std::string_view head) {
  // Adding to `i` instead of subtracting from the size avoids unsigned wrap-around when the head
  // has fewer than five bytes.
  for (std::size_t i = 0; i + 5 <= head.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < 5 && same; ++k) {
      char c = head[i + k];
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      same = c == "agent"[k];
    }
    if (same) {
      return true;
    }
  }
  return false;
}

bool self_reference(std::string_view head) {
  if (head.empty()) {
    return false;
  }
  if (starts_with_any(head,
                      {"我在帮", "我是帮", "我先帮", "我这边在帮", "我这边是帮", "我这边帮"})) {
    return true;
  }
  // "我是" alone also opens ordinary sentences, such as "我是做咖啡烘焙的", so a second sign is required.
  return head.starts_with("我是") &&
         (head.find("代理") != std::string_view::npos ||
          head.find("帮") != std::string_view::npos || contains_agent(head));
}

}  // namespace

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (!text.empty()) {
    const Decoded d = decode_last(text);
    if (!is_space(d.cp)) {
      break;
    }
    text.remove_suffix(d.size);
  }
  return text;
}

std::vector<std::string> facts(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t lf = text.find('\n');
    // Without a line feed `lf` is npos and the whole rest is the last line.
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (const std::string_view t = trim(line); !t.empty()) {
      out.emplace_back(t);
    }
    if (lf == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(lf + 1);
  }
}

bool validate_text(std::string_view text) { return valid(text, 2'000); }

bool validate_note(std::string_view note) { return valid(note, 400); }

std::expected<std::string, std::string> render(std::string_view text) {
  const std::string_view t = trim(text);
  std::string_view u = t;
  if (starts_with_any(u, {"你好", "您好"})) {
    // "您好" has the same six bytes as "你好", so one length serves both.
    const std::string_view after = u.substr(std::string_view("你好").size());
    for (std::string_view mark : {"，", ",", "！", "!", "。"}) {
      if (after.starts_with(mark)) {
        u = after.substr(mark.size());
        break;
      }
    }
  }
  u = trim_start(u);
  const auto end = clause_end(u);
  const std::string_view head = end ? u.substr(0, end->first) : u;
  // Starts from the whole trimmed draft, not from `u`, so an ordinary first clause keeps its
  // greeting.
  std::string_view result = t;
  if (self_reference(head)) {
    // Only one clause is dropped. With no mark to end it nothing is left, and the check below
    // refuses the empty text: "我是代理" ends that way.
    result = end ? trim(u.substr(end->first + end->second)) : std::string_view();
  }
  // Runs on the shortened text, so the length limit applies to what is sent, not to the draft.
  if (!validate_text(result)) {
    return std::unexpected(std::string("invalid_text"));
  }
  return std::string(result);
}

}  // namespace vemo_business
