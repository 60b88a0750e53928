/*
 * Exercises the skill text, the run of a runtime's commands, the configuration edits, the plugin
 * files and the whole hook-up, with shell scripts standing in for runtimes. The fixture makes a
 * fresh temporary directory for each test; a script there first appends its arguments to a shared
 * log and then runs a body that picks the outcome. Tests then compare three traces: the log (which
 * commands ran, in what order), the files left on disk and the text printed to a memory stream.
 * Tests that depend on "~/" or HOME set the variable themselves, so the real home directory plays
 * no part in them. Expected messages are mostly compared whole, so a change of wording in the
 * hook-up must be made here too.
 */
#include "cli/hookup/hookup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/builtin.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"

namespace parlox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlox_runtime::template_::McpInstallFile;
using parlox_runtime::template_::PluginInstall;

// Reads in binary, so comparisons with golden and generated files are byte for byte. A file that
// does not exist gives an empty string, not an error; a test that expects text therefore still
// fails when the file is missing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the missing parent directories first, since an ofstream creates the file but not its
// folders. An existing file is truncated, which lets one test write the same fake runtime again
// and again.
void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Owns one temporary directory per test and everything the test puts in it. The aliases further
// down (RunQuietly, AllowStep, Plugin) are this same class under another name, so their tests only
// differ in the suite they are listed under.
class HookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hookup-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so it needs a writable string, and dir_ may
    // only be taken from that buffer afterwards. The ASSERT leaves SetUp before dir_ is set if no
    // directory could be made.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fake runtime: a script that logs its arguments to `log` and then runs `body`.
  fs::path fake(std::string_view name, std::string_view body) {
    const fs::path p = dir_ / name;
    // The log line is written before the body, so a command that is later killed, or that exits
    // with an error, is still on record. Each run is one line with a bar after every argument: the
    // arguments "mcp" and "a b" give "mcp|a b|". The body comes last, which makes its exit status
    // that of the script.
    spit(p, fmt::format("#!/bin/sh\nprintf '%s|' \"$@\" >> '{}'\necho >> '{}'\n{}\n",
                        (dir_ / "log").string(), (dir_ / "log").string(), body));
    // A file made through ofstream has no execute bit, and without it the script could not be
    // started.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string log() { return slurp(dir_ / "log"); }

  fs::path dir_;
};

// ---- skill ----

TEST(Skill, MatchesTheGoldenTextsForBothBrandsAndAppMode) {
  const fs::path data = PARLOX_HOOKUP_TESTDATA;
  const fs::path app_root = "/Applications/Vemo Data";
  struct Case {
    const char* name;
    const parlox_proto::brand::Brand* brand;
    const fs::path* root;
    const char* golden;
  };
  // The App case uses a root with a space in its path, so the golden text also fixes how such a
  // path is written into the skill.
  const Case cases[] = {
      {"first brand", &parlox_proto::brand::kParlox, nullptr, "skill_parlox.md"},
      {"second brand", &parlox_proto::brand::kVemo, nullptr, "skill_vemo.md"},
      {"second brand in App mode", &parlox_proto::brand::kVemo, &app_root, "skill_vemo_app.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skill(*c.brand, c.root), slurp(data / c.golden));
  }
}

TEST(Skill, AppSectionOnceBeforeTheHeadingUnderEitherBrand) {
  const fs::path root = "/r";
  for (const auto* b : {&parlox_proto::brand::kParlox, &parlox_proto::brand::kVemo}) {
    const std::string text = skill(*b, &root);
    const std::size_t at = text.find("## Vemo App 接入\n\n");
    ASSERT_NE(at, std::string::npos);
    // The search starts one byte after the first hit, so it can only find a second copy of the
    // heading.
    EXPECT_EQ(text.find("## Vemo App 接入", at + 1), std::string::npos);
    EXPECT_NE(text.find("`/r/bin/vemo`，不要使用旧 CLI 或安装、启动独立 vemod。"),
              std::string::npos);
    // The heading must begin on the very byte where the App section's last sentence ends. size()
    // counts UTF-8 bytes, the same unit as find(). A missing sentence cannot pass by accident:
    // npos plus the size wraps round to a small offset, which is not what a failed search for the
    // heading returns.
    EXPECT_EQ(text.find("## 什么时候用"),
              text.find("App 退出后工具仍可见，但调用提示先打开 App。\n\n") +
                  std::string_view("App 退出后工具仍可见，但调用提示先打开 App。\n\n").size());
    EXPECT_EQ(skill(*b, nullptr).find("App 接入"), std::string::npos);
  }
}

// ---- last_words ----

TEST(LastWords, PicksTheLineThatExplains) {
  std::string long_line;
  for (int i = 0; i < 310; ++i) {
    // The character takes three bytes in UTF-8, so 310 of them are 930 bytes. The expected result
    // is the first 900 bytes, that is 300 characters; a limit counted in bytes would leave only
    // 100.
    long_line += "字";
  }
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  // In the dashes case there are thirteen lines, l1 to l12 and the dashes. The last one has no
  // letter or digit, so the last twelve are joined, which drops l1. An Error line wins over later
  // lines, and the first of several is taken. What stands before the colon must be one word ending
  // in "Error": "TypeError:" counts, "my Error:" does not.
  const std::vector<Case> cases = {
      {"nothing", " \n\r\n\t\n", std::nullopt},
      {"Error line anywhere wins", "starting\n  Error: no such server  \nbye\n",
       "Error: no such server"},
      {"TypeError counts", "x\nTypeError: bad thing\nlast words", "TypeError: bad thing"},
      {"a space before the colon does not count", "my Error: x\nlast one", "last one"},
      {"colon too early does not count", "Error\nRror: x\nfinal", "final"},
      {"first Error line of several", "AError: one\nBError: two\n", "AError: one"},
      {"the last line with a letter", "one\ntwo\r\n", "two"},
      {"a CJK last line counts as text", "x\n失败\n", "失败"},
      {"dashes: the last 12 lines joined",
       "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nl11\nl12\n-----\n",
       "l2 l3 l4 l5 l6 l7 l8 l9 l10 l11 l12 -----"},
      {"dashes with fewer lines", "a\n---\n", "a ---"},
      {"cut to 300 scalars", long_line, long_line.substr(0, 300 * 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_words(c.text), c.want);
  }
}

// ---- run_quietly ----

using RunQuietly = HookupTest;

TEST_F(RunQuietly, ReportsEachWayARuntimeCommandEnds) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want_suffix;  // nothing: success
  };
  // The suffixes leave out the program's path, which the check puts in front. In the third case
  // the script prints to standard output first, yet the words from standard error are the ones
  // reported. With no output at all, the exit status or the signal becomes the reason.
  const std::vector<Case> cases = {
      {"success discards output", "echo fine; echo Error: ignored >&2; exit 0", std::nullopt},
      {"Error line in standard error", "echo out; echo 'x\nError: server exists\ny' >&2; exit 1",
       " 报告：Error: server exists"},
      {"standard error before standard output", "echo from-out; echo from-err >&2; exit 3",
       " 报告：from-err"},
      {"dashes only at the end", "printf 'a\\nb\\n----\\n'; exit 1", " 报告：a b ----"},
      {"nothing printed", "exit 1", " 以 exit status: 1 退出"},
      {"killed by a signal", "kill -9 $$", " 以 signal: 9 (SIGKILL) 退出"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path prog = fake("rt", c.body);
    auto got =
        parlox_testkit::run_async([&]() { return run_quietly({prog.string(), {"a b"}, {}, {}}); });
    if (!c.want_suffix) {
      // The streamed error() is evaluated only when the expectation fails, so it is never called
      // on a result that holds success.
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), prog.string() + *c.want_suffix);
    }
  }
  // The argument with a space arrived as one piece. Had a shell split it, the log would hold
  // "a|b|" instead.
  EXPECT_NE(log().find("a b|"), std::string::npos);
}

TEST_F(RunQuietly, AHangingCommandIsKilledAtTheLimit) {
  const fs::path prog = fake("rt", "sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto got =
      parlox_testkit::run_async([&]() { return run_quietly({prog.string(), {}, {}, {}}, 300ms); });
  // Ten seconds lies far above the 300 ms limit and far below the script's 30 second sleep, so a
  // slow machine still passes while waiting for the sleep to finish does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(got.has_value());
  // The wording matches the default limit of 60 seconds and does not change with the shorter one
  // given here.
  EXPECT_EQ(got.error(), prog.string() + " 没有在一分钟内结束");
}

TEST_F(RunQuietly, StartFailureAndEnvironment) {
  auto missing = parlox_testkit::run_async(
      [&]() { return run_quietly({(dir_ / "nope").string(), {}, {}, {}}); });
  ASSERT_FALSE(missing.has_value());
  // Only the start is compared, because what follows the colon is the reason for the failed start
  // and is not fixed by this test.
  EXPECT_TRUE(missing.error().starts_with("启动不了 " + (dir_ / "nope").string() + "："));

  parlox_testkit::EnvGuard home("HOME", dir_.c_str());
  const fs::path prog = fake("rt", "printf '%s' \"$WHERE\" > \"$HOME/where\"");
  // Shows two things at once: "~/x" in a command's own environment is expanded before the start,
  // and the child also inherits the surrounding environment, since the script finds its output
  // file through HOME.
  auto ok = parlox_testkit::run_async(
      [&]() { return run_quietly({prog.string(), {}, {}, {{"WHERE", "~/x"}}}); });
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(slurp(dir_ / "where"), (dir_ / "x").string());

  parlox_testkit::EnvGuard no_home("HOME", nullptr);
  // The same call without HOME is an error, rather than a run with an unexpanded "~/x".
  auto bad = parlox_testkit::run_async(
      [&]() { return run_quietly({prog.string(), {}, {}, {{"WHERE", "~/x"}}}); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "没有设置 HOME");
}

// ---- register_in_file ----

class RegisterInFile : public HookupTest {
 protected:
  // The name matters to the tests, since it decides on the extra daemon argument; the program is
  // only a filler, as registering in a file starts nothing.
  Template tpl(std::string name = "rt") {
    Template t;
    t.name = std::move(name);
    t.program = "rt";
    return t;
  }
  Entry entry(bool app = false) { return Entry{"/bin/parlox", "/h/home", "a.o@x.test", app}; }
};

TEST_F(RegisterInFile, CreatesAMissingJsonFilePrivately) {
  parlox_testkit::EnvGuard home("HOME", dir_.c_str());
  // The file's two parent directories do not exist yet either, so this call has to make them. The
  // expected text also fixes the layout: two spaces of indent, sorted keys and a final newline.
  ASSERT_TRUE(register_in_file(tpl(), {"~/deep/rt/mcp.json", "mcpServers"}, entry()).has_value());
  const fs::path file = dir_ / "deep/rt/mcp.json";
  EXPECT_EQ(slurp(file), R"({
  "mcpServers": {
    "parlox": {
      "args": [
        "--home",
        "/h/home",
        "mcp",
        "--agent",
        "a.o@x.test"
      ],
      "command": "/bin/parlox",
      "env": {}
    }
  }
}
)");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The new file must be alone in its directory: a temporary file left over from writing would
  // show up here.
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().filename(), "mcp.json");
  }
}

TEST_F(RegisterInFile, ReplacesOurEntryKeepsTheRestAndSkipsAnUnchangedFile) {
  const fs::path file = dir_ / "mcp.json";
  spit(
      file,
      R"({"z": 1, "servers": {"other": {"command": "o"}, "parlox": {"command": "old", "x": 1}}, "a": [true]})");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(register_in_file(tpl(), {file.string(), "servers"}, entry()).has_value());
  const std::string first = slurp(file);
  const auto doc = nlohmann::json::parse(first);
  EXPECT_EQ(doc["z"], 1);
  EXPECT_EQ(doc["a"], nlohmann::json::parse("[true]"));
  EXPECT_EQ(doc["servers"]["other"], nlohmann::json::parse(R"({"command": "o"})"));
  // The old entry is replaced as a whole and not merged, so its extra key "x" is gone, while the
  // neighbouring server and the other top-level values stay.
  EXPECT_EQ(
      doc["servers"]["parlox"],
      nlohmann::json::parse(
          R"({"command": "/bin/parlox", "args": ["--home", "/h/home", "mcp", "--agent", "a.o@x.test"], "env": {}})"));
  // Keys come out in alphabetical order, not in the order of the input, where "z" stood first.
  EXPECT_LT(first.find("\"a\""), first.find("\"servers\""));
  EXPECT_LT(first.find("\"servers\""), first.find("\"z\""));
  // An existing file keeps its own mode, here 0640; the owner-only mode is for files made new.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A second run writes nothing: a write would put a new file (a new inode) in its place.
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const auto again = register_in_file(tpl(), {file.string(), "servers"}, entry());
  EXPECT_TRUE(again.has_value()) << again.error();
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(slurp(file), first);
}

TEST_F(RegisterInFile, RefusesDocumentsOfTheWrongShapeUntouched) {
  struct Case {
    const char* name;
    const char* text;
    const char* file;
    std::string want;
  };
  const Case cases[] = {
      {"top-level array", "[1, 2]", "a.json", "MCP configuration must be an object"},
      {"servers a string", R"({"mcpServers": "x"})", "b.json", "MCP servers must be an object"},
      {"not JSON", "{oops", "c.json", "读不懂 "},
      {"YAML section of an unusual form", "mcpServers: [1]\n", "d.yaml",
       "里 mcpServers 的写法比较特殊，没有去动它"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.file;
    spit(file, c.text);
    const auto got = register_in_file(tpl(), {file.string(), "mcpServers"}, entry());
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find(c.want), std::string::npos) << got.error();
    // A refusal must leave the user's file exactly as it was, byte for byte, even when it could
    // not be parsed.
    EXPECT_EQ(slurp(file), c.text);
  }
  // A missing YAML file is a read error and is not created, unlike a missing JSON file, which is
  // made from nothing.
  const auto yaml =
      register_in_file(tpl(), {(dir_ / "none.yaml").string(), "mcp_servers"}, entry());
  ASSERT_FALSE(yaml.has_value());
  EXPECT_TRUE(yaml.error().starts_with("读不了 " + (dir_ / "none.yaml").string() + "："));
  EXPECT_FALSE(fs::exists(dir_ / "none.yaml"));
}

TEST_F(RegisterInFile, EditsALinkedFileAtItsTarget) {
  const fs::path real = dir_ / "real/config.yaml";
  spit(real, "model: x\nmcp_servers:\n  other:\n    command: o\n");
  fs::create_symlink(real, dir_ / "config.yaml");
  ASSERT_TRUE(register_in_file(tpl(), {(dir_ / "config.yaml").string(), "mcp_servers"}, entry())
                  .has_value());
  // Putting a new file in place of the path itself would turn the link into a regular file and
  // leave the real configuration unedited.
  EXPECT_TRUE(fs::is_symlink(dir_ / "config.yaml"));
  const std::string text = slurp(real);
  EXPECT_TRUE(text.starts_with("model: x\nmcp_servers:\n  other:\n    command: o\n")) << text;
  EXPECT_NE(text.find("parlox"), std::string::npos);
  EXPECT_NE(text.find("/bin/parlox"), std::string::npos);
}

TEST_F(RegisterInFile, TheConfigurationHomeVariableRelocatesOnlyWhenNotEmpty) {
  parlox_testkit::EnvGuard home("HOME", dir_.c_str());
  Template t = tpl();
  t.config_home_env = "RT_HOME_FOR_TEST";
  {
    // With the variable set, its value takes the place of "~/.rt", so only the file name of the
    // template's path remains below it.
    parlox_testkit::EnvGuard var("RT_HOME_FOR_TEST", (dir_ / "moved").c_str());
    ASSERT_TRUE(register_in_file(t, {"~/.rt/mcp.json", "mcpServers"}, entry()).has_value());
    EXPECT_TRUE(fs::exists(dir_ / "moved/mcp.json"));
    EXPECT_FALSE(fs::exists(dir_ / ".rt/mcp.json"));
  }
  // An empty value counts as not set. Taken literally, it would not lead to the path under HOME
  // that is expected here.
  parlox_testkit::EnvGuard var("RT_HOME_FOR_TEST", "");
  ASSERT_TRUE(register_in_file(t, {"~/.rt/mcp.json", "mcpServers"}, entry()).has_value());
  EXPECT_TRUE(fs::exists(dir_ / ".rt/mcp.json"));
}

TEST_F(RegisterInFile, OutboundDaemonOnlyForWorkbuddyOutsideAppMode) {
  struct Case {
    const char* name;
    const char* runtime;
    bool app;
    bool want;
  };
  const Case cases[] = {
      {"workbuddy", "workbuddy", false, true},
      {"workbuddy in App mode", "workbuddy", true, false},
      {"another runtime", "hermes", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / (std::string(c.name) + ".json");
    ASSERT_TRUE(
        register_in_file(tpl(c.runtime), {file.string(), "mcpServers"}, entry(c.app)).has_value());
    const auto args = nlohmann::json::parse(slurp(file))["mcpServers"]["parlox"]["args"];
    // The five common arguments are --home, its value, mcp, --agent and its value; the daemon
    // switch is the sixth and comes last.
    EXPECT_EQ(args.size(), c.want ? 6U : 5U);
    EXPECT_EQ(args.back() == "--outbound-daemon", c.want);
  }
}

// ---- allow_in_config ----

using AllowStep = HookupTest;

TEST_F(AllowStep, OneCommandPerChangeStoppingAtTheFirstFailure) {
  const fs::path config = dir_ / "rt.json";
  spit(config, R"({"a": {"list": []}, "b": {"list": []}, "c": {"list": []}})");
  // Three edits, of which the second is made to fail by the script below. The path is the script's
  // third argument, after "config" and "set", and "{value}" becomes the whole new list as JSON, so
  // an empty list gives ["parlox"].
  parlox_runtime::include_config::AllowInConfig allow{
      config.string(),
      {{"a.list", "{skill}", {}}, {"b.list", "fail", {}}, {"c.list", "{skill}", {}}},
      {"config", "set", "{path}", "--json={value}"}};
  Template t;
  t.name = "rt";
  t.program = fake("rt", "case \"$3\" in b.list) echo 'Error: denied' >&2; exit 1;; esac").string();
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  auto got = parlox_testkit::run_async([&]() { return allow_in_config(t, allow, out); });
  // The memory stream sets buf and len when it is flushed or closed, so the text may only be read
  // after this. The buffer then belongs to the caller, who must free it.
  std::fclose(out);
  const std::string printed(buf, len);
  std::free(buf);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), t.program + " 报告：Error: denied");
  EXPECT_EQ(log(),
            "config|set|a.list|--json=[\"parlox\"]|\nconfig|set|b.list|--json=[\"fail\"]|\n");
  // The first edit stays in force and is announced although the step as a whole fails; the third
  // was never tried.
  EXPECT_EQ(printed, "已在 rt 的配置里放行：a.list\n");

  // A missing file is nothing to allow.
  allow.file = (dir_ / "absent.json").string();
  auto none = parlox_testkit::run_async([&]() { return allow_in_config(t, allow, stdout); });
  EXPECT_TRUE(none.has_value());
}

// ---- plugin ----

using Plugin = HookupTest;

TEST_F(Plugin, WritesTheSameFilesTwiceAndVersionsFollowTheSkill) {
  // The first field names the manifest directory, the second the marketplace and the third the
  // plugin. The manifest therefore ends up in plugins/parlox/.claude-plugin, and the marketplace
  // file in .claude-plugin directly under the root.
  const PluginInstall p{".claude-plugin", "parlox-local", "parlox", {}, {}};
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  ASSERT_TRUE(write_plugin(a, p, "/bin/parlox", "/h", "x.o@d", "skill one\n").has_value());
  const std::string manifest = slurp(a / "plugins/parlox/.claude-plugin/plugin.json");
  const std::string market = slurp(a / ".claude-plugin/marketplace.json");
  ASSERT_TRUE(write_plugin(a, p, "/bin/parlox", "/h", "x.o@d", "skill one\n").has_value());
  EXPECT_EQ(slurp(a / "plugins/parlox/.claude-plugin/plugin.json"), manifest);
  EXPECT_EQ(slurp(a / ".claude-plugin/marketplace.json"), market);
  EXPECT_EQ(slurp(a / "plugins/parlox/skills/parlox/SKILL.md"), "skill one\n");
  const auto m = nlohmann::json::parse(manifest);
  EXPECT_EQ(m["mcpServers"]["parlox"]["args"],
            nlohmann::json::parse(R"(["--home", "/h", "mcp", "--agent", "x.o@d"])"));
  EXPECT_EQ(m["mcpServers"]["parlox"]["defer_loading"], true);
  EXPECT_EQ(nlohmann::json::parse(market)["plugins"][0]["source"], "./plugins/parlox");

  ASSERT_TRUE(write_plugin(b, p, "/bin/parlox", "/h", "x.o@d", "skill two\n").has_value());
  const auto m2 = nlohmann::json::parse(slurp(b / "plugins/parlox/.claude-plugin/plugin.json"));
  // Only the skill text differs between the two plugins, and that alone must give another version.
  EXPECT_NE(m2["version"], m["version"]);
  EXPECT_TRUE(m["version"].get<std::string>().starts_with("0.1."));

  EXPECT_FALSE(stale_plugin(a, p, "x.o@d", "skill one\n"));
  EXPECT_TRUE(stale_plugin(a, p, "x.o@d", "skill one\n\n"));
  // Another Agent's plugin is not reported as stale whatever its text, and neither is a root
  // without a plugin. In both cases there is nothing of this Agent's to refresh.
  EXPECT_FALSE(stale_plugin(a, p, "y.o@d", "something else"));
  EXPECT_FALSE(stale_plugin(dir_ / "none", p, "x.o@d", "x"));
}

TEST_F(Plugin, VersionIsTheFnvHashOfProgramArgumentsAndSkill) {
  // FNV-1a of "" is 2166136261; of "a" is 0xE40C292C.
  const PluginInstall p{"m", "k", "p", {}, {}};
  ASSERT_TRUE(write_plugin(dir_, p, "a", "", "", "").has_value());
  // "a" then "--home", "", "mcp", "--agent", "" then "": the bytes "a--homemcp--agent".
  std::uint32_t h = 2166136261U;
  for (char ch : std::string("a--homemcp--agent")) {
    // The cast keeps the XOR to the low eight bits, even for a char that is negative. The
    // multiplication relies on unsigned 32-bit wrap-around, so h must keep this type.
    h ^= static_cast<unsigned char>(ch);
    h *= 16777619U;
  }
  EXPECT_EQ(nlohmann::json::parse(slurp(dir_ / "plugins/p/m/plugin.json"))["version"],
            fmt::format("0.1.{}", h));
}

// ---- hook_up ----

class HookUp : public HookupTest {
 protected:
  // Runs the whole hook-up for one Agent with its home under the test directory and returns
  // everything printed. The limit applies to the runtime's commands, so a test with a hanging
  // script passes a short one.
  std::string hook(const Template& t, std::chrono::steady_clock::duration limit = 5s) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = ::open_memstream(&buf, &len);
    HookContext ctx{"/bin/parlox", false, "the skill\n", out, limit, std::nullopt};
    parlox_testkit::run_async([&]() { return hook_up(dir_ / "home", "a.o@x.test", t, ctx); });
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
  }
  // Builds the full text shown when registration fails. The tests compare it whole, so it also
  // proves that nothing else was printed before or after it.
  std::string manual(std::string_view runtime, std::string_view why) {
    return fmt::format(
        "没能把 parlox-mcp 自动注册到 {}（{}）。\n请在 {} 的 MCP 配置里手动加一个名为 parlox 的 "
        "server，命令是：\n     /bin/parlox --home {} mcp --agent a.o@x.test\n处理好之后也可以再"
        "执行一次：parlox agent setup a.o@x.test\n",
        runtime, why, runtime, (dir_ / "home").string());
  }
};

TEST_F(HookUp, APluginTemplateOnlyInstallsThePlugin) {
  Template t;
  t.name = "rt";
  t.program =
      fake("rt", "[ \"$1\" = bad ] && { echo 'Error: refused' >&2; exit 1; }; exit 0").string();
  t.skills_dir = (dir_ / "skills").string();
  t.mcp_install_file = McpInstallFile{(dir_ / "mcp.json").string(), "mcpServers"};
  // The template also has a skills directory and an MCP file, but the plugin takes precedence and
  // neither is written. The first step fails, and its flag of true lets the run go on, so the
  // install step still follows and the outcome is a success.
  t.plugin_install = PluginInstall{
      ".m",
      "mk",
      "pp",
      {{{"bad", "{market_dir}"}, true}, {{"install", "{plugin}@{marketplace}"}, false}},
      {}};
  const std::string out = hook(t);
  const fs::path root = dir_ / "home/plugins/rt";
  EXPECT_EQ(out,
            "已把 Parlox 装成 rt 的插件 pp@mk，里面有 Parlox 的工具和 Skill。\n"
            "rt 只在启动时读一遍插件：完全退出再打开，新的会话里就有了。\n");
  EXPECT_EQ(log(), "bad|" + root.string() + "|\ninstall|pp@mk|\n");
  EXPECT_EQ(slurp(root / "plugins/pp/skills/parlox/SKILL.md"), "the skill\n");
  EXPECT_FALSE(fs::exists(dir_ / "skills"));
  EXPECT_FALSE(fs::exists(dir_ / "mcp.json"));

  // With the flag off, the same failing step ends the installation. Its error becomes the reason,
  // and the user is pointed to the plugin files, which had already been written.
  t.plugin_install->steps[0].flag = false;
  EXPECT_EQ(hook(t), "没能把 Parlox 装成 rt 的插件（" + t.program +
                         " 报告：Error: refused）。\n插件已经生成在 " + root.string() +
                         "，可以在 rt 里手动添加这个插件市场，再安装其中的 pp。\n"
                         "处理好之后也可以再执行一次：parlox agent setup a.o@x.test\n");
}

TEST_F(HookUp, FailuresEndInTheManualBlock) {
  Template none;
  none.name = "rt";
  none.program = "rt";
  EXPECT_EQ(hook(none), manual("rt", "还不知道这个运行时的注册命令"));

  Template hang = none;
  hang.program = fake("rt", "sleep 30").string();
  hang.mcp_install = parlox_runtime::template_::McpInstall{
      {"mcp", "add", "{parlox}", "{home}", "{address}"}, {}, {}};
  EXPECT_EQ(hook(hang, 300ms), manual("rt", hang.program + " 没有在一分钟内结束"));
  // The command was started with its placeholders filled in, which shows that the limit ended a
  // real run and not a failed start.
  EXPECT_EQ(log(), "mcp|add|/bin/parlox|" + (dir_ / "home").string() + "|a.o@x.test|\n");
}

// The runtime's own commands run outside every sandbox: a program a task could have changed (here
// one in the program home, where the runs' folders are) is not run, neither to register the tool
// server nor to install the plugin, and the way to finish by hand is shown.
TEST_F(HookUp, AProgramATaskCouldChangeIsNotRun) {
  Template t;
  t.name = "rt";
  // The script lies inside the Agent's home, but its log goes to the directory above. A missing
  // log at the end therefore proves that neither attempt started it.
  t.program = fake("home/bin/rt", "exit 0").string();
  t.mcp_install = parlox_runtime::template_::McpInstall{
      {"mcp", "add", "{parlox}", "{home}", "{address}"}, {}, {}};
  // The program is named as it was given, while the home appears with its links resolved, which
  // can differ where the temporary directory is itself reached through a link.
  const std::string why = "没有运行 " + t.program + "：move the runtime out of " +
                          fs::canonical(dir_ / "home").string();
  const std::string registered = hook(t);
  EXPECT_TRUE(registered.starts_with("没能把 parlox-mcp 自动注册到 rt（" + why)) << registered;
  EXPECT_THAT(registered,
              testing::HasSubstr("请在 rt 的 MCP 配置里手动加一个名为 parlox 的 server"));

  t.mcp_install.reset();
  t.plugin_install =
      PluginInstall{".m", "mk", "pp", {{{"install", "{plugin}@{marketplace}"}, false}}, {}};
  const std::string plugin = hook(t);
  EXPECT_TRUE(plugin.starts_with("没能把 Parlox 装成 rt 的插件（" + why)) << plugin;
  EXPECT_FALSE(fs::exists(dir_ / "log")) << log();
}

TEST_F(HookUp, FileRegistrationWithAllowListsAndWorkbuddyNote) {
  Template t;
  t.name = "workbuddy";
  t.program = fake("wb", "exit 0").string();
  t.skills_dir = (dir_ / "skills").string();
  t.mcp_install_file = McpInstallFile{(dir_ / "mcp.json").string(), "mcpServers"};
  t.allow_in_config = parlox_runtime::include_config::AllowInConfig{
      (dir_ / "missing.json").string(), {{"a.list", "{skill}", "g"}}, {"set", "{path}"}};
  const std::string out = hook(t);
  EXPECT_EQ(out,
            "已安装 Parlox Skill：" + (dir_ / "skills/parlox/SKILL.md").string() +
                "\n已把 parlox-mcp 注册到 workbuddy 的 MCP 配置里。重新启动 workbuddy 之后，"
                "它的会话里就有 Parlox 的工具了。\n首次连接请在 WorkBuddy 的「专家·技能·连接器 → "
                "连接器 → 自定义连接器」里确认信任并启用 Parlox MCP；仅出站连接服务由 MCP "
                "宿主管理，无需在桌面 shell 启动 daemon。客户端不会代你修改信任或权限设置。\n");
  EXPECT_EQ(nlohmann::json::parse(slurp(dir_ / "mcp.json"))["mcpServers"]["parlox"]["args"].back(),
            "--outbound-daemon");
  // The entry went into a file and the allow-list's file is missing, so no step had a reason to
  // start the runtime.
  EXPECT_FALSE(fs::exists(dir_ / "log"));
}

TEST_F(HookUp, OpenclawReplacesItsEntryAndAllowsToolsAndSkillThroughConfigSet) {
  const fs::path owner = dir_ / "owner";
  parlox_testkit::EnvGuard home("HOME", owner.c_str());
  // The three lists that end up being changed each start differently: the main entry has no
  // alsoAllow of its own, the default skills hold "writer", and the main entry's skills are empty.
  // The top-level alsoAllow already has "bundle-mcp", so it needs no command.
  spit(owner / ".openclaw/openclaw.json",
       R"({"agents":{"defaults":{"skills":["writer"]},)"
       R"("entries":{"main":{"skills":[],"tools":{"profile":"full"}}}},)"
       R"("tools":{"profile":"coding","alsoAllow":["bundle-mcp"]}})");
  // Takes the built-in template as it is and swaps only the program, so a change to the built-in
  // commands or paths shows up in the log compared below.
  Template t = *parlox_runtime::builtin::template_("openclaw", parlox_proto::brand::kParlox);
  t.program = fake("openclaw", "exit 0").string();
  const std::string out = hook(t);
  const std::string home_dir = (dir_ / "home").string();
  // The old entry goes first; then the new one, then one `config set` per list still short.
  EXPECT_EQ(log(),
            "mcp|unset|parlox|\n"
            "mcp|add|parlox|--command|/bin/parlox|--arg=--home|--arg=" +
                home_dir +
                "|--arg=mcp|--arg=--agent|--arg=a.o@x.test|\n"
                R"(config|set|agents.entries.main.tools.alsoAllow|["bundle-mcp"]|--strict-json|)"
                "\n"
                R"(config|set|agents.defaults.skills|["writer","parlox"]|--strict-json|)"
                "\n"
                R"(config|set|agents.entries.main.skills|["parlox"]|--strict-json|)"
                "\n");
  // The registration message is printed last although the log shows its command running before the
  // allow-list edits. The skill is installed first of all.
  EXPECT_EQ(out, "已安装 Parlox Skill：" + (owner / ".openclaw/skills/parlox/SKILL.md").string() +
                     "\n已在 openclaw 的配置里放行：agents.entries.main.tools.alsoAllow\n"
                     "已在 openclaw 的配置里放行：agents.defaults.skills\n"
                     "已在 openclaw 的配置里放行：agents.entries.main.skills\n"
                     "已把 parlox-mcp 注册到 openclaw 的 MCP 配置里。重新启动 openclaw 之后，"
                     "它的会话里就有 Parlox 的工具了。\n");
  EXPECT_TRUE(fs::is_regular_file(owner / ".openclaw/skills/parlox/SKILL.md"));
}

}  // namespace
}  // namespace parlox
