/*
 * Checks the two halves of the workspace step separately. The first tests feed answers or options
 * to choose_workspace and compare the choice and the printed text. The others call open_workspace
 * on a real config.toml in a temporary home and parse the file again to see what was written,
 * including when the address or HOME is unusable and while another holder has the lock.
 */
#include "cli/setup/workspace_choice.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "cli/setup/setup_testing.hpp"
#include "client/state/file_lock.hpp"

namespace parlox::setup {
namespace {

namespace fs = std::filesystem;
using parlox_client::config::Settings;
using testing::ElementsAre;

// The outcome in words: "name at dir", "none", or "error: " and the text.
std::string outcome(const std::expected<std::optional<WorkspaceChoice>, std::string>& chosen) {
  if (!chosen) {
    return "error: " + chosen.error();
  }
  return *chosen ? (*chosen)->name + " at " + (*chosen)->dir : "none";
}

class ChooseWorkspace : public testing_support::SetupFixture {
 protected:
  // The config text is parsed directly and never written to the home, so a case can list
  // workspaces without touching config.toml.
  std::string choose(SetupArgs args, const std::string& config = "") {
    auto settings = Settings::parse(config, user()).value();
    return outcome(run([&] { return choose_workspace(home(), settings, args, ctx_.terminal); }));
  }
};

constexpr const char* kIntro =
    "工作区：别的 Agent 派来的任务在这个目录里执行，默认只读。可以是你的项目目录。\n";
constexpr const char* kAsk = "用哪个目录？[~/parlox-workspace]（输入 - 先不设）：";

TEST_F(ChooseWorkspace, Answers) {
  const std::string broad = " 范围太大了：选一个专门的目录，比如某个项目的目录\n";
  const std::string ask = kAsk;
  struct Case {
    const char* name;
    std::string typed;
    std::string chosen;
    std::string asked;  // after the introduction
  };
  // A refusal shows the expanded path, so "~" comes back as the user's home. "~/My Project!" gives
  // the name "My-Project", while the directory stays as typed. The third refusal is printed like
  // the others, and then the loop gives up without asking again. Blanks around "-" make no
  // difference.
  const Case cases[] = {
      {"the default", "\n", "parlox-workspace at ~/parlox-workspace", ask},
      {"none", "-\n", "none", ask},
      {"none, with blanks", "  -  \n", "none", ask},
      {"two refusals, then a directory", "~\n~/a/../b\n~/My Project!\n",
       "My-Project at ~/My Project!",
       ask + user().string() + broad + ask + "目录里不要用 ..，写出它真正的位置\n" + ask},
      {"three refusals", "~\n/\n" + home().string() + "\n",
       "error: 没有定下工作区的目录。重新执行 parlox setup",
       ask + user().string() + broad + ask + "/" + broad + ask + home().string() + broad},
      {"the end of input", "", "error: 没有输入", ask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own capture, because the introduction is expected exactly once per run.
    owner::testing_support::Captured err;
    ctx_.terminal.err = err.get();
    answers(c.typed);
    EXPECT_EQ(choose({}), c.chosen);
    EXPECT_EQ(err.text(), kIntro + c.asked);
  }
}

TEST_F(ChooseWorkspace, OptionsDecideWithoutAQuestion) {
  SetupArgs none;
  none.no_workspace = true;
  {
    // Without HOME the first call still succeeds, because it returns before HOME is needed; the
    // second fails before it prints anything. The guard's block ends here so that the later "~"
    // paths resolve again.
    parlox_testkit::EnvGuard no_home("HOME", nullptr);
    EXPECT_EQ(choose(none), "none");
    EXPECT_EQ(choose({}), "error: 没有设置 HOME");
  }
  SetupArgs given;
  given.workspace = "~/proj";
  EXPECT_EQ(choose(given), "proj at ~/proj");
  // A directory config.toml already lists keeps its name; a taken name gets a number.
  const std::string listed =
      "[[workspace]]\nname = \"mine\"\npath = \"~/proj\"\n"
      "[[workspace]]\nname = \"other\"\npath = \"/srv/other\"\n";
  // The match is by directory, not by last path component: "~/proj" is listed as "mine" and keeps
  // that name.
  EXPECT_EQ(choose(given, listed), "mine at ~/proj");
  // The last component "other" already names /srv/other, a different directory, hence the number.
  given.workspace = "/tmp/x/other";
  EXPECT_EQ(choose(given, listed), "other-2 at /tmp/x/other");
  // The refusal that a typed "~" would survive for another try is final when it comes from an
  // option.
  given.workspace = "~";
  EXPECT_EQ(choose(given),
            "error: " + user().string() + " 范围太大了：选一个专门的目录，比如某个项目的目录");
  // Holds for every call above: no introduction, no question, no printed refusal.
  EXPECT_EQ(err_.text(), "");
}

class OpenWorkspace : public testing_support::SetupFixture {};

TEST_F(OpenWorkspace, TheEntryNamesTheAgentItsOwnersPatternAndL1) {
  // The comment and the existing table have to survive the edit unchanged, which the prefix check
  // below proves.
  home_.write("config.toml", "# mine\n[node]\nurl = \"wss://node.test/v0/ws\"\n");
  ASSERT_EQ(open_workspace(home(), "helper.alice@node.test", "proj", "~/work/proj"),
            owner::testing_support::kDone);
  EXPECT_TRUE(fs::is_directory(user() / "work/proj"));
  EXPECT_THAT(config(), testing::StartsWith("# mine\n[node]\nurl = \"wss://node.test/v0/ws\"\n"));
  auto settings = Settings::parse(config(), user());
  ASSERT_TRUE(settings.has_value()) << settings.error();
  ASSERT_EQ(settings->workspaces.size(), 1u);
  const auto& ws = settings->workspaces[0];
  EXPECT_EQ(ws.name, "proj");
  // Parsing expands the "~/" form against the user's home.
  EXPECT_EQ(ws.path, user() / "work/proj");
  EXPECT_THAT(ws.agents, ElementsAre("helper.alice@node.test"));
  EXPECT_THAT(ws.contacts, ElementsAre("*.alice@node.test"));
  EXPECT_EQ(ws.max_level, 1);
  // A second Agent joins the same workspace.
  ASSERT_EQ(open_workspace(home(), "other.alice@node.test", "proj", "~/work/proj"),
            owner::testing_support::kDone);
  // Parsed again, since the earlier settings are a snapshot. The same name and directory extend
  // the one entry, and the first Agent keeps its place in the list.
  settings = Settings::parse(config(), user());
  ASSERT_TRUE(settings.has_value());
  ASSERT_EQ(settings->workspaces.size(), 1u);
  EXPECT_THAT(settings->workspaces[0].agents,
              ElementsAre("helper.alice@node.test", "other.alice@node.test"));
}

TEST_F(OpenWorkspace, Refusals) {
  home_.write("config.toml", "");
  EXPECT_EQ(open_workspace(home(), "not an address", "p", "~/p"),
            owner::testing_support::fails("节点给的地址读不懂"));
  {
    parlox_testkit::EnvGuard no_home("HOME", nullptr);
    EXPECT_EQ(open_workspace(home(), "helper.alice@node.test", "p", "~/p"),
              owner::testing_support::fails("没有设置 HOME"));
  }
  EXPECT_EQ(config(), "");
  // Both refusals come before any change, so no directory is left behind either.
  EXPECT_FALSE(fs::exists(user() / "p"));
}

TEST_F(OpenWorkspace, WaitsForTheWorkspaceLock) {
  home_.write("config.toml", "");
  // Takes the same lock file that open_workspace waits for.
  auto held = parlox_client::FileLock::lock(home() / "workspace-management.lock",
                                            parlox_client::FileLock::Mode::kExclusive, 0600);
  ASSERT_TRUE(held.has_value());
  // Runs on its own thread, because the call blocks until the lock is free.
  auto opened = std::async(std::launch::async, [&] {
    return open_workspace(home(), "helper.alice@node.test", "p", "~/p");
  });
  // Still waiting after 200 ms, and config.toml is still empty, so nothing is written ahead of the
  // lock.
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(config(), "");
  {
    // Moving the lock into this block releases it at the closing brace. It has to happen before
    // get(), which would otherwise wait forever for a lock this test still holds.
    auto released = std::move(*held);
  }
  EXPECT_EQ(opened.get(), owner::testing_support::kDone);
  EXPECT_THAT(config(), testing::HasSubstr("[[workspace]]"));
}

}  // namespace
}  // namespace parlox::setup
