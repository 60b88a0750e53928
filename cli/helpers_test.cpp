/*
 * Pins the results and the exact user texts of the shared command helpers, mostly as tables whose
 * rows run under SCOPED_TRACE so that a failure names its input. Tests that depend on HOME replace
 * it through EnvGuard for a scope, and files live in a TempDir, so the real home's settings and
 * session stay out of the results. The error texts are compared literally or by prefix, so
 * rewording a message in the helpers means changing it here too.
 */
#include "cli/helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::EnvGuard;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::TempDir;

// Expansion applies to the prefix "~/" alone. A bare "~" and another user's "~bob/x" come back
// unchanged, as do absolute, relative and empty paths.
TEST(ExpandHome, Table) {
  const EnvGuard home("HOME", "/Users/u");
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"~", "~"}, Case{"~bob/x", "~bob/x"}, Case{"", ""},
                        Case{"~/a/b", "/Users/u/a/b"}, Case{"/abs", "/abs"}, Case{"rel", "rel"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_THAT(expand_home(c.in), IsOkAndHolds(fs::path(c.out)));
  }
  // A null and an empty HOME must give the same error. "~" still succeeds in both cases because
  // expansion needs HOME only once it has seen "~/".
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    const EnvGuard unset("HOME", value);
    EXPECT_THAT(expand_home("~/a"), HasError(std::string(kNoHome)));
    EXPECT_THAT(expand_home("~"), IsOkAndHolds(fs::path("~")));
  }
}

TEST(Settings, HomeFirstThenTheFile) {
  TempDir dir;
  dir.write("config.toml", "[node]\nurl = \"wss://n/v0/ws\"\n");
  {
    // The directory holds a valid config.toml here, so the error proves that HOME is checked
    // before the file is read.
    const EnvGuard unset("HOME", nullptr);
    EXPECT_THAT(settings(dir.path()), HasError(std::string(kNoHome)));
  }
  const EnvGuard home("HOME", dir.path().c_str());
  auto read = settings(dir.path());
  ASSERT_THAT(read, IsOk());
  ASSERT_TRUE(read->node.has_value());
  EXPECT_EQ(read->node->url, "wss://n/v0/ws");

  // A missing file is a normal state: read_config gives empty text and settings gives a value
  // without a node, not an error.
  TempDir empty;
  EXPECT_THAT(owner::read_config(empty.path()), IsOkAndHolds(std::string()));
  auto defaults = settings(empty.path());
  ASSERT_THAT(defaults, IsOk());
  EXPECT_FALSE(defaults->node.has_value());

  // Only a missing file is empty: a directory in its place is reported.
  fs::create_directory(empty.path() / "config.toml");
  EXPECT_THAT(owner::read_config(empty.path()),
              HasError(testing::StartsWith("读不了 config.toml：")));
  EXPECT_THAT(settings(empty.path()), HasError(testing::StartsWith("读不了 config.toml：")));

  // The unclosed table header makes the read succeed and the parse fail, which must show the
  // parser's prefix instead of the read error's.
  dir.write("config.toml", "[node\n");
  EXPECT_THAT(settings(dir.path()), HasError(testing::StartsWith("config.toml: ")));
}

TEST(TomlString, EscapesAndDrops) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Expected values include the surrounding quotes. The C1 input is split into two literals
  // because a hex escape takes in every hex digit after it, so a "b" right behind \x85 would
  // become part of the escape. Its two bytes are one control, U+0085, and must vanish together.
  const Case cases[] = {
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "C:\\bin", R"("C:\\bin")"},
      {"tab and line feed", "a\tb\nc", R"("abc")"},
      {"C1 and delete",
       "a\xc2\x85"
       "b\x7f",
       R"("ab")"},
      {"other text", "路径 /x", "\"路径 /x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owner::toml_string(c.in), c.out);
  }
}

TEST(Contact, EmailsAndPhoneNumbers) {
  using parlox_proto::json::Object;
  using parlox_proto::json::Value;
  struct Case {
    const char* in;
    std::optional<Value> value;
    const char* error;
  };
  // "138-0000-0000" loses its hyphens, leaving 11 digits that begin with 1, so "+86" goes in
  // front. "0123456789" has ten digits and "23800000000" begins with 2, so both are numbers that
  // still lack a country code, a different error from text that is no number.
  const Case cases[] = {
      {"  me@example.com ", Value(Object{{"email", "me@example.com"}}), nullptr},
      {"138-0000-0000", Value(Object{{"phone", "+8613800000000"}}), nullptr},
      {"+44 (20) 7946-0958", Value(Object{{"phone", "+442079460958"}}), nullptr},
      {"+", std::nullopt, "这不像一个手机号"},
      {"12ab", std::nullopt, "这不像一个手机号"},
      {"", std::nullopt, "这不像一个手机号"},
      {"+1 2x", std::nullopt, "这不像一个手机号"},
      {"0123456789", std::nullopt, "手机号要带国际区号，例如 +8613800000000"},
      {"23800000000", std::nullopt, "手机号要带国际区号，例如 +8613800000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // `error` is null in the rows that have a value, so a std::string may be built from it only in
    // the other branch.
    if (c.value) {
      EXPECT_THAT(owner::contact(c.in), IsOkAndHolds(*c.value));
    } else {
      EXPECT_THAT(owner::contact(c.in), HasError(std::string(c.error)));
    }
  }
}

TEST(Ask, ReadsOneTrimmedLine) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> answer;  // nothing: "没有输入"
  };
  // A line of blanks is an answer, the empty one. Only an end of input before any byte is an
  // error, and a last line without a line feed still counts.
  const Case cases[] = {
      {"an answer", "  yes \nmore\n", "yes"},
      {"blanks", "   \n", ""},
      {"a last line without line feed", "no", "no"},
      {"end of input", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* in = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fputs(c.input.c_str(), in);
    std::rewind(in);
    auto got = owner::ask("问题？", in, err);
    if (c.answer) {
      EXPECT_THAT(got, IsOkAndHolds(*c.answer));
    } else {
      EXPECT_THAT(got, HasError(std::string("没有输入")));
    }
    // The stream was just written, so it must be repositioned before it is read. The check also
    // covers the end-of-input row: the prompt appears before reading starts, and exactly its
    // bytes, with no line feed.
    std::rewind(err);
    char prompt[64] = {};
    EXPECT_EQ(std::string(prompt, std::fread(prompt, 1, sizeof prompt, err)), "问题？");
    std::fclose(in);
    std::fclose(err);
  }
}

TEST(ThisProgram, DesktopRootOrTheExecutable) {
  const fs::path root = "/Applications/Data";
  EXPECT_EQ(this_program(&root), "/Applications/Data/bin/vemo");
  const std::string self = this_program(nullptr);
  EXPECT_TRUE(fs::path(self).is_absolute()) << self;
  // The running executable is the test binary itself, so renaming that build target changes this
  // expectation.
  EXPECT_EQ(fs::path(self).filename(), "parlox_cli_tests");
}

// A number, a missing key and a value that is no object all read as empty, so callers cannot tell
// these cases from an empty string.
TEST(Text, OnlyStringMembers) {
  auto value = parlox_proto::json::parse(R"({"a":"x","b":1,"c":null})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(owner::text(*value, "a"), "x");
  EXPECT_EQ(owner::text(*value, "b"), "");
  EXPECT_EQ(owner::text(*value, "missing"), "");
  EXPECT_EQ(owner::text(parlox_proto::json::Value("a"), "a"), "");
}

TEST(Apply, CreatesDirectoriesBeforeWriting) {
  TempDir dir;
  const EnvGuard home("HOME", dir.path().c_str());
  dir.write("home/config.toml", "# old\n");
  using parlox_client::config_edit::change::Created;
  // HOME is the temporary directory, so "~/deep/work" lands inside it. "deep" does not exist yet,
  // which makes the parents part of the test.
  ASSERT_THAT(owner::apply(dir.path() / "home", "# new\n", {Created{"w", "~/deep/work"}}), IsOk());
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "deep/work").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(owner::read_config(dir.path() / "home"), IsOkAndHolds(std::string("# new\n")));

  // A directory that cannot be made leaves config.toml as it was.
  dir.write("blocker", "file");
  // "blocker" is a regular file, so no directory can be made below it. The message quotes the path
  // as configured, with "~/" unexpanded.
  auto failed = owner::apply(dir.path() / "home", "# newer\n", {Created{"w", "~/blocker/x"}});
  EXPECT_THAT(failed, HasError(testing::StartsWith("建不了目录 ~/blocker/x：")));
  EXPECT_THAT(owner::read_config(dir.path() / "home"), IsOkAndHolds(std::string("# new\n")));
}

TEST(Api, SessionNodeAndAppAccount) {
  TempDir dir;
  auto with_node =
      parlox_client::config::Settings::parse("[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\n", "/u");
  ASSERT_TRUE(with_node.has_value());
  const fs::path home = dir.path();

  // The explicit empty AppCells picks the overload that takes App mode as an argument, so the
  // result does not depend on how the process was started.
  EXPECT_THAT(owner::api(home, {}, false, {}),
              HasError(testing::StartsWith((home / "config.toml").string() +
                                           " 里没有写要连接的节点。请加上：\n[node]\n")));
  EXPECT_THAT(owner::api(home, *with_node, false, {}), IsOk());
  EXPECT_THAT(
      owner::api(home, *with_node, true, {}),
      HasError(std::string(
          "还没有登录。先执行：parlox owner login --email <邮箱>（或者 --phone <手机号>）")));

  dir.write("owner.session", "ses_abc");
  const fs::path root = dir.path() / "app";
  // The first account directory differs from `home` and is refused although node and session are
  // both present; the second equals `home` and passes.
  const parlox_client::desktop_bridge::Active other{root / "accounts" / "b", "g1"};
  EXPECT_THAT(owner::api(home, *with_node, true, {&root, &other}),
              HasError(std::string("App 账号目录已变化，请重试")));
  const parlox_client::desktop_bridge::Active same{home, "g1"};
  EXPECT_THAT(owner::api(home, *with_node, true, {&root, &same}), IsOk());
}

}  // namespace
}  // namespace parlox

namespace parlox::join {
namespace {

TEST(Confirmed, YesWordsAndTheDefault) {
  struct Case {
    const char* name;
    const char* answer;
    bool default_yes;
    bool yes;
  };
  // The default decides only when nothing is left after trimming. "n" and "yep" are answers, so
  // they mean no even against a default yes.
  const Case cases[] = {
      {"empty takes the default yes", "", true, true},
      {"blanks take the default no", " \t ", false, false},
      {"y", "y", false, true},
      {"YES in capitals", " YES ", false, true},
      {"是", "是", false, true},
      {"好", "好", false, true},
      {"n against a default yes", "n", true, false},
      {"yep is not yes", "yep", true, false},
      {"full-width y is not yes", "ｙ", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(confirmed(c.answer, c.default_yes), c.yes);
  }
}

}  // namespace
}  // namespace parlox::join
