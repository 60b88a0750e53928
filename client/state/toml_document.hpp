// A TOML document that is edited as text: toml++ checks the text and answers questions about
// values, a small scanner of our own finds where each header, key and value stands, and every
// edit splices the text, so comments, blank lines, key order, quoting and spacing of everything
// an edit does not touch stay exactly as they were.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace toml {
inline namespace v3 {
class node;
class table;
}  // namespace v3
}  // namespace toml

namespace parlox_client::toml_document {

// A top-level table: the one [key] table, or element `index` of the [[key]] tables; with a
// `sub` key, its sub-table written as a [key.sub] header. `table` and `item` look into such a
// sub-table only when there is no `index` (a [key.sub] header needs no [key] header above it),
// and `item` then sees only its own key lines; `insert_entry` honours `sub` in both forms.
struct TableRef {
  std::string key;
  std::optional<std::size_t> index;
  std::optional<std::string> sub;
};

// How a top-level key is defined.
enum class Shape { kAbsent, kArrayOfTables, kHeaderTable, kOther };

// What a key of a table holds, as far as edits care.
struct Item {
  enum class Kind { kAbsent, kValue, kTable, kOther };
  Kind kind = Kind::kAbsent;
  const toml::node* node = nullptr;  // the value, when the document defines one
  std::size_t value_begin = 0;       // kValue: where its text stands
  std::size_t value_end = 0;
};

class Document {
 public:
  // Parses `text`; fails with the parser's message.
  [[nodiscard]] static std::expected<Document, std::string> parse(std::string text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const std::string& text() const { return text_; }
  const toml::table& tree() const;

  Shape shape(std::string_view key) const;
  // The number of [[key]] tables.
  std::size_t count(std::string_view key) const;
  // The table's contents as values, or nullptr when it does not exist.
  const toml::table* table(const TableRef& t) const;
  Item item(const TableRef& t, std::string_view key) const;
  // The keys of the table's own lines and sub-tables, in document order, each once.
  std::vector<std::string> keys(const TableRef& t) const;

  // Edits. Each re-reads the edited text; a failure (which would be a fault of the edit) is
  // the parser's message and leaves the document as it was.
  // Appends an element (TOML text) to the array value at `item`.
  [[nodiscard]] std::expected<void, std::string> append_to_array(const Item& item,
                                                                 std::string_view element);
  // Adds `key = value` to the inline table value at `item`.
  [[nodiscard]] std::expected<void, std::string> append_to_inline_table(const Item& item,
                                                                        std::string_view key,
                                                                        std::string_view value);
  [[nodiscard]] std::expected<void, std::string> replace_value(const Item& item,
                                                               std::string_view value);
  // Adds the line `key = value` after the table's last key line (`key` as TOML key text).
  [[nodiscard]] std::expected<void, std::string> insert_entry(const TableRef& t,
                                                              std::string_view key,
                                                              std::string_view value);
  // Removes every line and sub-table that defines `key` in the table.
  [[nodiscard]] std::expected<void, std::string> remove_item(const TableRef& t,
                                                             std::string_view key);
  // Removes the table with its sub-tables and the comment lines directly above its header.
  [[nodiscard]] std::expected<void, std::string> remove_table(const TableRef& t);
  // Appends `header` ("[x]" or "[[x]]") with the given "key = value" lines at the end.
  [[nodiscard]] std::expected<void, std::string> append_table(
      std::string_view header, const std::vector<std::string>& lines);

  struct Section;

 private:
  Document();
  std::expected<void, std::string> reset(std::string text);
  const Section* section_of(const TableRef& t) const;
  std::vector<const Section*> sub_sections(const TableRef& t) const;

  std::string text_;
  std::unique_ptr<toml::table> tree_;
  std::vector<Section> sections_;
};

// `text` as a TOML basic string.
std::string quote(std::string_view text);
// `key` as a TOML key: bare when it can be, else a basic string.
std::string render_key(std::string_view key);

}  // namespace parlox_client::toml_document
