/*
 * Checks Document by editing small TOML texts and comparing the resulting text, and in places the
 * parsed tree. Exact comparisons matter here, because the promise under test is that an edit
 * leaves comments, spacing and order around it alone. Items are looked up again after an edit, as
 * the offsets in an old one no longer fit the new text.
 */
#include "client/state/toml_document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

namespace parlox_client::toml_document {
namespace {

// These name positions, not particular tables: once the first [[workspace]] is removed, kFirst
// means the former second one.
const TableRef kFirst{"workspace", 0, std::nullopt};
const TableRef kSecond{"workspace", 1, std::nullopt};

// The message may call error() because gtest evaluates the streamed part just when the expectation
// fails.
Document doc_of(const std::string& text) {
  auto doc = Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return std::move(*doc);
}

TEST(TomlDocument, ShapesOfTopLevelKeys) {
  struct Case {
    const char* name;
    std::string text;
    Shape shape;
  };
  // The cases cover different spellings of the same key. Tables written inline, dotted or implied
  // by a sub-table all count as kOther, since they have no [workspace] header to edit under.
  const Case cases[] = {
      {"absent", "a = 1\n", Shape::kAbsent},
      {"array of tables", "[[workspace]]\nname = \"a\"\n[[workspace]]\n", Shape::kArrayOfTables},
      {"inline array", "workspace = [{ name = \"a\" }]\n", Shape::kOther},
      {"empty array", "workspace = []\n", Shape::kOther},
      {"header table", "[workspace]\nname = \"a\"\n", Shape::kHeaderTable},
      {"dotted", "workspace.name = \"a\"\n", Shape::kOther},
      {"implicit", "[workspace.sub]\n", Shape::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(doc_of(c.text).shape("workspace"), c.shape);
  }
  EXPECT_FALSE(Document::parse("a = [1,\n").has_value());
}

// Brackets, hashes and quotes inside strings and comments would derail a scanner that took them as
// syntax. The first string even ends in four quotes, of which one is content, and the date has a
// blank before its time. The keys found further down prove that the scan stayed in step.
TEST(TomlDocument, ScansAwkwardValuesWithoutLosingItsPlace) {
  const std::string text =
      "# top\n"
      "s = \"\"\"has ] and # and \\\"\"\" inside\"\"\"\"\n"
      "l = '''[x] # ''' # after\n"
      "when = 1979-05-27 07:32:00\n"
      "[[workspace]] # first\n"
      "  \"name\" = 'a'\n"
      "  agents = [ # open\n"
      "    \"x\", # one\n"
      "    { k = [1, 2] }, # two\n"
      "  ] # close\n"
      "  mcp_servers = {}\n"
      "[workspace.env]\n"
      "K = \"v\"\n";
  Document doc = doc_of(text);
  EXPECT_EQ(doc.shape("workspace"), Shape::kArrayOfTables);
  EXPECT_EQ(doc.keys(kFirst), (std::vector<std::string>{"name", "agents", "mcp_servers", "env"}));
  const Item agents = doc.item(kFirst, "agents");
  ASSERT_EQ(agents.kind, Item::Kind::kValue);
  ASSERT_TRUE(doc.append_to_array(agents, "\"y\"").has_value());
  // The new element goes between the old last element and its trailing comma, so the comma and the
  // comment now follow "y".
  EXPECT_NE(doc.text().find("    { k = [1, 2] }, \"y\", # two\n  ] # close\n"), std::string::npos)
      << doc.text();
  ASSERT_TRUE(doc.append_to_inline_table(doc.item(kFirst, "mcp_servers"), "s", "{ url = \"u\" }")
                  .has_value());
  EXPECT_NE(doc.text().find("  mcp_servers = { s = { url = \"u\" } }\n"), std::string::npos);
  ASSERT_TRUE(doc.insert_entry(kFirst, "browser", "true").has_value());
  // The line lands above [workspace.env], since the element's own key lines end there, and takes
  // over the two-space indentation.
  EXPECT_NE(doc.text().find("{ url = \"u\" } }\n  browser = true\n[workspace.env]"),
            std::string::npos)
      << doc.text();
  EXPECT_EQ(doc.item(kFirst, "env").kind, Item::Kind::kTable);
  EXPECT_EQ(doc.tree()["workspace"][0]["browser"].value<bool>(), true);
  EXPECT_EQ(doc.text().substr(0, 100), text.substr(0, 100));
}

// Blank and comment lines belong to the header below them. Removing the first table thus takes "#
// the first one" along but keeps "# about the second", although that line directly follows the
// removed sub-table.
TEST(TomlDocument, RemovesTablesWithTheirSubTablesAndLeadingComments) {
  Document doc = doc_of(
      "a = 1\n"
      "\n"
      "# the first one\n"
      "[[workspace]]\n"
      "name = \"a\"\n"
      "[workspace.mcp_servers.x]\n"
      "url = \"u\"\n"
      "# about the second\n"
      "[[workspace]]\n"
      "name = \"b\"\n"
      "x.y = 1\n"
      "x.z = 2\n"
      "keep = 3\n");
  ASSERT_TRUE(doc.remove_table(kFirst).has_value());
  EXPECT_EQ(doc.text(),
            "a = 1\n"
            "# about the second\n"
            "[[workspace]]\n"
            "name = \"b\"\n"
            "x.y = 1\n"
            "x.z = 2\n"
            "keep = 3\n");
  // Both x.y and x.z go, because each starts with the part x.
  ASSERT_TRUE(doc.remove_item(kFirst, "x").has_value());
  EXPECT_EQ(doc.text(), "a = 1\n# about the second\n[[workspace]]\nname = \"b\"\nkeep = 3\n");
  ASSERT_TRUE(doc.append_table("[[workspace]]", {"name = \"c\""}).has_value());
  EXPECT_EQ(doc.count("workspace"), 2u);
  EXPECT_EQ(doc.tree()["workspace"][1]["name"].value<std::string>(), "c");
  EXPECT_TRUE(doc.text().ends_with("keep = 3\n\n[[workspace]]\nname = \"c\"\n"));
}

// The text ends without a newline, so the insertion has to add one before its own line. The
// reference has both an index and a sub, which leads section_of through the element's sub-tables.
TEST(TomlDocument, InsertsIntoAHeaderSubTableAndQuotesKeys) {
  Document doc =
      doc_of("[[workspace]]\nname = \"a\"\n[workspace.mcp_servers]\nx = { url = \"1\" }");
  ASSERT_TRUE(doc.insert_entry(TableRef{"workspace", 0, "mcp_servers"}, render_key("a b"), "{}")
                  .has_value());
  EXPECT_EQ(doc.text(),
            "[[workspace]]\nname = \"a\"\n[workspace.mcp_servers]\nx = { url = \"1\" }\n"
            "\"a b\" = {}\n");
  EXPECT_EQ(render_key("bare-key_1"), "bare-key_1");
  EXPECT_EQ(quote("q\"\\\n\x01"), "\"q\\\"\\\\\\n\\u0001\"");
}

// Neither table has a [runtime] header above it, so the lookup must match the two-part path
// itself.
TEST(TomlDocument, FindsADottedHeaderTableWithoutItsParentHeader) {
  Document doc = doc_of("# mine\n[runtime.codex]\nbin = \"/a\" # old\n\n[runtime.claude]\n");
  const TableRef codex{"runtime", std::nullopt, "codex"};
  const TableRef claude{"runtime", std::nullopt, "claude"};
  ASSERT_NE(doc.table(codex), nullptr);
  const Item bin = doc.item(codex, "bin");
  ASSERT_EQ(bin.kind, Item::Kind::kValue);
  ASSERT_TRUE(doc.replace_value(bin, quote("/b")).has_value());
  EXPECT_EQ(doc.item(claude, "bin").kind, Item::Kind::kAbsent);
  // This table has no key lines yet, so the entry goes right after its header line.
  ASSERT_TRUE(doc.insert_entry(claude, "bin", quote("/c")).has_value());
  EXPECT_EQ(doc.text(),
            "# mine\n[runtime.codex]\nbin = \"/b\" # old\n\n[runtime.claude]\nbin = \"/c\"\n");
  // A table defined inline has no lines of its own to edit.
  Document inline_doc = doc_of("runtime = { codex = { bin = \"/a\" } }\n");
  EXPECT_EQ(inline_doc.item(codex, "bin").kind, Item::Kind::kOther);
  // The tree knows the inline table, but section_of finds no header for it, so insert_entry
  // reports an error instead of choosing a place.
  EXPECT_FALSE(inline_doc.insert_entry(codex, "bin", quote("/b")).has_value());
}

}  // namespace
}  // namespace parlox_client::toml_document
