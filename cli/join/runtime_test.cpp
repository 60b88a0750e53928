/*
 * Runs choose_runtime against small shell scripts in a temporary HOME and PATH, and checks the
 * returned name or message, the text on the error stream and what config.toml holds afterwards.
 * The fixture builds the folders, environment, terminal and detection settings; a test installs
 * scripts, may queue an answer, then calls choose. The settings are parsed again from config.toml
 * on each call, so a program path saved by one call affects the next. One test swaps in fake
 * probes to count the calls made.
 */
#include "cli/join/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/join/join_testing.hpp"
#include "cli/owner/owner_testing.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_probes.hpp"

namespace parlox::join {
namespace {

namespace fs = std::filesystem;
using owner::testing_support::Captured;
using Chosen = std::expected<std::string, std::string>;

// Stand-in runtimes are small shell programs under a temporary HOME, with PATH holding only
// their folder; the health commands really run.
class ChooseRuntime : public testing::Test {
 protected:
  ChooseRuntime() {
    fs::create_directories(bin_);
    fs::create_directories(home_);
    terminal_.in = in_.get();
    terminal_.out = out_.get();
    terminal_.err = err_.get();
    terminal_.waits = &waits_;
    // Short, so that a script which hangs costs a test 300 ms and not the default 20 seconds.
    detection_.limit = std::chrono::milliseconds(300);
    // The key store is taken to hold a key, which leaves the outcome to the health commands.
    detection_.model_keys = [](const auto&) { return true; };
  }

  // A program at `path` running `body` under /bin/sh.
  static void program(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  void installed(const std::string& name) { program(bin_ / name, "exit 0"); }
  // hermes is found through its install location under HOME, not on PATH.
  fs::path hermes_outside_path() {
    const fs::path at = user_ / ".local/bin/hermes";
    program(at, "exit 0");
    return at;
  }
  // Standard input holding `text` from now on.
  void answer(const std::string& text) {
    // Each answer gets a new file, and the old ones stay in `inputs_` so that a FILE* handed out
    // earlier remains open until the fixture ends.
    inputs_.push_back(std::make_unique<Captured>());
    std::fputs(text.c_str(), inputs_.back()->get());
    // The text was written through the same stream, so the position must go back to the start
    // before it can be read.
    std::rewind(inputs_.back()->get());
    terminal_.in = inputs_.back()->get();
  }
  Chosen choose(std::optional<std::string> wanted = std::nullopt, bool no_questions = false) {
    auto read = parlox_client::config::Settings::parse(config(), user_);
    EXPECT_TRUE(read.has_value());
    return parlox_testkit::run_async(
        [&] { return choose_runtime(home_, *read, wanted, no_questions, terminal_, detection_); },
        2);
  }
  std::string config() const { return testing_support::file_text(home_ / "config.toml"); }

  // Members are initialized from top to bottom: the folder must come before the paths built from
  // it, and those before the guards that take their c_str().
  parlox_testkit::TempDir dir_;
  const fs::path user_ = dir_.path() / "user";
  const fs::path bin_ = dir_.path() / "bin";
  const fs::path home_ = dir_.path() / "home";
  parlox_testkit::EnvGuard home_var_{"HOME", user_.c_str()};
  parlox_testkit::EnvGuard path_var_{"PATH", bin_.c_str()};
  // An API key in the environment stands in for a runtime's login: none is set here.
  parlox_testkit::EnvGuard openai_key_{"OPENAI_API_KEY", nullptr};
  parlox_testkit::EnvGuard codex_key_{"CODEX_API_KEY", nullptr};
  parlox_testkit::EnvGuard openrouter_key_{"OPENROUTER_API_KEY", nullptr};
  parlox_testkit::EnvGuard anthropic_key_{"ANTHROPIC_API_KEY", nullptr};
  parlox_client::async::BlockingPool waits_{1};
  Captured in_, out_, err_;
  std::vector<std::unique_ptr<Captured>> inputs_;
  owner::Terminal terminal_;
  Detection detection_;
};

// The script exits 0 whatever its arguments, so every health command passes. The empty error
// stream shows that no menu was printed, and the missing config.toml that a program on PATH is not
// saved.
TEST_F(ChooseRuntime, TheOnlyUsableRuntimeIsTakenWithoutAQuestion) {
  installed("claude");
  EXPECT_EQ(choose(), Chosen("claude"));
  EXPECT_EQ(err_.text(), "");
  EXPECT_FALSE(fs::exists(home_ / "config.toml"));
}

TEST_F(ChooseRuntime, ReasonsOfTheUnusableAreNamed) {
  // codex passes its first health command and fails the second; gemini fails the first;
  // hermes' second command hangs past the limit.
  program(bin_ / "codex", "[ \"$1\" = --version ] && exit 0\nexit 1");
  program(bin_ / "gemini", "exit 1");
  // PATH holds only the test's folder, so sleep needs its full path. `exec` turns the shell into
  // the sleep, which leaves one process to stop at the limit and no child behind it.
  program(user_ / ".local/bin/hermes", "[ \"$1\" = status ] && exit 0\nexec /bin/sleep 10");
  // The names come in the order of kDetected. gemini is on PATH but fails its first command and so
  // reads as not installed, while hermes running past the limit reads as not logged in.
  EXPECT_EQ(choose(),
            Chosen(std::unexpected(std::string(
                "这台机器上没有找到可以用的运行时：codex（没有登录）、workbuddy（没有装）、"
                "codebuddy（没有装）、hermes（没有登录）、claude（没有装）、openclaw（没有"
                "装）、gemini（没有装）、opencode（没有装）。先装好并登录其中一个。"))));
  // A wanted name limits the search to that runtime, which gives the sentence about one runtime in
  // place of the list.
  EXPECT_EQ(choose("codex"), Chosen(std::unexpected(std::string("这台机器上的 codex 没有登录。"))));
  EXPECT_FALSE(fs::exists(home_ / "config.toml"));
}

TEST_F(ChooseRuntime, TheReasonCarriesTheFixTheHealthCheckKnows) {
  // opencode before 2 starts; codex takes OPENAI_API_KEY for its model but not as a login.
  program(bin_ / "opencode", "echo 1.19.5");
  program(bin_ / "codex", "[ \"$1\" = --version ] && exit 0\nexit 1");
  // Replaces the unset variable of the fixture for this test; CODEX_API_KEY stays unset.
  parlox_testkit::EnvGuard key("OPENAI_API_KEY", "sk-test");
  EXPECT_EQ(choose("opencode"),
            Chosen(std::unexpected(std::string(
                "这台机器上的 opencode 用不了（opencode 1.x refuses the configuration a run is "
                "given and has no `run --server`: install opencode 2 or later）。"))));
  EXPECT_EQ(
      choose("codex"),
      Chosen(std::unexpected(std::string(
          "这台机器上的 codex 没有登录（`codex exec` does not take OPENAI_API_KEY as a login: "
          "set CODEX_API_KEY in the daemon's environment (the same key will do), or log in "
          "with `codex login`）。"))));
}

TEST_F(ChooseRuntime, WantedRuntimesWithoutATemplateAreNotProbed) {
  auto probes = std::make_shared<parlox_testkit::FakeProbes>();
  detection_.probes = probes;
  EXPECT_EQ(choose("cursor"),
            Chosen(std::unexpected(std::string(
                "不认识运行时 cursor。可以用的有：codex、workbuddy、codebuddy、hermes、claude、"
                "openclaw、gemini、opencode"))));
  // The name matches no entry of kDetected, so the loop skips them all and the refusal comes from
  // the missing template.
  EXPECT_EQ(probes->calls(), 0);
  installed("claude");
  // The fake probes are still in place here. With one usable runtime `no_questions` changes
  // nothing, since there is nothing to ask.
  EXPECT_EQ(choose("claude", true), Chosen("claude"));
}

TEST_F(ChooseRuntime, TheMenuPicksByNumberOrExactName) {
  installed("codex");
  // codex stands before hermes in kDetected, which makes them 1 and 2 in the menu.
  const fs::path hermes = hermes_outside_path();
  // The section is added to an empty file, and the text expected starts with a blank line.
  const std::string remembered = "\n[runtime.hermes]\nbin = \"" + hermes.string() + "\"\n";
  const Chosen none = std::unexpected(std::string("没有这个选项"));
  struct Case {
    const char* name;
    const char* answer;
    Chosen want;
    bool writes;
  };
  const Case cases[] = {
      {"empty takes the first", "\n", Chosen("codex"), false},
      {"number of the one outside PATH", "2\n", Chosen("hermes"), true},
      {"plus sign", " +2 \n", Chosen("hermes"), true},
      {"name of the one on PATH", "codex\n", Chosen("codex"), false},
      {"zero", "0\n", none, false},
      {"above the count", "3\n", none, false},
      {"capital letter", "Codex\n", none, false},
      {"a lone plus", "+\n", none, false},
      {"huge number", "99999999999999999999999\n", none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path saved by an earlier case would become hermes' configured program and no longer be
    // found through the install location, so each case starts without the file.
    fs::remove(home_ / "config.toml");
    // The error stream collects the text of all cases; comparing from this length on leaves the
    // current one.
    const std::string before = err_.text();
    answer(c.answer);
    EXPECT_EQ(choose(), c.want);
    EXPECT_EQ(err_.text().substr(before.size()),
              "这台机器上可以用的运行时：\n  1) codex\n  2) hermes\n接入哪一个？[1] ");
    EXPECT_EQ(config(), c.writes ? remembered : "");
  }
}

TEST_F(ChooseRuntime, SeveralUsableWithoutQuestionsOrInput) {
  installed("codex");
  hermes_outside_path();
  EXPECT_EQ(choose(std::nullopt, true),
            Chosen(std::unexpected(std::string(
                "这台机器上有几个运行时可以用（codex、hermes），用 --runtime 指定一个"))));
  // The fixture's own input is empty, so the question is put and its read failure is returned as
  // it is.
  EXPECT_EQ(choose(), Chosen(std::unexpected(std::string("没有输入"))));
}

TEST_F(ChooseRuntime, AnEarlierBinIsReplacedAndTheFileStaysValid) {
  // The saved program does not exist, so the search falls back to the install location. The check
  // at the end shows that the one line is replaced and the owner's comment kept.
  std::ofstream(home_ / "config.toml") << "# mine\n[runtime.hermes]\nbin = \"/gone/hermes\"\n";
  const fs::path hermes = hermes_outside_path();
  EXPECT_EQ(choose(), Chosen("hermes"));
  EXPECT_EQ(config(), "# mine\n[runtime.hermes]\nbin = \"" + hermes.string() + "\"\n");
}

}  // namespace
}  // namespace parlox::join
