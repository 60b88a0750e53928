/*
 * Edits TOML by splicing its text. Document::reset is where an edit ends up: toml++ parses the new
 * text into a tree, then Scanner walks the same text and records byte offsets for headers, keys
 * and values as Sections. Queries combine the two, taking values from the tree and positions from
 * the sections. Editing methods build a changed copy of the text and hand it to reset, which
 * replaces text, tree and sections together. Offsets, Items and Section pointers therefore hold
 * just until the next successful edit and must be looked up again afterwards.
 */
#include "client/state/toml_document.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <utility>

namespace parlox_client::toml_document {

// Byte offsets into the document text, as half-open ranges. A multi-line value makes one KeyLine
// span several physical lines.
struct KeyLine {
  std::vector<std::string> key;
  std::size_t line_begin = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  std::size_t line_end = 0;  // after the line's newline, or the end of the text
};

// One header with the key lines below it. The first Section of a document is the root, which holds
// the lines above any header and exists even when there are none.
struct Document::Section {
  bool header = false;  // false only for the root section
  bool array = false;
  std::vector<std::string> path;
  std::size_t trivia_begin = 0;  // start of the blank and comment lines above the header
  std::size_t header_end = 0;
  std::vector<KeyLine> entries;
  std::size_t content_end = 0;  // end of the last entry line, or of the header line
};

namespace {

using Section = Document::Section;

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Scans text that toml++ has accepted; it only has to find where things stand.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Handles one blank line, comment, header or key line per turn. Blank and comment lines are not
  // stored; they fall between last_content_end and the next header, which claims them as its
  // trivia. In "a = 1\n\n# c\n[t]\n" the entry ends at 6, so [t] gets trivia_begin 6 and
  // header_end 15.
  std::vector<Section> sections() {
    std::vector<Section> out(1);
    std::size_t last_content_end = 0;
    while (pos_ < s_.size()) {
      const std::size_t line_begin = pos_;
      skip_blanks();
      if (pos_ >= s_.size()) {
        break;
      }
      const char c = s_[pos_];
      if (c == '\n' || c == '\r') {
        end_line();
        continue;
      }
      if (c == '#') {
        end_line();
        continue;
      }
      if (c == '[') {
        Section sec;
        sec.header = true;
        ++pos_;
        if (peek('[')) {
          sec.array = true;
          ++pos_;
        }
        sec.path = key();
        // Takes one bracket for [x] and both for [[x]]; end_line then drops a trailing comment.
        while (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
        }
        end_line();
        sec.trivia_begin = last_content_end;
        sec.header_end = pos_;
        sec.content_end = pos_;
        last_content_end = pos_;
        out.push_back(std::move(sec));
        continue;
      }
      KeyLine kv;
      kv.line_begin = line_begin;
      kv.key = key();
      skip_blanks();
      ++pos_;  // '='
      skip_blanks();
      kv.value_begin = pos_;
      // Must consume the whole value, across newlines if need be, or the rest of a multi-line
      // array would be read as new key lines.
      value();
      kv.value_end = pos_;
      end_line();
      kv.line_end = pos_;
      out.back().entries.push_back(std::move(kv));
      out.back().content_end = pos_;
      last_content_end = pos_;
    }
    return out;
  }

  // The end of the last element of the array (or, `keyed`, the last value of the inline table)
  // that starts at the current position; nothing when it is empty.
  std::optional<std::size_t> last_entry(bool keyed) {
    const char close = keyed ? '}' : ']';
    ++pos_;  // '[' or '{'
    std::optional<std::size_t> last;
    while (pos_ < s_.size()) {
      skip_space_and_comments();
      if (pos_ >= s_.size() || s_[pos_] == close) {
        break;
      }
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (keyed) {
        // The key's parts are not needed here; the call just moves past them.
        key();
        skip_blanks();
        ++pos_;  // '='
        skip_blanks();
      }
      value();
      last = pos_;
    }
    return last;
  }

  // Lets an edit start last_entry at an Item's value_begin, where the opening bracket stands.
  void seek(std::size_t pos) { pos_ = pos; }

 private:
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool starts(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }

  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }
  void skip_space_and_comments() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        // Stops at the newline, which the outer loop then takes as white space.
        while (pos_ < s_.size() && s_[pos_] != '\n') {
          ++pos_;
        }
      } else {
        break;
      }
    }
  }
  // Past the rest of the line: blanks, a comment, the newline.
  void end_line() {
    while (pos_ < s_.size() && s_[pos_] != '\n') {
      ++pos_;
    }
    if (pos_ < s_.size()) {
      ++pos_;
    }
  }

  // Encodes one code point in one to four bytes. U+00E9 takes the two-byte branch: 0xc0 | 3 =
  // 0xc3, then 0x80 | 0x29 = 0xa9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  std::string basic_key() {
    std::string out;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] != '\\') {
        out.push_back(s_[pos_++]);
        continue;
      }
      const char e = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
      // Steps over the backslash and the escape letter together, so an escaped quote cannot end
      // the loop.
      pos_ += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'e':
          out.push_back('\x1b');
          break;
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'u' ? 4 : 8;
          // Relies on toml++ having checked the hex digits, because std::stoul throws when it
          // finds none.
          const std::uint32_t cp = static_cast<std::uint32_t>(
              std::stoul(std::string(s_.substr(pos_, digits)), nullptr, 16));
          pos_ += digits;
          append_utf8(out, cp);
          break;
        }
        default:
          out.push_back(e);
          break;
      }
    }
    ++pos_;
    return out;
  }

  // Splits a dotted key into decoded parts, allowing blanks around the dots: a . "b.c" gives {a,
  // b.c}. The result has at least one part, which is why callers may read key[0] unchecked.
  std::vector<std::string> key() {
    std::vector<std::string> parts;
    while (true) {
      skip_blanks();
      if (peek('"')) {
        parts.push_back(basic_key());
      } else if (peek('\'')) {
        // A literal key has no escapes, so the next single quote ends it.
        const std::size_t end = s_.find('\'', pos_ + 1);
        parts.emplace_back(s_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end + 1;
      } else {
        const std::size_t begin = pos_;
        while (pos_ < s_.size() && (ascii_alnum(s_[pos_]) || s_[pos_] == '_' || s_[pos_] == '-')) {
          ++pos_;
        }
        parts.emplace_back(s_.substr(begin, pos_ - begin));
      }
      skip_blanks();
      if (!peek('.')) {
        return parts;
      }
      ++pos_;
    }
  }

  // Steps over a string of either quote kind, single-line or multi-line, without decoding it. An
  // empty "" is not followed by a third quote and takes the single-line path.
  void quoted(char q) {
    const std::string triple(3, q);
    if (starts(triple)) {
      pos_ += 3;
      while (pos_ < s_.size()) {
        // A backslash escapes just in double-quoted strings; in single-quoted ones it is an
        // ordinary character.
        if (q == '"' && s_[pos_] == '\\') {
          pos_ += 2;
        } else if (starts(triple)) {
          pos_ += 3;
          // Content may end in one or two quotes right before the delimiter, so up to five can
          // stand in a row. Without this the extra ones would be left over as the start of another
          // string.
          for (int extra = 0; extra < 2 && peek(q); ++extra) {
            ++pos_;
          }
          return;
        } else {
          ++pos_;
        }
      }
      return;
    }
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != q) {
      pos_ += (q == '"' && s_[pos_] == '\\') ? 2 : 1;
    }
    ++pos_;
  }

  // Leaves the position right after the value. Arrays and inline tables recurse through
  // last_entry, so nested brackets, strings and comments inside them are skipped properly.
  void value() {
    if (pos_ >= s_.size()) {
      return;
    }
    switch (s_[pos_]) {
      case '"':
      case '\'':
        return quoted(s_[pos_]);
      case '[':
      case '{':
        last_entry(s_[pos_] == '{');
        ++pos_;  // the closing bracket
        return;
      default:
        break;
    }
    const std::size_t begin = pos_;
    auto scalar_end = [&] {
      while (pos_ < s_.size() &&
             std::string_view(" \t\r\n,]}#").find(s_[pos_]) == std::string_view::npos) {
        ++pos_;
      }
    };
    scalar_end();
    // A local date-time may separate date and time with a blank: 1979-05-27 07:32:00.
    const std::string_view token = s_.substr(begin, pos_ - begin);
    // Without this check value_end would fall after the date, and replace_value would leave the
    // old time standing behind the new value. The digits and colon tell a time from other text
    // after the blank.
    if (token.size() == 10 && token[4] == '-' && token[7] == '-' && peek(' ') &&
        pos_ + 3 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])) &&
        std::isdigit(static_cast<unsigned char>(s_[pos_ + 2])) && s_[pos_ + 3] == ':') {
      ++pos_;
      scalar_end();
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// A strict prefix: {a, b} has prefix {a}, but {a} does not. With a one-part prefix a match
// therefore guarantees that path[1] exists.
bool has_prefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Turns the toml++ exception into a message with line and column, so callers deal with
// std::expected alone.
std::expected<std::unique_ptr<toml::table>, std::string> parse_tree(const std::string& text) {
  try {
    return std::make_unique<toml::table>(toml::parse(std::string_view(text)));
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(
        fmt::format("{} at line {}, column {}", e.description(), at.line, at.column));
  }
}

}  // namespace

// These are defaulted here, not in the header, because the members need toml::table and Section to
// be complete types. Moving a Document keeps its sections valid, as they store offsets instead of
// pointers into the text.
Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Document, std::string> Document::parse(std::string text) {
  Document doc;
  if (auto ok = doc.reset(std::move(text)); !ok) {
    return std::unexpected(ok.error());
  }
  return doc;
}

// Parses before assigning anything, so a rejected text leaves the document unchanged. Scanner must
// run last: it views text_, and it depends on toml++ having accepted that text.
std::expected<void, std::string> Document::reset(std::string text) {
  auto tree = parse_tree(text);
  if (!tree) {
    return std::unexpected(tree.error());
  }
  tree_ = std::move(*tree);
  text_ = std::move(text);
  sections_ = Scanner(text_).sections();
  return {};
}

const toml::table& Document::tree() const { return *tree_; }

// Counts headers, not array elements, so an inline array gives 0, and [[key.sub]] is left out
// because its path has two parts.
std::size_t Document::count(std::string_view key) const {
  return static_cast<std::size_t>(std::count_if(
      sections_.begin(), sections_.end(),
      [&](const Section& s) { return s.array && s.path.size() == 1 && s.path[0] == key; }));
}

// The tree tells whether the key exists, and the sections tell how it is written. A root line
// comes first: workspace = [] has zero elements and zero headers, so the count comparison below
// would otherwise call it an array of tables.
Shape Document::shape(std::string_view key) const {
  const toml::node* node = tree_->get(key);
  if (node == nullptr) {
    return Shape::kAbsent;
  }
  const auto& root = sections_.front();
  const bool root_line = std::any_of(root.entries.begin(), root.entries.end(),
                                     [&](const KeyLine& kv) { return kv.key[0] == key; });
  if (root_line) {
    return Shape::kOther;
  }
  if (const toml::array* arr = node->as_array(); arr != nullptr && count(key) == arr->size()) {
    return Shape::kArrayOfTables;
  }
  // A key that exists just through [key.sub] has no header of its own and ends as kOther.
  const bool header = std::any_of(sections_.begin(), sections_.end(), [&](const Section& s) {
    return !s.array && s.path.size() == 1 && s.path[0] == key;
  });
  return header && node->is_table() ? Shape::kHeaderTable : Shape::kOther;
}

// Answers from the tree, so it also finds tables written inline, for which section_of returns
// nullptr. An index past the end, or a node of another type, gives nullptr too.
const toml::table* Document::table(const TableRef& t) const {
  const toml::node* node = tree_->get(t.key);
  if (node == nullptr) {
    return nullptr;
  }
  if (!t.index) {
    const toml::table* top = node->as_table();
    if (top == nullptr || !t.sub) {
      return top;
    }
    const toml::node* sub = top->get(*t.sub);
    return sub == nullptr ? nullptr : sub->as_table();
  }
  const toml::array* arr = node->as_array();
  if (arr == nullptr || *t.index >= arr->size()) {
    return nullptr;
  }
  return (*arr)[*t.index].as_table();
}

// Finds the header that a TableRef names, or nullptr when the table is not written with one. The
// result points into sections_, so reset invalidates it.
const Section* Document::section_of(const TableRef& t) const {
  // Without an index the two-part header is matched directly, since [key.sub] may stand without
  // [key].
  if (t.sub && !t.index) {
    for (const Section& s : sections_) {
      if (s.header && !s.array && s.path.size() == 2 && s.path[0] == t.key && s.path[1] == *t.sub) {
        return &s;
      }
    }
    return nullptr;
  }
  std::size_t seen = 0;
  const Section* top = nullptr;
  for (const Section& s : sections_) {
    if (!s.header || s.path.size() != 1 || s.path[0] != t.key || s.array != t.index.has_value()) {
      continue;
    }
    // seen advances just on headers that match the key, so index 1 picks the second [[key]]
    // whatever tables lie between.
    if (!t.index || seen++ == *t.index) {
      top = &s;
      break;
    }
  }
  if (top == nullptr || !t.sub) {
    return top;
  }
  // The search stays within one array element, as each element may have its own [key.sub]. Passing
  // no sub also ends the mutual recursion with sub_sections after one level.
  for (const Section* s : sub_sections(TableRef{t.key, t.index, std::nullopt})) {
    if (!s->array && s->path.size() == 2 && s->path[1] == *t.sub) {
      return s;
    }
  }
  return nullptr;
}

// Collects the headers below the table's own whose path goes deeper than t.key; t.sub plays no
// part. For [[w]] [w.env] [[w]] [w.env], index 0 yields the first [w.env] alone, because the
// second [[w]] ends the walk.
std::vector<const Section*> Document::sub_sections(const TableRef& t) const {
  std::vector<const Section*> out;
  const Section* own = section_of(TableRef{t.key, t.index, std::nullopt});
  if (own == nullptr) {
    return out;
  }
  const std::vector<std::string> prefix{t.key};
  for (const Section* s = own + 1; s != sections_.data() + sections_.size(); ++s) {
    if (t.index && s->array && s->path == prefix) {
      break;  // the next element of the array
    }
    if (has_prefix(s->path, prefix)) {
      out.push_back(s);
    }
  }
  return out;
}

// Takes the node from the tree and the kind from the text. Just kValue comes with offsets, so an
// edit that uses value_begin must check for that kind first.
Item Document::item(const TableRef& t, std::string_view key) const {
  Item out;
  const toml::table* tbl = table(t);
  out.node = tbl ? tbl->get(key) : nullptr;
  const Section* own = section_of(t);
  if (own == nullptr) {
    // The table has no header; a value found in the tree is then real but has no key line to edit.
    out.kind = out.node ? Item::Kind::kOther : Item::Kind::kAbsent;
    return out;
  }
  for (const KeyLine& kv : own->entries) {
    if (kv.key[0] != key) {
      continue;
    }
    // A dotted line such as x.y = 1 makes x a table, not a value.
    if (kv.key.size() > 1) {
      out.kind = Item::Kind::kTable;
      return out;
    }
    out.kind = Item::Kind::kValue;
    out.value_begin = kv.value_begin;
    out.value_end = kv.value_end;
    return out;
  }
  // Stops here because sub_sections goes by t.key and would offer the siblings of the sub-table as
  // its keys.
  if (t.sub) {
    out.kind = out.node ? Item::Kind::kOther : Item::Kind::kAbsent;
    return out;
  }
  for (const Section* s : sub_sections(t)) {
    if (s->path[1] == key) {
      out.kind = Item::Kind::kTable;
      return out;
    }
  }
  out.kind = out.node ? Item::Kind::kOther : Item::Kind::kAbsent;
  return out;
}

// Own lines come before sub-tables. The set drops repeats, so x.y and x.z together give a single
// x.
std::vector<std::string> Document::keys(const TableRef& t) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& k) {
    if (seen.insert(k).second) {
      out.push_back(k);
    }
  };
  if (const Section* own = section_of(t)) {
    for (const KeyLine& kv : own->entries) {
      add(kv.key[0]);
    }
  }
  for (const Section* s : sub_sections(t)) {
    add(s->path[1]);
  }
  return out;
}

// Expects a kValue Item from the current text whose value is an array. Going right behind the last
// element keeps a trailing comma correct: adding 3 to "[1, 2,]" gives "[1, 2, 3,]". An empty array
// takes the element directly after its bracket.
std::expected<void, std::string> Document::append_to_array(const Item& item,
                                                           std::string_view element) {
  Scanner scan(text_);
  scan.seek(item.value_begin);
  const auto last = scan.last_entry(false);
  std::string text = text_;
  if (last) {
    text.insert(*last, fmt::format(", {}", element));
  } else {
    text.insert(item.value_begin + 1, element);
  }
  return reset(std::move(text));
}

// Like append_to_array, but for an inline table. Both key and value are inserted as TOML text, so
// a key that needs quotes must come through render_key.
std::expected<void, std::string> Document::append_to_inline_table(const Item& item,
                                                                  std::string_view key,
                                                                  std::string_view value) {
  Scanner scan(text_);
  scan.seek(item.value_begin);
  const auto last = scan.last_entry(true);
  std::string text = text_;
  if (last) {
    text.insert(*last, fmt::format(", {} = {}", key, value));
  } else {
    // "{}" or "{ }": the new entry takes the place of what stood between the braces.
    const std::size_t close = text_.find('}', item.value_begin);
    text.replace(item.value_begin, close + 1 - item.value_begin,
                 fmt::format("{{ {} = {} }}", key, value));
  }
  return reset(std::move(text));
}

// Replaces just the value's own bytes, so a comment behind it stays. The new value must already be
// TOML text, for instance from quote.
std::expected<void, std::string> Document::replace_value(const Item& item, std::string_view value) {
  std::string text = text_;
  text.replace(item.value_begin, item.value_end - item.value_begin, value);
  return reset(std::move(text));
}

std::expected<void, std::string> Document::insert_entry(const TableRef& t, std::string_view key,
                                                        std::string_view value) {
  const Section* own = section_of(t);
  if (own == nullptr) {
    return std::unexpected(fmt::format("no table {}", t.key));
  }
  // content_end lies before the blank and comment lines that belong to the next header, so those
  // stay with that header.
  std::size_t at = own->content_end;
  std::string indent;
  if (!own->entries.empty()) {
    const KeyLine& last = own->entries.back();
    // Copies the indentation of the last key line, so the new line matches its neighbours; a table
    // without entries gets none.
    const std::size_t first = text_.find_first_not_of(" \t", last.line_begin);
    indent = text_.substr(last.line_begin, first - last.line_begin);
  }
  std::string line = fmt::format("{}{} = {}\n", indent, key, value);
  // The last line of a text may lack its newline, and the new entry would otherwise be glued to
  // it.
  if (at > 0 && text_[at - 1] != '\n') {
    line.insert(0, "\n");
  }
  std::string text = text_;
  text.insert(at, line);
  return reset(std::move(text));
}

// A key can be spread over several dotted lines and sub-table headers, so the ranges are gathered
// first and cut afterwards. Comments above a removed key line stay; those above a removed header
// go with it. When nothing matches, the text stays the same and the call succeeds.
std::expected<void, std::string> Document::remove_item(const TableRef& t, std::string_view key) {
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  if (const Section* own = section_of(t)) {
    for (const KeyLine& kv : own->entries) {
      if (kv.key[0] == key) {
        cuts.emplace_back(kv.line_begin, kv.line_end);
      }
    }
  }
  for (const Section* s : sub_sections(t)) {
    if (s->path[1] == key) {
      cuts.emplace_back(s->trivia_begin, s->content_end);
    }
  }
  std::string text = text_;
  // Descending order, so that each erase leaves the offsets still to come valid. With cuts 10-20
  // and 30-40, erasing the first one first would move the second to 20-30.
  std::sort(cuts.rbegin(), cuts.rend());
  for (const auto& [begin, end] : cuts) {
    text.erase(begin, end - begin);
  }
  return reset(std::move(text));
}

// A table without a header counts as already removed and gives success. Removing an array element
// shifts the later ones, so what was index 1 is index 0 afterwards.
std::expected<void, std::string> Document::remove_table(const TableRef& t) {
  const Section* own = section_of(t);
  if (own == nullptr) {
    return {};
  }
  std::vector<std::pair<std::size_t, std::size_t>> cuts{{own->trivia_begin, own->content_end}};
  for (const Section* s : sub_sections(t)) {
    cuts.emplace_back(s->trivia_begin, s->content_end);
  }
  std::string text = text_;
  // Erases from the back, for the same reason as in remove_item.
  std::sort(cuts.rbegin(), cuts.rend());
  for (const auto& [begin, end] : cuts) {
    text.erase(begin, end - begin);
  }
  return reset(std::move(text));
}

std::expected<void, std::string> Document::append_table(std::string_view header,
                                                        const std::vector<std::string>& lines) {
  std::string text = text_;
  if (!text.empty() && text.back() != '\n') {
    text.push_back('\n');
  }
  // Separates the new table from existing text by a blank line; an empty document starts directly
  // with the header.
  if (!text.empty() && !text.ends_with("\n\n")) {
    text.push_back('\n');
  }
  text += header;
  text.push_back('\n');
  for (const std::string& line : lines) {
    text += line;
    text.push_back('\n');
  }
  return reset(std::move(text));
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// The empty key is tested separately because all_of is true for an empty range, yet TOML has no
// bare form for it.
std::string render_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return ascii_alnum(c) || c == '_' || c == '-';
  });
  return bare ? std::string(key) : quote(key);
}

}  // namespace parlox_client::toml_document
