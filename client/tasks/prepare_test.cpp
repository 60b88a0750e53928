// Run preparation against a real engine home: the run directory as admission authorised it,
// the stored session's resumption, the MCP configuration, the command line and the launch.
#include "client/tasks/prepare.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/tasks/task_manager.hpp"
#include "runtime/builtin.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_testkit::EngineHome;
using parlox_testkit::IsOk;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using parlox_testkit::PeerMessage;
using parlox_testkit::TempDir;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Each test delivers its task under this one id, which also names the task's scratch directory. A
// test that needs a second, different task must clear the stored one first.
constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kImage = "att_01HZZZZZZZZZZZZZZZZZZZZZZ7";

// Two workspaces named "web": the first open to nobody, the second to the test's peer.
std::string two_webs(const fs::path& first, const fs::path& second) {
  // The two entries differ in path and contact but share name and agent, so looking a workspace up
  // by name alone would give the first one. A test can tell from the path which entry was taken.
  return fmt::format(
      "[[workspace]]\nname = \"web\"\npath = \"{}\"\nagents = [\"{}\"]\ncontacts = "
      "[\"nobody.other@node.test\"]\n"
      "[[workspace]]\nname = \"web\"\npath = \"{}\"\nagents = [\"{}\"]\ncontacts = [\"{}\"]\n",
      first.string(), kEngineAgent, second.string(), kEngineAgent, kEnginePeer);
}

// Holds one engine home per test. Derived fixtures pass their configuration text up through the
// constructor, so it has to be complete before the home is built.
class PrepareTest : public testing::Test {
 protected:
  explicit PrepareTest(std::string toml = "") : home_(std::move(toml)) {
    auto tmpl = parlox_runtime::builtin::template_("claude");
    home_.engine().tmpl = *tmpl;
  }

  // `extra` is pasted in front of "parts", so it must be empty or hold whole JSON members ending
  // in a comma. For example, `"workspace":"web",` gives
  // {"title":"t","required_level":"L1","workspace":"web","parts":[...]}.
  TaskRow task(std::string extra = "", std::string parts = R"([{"kind":"text","text":"go"}])") {
    const std::string body =
        R"({"title":"t","required_level":"L1",)" + extra + R"("parts":)" + parts + "}";
    // EXPECT is used because the fatal ASSERT macros need a function returning void. After a
    // failed delivery the helper goes on and may return an empty row.
    EXPECT_THAT(home_.deliver(home_.incoming(
                    PeerMessage("task", *json::parse(body)).with_id(kTaskId).in_thread(kThread))),
                IsOk());
    auto row = home_.row(kTaskId);
    EXPECT_TRUE(row.has_value());
    return row.value_or(TaskRow{});
  }

  // Parses the row and drives the prepare coroutine on the home's engine. `level` is handed
  // straight to prepare and is independent of the task's required_level, which stays L1.
  std::expected<PreparedRun, Error> prepare_row(const TaskRow& row, std::uint8_t level = 1,
                                                const SavedFiles& saved = {}) {
    // std::expected would otherwise default to a success value. Starting from an error means that
    // a coroutine which never ran shows up as "not run" and not as a prepared run.
    std::expected<PreparedRun, Error> out = std::unexpected(Error::invalid("not run"));
    auto read = parsed(row);
    EXPECT_TRUE(read.has_value());
    home_.run([&]() -> asio::awaitable<void> {
      // The coroutine writes to `out` and reads `row`, `read` and `saved` by reference, so it has
      // to finish inside run(), while these are still alive.
      out = co_await prepare(home_.engine(), row, *read, saved, level);
    });
    return out;
  }

  // Stores a session for the same agent, peer and thread as the delivered task. The tests look for
  // the id 'stored-1' on the command line, and without a `run_dir` that column is NULL.
  void store_session(std::int64_t last_used_at, std::optional<std::string> run_dir = std::nullopt) {
    home_.execute(
        "INSERT INTO sessions (agent, peer, thread, role, runtime_session_id, last_used_at, "
        "run_dir) VALUES (?, ?, ?, 'exec', 'stored-1', ?, ?)",
        {kEngineAgent, kEnginePeer, kThread, last_used_at, run_dir});
  }

  EngineHome home_;
};

TEST_F(PrepareTest, ARunWithoutAWorkspaceRunsInItsOwnScratchDirectory) {
  auto run = prepare_row(task());
  ASSERT_THAT(run, IsOk());
  const fs::path scratch = home_.home() / "scratch" / kEngineAgent / kTaskId;
  EXPECT_EQ(run->run_dir, scratch);
  EXPECT_EQ(run->result_file, scratch / "result.txt");
  EXPECT_FALSE(run->session_id.has_value());
  for (const auto* sub : {"outbox", "tmp"}) {
    // owner_all is mode 0700, compared exactly, so any group or other bit left by the umask fails
    // the test.
    EXPECT_EQ(fs::status(scratch / sub).permissions(), fs::perms::owner_all);
  }
  std::ifstream in(scratch / "mcp.json");
  // With no servers to offer, the configuration file is still written with an empty map, since its
  // path is passed on the command line.
  EXPECT_EQ(nlohmann::json::parse(in), nlohmann::json::parse(R"({"mcpServers":{}})"));
  const auto launches = home_.launcher().launches();
  ASSERT_EQ(launches.size(), 1u);
  const Launch& launch = launches[0];
  EXPECT_EQ(launch.dir, scratch);
  EXPECT_EQ(launch.tmp, scratch / "tmp");
  EXPECT_EQ(launch.level, 1);
  EXPECT_EQ(launch.net_allow, home_.engine().tmpl.hosts);
  const auto args = launch.invocation.args;
  EXPECT_THAT(args, Contains(HasSubstr("<parlox_message")));
  EXPECT_THAT(args, Contains((scratch / "mcp.json").string()));
  EXPECT_THAT(args, Contains("30"));  // the Agent's default max turns
}

TEST_F(PrepareTest, AStoredSessionIsResumedUpToItsIdleLimitAndNoLonger) {
  // 2,592,000,000 ms is 30 days of 86,400,000 ms. The limit is inclusive: a session of exactly
  // this age is resumed, while at 2,592,000,001 ms it is dropped and its row deleted.
  const std::int64_t limit_ms = 2'592'000'000;
  struct Case {
    const char* name;
    std::int64_t age;
    bool resumed;
    std::int64_t rows_left;
  } cases[] = {
      {"exactly at the limit", limit_ms, true, 1},
      {"one millisecond older", limit_ms + 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves its row behind, which would otherwise disturb the insert or the row
    // count of the second.
    home_.execute("DELETE FROM sessions");
    // The age is taken from the home's clock. The exact case holds as long as that clock does not
    // move on before prepare compares.
    store_session(home_.clock().now_millis() - c.age);
    auto run = prepare_row(task());
    ASSERT_THAT(run, IsOk());
    EXPECT_EQ(run->session_id.has_value(), c.resumed);
    EXPECT_EQ(home_.scalar("SELECT count(*) FROM sessions"), c.rows_left);
    const auto args = home_.launcher().launches().back().invocation.args;
    // Counting catches a session id passed twice as well as one that is missing. An expired
    // session must leave no trace in the arguments.
    EXPECT_EQ(std::ranges::count(args, "stored-1"), c.resumed ? 1 : 0);
  }
}

// The effective limit is the smaller of the two values: a task asking for 500 against the agent's
// 30 gets 30, and one asking for 3 gets 3.
TEST_F(PrepareTest, ATaskCanOnlyLowerTheAgentsLimits) {
  auto run = prepare_row(task(R"("limits":{"max_turns":500},)"));
  ASSERT_THAT(run, IsOk());
  EXPECT_THAT(home_.launcher().launches().back().invocation.args, Contains("30"));
  // The second task reuses the id with another body, so the stored row and its scratch directory
  // are cleared to let it start afresh.
  home_.execute("DELETE FROM tasks");
  fs::remove_all(home_.home() / "scratch");
  run = prepare_row(task(R"("limits":{"max_turns":3},)"));
  ASSERT_THAT(run, IsOk());
  // Contains compares whole arguments here, so an argument "30" does not pass for "3".
  EXPECT_THAT(home_.launcher().launches().back().invocation.args, Contains("3"));
}

// The file name holds `{prompt}`, which has the form of a template placeholder. If the path were
// put in before placeholders are filled, the prompt would replace part of it and the last argument
// would no longer equal the saved path.
TEST_F(PrepareTest, APeersFileNameReachesTheCommandLineLiterally) {
  home_.engine().tmpl = *parlox_runtime::builtin::template_("codex");
  const std::string parts =
      std::string(R"([{"kind":"text","text":"look"},{"kind":"file","att_id":")") + kImage +
      R"(","name":"{prompt}.png","mime":"image/png","size":3,"sha256":")" + std::string(64, 'a') +
      R"("}])";
  const std::string saved = "/saved/{prompt}.png";
  // The saved path is found by attachment id, so the key must equal the `att_id` of the file part.
  auto run = prepare_row(task("", parts), 1, {{kImage, saved}});
  ASSERT_THAT(run, IsOk());
  const auto args = home_.launcher().launches().back().invocation.args;
  // args.size() is unsigned, so with fewer than two arguments the index below would wrap around.
  // The fatal check stops the test first.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "-i");
  EXPECT_EQ(args.back(), saved);
}

// The launcher's reason arrives behind the prefix "sandbox: " and is otherwise untouched. No
// prepared run is returned.
TEST_F(PrepareTest, TheLaunchersRefusalEndsPreparationUnchanged) {
  home_.launcher().refuse("no namespaces");
  auto run = prepare_row(task());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().display(), "sandbox: no namespaces");
}

// The steps go through the refusals one at a time: no origin on the row, an origin without a
// stored agreement, then a valid agreement woken by a message of the wrong kind.
TEST_F(PrepareTest, FollowUpTermsComeFromTheAgreementAndTheWakingMessage) {
  namespace message = parlox_proto::message;
  message::Body update{message::TaskUpdate{
      "msg_x", message::UpdateState::kInputRequired, std::nullopt, std::nullopt, std::nullopt, {}}};
  message::Body text{message::Text{}};
  TaskRow row;
  row.kind = "follow";
  row.peer = kEnginePeer;
  row.thread = kThread;
  // `row` is captured by reference, so setting its origin further down changes what the later
  // calls see.
  const auto terms = [&](const message::Body& body) {
    std::expected<FollowTerms, Error> out = std::unexpected(Error::invalid("not run"));
    home_.run(
        [&]() -> asio::awaitable<void> { out = co_await follow_terms(home_.engine(), row, body); });
    return out;
  };
  EXPECT_EQ(terms(update).error().display(), "a follow-up without its task");
  row.origin = "msg_sent";
  EXPECT_EQ(terms(update).error().display(), "the follow-up agreement is gone");
  // The agreement is keyed to the row's origin, 'msg_sent', and stores 0 of 3 rounds used. Its
  // root, 'msg_root', gets no row of its own, which is why the terms below report 3 rounds and not
  // the stored 0.
  home_.execute(
      "INSERT INTO follow_ups (agent, task_id, root, peer, thread, instruction, max_rounds, "
      "rounds, level, title, created_at, collaborators) VALUES (?, 'msg_sent', 'msg_root', ?, ?, "
      "'check it', 3, 0, 'L1', 'the title', 0, '[\"carol.other@node.test\"]')",
      {kEngineAgent, kEnginePeer, kThread});
  auto got = terms(update);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->state, "input_required");
  EXPECT_TRUE(got->asked);
  EXPECT_EQ(got->root, "msg_root");
  EXPECT_EQ(got->rounds, 3);  // the root's row is gone: no rounds left
  EXPECT_THAT(got->collaborators, ElementsAre("carol.other@node.test"));
  // The agreement exists by now, so this refusal comes from the message body alone.
  EXPECT_EQ(terms(text).error().display(), "not something to follow up on");
}

// The directories are static because their paths go into the base class constructor, which runs
// before any ordinary member of this class exists. The tests of the suite share them, so a test
// that alters them has to put them back.
class WorkspacePrepareTest : public PrepareTest {
 protected:
  WorkspacePrepareTest() : PrepareTest(two_webs(first_.path(), second_.path())) {}
  static TempDir first_;
  static TempDir second_;
};
TempDir WorkspacePrepareTest::first_;
TempDir WorkspacePrepareTest::second_;

TEST_F(WorkspacePrepareTest, TheRunWorksInTheWorkspaceAdmissionAuthorised) {
  TaskRow row = task(R"("workspace":"web",)");
  // This sets the field on the local copy handed to prepare. The stored row is not updated.
  row.workspace = "web";
  home_.put_grant(kEnginePeer, 1, false);
  // prepare records the chosen directory in the engine's entry for the running task, so an entry
  // must be there for it to fill in.
  home_.engine().running[kTaskId] = Running{std::nullopt, kEnginePeer, kThread, nullptr};
  auto run = prepare_row(row);
  ASSERT_THAT(run, IsOk());
  // The first "web" lists another contact, so the second is taken although it comes later in the
  // configuration.
  EXPECT_EQ(run->run_dir, second_.path());
  EXPECT_EQ(home_.engine().running[kTaskId].run_dir, second_.path());
  EXPECT_EQ(home_.launcher().launches().back().dir, second_.path());
}

TEST_F(WorkspacePrepareTest, AMissingOrRemovedWorkspaceEndsPreparation) {
  TaskRow row = task();
  // No configured workspace has this name. The run ends with an error and does not fall back to
  // the scratch directory.
  row.workspace = "gone";
  auto removed = prepare_row(row);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().display(), "工作区已移除，请重新选择");
}

// The workspace is checked again at every run: swapped for a link since it was added (by a task
// in a workspace around it), or found holding the owner's home or being the SSH folder under
// another name, it is refused with the text the task fails with, and the log names the check.
TEST_F(WorkspacePrepareTest, AWorkspaceThatChangedIntoARefusedOneEndsPreparation) {
  const fs::path web = second_.path();
  const TempDir other;
  fs::create_directories(other.path() / "user");
  // `change` sets the bad state up and `undo` reverts it, `user_home` becomes HOME for the run,
  // and `check` is the phrase the log must contain.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    fs::path user_home;
    const char* check;
  };
  // The second case changes nothing on disk: HOME is set to web/owner, so the workspace contains
  // it. In the third, HOME's .ssh is a link to the workspace, so comparing path text would miss
  // that both are one folder.
  const Case cases[] = {
      {"swapped for a link",
       [&] {
         // The real folder is kept aside under `other` so that undo can move it back. A rename
         // works only within one file system, so both temporary directories must be on the same
         // one.
         fs::rename(web, other.path() / "web");
         fs::create_directory_symlink(other.path() / "user", web);
       },
       [&] {
         fs::remove(web);
         fs::rename(other.path() / "web", web);
       },
       other.path() / "user", "its real path is not its configured path"},
      {"holding the owner's home", [] {}, [] {}, web / "owner", "it is or holds a private place"},
      {"the SSH folder under another name",
       [&] { fs::create_directory_symlink(web, other.path() / "user/.ssh"); },
       [&] { fs::remove(other.path() / "user/.ssh"); }, other.path() / "user",
       "it is or holds a private place"},
  };
  home_.put_grant(kEnginePeer, 1, false);
  TaskRow row = task(R"("workspace":"web",)");
  row.workspace = "web";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard lasts for one pass of the loop, so the final run after the loop sees the original
    // HOME again.
    parlox_testkit::EnvGuard user_home("HOME", c.user_home.c_str());
    c.change();
    const std::size_t launched = home_.launcher().launches().size();
    std::expected<PreparedRun, Error> run = std::unexpected(Error::invalid("not run"));
    std::string log;
    {
      // The capture is confined to this block, and its text is copied out before it ends, so that
      // later output is not mixed in.
      parlox_testkit::CapturedLog captured;
      run = prepare_row(row);
      log = captured.text();
    }
    // Undone before the fatal assertion, which would leave the test at once and hand a changed
    // shared directory to the next one.
    c.undo();
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().display(), workspace_refused_text("web"));
    // The literal pins the wording itself. The line above only shows that prepare and the helper
    // agree.
    EXPECT_EQ(run.error().display(), "工作区 web 没有通过本机的安全检查，任务没有执行。");
    EXPECT_THAT(log, HasSubstr("a workspace was refused before the run"));
    EXPECT_THAT(log, HasSubstr(c.check));
    EXPECT_EQ(home_.launcher().launches().size(), launched);
  }
  // With everything restored, the same row runs: a refusal is not remembered, and the earlier
  // failures came from the changes alone.
  auto run = prepare_row(row);
  EXPECT_THAT(run, IsOk());
}

// A workspace under a home reached through a link (`home` -> `var-home`, as /home -> /var/home):
// the home and the folders above it are the owner's, so its runs take it when that is the
// owner's home; for any other home the link on its way is refused as before.
class LinkedHomePrepareTest : public PrepareTest {
 protected:
  // The configuration gets these paths as plain text before the folders are created. The first
  // entry points at a folder that is never made.
  LinkedHomePrepareTest()
      : PrepareTest(two_webs(base_.path() / "nowhere", base_.path() / "home/web")) {
    fs::create_directories(base_.path() / "var-home/web");
    // base_ outlives a single test while this constructor runs for each, so the link may already
    // exist. The error code keeps that from throwing.
    std::error_code ec;
    fs::create_directory_symlink(base_.path() / "var-home", base_.path() / "home", ec);
  }
  static TempDir base_;
};
TempDir LinkedHomePrepareTest::base_;

TEST_F(LinkedHomePrepareTest, AWorkspaceUnderTheOwnersHomeReachedThroughALinkRuns) {
  home_.put_grant(kEnginePeer, 1, false);
  TaskRow row = task(R"("workspace":"web",)");
  row.workspace = "web";
  {
    // HOME is the real folder here, while the workspace is configured as home/web. The link `home`
    // is then not part of the owner's own home path, and the run is refused.
    parlox_testkit::EnvGuard elsewhere("HOME", (base_.path() / "var-home").c_str());
    auto refused = prepare_row(row);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), workspace_refused_text("web"));
  }
  parlox_testkit::EnvGuard linked("HOME", (base_.path() / "home").c_str());
  auto run = prepare_row(row);
  ASSERT_THAT(run, IsOk());
  // The launch gets the path as configured, home/web, and not the resolved var-home/web.
  EXPECT_EQ(home_.launcher().launches().back().dir, base_.path() / "home/web");
}

// A folder every run of the runtime is shown read-only lies in a workspace, and a task there
// swapped it for a link: the next run is refused before anything is launched, with the text the
// task fails with naming the folder, and the runtime is checked again. Every configured
// workspace goes to the launcher, which follows no link in them either.
TEST_F(WorkspacePrepareTest, AReadFolderSwappedForALinkInAWorkspaceEndsPreparation) {
  const fs::path docs = first_.path() / "docs";
  const TempDir canary;
  fs::create_directories(docs);
  home_.engine().runtime_read_dirs = {docs};
  // The task names no workspace and runs in its scratch directory, yet the swapped folder still
  // stops it, because the read folders belong to the runtime.
  const TaskRow row = task();
  ASSERT_THAT(prepare_row(row), IsOk());
  // Both workspaces are listed in configuration order, including the first, which is not open to
  // this peer.
  EXPECT_THAT(home_.launcher().launches().back().run_writable,
              ElementsAre(first_.path(), second_.path()));
  const std::size_t launched = home_.launcher().launches().size();

  // fs::remove deletes a directory only when it is empty, as `docs` is here. Further down the same
  // call removes just the link and leaves its target alone.
  fs::remove(docs);
  fs::create_directory_symlink(canary.path(), docs);
  std::expected<PreparedRun, Error> run = std::unexpected(Error::invalid("not run"));
  std::string log;
  {
    parlox_testkit::CapturedLog captured;
    run = prepare_row(row);
    log = captured.text();
  }
  fs::remove(docs);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().display(),
            "只读文件夹 " + docs.string() + " 没有通过本机的安全检查，任务没有执行。");
  EXPECT_TRUE(refused_before_run(row, run.error()));
  // An error from the launcher that mentions the same folder must not count as a refusal before
  // the run, so naming the path is not enough.
  EXPECT_FALSE(refused_before_run(row, Error::invalid("sandbox: " + docs.string())));
  EXPECT_THAT(log, HasSubstr("a read folder was refused before the run"));
  EXPECT_THAT(log, HasSubstr("a link or something other than a folder is in its place"));
  EXPECT_EQ(home_.launcher().launches().size(), launched);
  // `health` is read under its mutex, and the lock is held until the test ends.
  std::lock_guard held(home_.engine().health_mutex);
  EXPECT_TRUE(home_.engine().health.recheck);
}

// A workspace whose runs at level 4 get the task browser.
class BrowserPrepareTest : public PrepareTest {
 protected:
  BrowserPrepareTest()
      : PrepareTest(fmt::format(
            "[[workspace]]\nname = \"web\"\npath = \"{}\"\nagents = [\"{}\"]\ncontacts = "
            "[\"{}\"]\nbrowser = true\n",
            web_.path().string(), kEngineAgent, kEnginePeer)) {
    home_.engine().settings.program_path = "/opt/parlox";
    // Takes the place of starting a real browser: it records the two paths it was given and hands
    // back a stub. It captures `this`, so it may run only while the fixture lives.
    home_.engine().options.start_browser = [this](fs::path home, fs::path outbox)
        -> asio::awaitable<std::expected<std::unique_ptr<browser::TaskBrowser>, std::string>> {
      started_.push_back({home, outbox});
      co_return std::make_unique<Stub>();
    };
  }
  struct Stub final : browser::TaskBrowser {
    // A fixed path, so the test can follow it from the browser object into the --socket argument
    // of mcp.json.
    fs::path socket() const override { return "/h/run/b0123456789ab"; }
    asio::awaitable<std::optional<std::string>> stop() override { co_return std::nullopt; }
  };
  static TempDir web_;
  std::vector<std::vector<fs::path>> started_;
};
TempDir BrowserPrepareTest::web_;

TEST_F(BrowserPrepareTest, AnL4RunGetsTheBrowserServerAndItsNote) {
  TaskRow row = task(R"("workspace":"web",)");
  row.workspace = "web";
  home_.put_grant(kEnginePeer, 4, false);
  auto run = prepare_row(row, 4);
  ASSERT_TRUE(run.has_value()) << run.error().display();
  const fs::path scratch = home_.home() / "scratch" / kEngineAgent / kTaskId;
  ASSERT_EQ(started_.size(), 1U);
  // The browser is given the run's outbox inside its scratch directory, although the run itself
  // belongs to a workspace.
  EXPECT_EQ(started_[0], (std::vector<fs::path>{home_.home(), scratch / "outbox"}));
  ASSERT_TRUE(run->browser);
  std::ifstream in(scratch / "mcp.json");
  const auto servers = nlohmann::json::parse(in)["mcpServers"];
  // The command is the engine's own program path, set in the fixture, started with the browser-mcp
  // subcommand.
  EXPECT_EQ(servers["browser"]["command"], "/opt/parlox");
  EXPECT_EQ(servers["browser"]["args"],
            nlohmann::json::parse(R"(["browser-mcp","--socket","/h/run/b0123456789ab"])"));
  const auto args = home_.launcher().launches().back().invocation.args;
  EXPECT_THAT(args,
              Contains(HasSubstr(
                  "\n本任务已启用 browser MCP（独立 Chromium，任务结束即销毁）。使用 browser")));
  EXPECT_THAT(args, Contains(HasSubstr("在浏览器中用 http://host.docker.internal:端口。")));
  EXPECT_THAT(args, Contains(HasSubstr("需要重新导航。\n")));

  // Below level 4 the same workspace runs without it.
  started_.clear();
  // The row, the grant and the workspace's browser setting stay the same, so the level passed here
  // is what makes the difference.
  auto lower = prepare_row(row, 3);
  ASSERT_THAT(lower, IsOk());
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(lower->browser);
}

}  // namespace
}  // namespace parlox_client::tasks
