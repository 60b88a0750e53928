// The format-keeping TOML edits of config.toml: after an edit, re-reading the text must give
// the original values with exactly the edited one changed. Each edit starts from a fresh
// document of the input; a refused edit is fine, a wrong text is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <toml++/toml.h>

#include "client/state/toml_document.hpp"

namespace td = parlox_client::toml_document;

namespace {

// The first [key] or [[key]] table of the document, if any.
std::optional<td::TableRef> first_table(const td::Document& doc) {
  for (const auto& [key, node] : doc.tree()) {
    const std::string name(key.str());
    switch (doc.shape(name)) {
      case td::Shape::kHeaderTable:
        return td::TableRef{name, std::nullopt, std::nullopt};
      case td::Shape::kArrayOfTables:
        return td::TableRef{name, 0, std::nullopt};
      default:
        break;
    }
  }
  return std::nullopt;
}

// The same table inside a copy of the tree.
toml::table* table_in(toml::table& tree, const td::TableRef& ref) {
  toml::node* node = tree.get(ref.key);
  if (node == nullptr) {
    return nullptr;
  }
  if (ref.index) {
    toml::array* array = node->as_array();
    if (array == nullptr || array->size() <= *ref.index) {
      return nullptr;
    }
    return (*array)[*ref.index].as_table();
  }
  return node->as_table();
}

void check(const td::Document& edited, const toml::table& expected) {
  try {
    if (toml::parse(std::string_view(edited.text())) != expected) {
      std::abort();
    }
  } catch (const toml::parse_error&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto original = td::Document::parse(text);
  if (!original) {
    return 0;
  }
  const auto ref = first_table(*original);
  if (!ref) {
    return 0;
  }

  // A new line in the table.
  if (original->item(*ref, "fuzz_added").kind == td::Item::Kind::kAbsent) {
    auto doc = td::Document::parse(text);
    if (doc->insert_entry(*ref, "fuzz_added", "1")) {
      toml::table expected = original->tree();
      if (toml::table* t = table_in(expected, *ref)) {
        t->insert_or_assign("fuzz_added", 1);
        check(*doc, expected);
      }
    }
  }

  // The first plain value of the table replaced, and the first array grown by one element.
  bool replaced = false;
  bool appended = false;
  for (const std::string& key : original->keys(*ref)) {
    const td::Item item = original->item(*ref, key);
    if (item.kind != td::Item::Kind::kValue || item.node == nullptr) {
      continue;
    }
    if (!replaced) {
      replaced = true;
      auto doc = td::Document::parse(text);
      if (doc->replace_value(doc->item(*ref, key), "\"replaced\"")) {
        toml::table expected = original->tree();
        if (toml::table* t = table_in(expected, *ref)) {
          t->insert_or_assign(key, "replaced");
          check(*doc, expected);
        }
      }
    }
    if (!appended && item.node->is_array()) {
      appended = true;
      auto doc = td::Document::parse(text);
      if (doc->append_to_array(doc->item(*ref, key), "1")) {
        toml::table expected = original->tree();
        if (toml::table* t = table_in(expected, *ref)) {
          if (toml::array* a = t->get(key)->as_array()) {
            a->push_back(1);
            check(*doc, expected);
          }
        }
      }
    }
  }
  return 0;
}
