/*
 * Records a runtime's program in config.toml while leaving the person's other text as it is.
 * with_bin works on a string and picks between appending a table, replacing a value and inserting
 * a line; remember_bin runs it inside edit_config, on the text handed over there.
 */
#include "cli/join/remember_bin.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <optional>

#include "cli/helpers.hpp"
#include "cli/join/config_file.hpp"
#include "client/state/toml_document.hpp"

namespace parlox::join {

namespace {
constexpr std::string_view kFailure = "写不了配置：";
}  // namespace

std::expected<std::string, std::string> with_bin(const std::string& text, std::string_view runtime,
                                                 std::string_view bin) {
  using parlox_client::toml_document::Document;
  using parlox_client::toml_document::Item;
  const std::string value = owner::toml_string(bin);
  auto doc = Document::parse(text);
  if (!doc) {
    return std::unexpected(std::move(doc.error()));
  }
  const parlox_client::toml_document::TableRef table{"runtime", std::nullopt, std::string(runtime)};
  // The parsed document decides, not a text search, so a header inside a comment does not count as
  // the table.
  if (doc->table(table) == nullptr) {
    std::string out = text;
    if (!out.empty() && !out.ends_with('\n')) {
      out += '\n';
    }
    out += fmt::format("\n[runtime.{}]\nbin = {}\n", runtime, value);
    return out;
  }
  const Item item = doc->item(table, "bin");
  std::expected<void, std::string> edited;
  if (item.kind == Item::Kind::kValue) {
    edited = doc->replace_value(item, value);
  } else if (item.kind == Item::Kind::kAbsent) {
    edited = doc->insert_entry(table, "bin", value);
  } else {
    // An entry that exists but is not a plain value cannot be edited in place, and adding another
    // `bin` would define the key twice.
    edited = std::unexpected(fmt::format("runtime.{}.bin is not a line of its own", runtime));
  }
  if (!edited) {
    return std::unexpected(std::move(edited.error()));
  }
  return doc->text();
}

std::expected<void, std::string> remember_bin(const std::filesystem::path& home,
                                              std::string_view runtime, std::string_view bin) {
  return edit_config(
      home, kFailure,
      [&](const std::string& text) -> std::expected<std::optional<std::string>, std::string> {
        auto out = with_bin(text, runtime, bin);
        if (!out) {
          // The parser's reason gets the same prefix that edit_config receives for its own
          // failures.
          return std::unexpected(std::string(kFailure) + out.error());
        }
        return std::move(*out);
      });
}

}  // namespace parlox::join
