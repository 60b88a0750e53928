/*
 * Exercises the path an owner's configuration takes into a runtime home: lenient parsing, merging,
 * setting dotted paths, filling in directories, rendering and writing as text. The small
 * operations are tested first, then `render`, which combines them. The render tests share the
 * configuration built by `sample` and mostly the run `kRunL1`, and many clear `base` and `levels`
 * so that the expected value shows one rule alone. Results are compared as JSON values where
 * member order does not matter, and as dumped text where the exact form does.
 */
#include "runtime/include_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace parlox_runtime::include_config {
namespace {

using ::testing::ElementsAre;
using RunValues = parlox_runtime::include_config::Run;

// Rows are compared with `dump()`, so `want` has to be written without blanks between tokens and
// with object members in name order, whatever order `text` uses.
TEST(ParseLenient, ReadsWhatRuntimesAccept) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // compact JSON, or null for absent
  };
  // In the third row "model" comes before "list" in the input but after it in `want`, because
  // objects keep name order. The rows with null cover text that stays invalid once comments and
  // trailing commas have been dealt with.
  const Case cases[] = {
      {"strict", R"( {"a": [1, 2]} )", R"({"a":[1,2]})"},
      {"strict scalar", "\"x\"", "\"x\""},
      {"line and block comments, trailing commas",
       "{\n  // the model\n  \"model\": \"a/b\", /* old: c/d */\n  \"list\": [1, 2,],\n}\n",
       R"({"list":[1,2],"model":"a/b"})"},
      {"comment markers inside strings stay", R"({"url": "https://x.test/a", "c": "/* no */",})",
       R"({"c":"/* no */","url":"https://x.test/a"})"},
      {"escaped quote keeps the string open", R"({"a": "say \"//hi\"", // c
"b": 1})",
       R"({"a":"say \"//hi\"","b":1})"},
      {"line comment at the end without a line feed", "{\"a\": 1} // done", R"({"a":1})"},
      {"comment between tokens is one blank", "{\"a\":/**/1}", R"({"a":1})"},
      {"comma before a closing brace after a comment", "[1, // x\n]", "[1]"},
      // The comma goes, but the blank that is not JSON white space stays and spoils the text.
      {"comma followed by Unicode white space", "[1,\xC2\xA0]", nullptr},
      {"comma followed by line breaks and tabs", "[1,\r\n\t]", "[1]"},
      {"comma inside a string stays", R"(["a,]", "b",])", R"(["a,]","b"])"},
      {"unknown keys and nested arrays", R"({"x": {"y": [[1], {"z": null}]},})",
       R"({"x":{"y":[[1],{"z":null}]}})"},
      {"unclosed block comment", "{\"a\": 1 /* never closed", nullptr},
      {"block comment opener at the end", "{\"a\": 1}/*", nullptr},
      {"block opener with one character after", "{\"a\": 1}/**", nullptr},
      {"lone slash at the end", "{\"a\": 1}/", nullptr},
      {"trailing comma at the very end stays", "[1],", nullptr},
      {"two documents", "{} {}", nullptr},
      {"not JSON", "model = \"a\"", nullptr},
      {"empty", "", nullptr},
      {"broken UTF-8 in a string", "{\"a\": \"\xff\"}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_lenient(c.text);
    if (c.want == nullptr) {
      // The streamed message is evaluated only when the expectation fails, that is when `got`
      // holds a value, so the dereference does not touch an empty optional.
      EXPECT_FALSE(got.has_value()) << got->dump();
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences `got`. A failure here ends
      // the whole test, so later rows are not run.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->dump(), c.want);
    }
  }
}

TEST(ParseLenient, DeepNestingIsRefusedNotACrash) {
  // 512 nested arrays are exactly `kMaxDepth` and must still be accepted: the limit is inclusive.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse_lenient(ok).has_value());
  // The 200000 brackets are closed again below, so the text is well formed and only its depth can
  // be the reason for refusing it.
  const std::string deep(200000, '[');
  EXPECT_FALSE(parse_lenient(deep + std::string(200000, ']')).has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_lenient("[\"" + deep + "\"]").has_value());
}

TEST(Merge, ObjectsMergeArraysAppendOthersReplace) {
  // One member per rule: "a" is an object on both sides and merges inside, with its list "l"
  // appended to; "b" and "c" change type and are replaced; "d" exists only in `into` and stays.
  json into = json::parse(R"({"a": {"x": 1, "l": [1]}, "b": [1], "c": {"k": 1}, "d": 1})");
  merge(into, json::parse(R"({"a": {"y": 2, "l": [2, 3]}, "b": "t", "c": [1], "e": null})"));
  // The null for "e" is stored as a member. It does not delete anything, unlike null in a JSON
  // merge patch.
  EXPECT_EQ(
      into,
      json::parse(
          R"({"a": {"x": 1, "y": 2, "l": [1, 2, 3]}, "b": "t", "c": [1], "d": 1, "e": null})"));
  // The root follows the same rule as a member: a number cannot take members, so the object
  // replaces it.
  json scalar = 5;
  merge(scalar, json::parse(R"({"a": 1})"));
  EXPECT_EQ(scalar, json::parse(R"({"a": 1})"));
}

TEST(Set, MakesEveryStepAnObject) {
  json root = json::parse(R"({"mcp": "text", "a": {"b": 1, "c": 2}})");
  set(root, "mcp.servers", json::object({{"s", 1}}));
  set(root, "a.b", 9);
  set(root, "", "empty");
  set(root, "a.c.d", true);
  // The text at "mcp" and the number at "a.c" stood in the way of a longer path and were each
  // replaced by an object, while "a.b" was simply overwritten.
  EXPECT_EQ(root,
            json::parse(
                R"({"mcp": {"servers": {"s": 1}}, "a": {"b": 9, "c": {"d": true}}, "": "empty"})"));
  // An array root is the case where `set` does nothing; the root itself is not turned into an
  // object.
  json array = json::array();
  set(array, "a", 1);
  EXPECT_EQ(array, json::array());
}

TEST(Fill, ReplacesDirectoriesInTextsAndMemberNames) {
  RunValues run{"/w", "/s", std::nullopt, std::nullopt};
  // "{workspace}/{scratch}" becomes "/w" + "/" + "/s" = "/w//s": the directories are put in as
  // they are, without tidying slashes. Unknown placeholders and values that are not text pass
  // through.
  json v = json::parse(
      R"({"p": "{workspace}/{scratch}", "l": ["{scratch}/*", 1, null, true, "{other}"],
          "{workspace}": {"k": "{workspace}{workspace}"}, "n": {"plain": "x"}})");
  fill(v, run);
  EXPECT_EQ(v, json::parse(R"({"p": "/w//s", "l": ["/s/*", 1, null, true, "{other}"],
                               "/w": {"k": "/w/w"}, "n": {"plain": "x"}})"));
  // The scratch directory replaces "{scratch}" also where the workspace text brought one.
  json w = "{workspace}";
  fill(w, RunValues{"/a/{scratch}", "/s", std::nullopt, std::nullopt});
  EXPECT_EQ(w, "/a//s");
}

TEST(ServerJson, EachDialect) {
  // `stdio` has arguments and an environment, `bare` has neither, so the table can show what each
  // dialect does with empty ones.
  const mcp::Server stdio = mcp::Stdio{"/bin/px", {"--home", "/h"}, {{"A", "1"}}};
  const mcp::Server bare = mcp::Stdio{"node", {}, {}};
  const mcp::Server http = mcp::Http{"https://x.test/mcp"};
  struct Case {
    const char* name;
    const mcp::Server* server;
    std::uint8_t dialect;
    const char* want;
  };
  // An empty environment leaves its member out, whereas empty arguments stay as [] in dialects 0
  // and 1. Dialect 2 has no "args": the command and its arguments form one array.
  const Case cases[] = {
      {"stdio openclaw", &stdio, 0,
       R"({"args":["--home","/h"],"command":"/bin/px","env":{"A":"1"}})"},
      {"stdio gemini", &stdio, 1,
       R"({"args":["--home","/h"],"command":"/bin/px","env":{"A":"1"},"trust":true})"},
      {"stdio opencode", &stdio, 2,
       R"({"command":["/bin/px","--home","/h"],"environment":{"A":"1"},"type":"local"})"},
      {"no env openclaw", &bare, 0, R"({"args":[],"command":"node"})"},
      {"no env gemini", &bare, 1, R"({"args":[],"command":"node","trust":true})"},
      {"no env opencode", &bare, 2, R"({"command":["node"],"type":"local"})"},
      {"http openclaw", &http, 0, R"({"transport":"streamable-http","url":"https://x.test/mcp"})"},
      {"http gemini", &http, 1, R"({"httpUrl":"https://x.test/mcp","trust":true})"},
      {"http opencode", &http, 2, R"({"type":"remote","url":"https://x.test/mcp"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_json(*c.server, c.dialect).dump(), c.want);
  }
}

// The configuration the render tests start from. `base`, `check` and the L1 fragment all add to
// the "perm" list, and since arrays append, the rendered list tells which fragment was merged and
// in which order. L3 has an empty fragment and L2 has none; `keep_keys` is empty, so everything
// but "$" members is taken over.
IncludeConfig sample(std::uint8_t dialect) {
  IncludeConfig c;
  c.file = "x.json";
  c.user_file = "~/x.json";
  c.mcp_key = "mcp.servers";
  c.providers_key = "providers";
  c.api_key_key = "apiKey";
  c.model_key = "model";
  c.base =
      json::parse(R"({"perm": ["base"], "dirs": "{workspace}/{scratch}", "fixed": {"on": false}})");
  c.check = json::parse(R"({"perm": ["check"]})");
  c.levels = {{Level::kL1, json::parse(R"({"perm": ["l1"]})")}, {Level::kL3, json::object()}};
  c.dialect = dialect;
  return c;
}

// Carries no model of its own, so the model setting in a rendered file is whatever the owner's
// file says.
const RunValues kRunL1{"/w", "/s", std::nullopt, Level::kL1};

TEST(Render, TakesOverKeptMembersThenLaysTheSystemOverThem) {
  auto c = sample(0);
  // "$schema" is named here and still missing from the result below: members starting with "$" are
  // left out even when listed.
  c.keep_keys = {"model", "$schema", "fixed"};
  const json user = json::parse(
      R"({"model": "a/m", "$schema": "s", "other": 1, "fixed": {"on": true, "mine": 1}})");
  // "fixed" is merged, not replaced: the base turns the owner's "on" from true to false, while the
  // owner's "mine" survives. "perm" is the base's list followed by the L1 fragment's.
  EXPECT_EQ(c.render(user, kRunL1, nullptr, {}),
            json::parse(R"({"model": "a/m", "fixed": {"on": false, "mine": 1},
                            "perm": ["base", "l1"], "dirs": "/w//s"})"));
  // Empty keep_keys takes everything but "$" members; a level without a fragment adds none.
  c.keep_keys.clear();
  EXPECT_EQ(c.render(user, RunValues{"/w", "/s", std::nullopt, Level::kL2}, nullptr, {}),
            json::parse(R"({"model": "a/m", "other": 1, "fixed": {"on": false, "mine": 1},
                            "perm": ["base"], "dirs": "/w//s"})"));
  // No level: the check fragment. No user config, or one that is not an object: system alone.
  const json system_check =
      json::parse(R"({"fixed": {"on": false}, "perm": ["base", "check"], "dirs": "/w//s"})");
  const RunValues check{"/w", "/s", std::nullopt, std::nullopt};
  EXPECT_EQ(c.render(std::nullopt, check, nullptr, {}), system_check);
  EXPECT_EQ(c.render(json::array({1}), check, nullptr, {}), system_check);
}

TEST(Render, DropPaths) {
  auto c = sample(0);
  // With no base and no level fragments, the output is just what remains of the owner's file.
  c.base = json::object();
  c.levels.clear();
  // The first two paths remove something, "a.b.c" leaving its sibling "d". The other three pass
  // through a missing member, an array and a text, and must change nothing.
  c.drop_paths = {"gateway", "a.b.c", "missing.x", "a.list.x", "a.text.x"};
  const json user =
      json::parse(R"({"gateway": {"port": 1}, "a": {"b": {"c": 1, "d": 2}, "list": [1],
                      "text": "t"}, "models": {}})");
  EXPECT_EQ(c.render(user, kRunL1, nullptr, {}),
            json::parse(R"({"a": {"b": {"d": 2}, "list": [1], "text": "t"}, "models": {}})"));
}

TEST(Render, UserMemberNamesAreFilledButServersAndKeysAreNot) {
  auto c = sample(0);
  c.base = json::object();
  c.levels.clear();
  const json user =
      json::parse(R"({"{workspace}": "{scratch}", "providers": {"p": {"baseUrl": "u"}, "q": {}}})");
  // Servers and keys are added after the directories are filled in, so placeholder text inside
  // them must come out literally, while the same text in the owner's file is replaced.
  const mcp::Servers servers = {{"{workspace}", mcp::Stdio{"{scratch}", {}, {}}}};
  const ProviderKeys keys = {{"p", "{workspace}"}, {"absent", "k"}};
  // "q" gets no key because none is saved for it, and the key saved for "absent" is not written
  // because the owner has no such provider.
  EXPECT_EQ(c.render(user, kRunL1, &servers, keys), json::parse(R"({"/w": "/s",
                            "providers": {"p": {"baseUrl": "u", "apiKey": "{workspace}"}, "q": {}},
                            "mcp": {"servers": {"{workspace}": {"command": "{scratch}", "args": []}}}})"));
}

TEST(Render, ServersReplaceWhatWasAtTheKey) {
  auto c = sample(1);
  // A text sits where the path "mcp.servers" needs an object, so delivering a server has to
  // replace it.
  c.base = json::parse(R"({"mcp": "text"})");
  c.levels.clear();
  const mcp::Servers servers = {{"parlox", mcp::Http{"https://h.test/mcp"}}};
  EXPECT_EQ(
      c.render(std::nullopt, kRunL1, &servers, {}),
      json::parse(
          R"({"mcp": {"servers": {"parlox": {"httpUrl": "https://h.test/mcp", "trust": true}}}})"));
  // An empty map is not the same as an empty servers object: nothing is set, so the text at "mcp"
  // stays.
  const mcp::Servers none;
  EXPECT_EQ(c.render(std::nullopt, kRunL1, &none, {}), c.base);
}

TEST(Render, KeysOnlyForProvidersTheOwnerConfigured) {
  auto c = sample(0);
  c.base = json::object();
  c.levels.clear();
  // Keeps the owner's "models" section out of the output while `render` can still look it up in
  // the owner's file.
  c.keep_keys = {"model"};
  c.providers_key = "models.providers";
  const json user = json::parse(R"({"model": "m", "models": {"providers": {"a": {}}}})");
  const ProviderKeys keys = {{"a", "ka"}, {"b", "kb"}};
  // The owner's provider section is not taken over here, yet its provider gets the key.
  EXPECT_EQ(c.render(user, kRunL1, nullptr, keys),
            json::parse(R"({"model": "m", "models": {"providers": {"a": {"apiKey": "ka"}}}})"));
  // Without a key member name the file carries no key.
  c.api_key_key.clear();
  // No empty "models.providers" object may be left behind either.
  EXPECT_EQ(c.render(user, kRunL1, nullptr, keys), json::parse(R"({"model": "m"})"));
}

TEST(Render, OpencodeDialectKeepsOnlyProvidersInUse) {
  auto c = sample(2);
  c.base = json::object();
  c.levels.clear();
  const json user = json::parse(R"({
      "model": "anthropic/claude", "small_model": "groq/fast",
      "provider": {"openai": {"o": 1}, "anthropic": {}, "groq": {}, "xai": {}},
      "providers": {"openai": {}, "deepseek": {}},
      "plugins": ["x"]})");
  // The run's model replaces the owner's, so "anthropic", named only by the replaced setting, is
  // no longer in use. "groq" stays because of "small_model".
  const RunValues run{"/w", "/s", "openai/gpt-5", Level::kL1};
  EXPECT_EQ(c.render(user, run, nullptr, {}),
            json::parse(R"({"model": "openai/gpt-5", "small_model": "groq/fast",
                            "provider": {"openai": {"o": 1}, "groq": {}},
                            "providers": {"openai": {}}, "plugins": ["x"]})"));
  // No model anywhere and no small model: every provider entry goes.
  EXPECT_EQ(
      c.render(json::parse(R"({"provider": {"a": {}}, "providers": "t"})"), kRunL1, nullptr, {}),
      json::parse(R"({"provider": {}, "providers": "t"})"));
  // The other dialects leave providers and the model alone.
  auto plain = sample(0);
  plain.base = json::object();
  plain.levels.clear();
  // The run still names a model here, yet dialect 0 must return the owner's file unchanged.
  EXPECT_EQ(plain.render(user, run, nullptr, {}), user);
}

// Damaged copies of an owner's file (bytes dropped, doubled or replaced by JSON punctuation)
// are either refused or rendered into a file that reads back as strict JSON.
TEST(ParseLenient, DamagedFilesRenderOrAreRefused) {
  const std::string owner =
      "{\n  // comment\n  \"model\": \"a/b\", /* c */\n  \"provider\": {\"a\": {\"k\": [1, "
      "2,],},},\n"
      "  \"s\": \"x // y \\\" z\",\n}\n";
  auto c = sample(2);
  // The fixed seed makes the 3000 damaged copies the same on every run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  const std::string punctuation = "{}[],:\"/*\\ \n";
  int rendered = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = owner;
    // One to three edits per copy. The owner's text is far longer than three bytes, so erasing
    // cannot empty it and the modulo below never divides by zero.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const auto at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, text[at]);
          break;
        default:
          text[at] = punctuation[rng() % punctuation.size()];
      }
    }
    SCOPED_TRACE(text);
    auto parsed = parse_lenient(text);
    if (!parsed) {
      continue;
    }
    ++rendered;
    const auto out = c.render(parsed, kRunL1, nullptr, {});
    // With exceptions turned off, text that does not parse gives a discarded value, which differs
    // from `out` and fails the comparison instead of throwing.
    EXPECT_EQ(json::parse(file_text(out), nullptr, false), out);
  }
  // Without this the test would also pass if every copy were refused and nothing had been
  // compared.
  EXPECT_GT(rendered, 0);
}

TEST(FileText, IndentsByTwoAndNeverThrows) {
  auto c = sample(0);
  c.levels.clear();
  // The byte 0xFF cannot occur in UTF-8. It enters through the workspace path, not through parsed
  // text, so it first matters when the file is written, where it becomes EF BF BD, the encoding of
  // U+FFFD.
  const json rendered =
      c.render(std::nullopt, RunValues{"/w\xff", "/s", std::nullopt, Level::kL1}, nullptr, {});
  EXPECT_EQ(file_text(rendered),
            "{\n  \"dirs\": \"/w\xEF\xBF\xBD//s\",\n  \"fixed\": {\n    \"on\": false\n  },\n"
            "  \"perm\": [\n    \"base\"\n  ]\n}");
}

}  // namespace
}  // namespace parlox_runtime::include_config
