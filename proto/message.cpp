/*
 * Turns the JSON object of a message body into a typed `Body`, or into an `Invalid` that carries
 * the path and kind of the first fault. `parse_body` picks one parser by message type, and that
 * parser reads its members through a `Reader`, calling smaller parsers for parts, triggers, limits
 * and usage. PARLOX_READ returns at the first failed read, so the order of the reads decides which
 * fault a sender sees. The word tables serve both directions: parsing turns a word into its index
 * and then an enumerator, and the `*_word` functions index the same table.
 */
#include "proto/message.hpp"

#include <algorithm>
#include <array>
#include <utility>

// Propagates the error of an expected-returning read, else binds its value.
#define PARLOX_READ(name, expr)                  \
  auto name##_read = (expr);                     \
  if (!name##_read) {                            \
    return std::unexpected(name##_read.error()); \
  }                                              \
  auto name = std::move(*name##_read)

namespace parlox_proto::message {
namespace {

using validate::Invalid;
using validate::Kind;
using validate::Reader;

// Holds a T or the fault that stopped the parse. PARLOX_READ expands to several statements and
// declares both `name` and `name_read`, so it needs a braced scope in which neither name is taken,
// and a function returning an expected with `Invalid` as its error.
template <typename T>
using Result = std::expected<T, Invalid>;

// 2^53, that is 9007199254740992. A double holds each integer up to this bound exactly, so JSON
// tools that keep numbers as doubles do not round the usage counters. The bound itself is
// accepted.
constexpr std::int64_t kMaxSafe = std::int64_t{1} << 53;
constexpr std::size_t kMaxParts = 64;
constexpr std::size_t kMaxFileParts = 20;
constexpr std::size_t kMaxMentions = 5;
// 20971520 bytes. A size equal to it is accepted and 20971521 is refused.
constexpr std::int64_t kMaxFileSize = 20 * 1024 * 1024;

// A word's position is the numeric value of its `MessageType`: "task.result" sits at index 3, as
// does `kTaskResult`. The alternatives of `Body::value` follow the same order, because
// `Body::type()` casts the variant index. A new type must go to the same position in all three.
constexpr std::array<std::string_view, 8> kTypeWords = {"text",        "task",        "task.update",
                                                        "task.result", "task.input",  "task.cancel",
                                                        "probe",       "probe.result"};
// Parallel to `RejectReason`: "coalesced" is at index 6 and `kCoalesced` has the value 6. Moving a
// word without its enumerator would still compile but change the meaning of received messages.
constexpr std::array<std::string_view, 9> kRejectWords = {
    "grant_insufficient",  "workspace_denied", "busy",   "expired",       "policy",
    "runtime_unavailable", "coalesced",        "paused", "quota_exceeded"};
// Parallel to `FailReason`. These words are separate from the reject words, so "busy" is no valid
// reason for a failed result.
constexpr std::array<std::string_view, 7> kFailWords = {
    "interrupted",      "timeout",     "input_timeout",      "runtime_error",
    "attachment_limit", "owner_abort", "precondition_failed"};
// The digit in the word equals both the index and the value of the `Level`.
constexpr std::array<std::string_view, 5> kLevelWords = {"L0", "L1", "L2", "L3", "L4"};
constexpr std::array<std::string_view, 4> kRoleWords = {"summary", "deliverable", "open_issues",
                                                        "log"};
constexpr std::array<std::string_view, 2> kFormatWords = {"plain", "markdown"};
// Parallel to `UpdateState`; `kResultStates` below is parallel to `ResultState` in the same way.
constexpr std::array<std::string_view, 4> kUpdateStates = {"working", "rejected", "submitted",
                                                           "input_required"};
constexpr std::array<std::string_view, 3> kResultStates = {"completed", "canceled", "failed"};

// Index of `word` in `words`, exact byte comparison.
template <std::size_t N>
std::optional<std::size_t> find_word(const std::array<std::string_view, N>& words,
                                     std::string_view word) {
  auto it = std::find(words.begin(), words.end(), word);
  if (it == words.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(it - words.begin());
}

// Casts the index of the word straight to E. This holds only while the enumerators of E count up
// from 0 without gaps, in the order of `words`; the compiler does not check it.
template <typename E, std::size_t N>
std::optional<E> parse_enum(const std::array<std::string_view, N>& words, std::string_view word) {
  auto i = find_word(words, word);
  if (!i) {
    return std::nullopt;
  }
  return static_cast<E>(*i);
}

// A required member holding one of `words`, as its enumerator; invalid for another word.
template <typename E, std::size_t N>
Result<E> word_field(const Reader& r, std::string_view key,
                     const std::array<std::string_view, N>& words) {
  PARLOX_READ(text, r.string(key));
  auto value = parse_enum<E>(words, text);
  if (!value) {
    // The member is present and a string here, so an unknown word is reported as invalid rather
    // than missing.
    return std::unexpected(r.invalid(key));
  }
  return *value;
}

// Code points of a valid UTF-8 text (the strict parser guarantees validity).
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
  // The lead byte gives the sequence length and the first bits; each following byte adds six bits.
  // For the bytes C2 A0 the length is 2, 0xC2 & 0x1F is 2, and 2 << 6 | 0x20 gives U+00A0. The
  // test `i + k < s.size()` keeps the inner loop from reading past the end if the last sequence is
  // cut short.
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    f(cp);
    i += len;
  }
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which for valid text is the
// number of code points. The three bytes E4 BD A0 count as 1, so the length limits built on this
// are in characters, not bytes.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Covers U+0000 to U+001F, DEL, and the C1 range up to U+009F. It needs decoded code points: as
// raw bytes, 0x80 to 0x9F also occur inside ordinary multi-byte characters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The code points with the Unicode White_Space property, including the no-break space U+00A0 and
// the ideographic space U+3000. Like `is_control`, it must be given decoded code points rather
// than bytes.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Accepts 1 to 64 ASCII letters, digits, dots, underscores and hyphens. The byte size can stand
// for the character count because a multi-byte character fails the test anyway. The explicit
// ranges keep the result independent of the locale.
bool is_identifier(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Reads a required message id and keeps it as text after the check.
Result<std::string> message_id(const Reader& r, std::string_view key) {
  PARLOX_READ(text, r.string(key));
  if (!id::is_message_id(text)) {
    return std::unexpected(r.invalid(key));
  }
  return std::string(text);
}

// An absent member gives an empty optional, while a present one that is no message id is a fault
// and is not treated as absent.
Result<std::optional<std::string>> opt_message_id(const Reader& r, std::string_view key) {
  PARLOX_READ(text, r.opt_string(key));
  if (text && !id::is_message_id(*text)) {
    return std::unexpected(r.invalid(key));
  }
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// An optional text of 1 to `max` characters.
Result<std::optional<std::string>> bounded_text(const Reader& r, std::string_view key,
                                                std::size_t max) {
  PARLOX_READ(text, r.opt_string(key));
  if (!text) {
    // This is a success that holds an empty optional; a fault has to be returned through
    // `std::unexpected`.
    return std::nullopt;
  }
  // A present but empty string counts 0 characters and is refused, so an optional that is set
  // holds at least one character.
  std::size_t n = char_count(*text);
  if (n < 1 || n > max) {
    return std::unexpected(r.invalid(key));
  }
  return std::string(*text);
}

// Shared by tasks and probes. It goes through `parse_required_level`, so "L0" is refused here
// although `parse_level` knows it.
Result<Level> wake_level(const Reader& r) {
  PARLOX_READ(text, r.string("required_level"));
  auto level = parse_required_level(text);
  if (!level) {
    return std::unexpected(r.invalid("required_level"));
  }
  return *level;
}

// Shared by tasks and probes: absent gives an empty optional, and a present name must pass
// `is_identifier`, so "a/b" is a fault.
Result<std::optional<std::string>> workspace(const Reader& r) {
  PARLOX_READ(text, r.opt_string("workspace"));
  if (text && !is_identifier(*text)) {
    return std::unexpected(r.invalid("workspace"));
  }
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The slash is not among the accepted characters, which is how `is_mime` refuses a second one.
bool is_mime_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
  });
}

// Splits at the first slash and checks both halves. "a/b/c" gives "a" and "b/c" and fails on the
// second; "text/" fails on the empty half; a parameter such as "; charset=utf-8" fails on the
// semicolon. The `npos` test must come before the halves: for "text", `slash + 1` would wrap to 0
// and both halves would be the whole string.
bool is_mime(std::string_view s) {
  std::size_t slash = s.find('/');
  return s.size() <= 127 && slash != s.npos && is_mime_token(s.substr(0, slash)) &&
         is_mime_token(s.substr(slash + 1));
}

// Accepts 1 to 255 characters without slashes, backslashes or control characters, and refuses the
// two directory names "." and "..". The length is counted in code points, so the name may take
// more than 255 bytes.
bool is_file_name(std::string_view s) {
  std::size_t n = char_count(s);
  if (n < 1 || n > 255 || s == "." || s == "..") {
    return false;
  }
  // The visitor cannot end the walk early, so `ok` stays false once one character has failed.
  bool ok = true;
  for_each_code_point(s, [&](char32_t c) { ok = ok && c != '/' && c != '\\' && !is_control(c); });
  return ok;
}

// Decodes exactly 64 lower-case hex digits into 32 bytes. An upper-case digit is refused, which
// leaves one spelling for a given digest.
std::optional<std::array<std::uint8_t, 32>> lower_hex_digest(std::string_view s) {
  if (s.size() != 64) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 64; ++i) {
    char c = s[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) {
      return std::nullopt;
    }
    // Two digits share one byte, the high half first. For "a0" the byte goes from 0 to 0x0a and
    // then to 0x0a << 4 | 0, which is 0xa0. The array must start zeroed for this to work.
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | v);
  }
  return out;
}

// Checks the members in the order url, att_id, name, mime, size, sha256. The ban on "url" comes
// first, so a part that carries one is reported for it even if its other members are also wrong.
Result<FilePart> parse_file_part(const Reader& r) {
  if (auto f = r.forbid("url"); !f) {
    return std::unexpected(f.error());
  }
  FilePart file;
  PARLOX_READ(att, r.string("att_id"));
  auto att_id = id::Id::parse(id::Kind::kAtt, att);
  if (!att_id) {
    return std::unexpected(r.invalid("att_id"));
  }
  file.att_id = *att_id;
  PARLOX_READ(name, r.string("name"));
  if (!is_file_name(name)) {
    return std::unexpected(r.invalid("name"));
  }
  file.name = name;
  PARLOX_READ(mime, r.string("mime"));
  if (!is_mime(mime)) {
    return std::unexpected(r.invalid("mime"));
  }
  file.mime = mime;
  // The range starts at 0, so the cast to an unsigned type below keeps the value.
  PARLOX_READ(size, r.integer("size", 0, kMaxFileSize));
  file.size = static_cast<std::uint64_t>(size);
  PARLOX_READ(hex, r.string("sha256"));
  auto digest = lower_hex_digest(hex);
  if (!digest) {
    return std::unexpected(r.invalid("sha256"));
  }
  file.sha256 = *digest;
  return file;
}

// Reads "kind" and "role" before the members that depend on the kind. An unknown kind is refused
// only in the last branch, so a part with both an unknown kind and an unknown role is reported for
// its role.
Result<Part> parse_part(const Reader& r) {
  PARLOX_READ(kind, r.string("kind"));
  Part part;
  PARLOX_READ(role, r.opt_string("role"));
  if (role) {
    // An unknown role is a fault; the field stays empty only if the member is absent.
    part.role = parse_enum<PartRole>(kRoleWords, *role);
    if (!part.role) {
      return std::unexpected(r.invalid("role"));
    }
  }
  if (kind == "text") {
    PARLOX_READ(text, r.string("text"));
    PARLOX_READ(format, r.opt_string("format"));
    TextContent content{std::string(text), std::nullopt};
    if (format) {
      content.format = parse_enum<TextFormat>(kFormatWords, *format);
      if (!content.format) {
        return std::unexpected(r.invalid("format"));
      }
    }
    part.content = std::move(content);
  } else if (kind == "data") {
    // Asks for presence and not for a type, so a JSON null is valid data. The optional "schema"
    // must be an object.
    PARLOX_READ(data, r.required("data"));
    PARLOX_READ(schema, r.opt_object("schema"));
    DataContent content{*data, std::nullopt};
    if (schema != nullptr) {
      content.schema = *schema;
    }
    part.content = std::move(content);
  } else if (kind == "file") {
    PARLOX_READ(file, parse_file_part(r));
    part.content = std::move(file);
  } else {
    return std::unexpected(r.invalid("kind"));
  }
  return part;
}

// The body's "parts": an array of `min` to 64 parts with at most 20 file parts.
Result<std::vector<Part>> parse_parts(const Reader& body, std::size_t min) {
  PARLOX_READ(elements, body.array("parts"));
  // `min` is 1 where a message needs content and 0 where an empty array is fine. Testing the size
  // first means that an oversized array is refused before its elements are parsed.
  if (elements.size() < min || elements.size() > kMaxParts) {
    return std::unexpected(body.invalid("parts"));
  }
  const std::string path = body.field("parts");
  std::vector<Part> parts;
  parts.reserve(elements.size());
  std::size_t files = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // Built before the object test because its prefix supplies the path for the fault, such as
    // "body.parts[1]". Members are read from it only after that test.
    Reader element(validate::index_path(path, i), elements[i]);
    if (elements[i].if_object() == nullptr) {
      return std::unexpected(Invalid(element.prefix(), Kind::kInvalid));
    }
    PARLOX_READ(part, parse_part(element));
    // Adds 1 for a file part and 0 otherwise. It has to run before the next line moves `part`
    // away.
    files += part.file() != nullptr;
    parts.push_back(std::move(part));
  }
  // Checked after the loop, so a faulty part is reported ahead of too many files.
  if (files > kMaxFileParts) {
    return std::unexpected(body.invalid("parts"));
  }
  return parts;
}

// An id, source or type of a trigger: 1 to `max` characters, no whitespace, no control.
bool is_trigger_token(std::string_view s, std::size_t max) {
  std::size_t n = char_count(s);
  if (n < 1 || n > max) {
    return false;
  }
  // Works on code points, so a no-break space inside an id is caught as well as a plain one.
  bool ok = true;
  for_each_code_point(s, [&](char32_t c) { ok = ok && !is_space(c) && !is_control(c); });
  return ok;
}

Result<Trigger> parse_trigger(const Reader& r) {
  PARLOX_READ(spec, r.string("specversion"));
  if (spec != "1.0") {
    return std::unexpected(r.invalid("specversion"));
  }
  // These members are refused by presence: even `"data": null` is a fault. They are tested before
  // id, source and type are read.
  for (std::string_view key : {"data", "data_base64"}) {
    if (auto f = r.forbid(key); !f) {
      return std::unexpected(f.error());
    }
  }
  Trigger trigger;
  const std::pair<std::string_view, std::size_t> tokens[] = {
      {"id", 256}, {"source", 1024}, {"type", 256}};
  // Parallel to `tokens`: entry i is read under `tokens[i].first` and stored through `targets[i]`.
  // Both arrays and the loop bound must change together.
  std::string* targets[] = {&trigger.id, &trigger.source, &trigger.type};
  for (std::size_t i = 0; i < 3; ++i) {
    PARLOX_READ(text, r.string(tokens[i].first));
    if (!is_trigger_token(text, tokens[i].second)) {
      return std::unexpected(r.invalid(tokens[i].first));
    }
    *targets[i] = text;
  }
  // Unlike the three tokens, the subject is limited only in length and may contain spaces.
  PARLOX_READ(subject, bounded_text(r, "subject", 256));
  trigger.subject = std::move(subject);
  PARLOX_READ(time, r.opt_string("time"));
  if (time) {
    // The local variable `time` does not hide the namespace here, since a name before `::` is
    // looked up only among namespaces, types and templates. The text is checked and then kept as
    // written, so its offset and fraction digits survive.
    if (!time::is_rfc3339(*time)) {
      return std::unexpected(r.invalid("time"));
    }
    trigger.time = std::string(*time);
  }
  return trigger;
}

// Needs the parts that were already parsed, because a discovery turn may not carry a file or go to
// a group. Either case faults the whole "discovery" member before its own members are read.
Result<std::optional<Discovery>> parse_discovery(const Reader& body, bool to_group,
                                                 const std::vector<Part>& parts) {
  PARLOX_READ(value, body.opt_object("discovery"));
  if (value == nullptr) {
    return std::nullopt;
  }
  bool has_file =
      std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.file() != nullptr; });
  if (to_group || has_file) {
    return std::unexpected(body.invalid("discovery"));
  }
  Reader r(body.field("discovery"), *value);
  Discovery d;
  // The range 0 to 7 fits the 8-bit field, so the cast loses nothing.
  PARLOX_READ(seq, r.integer("seq", 0, 7));
  d.seq = static_cast<std::uint8_t>(seq);
  PARLOX_READ(input, r.integer("input_tokens", 0, 1'048'576));
  d.input_tokens = input;
  PARLOX_READ(output, r.integer("output_tokens", 0, 32'768));
  d.output_tokens = output;
  PARLOX_READ(attempt, r.opt_string("attempt_id"));
  if (attempt) {
    d.attempt_id = std::string(*attempt);
  }
  return d;
}

// To an agent the member itself is forbidden, even as an empty array. To a group it is optional,
// and absent and empty both give an empty list.
Result<std::vector<address::Address>> parse_mentions(const Reader& body, bool to_group) {
  if (!to_group) {
    if (auto f = body.forbid("mentions"); !f) {
      return std::unexpected(f.error());
    }
    return std::vector<address::Address>{};
  }
  PARLOX_READ(elements, body.opt_array("mentions"));
  std::vector<address::Address> mentions;
  if (!elements) {
    return mentions;
  }
  if (elements->size() > kMaxMentions) {
    return std::unexpected(body.invalid("mentions"));
  }
  const std::string path = body.field("mentions");
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const std::string* text = (*elements)[i].if_string();
    auto address = text ? address::Address::parse(*text) : std::nullopt;
    // `!address` is tested first, so the dereference in the search runs only on a parsed address.
    // A repeat is reported at the later position: two equal entries give "body.mentions[1]". The
    // linear search stays cheap because the list has at most five entries.
    if (!address || std::find(mentions.begin(), mentions.end(), *address) != mentions.end()) {
      return std::unexpected(Invalid(validate::index_path(path, i), Kind::kInvalid));
    }
    mentions.push_back(std::move(*address));
  }
  return mentions;
}

// Parts come first because `parse_discovery` looks through them. It gets `text.parts`, since the
// local `parts` has been moved from by then.
Result<Body> parse_text(const Reader& r, bool to_group) {
  Text text;
  PARLOX_READ(parts, parse_parts(r, 1));
  text.parts = std::move(parts);
  PARLOX_READ(mentions, parse_mentions(r, to_group));
  text.mentions = std::move(mentions);
  PARLOX_READ(discovery, parse_discovery(r, to_group, text.parts));
  text.discovery = std::move(discovery);
  return Body{std::move(text)};
}

// An absent member and an empty object both give a `Limits` with neither field set. The upper
// bounds, 1000 and 86400, fit the 32-bit fields.
Result<Limits> parse_limits(const Reader& body) {
  PARLOX_READ(value, body.opt_object("limits"));
  Limits limits;
  if (value == nullptr) {
    return limits;
  }
  Reader r(body.field("limits"), *value);
  PARLOX_READ(turns, r.opt_integer("max_turns", 1, 1'000));
  PARLOX_READ(timeout, r.opt_integer("timeout_s", 1, 86'400));
  if (turns) {
    limits.max_turns = static_cast<std::uint32_t>(*turns);
  }
  if (timeout) {
    limits.timeout_s = static_cast<std::uint32_t>(*timeout);
  }
  return limits;
}

Result<Body> parse_task(const Reader& r, bool to_group) {
  Task task;
  PARLOX_READ(title, r.string("title"));
  // Counted in characters: a title of 200 three-byte characters takes 600 bytes and is accepted.
  if (std::size_t n = char_count(title); n < 1 || n > 200) {
    return std::unexpected(r.invalid("title"));
  }
  task.title = title;
  PARLOX_READ(parts, parse_parts(r, 1));
  task.parts = std::move(parts);
  PARLOX_READ(ws, workspace(r));
  task.workspace = std::move(ws);
  PARLOX_READ(collapse, r.opt_string("collapse_key"));
  if (collapse) {
    // Accepts 1 to 128 bytes of printable ASCII without the space (0x21 to 0x7E). Bytes of
    // multi-byte characters fall outside this range whether `char` is signed or not.
    bool ok = !collapse->empty() && collapse->size() <= 128 &&
              std::all_of(collapse->begin(), collapse->end(),
                          [](char c) { return c >= 0x21 && c <= 0x7E; });
    if (!ok) {
      return std::unexpected(r.invalid("collapse_key"));
    }
    task.collapse_key = std::string(*collapse);
  }
  PARLOX_READ(schema, r.opt_object("output_schema"));
  if (schema != nullptr) {
    task.output_schema = *schema;
  }
  PARLOX_READ(level, wake_level(r));
  task.required_level = level;
  PARLOX_READ(deadline, r.opt_string("deadline"));
  if (deadline) {
    // Takes a stricter form than a trigger's time: "2026-01-01T00:00:00.000+00:00" is refused
    // here, while a trigger may carry an offset.
    task.deadline = time::Timestamp::parse(*deadline);
    if (!task.deadline) {
      return std::unexpected(r.invalid("deadline"));
    }
  }
  PARLOX_READ(limits, parse_limits(r));
  task.limits = limits;
  PARLOX_READ(trigger_value, r.opt_object("trigger"));
  if (trigger_value != nullptr) {
    PARLOX_READ(trigger, parse_trigger(Reader(r.field("trigger"), *trigger_value)));
    task.trigger = std::move(trigger);
  }
  PARLOX_READ(based_on, opt_message_id(r, "based_on"));
  task.based_on = std::move(based_on);
  // A task to a group must name its assignee, and a task to an agent must not carry the member at
  // all. This comes last, so a fault in another checked member is reported first.
  if (to_group) {
    PARLOX_READ(assignee, r.string("assignee"));
    task.assignee = address::Address::parse(assignee);
    if (!task.assignee) {
      return std::unexpected(r.invalid("assignee"));
    }
  } else if (auto f = r.forbid("assignee"); !f) {
    return std::unexpected(f.error());
  }
  return Body{std::move(task)};
}

// Tests the keys in the given order and returns the fault of the first one that is present.
std::expected<void, Invalid> forbid_all(const Reader& r,
                                        std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto f = r.forbid(key); !f) {
      return f;
    }
  }
  return {};
}

// The state decides which members may appear. "rejected" requires "reason", and the reason
// "coalesced" in turn requires "coalesced_into"; in other combinations the member is forbidden
// rather than ignored. A message that carries "reason":"busy" with state "working" is therefore a
// fault.
Result<Body> parse_task_update(const Reader& r) {
  TaskUpdate update;
  PARLOX_READ(task_id, message_id(r, "task_id"));
  update.task_id = std::move(task_id);
  PARLOX_READ(state, word_field<UpdateState>(r, "state", kUpdateStates));
  update.state = state;
  if (state == UpdateState::kRejected) {
    PARLOX_READ(reason, word_field<RejectReason>(r, "reason", kRejectWords));
    update.reason = reason;
    if (reason == RejectReason::kCoalesced) {
      PARLOX_READ(into, message_id(r, "coalesced_into"));
      // The text has already passed the message id check; it is stored as an `Id`, whereas
      // `task_id` stays text.
      update.coalesced_into = id::Id::parse(id::Kind::kMsg, into);
    } else if (auto f = r.forbid("coalesced_into"); !f) {
      return std::unexpected(f.error());
    }
  } else if (auto f = forbid_all(r, {"reason", "coalesced_into"}); !f) {
    return std::unexpected(f.error());
  }
  PARLOX_READ(note, bounded_text(r, "note", 1'000));
  update.note = std::move(note);
  // Here "parts" may be left out, unlike in a task result. Absent and empty both give an empty
  // vector, so a caller cannot tell them apart.
  if (r.get("parts") != nullptr) {
    PARLOX_READ(parts, parse_parts(r, 0));
    update.parts = std::move(parts);
  }
  return Body{std::move(update)};
}

// The turn count and duration are required. The token counts are optional and stay empty when
// absent, so an unreported count differs from a reported 0. The lower bound 0 lets the signed
// values be cast to unsigned.
Result<Usage> parse_usage(const Reader& r) {
  Usage usage;
  PARLOX_READ(runtime, r.string("runtime"));
  if (!is_identifier(runtime)) {
    return std::unexpected(r.invalid("runtime"));
  }
  usage.runtime = runtime;
  PARLOX_READ(turns, r.integer("turns", 0, kMaxSafe));
  PARLOX_READ(duration, r.integer("duration_ms", 0, kMaxSafe));
  PARLOX_READ(input, r.opt_integer("input_tokens", 0, kMaxSafe));
  PARLOX_READ(output, r.opt_integer("output_tokens", 0, kMaxSafe));
  usage.turns = static_cast<std::uint64_t>(turns);
  usage.duration_ms = static_cast<std::uint64_t>(duration);
  if (input) {
    usage.input_tokens = static_cast<std::uint64_t>(*input);
  }
  if (output) {
    usage.output_tokens = static_cast<std::uint64_t>(*output);
  }
  return usage;
}

// "reason" is required for a failed result and forbidden for a completed or canceled one. "parts"
// must be present but may be empty, and is checked after the reason.
Result<Body> parse_task_result(const Reader& r) {
  TaskResult result;
  PARLOX_READ(task_id, message_id(r, "task_id"));
  result.task_id = std::move(task_id);
  PARLOX_READ(state, word_field<ResultState>(r, "state", kResultStates));
  result.state = state;
  if (state == ResultState::kFailed) {
    PARLOX_READ(reason, word_field<FailReason>(r, "reason", kFailWords));
    result.reason = reason;
  } else if (auto f = r.forbid("reason"); !f) {
    return std::unexpected(f.error());
  }
  PARLOX_READ(parts, parse_parts(r, 0));
  result.parts = std::move(parts);
  PARLOX_READ(usage_value, r.opt_object("usage"));
  if (usage_value != nullptr) {
    PARLOX_READ(usage, parse_usage(Reader(r.field("usage"), *usage_value)));
    result.usage = std::move(usage);
  }
  return Body{std::move(result)};
}

Result<Body> parse_task_input(const Reader& r) {
  TaskInput input;
  PARLOX_READ(task_id, message_id(r, "task_id"));
  input.task_id = std::move(task_id);
  // The minimum of 1 means that an input message without content is refused.
  PARLOX_READ(parts, parse_parts(r, 1));
  input.parts = std::move(parts);
  return Body{std::move(input)};
}

Result<Body> parse_task_cancel(const Reader& r) {
  TaskCancel cancel;
  PARLOX_READ(task_id, message_id(r, "task_id"));
  cancel.task_id = std::move(task_id);
  PARLOX_READ(reason, bounded_text(r, "reason", 500));
  cancel.reason = std::move(reason);
  return Body{std::move(cancel)};
}

Result<Body> parse_probe(const Reader& r) {
  Probe probe;
  PARLOX_READ(level, wake_level(r));
  probe.required_level = level;
  PARLOX_READ(ws, workspace(r));
  probe.workspace = std::move(ws);
  return Body{std::move(probe)};
}

Result<Body> parse_probe_result(const Reader& r) {
  ProbeResult result;
  PARLOX_READ(probe_id, message_id(r, "probe_id"));
  result.probe_id = std::move(probe_id);
  PARLOX_READ(ready, r.boolean("ready"));
  result.ready = ready;
  // The array has no size check of its own, but repeats are refused and there are eleven known
  // words (nine reject reasons and two more), so at most eleven entries are accepted.
  PARLOX_READ(elements, r.array("missing"));
  const std::string path = r.field("missing");
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string* word = elements[i].if_string();
    // The null test comes first because `if_string` gives null for an element that is not a
    // string. A false `known` also keeps the repeat search below from dereferencing it.
    bool known = word != nullptr && (parse_reject_reason(*word) || *word == "net_unreachable" ||
                                     *word == "mcp_unreachable");
    if (!known ||
        std::find(result.missing.begin(), result.missing.end(), *word) != result.missing.end()) {
      return std::unexpected(Invalid(validate::index_path(path, i), Kind::kInvalid));
    }
    result.missing.push_back(*word);
  }
  // The two members must agree: ready with an empty list, or not ready with at least one entry.
  // `true` with ["busy"] compares true with false and fails; `false` with [] compares false with
  // true and fails as well.
  if (ready != result.missing.empty()) {
    return std::unexpected(r.invalid("missing"));
  }
  return Body{std::move(result)};
}

}  // namespace

std::optional<MessageType> parse_type(std::string_view word) {
  return parse_enum<MessageType>(kTypeWords, word);
}
// `operator[]` does no bounds check, so the value must be a real enumerator. The same holds for
// the other `*_word` functions.
std::string_view type_word(MessageType type) { return kTypeWords[static_cast<std::size_t>(type)]; }

std::optional<Level> parse_level(std::string_view word) {
  auto i = find_word(kLevelWords, word);
  return i ? std::optional<Level>(static_cast<Level>(*i)) : std::nullopt;
}
std::optional<Level> parse_required_level(std::string_view word) {
  auto level = parse_level(word);
  // An empty optional does not equal `kL0`, so an unknown word passes through as empty, and "L0"
  // is turned into empty here.
  return level == Level::kL0 ? std::nullopt : level;
}
std::string_view level_word(Level level) { return kLevelWords[static_cast<std::size_t>(level)]; }

std::optional<RejectReason> parse_reject_reason(std::string_view word) {
  return parse_enum<RejectReason>(kRejectWords, word);
}
std::string_view reject_reason_word(RejectReason reason) {
  return kRejectWords[static_cast<std::size_t>(reason)];
}

std::optional<FailReason> parse_fail_reason(std::string_view word) {
  return parse_enum<FailReason>(kFailWords, word);
}
std::string_view update_state_word(UpdateState state) {
  return kUpdateStates[static_cast<std::size_t>(state)];
}

std::string_view result_state_word(ResultState state) {
  return kResultStates[static_cast<std::size_t>(state)];
}

std::string_view fail_reason_word(FailReason reason) {
  return kFailWords[static_cast<std::size_t>(reason)];
}

// Returns pointers into this body's own parts. They must not be used after the body is destroyed
// or its parts are changed, so do not call this on a temporary and keep the result.
std::vector<const FilePart*> Body::file_parts() const {
  const std::vector<Part>* parts = std::visit(
      [](const auto& b) -> const std::vector<Part>* {
        // Decided at compile time for each alternative: one with a `parts` member gives its
        // vector, the others give null. A new body type that has `parts` is picked up without a
        // change here.
        if constexpr (requires { b.parts; }) {
          return &b.parts;
        } else {
          return nullptr;
        }
      },
      value);
  std::vector<const FilePart*> files;
  if (parts != nullptr) {
    for (const Part& p : *parts) {
      if (const FilePart* f = p.file()) {
        files.push_back(f);
      }
    }
  }
  return files;
}

// `to_group` reaches only the text and task parsers; the other types follow the same rules for
// both kinds of recipient.
std::expected<Body, Invalid> parse_body(MessageType type, const json::Value& body, bool to_group) {
  // Must precede the `Reader`, whose member reads expect an object. The path is the bare "body",
  // as no member is at fault.
  if (body.if_object() == nullptr) {
    return std::unexpected(Invalid("body", Kind::kInvalid));
  }
  const Reader r("body", body);
  switch (type) {
    case MessageType::kText:
      return parse_text(r, to_group);
    case MessageType::kTask:
      return parse_task(r, to_group);
    case MessageType::kTaskUpdate:
      return parse_task_update(r);
    case MessageType::kTaskResult:
      return parse_task_result(r);
    case MessageType::kTaskInput:
      return parse_task_input(r);
    case MessageType::kTaskCancel:
      return parse_task_cancel(r);
    case MessageType::kProbe:
      return parse_probe(r);
    case MessageType::kProbeResult:
      return parse_probe_result(r);
  }
  // Reached only if `type` holds a value outside the enumerators, for example after a cast from a
  // number.
  return std::unexpected(Invalid("body", Kind::kInvalid));
}

}  // namespace parlox_proto::message
