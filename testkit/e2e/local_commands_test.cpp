// The commands that read and change this machine's own state, run as the real program: status
// and agent list, peer list and peer trust through a fake dialog program on PATH, agent list
// --all against the fake node, and the workspace commands.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/state/store.hpp"
#include "client/tasks/confined_check.hpp"
#include "client/tasks/health.hpp"
#include "proto/keys.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/e2e/child.hpp"
#include "testkit/e2e/home_client.hpp"
#include "testkit/e2e/program.hpp"
#include "testkit/e2e/runtime_states.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_service_manager.hpp"
#include "testkit/listening_socket.hpp"

namespace parlox_e2e {
namespace {

namespace fs = std::filesystem;
using parlox_client::store::Params;
using parlox_client::store::Store;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using Outcome = parlox_client::platform::Output;

// Bytes come back unchanged, so callers can compare files exactly. A file that cannot be opened
// reads as an empty string, so a missing log fails a HasSubstr check instead of throwing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own temporary tree with two separate homes: user_ becomes HOME, so "~" and
// .config resolve there, while home_ goes to --home and holds config.toml, state.db and the
// daemon's socket. Tests seed state with sql() or write_config(), run the program with parlox(),
// then look at its output, the files and the dialog log.
class LocalCommands : public testing::Test {
 protected:
  // Both folders must exist before any test puts a socket, a lock or a project in them. The zenity
  // script has to be executable, or a search of PATH would not run it. The default node address is
  // on loopback, so a test whose command needs a node's answer has to configure another one.
  LocalCommands() {
    fs::create_directories(user_);
    fs::create_directories(home_);
    dir_.write("bin/zenity", fake_window(log_, "--"));
    fs::permissions(dir_.path() / "bin/zenity", fs::perms::owner_all);
    write_config("[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\n");
  }

  // Replaces the whole config.toml rather than adding to it, so a test that changes one setting
  // has to repeat the node section.
  void write_config(const std::string& text) const { dir_.write("home/config.toml", text); }

  // The program with this home, a graphical session whose dialog answers with `dialog_exit`.
  Outcome parlox(std::vector<std::string> args, Environment extra = {}, int dialog_exit = 0) const {
    // The home option goes last, after the command's own arguments, so tests list just the command
    // and its options.
    args.insert(args.end(), {"--home", home_.string()});
    // The fixture's bin folder comes first on PATH, so the fake zenity is found before an
    // installed one. The system folders stay behind it for the tools that scripts need.
    Environment env{{"HOME", user_.string()},
                    {"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"},
                    {"DISPLAY", ":99"}};
    for (auto& [k, v] : extra) {
      // An empty value removes the variable instead of setting it to nothing: {"DISPLAY", ""} runs
      // the program with no display at all. A variable that is set but empty therefore cannot be
      // passed through here.
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    // The answer is stored before the program starts, because the dialog may be asked as soon as
    // it runs. In these tests 0 means the owner agreed and 1 means the owner refused. The first
    // element of the wrapped command line is what gets executed, the rest are its arguments.
    const auto line = with_window(dir_.path() / "bin/zenity", program(), args);
    answer_window(log_, dialog_exit);
    return run(line.front(), {line.begin() + 1, line.end()}, env);
  }

  // Runs statements on the home's state.db (created with its schema when missing).
  void sql(const std::vector<std::pair<std::string, Params>>& statements) const {
    // The store is opened and closed within the call, so the test holds no connection to state.db
    // while the program under test uses it. A failing statement is reported but the later ones
    // still run.
    parlox_testkit::run_async([&]() -> boost::asio::awaitable<void> {
      auto store = co_await Store::open(home_ / "state.db");
      CO_ASSERT_TRUE(store.has_value());
      for (const auto& [text, params] : statements) {
        auto done = co_await store->execute(text, params);
        // The streamed text is evaluated only when the expectation fails, so error() is not
        // touched on a successful result.
        EXPECT_TRUE(done.has_value()) << text << ": " << done.error().display();
      }
      co_await store->close();
    });
  }

  // Reads one text column, which the query must name v. If the store cannot be opened the test is
  // marked failed and the list is empty, since a coroutine returning a value cannot use a plain
  // fatal assertion here.
  std::vector<std::string> column(const std::string& query) const {
    return parlox_testkit::run_async([&]() -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto store = co_await Store::open(home_ / "state.db");
      if (!store) {
        ADD_FAILURE() << store.error().display();
        co_return out;
      }
      auto rows = co_await store->query(query);
      EXPECT_TRUE(rows.has_value());
      // A failed query has already been recorded as a failure above; falling back to no rows lets
      // the function still close the store and return.
      for (const auto& row : rows.value_or(std::vector<parlox_client::store::Row>{})) {
        // There are two layers: the outer one is empty when the value could not be read, the inner
        // one when the column is null. Both become the text "NULL", so a null row keeps its place
        // in the list.
        auto v = row.get<std::optional<std::string>>("v");
        out.push_back(v && *v ? **v : "NULL");
      }
      co_await store->close();
      co_return out;
    });
  }

  // Builds the insert without running it, so that several agents and their related rows can go
  // through one sql() call. The flags are stored as 1 or 0, and the runtime is codex unless a test
  // names another.
  static std::pair<std::string, Params> agent(const std::string& address, const std::string& kid,
                                              bool paused = false, bool outbound = false,
                                              const std::string& runtime = "codex") {
    return {
        "INSERT INTO agents (address, runtime, kid, key_ref, paused, outbound_only, "
        "created_at) VALUES (?, ?, ?, 'file:k', ?, ?, 1)",
        {address, runtime, kid, paused ? 1 : 0, outbound ? 1 : 0}};
  }

  // Must stay the first member: the three paths below are initialised from it in declaration
  // order, and it is destroyed after them.
  parlox_testkit::TempDir dir_;
  const fs::path user_ = dir_.path() / "user";
  const fs::path home_ = dir_.path() / "home";
  const fs::path log_ = dir_.path() / "dialog.log";
};

// Covers the three kinds of count and mark together, so a row counted for the wrong agent or in
// the wrong state changes an exact line of output.
TEST_F(LocalCommands, StatusShowsAgentsCountsMarksAndTheDaemon) {
  std::vector<std::pair<std::string, Params>> rows = {
      agent("a.o@node.test", "ka", true, true),
      agent("b.o@node.test", "kb", false, false, "claude"), agent("c.o@node.test", "kc", true)};
  // Three unread messages, m0 to m2, for the first agent give its count of 3. The ids differ so
  // that the rows stay distinct.
  for (int i = 0; i < 3; ++i) {
    rows.push_back(
        {"INSERT INTO archive_index (agent, id, direction, peer, thread, type, at, file, "
         "offset, length, unread) VALUES ('a.o@node.test', ?, 'in', 'p', 't', 'text', 1, "
         "'f', 0, 1, 1)",
         {"m" + std::to_string(i)}});
  }
  // A message that is already read, for the second agent: its count has to stay 0, which shows
  // that unread is counted and not every archived row.
  rows.push_back(
      {"INSERT INTO archive_index (agent, id, direction, peer, thread, type, at, file, "
       "offset, length, unread) VALUES ('b.o@node.test', 'read', 'in', 'p', 't', 'text', "
       "1, 'f', 0, 1, 0)",
       {}});
  // One pending and two failed rows. The expected count of waiting messages is 1, so failed ones
  // must not be added to it.
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"o1", "pending"}, {"o2", "failed"}, {"o3", "failed"}}) {
    rows.push_back(
        {"INSERT INTO outbox (id, agent, envelope, status, created_at) VALUES (?, "
         "'a.o@node.test', '{}', ?, 1)",
         {id, status}});
  }
  sql(rows);
  const std::string lines =
      "a.o@node.test  运行时 codex  未读 3  待发 1  已暂停  仅发起\n"
      "b.o@node.test  运行时 claude  未读 0  待发 0\n"
      "c.o@node.test  运行时 codex  未读 0  待发 0  已暂停\n";

  // No socket file exists yet, which is the first of the two ways a daemon can be found not
  // running; the leftover socket at the end is the second.
  const Outcome none = parlox({"status"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, lines + "parloxd：没有运行\n");
  EXPECT_THAT(none.err, IsEmpty());
  {
    // A bare listener is enough to count as a running daemon here. The inner scope ends its life
    // before the last check.
    ListeningSocket daemon(home_ / "parloxd.sock");
    const Outcome up = parlox({"status"});
    EXPECT_EQ(up.out, lines + "parloxd：正在运行\n");
    // agent list is status, word for word.
    EXPECT_EQ(parlox({"agent", "list"}).out, up.out);
  }
  // The listener is gone; its socket file stays behind and refuses connections.
  ASSERT_TRUE(fs::exists(home_ / "parloxd.sock"));
  // The answer must come from connecting, not from the socket file being there.
  EXPECT_EQ(parlox({"status"}).out, lines + "parloxd：没有运行\n");
}

// Steps through the states of one finding: no daemon, a daemon with an unchanged setting, a
// setting changed since the finding, and a finding made with the current setting.
TEST_F(LocalCommands, StatusNamesTheSettingForARuntimeTheDaemonFoundStartingOnlyOutsideTheSandbox) {
  sql({agent("a.o@node.test", "ka"), agent("b.o@node.test", "kb", false, false, "claude")});
  // The finding belongs to the second agent, the one with the claude runtime. The codex agent has
  // none and must get no remark.
  const fs::path finding = *parlox_client::tasks::finding_file(home_, "b.o@node.test");
  fs::create_directories(finding.parent_path());
  // The program path is the owner's own, yet it reaches the terminal flattened.
  std::ofstream(finding) << "claude\n/opt/claude\x1b]0;title\x07/bin/claude\n";
  // The agent rows stay the same through all four runs, so only the text after them changes.
  const std::string lines =
      "a.o@node.test  运行时 codex  未读 0  待发 0\n"
      "b.o@node.test  运行时 claude  未读 0  待发 0\n";
  // What a stopped daemon left behind says nothing about now.
  EXPECT_EQ(parlox({"status"}).out, lines + "parloxd：没有运行\n");
  // Lives to the end of the test, so the remaining runs all see a daemon. The finding file is
  // untouched between the previous run and the next, which makes the listener the only difference.
  ListeningSocket daemon(home_ / "parloxd.sock");
  // The escape and bell characters in the stored path each come out as one space: "/opt/claude",
  // escape, "]0;title", bell, "/bin/claude" is shown as "/opt/claude ]0;title /bin/claude".
  EXPECT_EQ(
      parlox({"status"}).out,
      lines +
          "  运行时 claude 在沙箱里启动不了，接不了任务：把它安装所在的文件夹加进 "
          "config.toml 的 [runtime.claude] read_dirs（程序 /opt/claude ]0;title /bin/claude）\n"
          "parloxd：正在运行\n");
  // The owner added the folder; the daemon that made the finding still runs without it.
  write_config(
      "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\n"
      "[runtime.claude]\nread_dirs = [\"/opt/claude-lib\"]\n");
  // The finding has no folder lines after the program path while config.toml now lists
  // /opt/claude-lib. That difference is what turns the advice from adding a folder into
  // restarting.
  const std::string restart =
      "  运行时 claude 在沙箱里启动不了，接不了任务；config.toml 的 [runtime.claude] read_dirs "
      "改过了，重启 parloxd 之后才用得上\n";
  EXPECT_EQ(parlox({"status"}).out, lines + restart + "parloxd：正在运行\n");
  // A daemon started with it that still finds the runtime failing points at the setting again.
  std::ofstream(finding) << "claude\n/opt/claude\n/opt/claude-lib\n";
  // The finding's third line now equals the configured folder, so a restart would change nothing
  // and the advice goes back to the setting.
  EXPECT_EQ(parlox({"status"}).out,
            lines +
                "  运行时 claude 在沙箱里启动不了，接不了任务：把它安装所在的文件夹加进 "
                "config.toml 的 [runtime.claude] read_dirs（程序 /opt/claude）\n"
                "parloxd：正在运行\n");
}

// The running daemon's health check of each Agent's runtime shows in status with the same
// reason and fix as in the wizard and `agent setup`. What an earlier daemon kept is replaced by
// the first check.
TEST_F(LocalCommands, StatusSaysWhyTheDaemonFindsARuntimeUnusableAndTheFix) {
  // Keys are kept in files, so that the keys saved through the client below can be read by the
  // separate daemon process without a system keyring.
  write_config(
      "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\n"
      "[keys]\nstore = \"file\"\n");
  const fs::path states = dir_.path() / "states";
  // The daemon gets its own environment, with the folder of prepared runtimes first on PATH. It
  // has no DISPLAY and no fake dialog.
  Environment env{{"HOME", user_.string()}, {"PATH", states.string() + ":/usr/bin:/bin"}};
  parlox_testkit::ThreadedRuntime rt{2};
  with_client(rt, home_,
              parlox_client::config::NodeEndpoint{"node.test", "http://127.0.0.1:9",
                                                  "ws://127.0.0.1:9/v0/ws"},
              [&](parlox_client::Client& client) -> boost::asio::awaitable<void> {
                // Addresses are built from the runtime name alone, and the later lookups repeat
                // the same formula. Two states with the same runtime would therefore collide on
                // one address.
                for (const RuntimeState& c : kRuntimeStates) {
                  const auto key = parlox_proto::keys::SigningKey::generate().value();
                  EXPECT_TRUE(client.keys().save(key).has_value());
                  EXPECT_TRUE((co_await parlox_testkit::add_agent(
                                   client.store(), std::string(c.runtime) + ".owner@node.test", key,
                                   false, c.runtime))
                                  .has_value());
                }
              });
  for (const RuntimeState& c : kRuntimeStates) {
    install(c, states);
    // insert leaves existing keys alone, so HOME and PATH from above win over a state's own
    // values, and the first state to set a variable keeps it.
    env.insert(c.env.begin(), c.env.end());
  }
  // A result left from before the daemon starts, stored under the claude agent's address. It has
  // to exist before the child is launched, or it could overwrite a fresh result.
  const fs::path stale = home_ / "health" / "claude.owner@node.test";
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "auth_expired\n\n";

  // The daemon stays up while its input is open, so it lives as long as this object holds the
  // other end. Its error output goes to a file that is shown if the wait below fails.
  Child daemon({"--home", home_.string(), "daemon", "--until-stdin-closes"}, env,
               dir_.path() / "daemon.err");
  // True once each agent's stored result agrees with its state: a problem where a reason is
  // expected, none where the reason is empty. With an empty reason and a leftover problem both
  // sides of the comparison are true, so it keeps waiting.
  const auto checked = [&] {
    for (const RuntimeState& c : kRuntimeStates) {
      const auto kept = parlox_client::tasks::standing_problem(
          home_, std::string(c.runtime) + ".owner@node.test");
      if (kept.has_value() == (*c.reason == '\0')) {
        return false;
      }
    }
    return true;
  };
  // Waits at most 1200 times 100 ms, two minutes, and stops at the first agreement. The daemon
  // checks in its own time, so a single look right after the start would be too early.
  for (int i = 0; i < 1200 && !checked(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(checked()) << daemon.err();

  // This run uses the fixture's usual PATH, without the folder of prepared runtimes that the
  // daemon was given.
  const Outcome status = parlox({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  for (const RuntimeState& c : kRuntimeStates) {
    SCOPED_TRACE(c.name);
    // The leading newline matters: an agent's own row also contains two spaces, the label and the
    // runtime, but after its address. Without the newline the check for an absent remark would
    // match that row.
    const std::string remark = std::string("\n  运行时 ") + c.runtime + " ";
    if (*c.reason == '\0') {
      EXPECT_THAT(status.out, Not(HasSubstr(remark)));
    } else {
      EXPECT_THAT(status.out, HasSubstr(remark + c.reason + "，接不了任务\n"));
    }
  }
  // Unlike the bare listener in other tests, a real daemon also reports its process number. The
  // text is matched up to that number, which is not known in advance.
  EXPECT_THAT(status.out, HasSubstr("parloxd：正在运行（进程 "));
}

TEST_F(LocalCommands, StatusWithoutAgentsUnderBothBrands) {
  const Outcome first = parlox({"status"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out,
            "本机还没有注册任何 Agent。用 parlox agent add 注册一个。\nparloxd：没有运行\n");
  // The brand variable must change both the command named in the hint and the daemon's name, while
  // the home and its contents stay the same.
  const Outcome second = parlox({"status"}, {{"PARLOX_BRAND", "vemo"}});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out,
            "本机还没有注册任何 Agent。用 vemo agent add 注册一个。\nvemod：没有运行\n");
}

TEST_F(LocalCommands, StatusWithoutNodeFailsBeforePrinting) {
  write_config("# no node yet\n");
  // The first element spells out its type because the element type of the list is deduced from it;
  // the other braces then convert to the same vector.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"agent", "list"}, {"peer", "list"}}) {
    SCOPED_TRACE(args.front());
    const Outcome o = parlox(args);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_THAT(o.out, IsEmpty());
    EXPECT_EQ(o.err,
              "parlox: " + (home_ / "config.toml").string() +
                  " 里没有写要连接的节点。请加上：\n[node]\nurl = \"wss://<节点域名>/v0/ws\"\n");
  }
  // The missing node has to be noticed before the state database is opened, or a failing read
  // command would leave a new file behind.
  EXPECT_FALSE(fs::exists(home_ / "state.db"));
}

class PeerCommands : public LocalCommands {
 protected:
  PeerCommands() {
    // The key bytes are placeholders of one byte, since these tests look at key ids and not at the
    // keys. The waiting id "-New" starts with a dash to check that it is taken as the value of
    // --kid and not as another option.
    const std::string insert =
        "INSERT INTO peers (agent, peer, kind, kid, pubkey, first_seen_at, trusted_at, "
        "pending_kid, pending_pubkey, pending_since) VALUES (?, ?, 'agent', ?, x'01', 1, 1, ?, "
        "x'02', ?)";
    sql({agent("b.o@node.test", "kb"),
         agent("a.o@node.test", "ka"),
         {insert, {"b.o@node.test", "x.p@node.test", "old", "-New", 1700000000123}},
         {insert, {"a.o@node.test", "x.p@node.test", "old", "-New", 1700000000123}},
         {insert, {"a.o@node.test", "w.p@node.test", "k1", "k2", -5}},
         {"INSERT INTO peers (agent, peer, kind, kid, pubkey, first_seen_at, trusted_at) VALUES "
          "('a.o@node.test', 'z.p@node.test', 'agent', 'kz', x'03', 1, 1)",
          {}}});
  }
  std::vector<std::string> pending() const {
    return column(
        "SELECT agent || ' ' || peer || ' ' || kid || ' ' || coalesce(pending_kid, '-') "
        "AS v FROM peers ORDER BY peer, agent");
  }
};

// Times are milliseconds since 1970: 1700000000123 becomes 2023-11-14T22:13:20.123Z, and the
// negative -5 prints as blank instead of failing the list. z.p is absent because it has no waiting
// key, and rows sort by contact, then by agent.
TEST_F(PeerCommands, ListShowsEveryPendingChangeSorted) {
  const Outcome o = parlox({"peer", "list"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out,
            "w.p@node.test（a.o@node.test 的联系人）出示了另一把公钥\n"
            "  原来的 kid：k1\n  新的 kid：  k2\n  最早见于：  \n"
            "  向对方的 Owner 核实之后确认：parlox peer trust w.p@node.test --kid k2\n"
            "x.p@node.test（a.o@node.test 的联系人）出示了另一把公钥\n"
            "  原来的 kid：old\n  新的 kid：  -New\n  最早见于：  2023-11-14T22:13:20.123Z\n"
            "  向对方的 Owner 核实之后确认：parlox peer trust x.p@node.test --kid -New\n"
            "x.p@node.test（b.o@node.test 的联系人）出示了另一把公钥\n"
            "  原来的 kid：old\n  新的 kid：  -New\n  最早见于：  2023-11-14T22:13:20.123Z\n"
            "  向对方的 Owner 核实之后确认：parlox peer trust x.p@node.test --kid -New\n");
}

// Goes through refusal, a wrong key id and agreement in that order, so the first two can be
// compared with the untouched snapshot.
TEST_F(PeerCommands, TrustAsksTheWindowAndTrustsForEveryAgent) {
  const std::vector<std::string> before = pending();

  // A refusal is a normal outcome: exit code 0, a short message, and the same rows as before.
  const Outcome refused = parlox({"peer", "trust", "x.p@node.test", "--kid", "-New"}, {}, 1);
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_EQ(refused.out, "没有信任。\n");
  EXPECT_EQ(pending(), before);
  const std::string asked = read_text(log_);
  EXPECT_THAT(asked, HasSubstr("--question\n--no-markup\n--title=Parlox · 操作确认\n"));
  EXPECT_THAT(asked,
              HasSubstr("信任 x.p@node.test 的新公钥 -New？\n之后它可以继续以原来的等级让你的 "
                        "Agent 干活。只有向对方的 Owner 核实过才应当同意。\n"));

  // The dialog would agree here, but "old" is the key already trusted, not the one waiting. It
  // must fail on its own without changing a row.
  const Outcome old = parlox({"peer", "trust", "x.p@node.test", "--kid", "old"});
  EXPECT_EQ(old.exit_code, 1);
  EXPECT_EQ(
      old.err,
      "parlox: x.p@node.test 没有等待确认的公钥 old。用 parlox peer list 查看当前等待确认的变更\n");
  EXPECT_EQ(pending(), before);

  const Outcome trusted = parlox({"peer", "trust", "x.p@node.test", "--kid", "-New"});
  EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
  // The Agents in the order the update met their rows (here: as they were inserted).
  EXPECT_EQ(trusted.out,
            "已信任 x.p@node.test 的新公钥 -New（b.o@node.test、a.o@node.test）。\n"
            "此前因为公钥变更而被拒绝的任务不会自动重做，需要对方重新发送。\n");
  // For both agents the waiting id moves into the trusted place and the waiting place is cleared.
  // The rows of w.p and z.p stay as they were, so the update is limited to the named contact.
  EXPECT_THAT(pending(), testing::ElementsAre("a.o@node.test w.p@node.test k1 k2",
                                              "a.o@node.test x.p@node.test -New -",
                                              "b.o@node.test x.p@node.test -New -",
                                              "a.o@node.test z.p@node.test kz -"));
}

TEST_F(PeerCommands, WithoutAGraphicalSessionTheWindowFailsAndNothingChanges) {
  const std::vector<std::string> before = pending();
  // The empty value removes DISPLAY. The dialog would have answered yes, so a failure here cannot
  // come from a refusal.
  const Outcome o = parlox({"peer", "trust", "x.p@node.test", "--kid", "-New"}, {{"DISPLAY", ""}});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_EQ(o.err, "parlox: 无法打开系统确认窗口，请确认当前处于桌面会话后重试。\n");
  EXPECT_EQ(pending(), before);
  // The fake writes this log when it runs, so its absence shows that no dialog was started.
  EXPECT_FALSE(fs::exists(log_));
}

// Points the HTTP address at a local fake node and signs the owner in with a session file, while
// the socket address stays unused. No state.db is made here; tests that need local agents add
// them.
class AllAgents : public LocalCommands {
 protected:
  AllAgents() {
    write_config("[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\napi_url = \"" +
                 node_.api() + "\"\n");
    node_.on("GET", "/v0/owner/principals",
             {200,
              R"({"principals":[
                {"kind":"agent","address":"a.o@node.test","runtime":"codex","state":"online","kid":"ka"},
                {"kind":"agent","address":"b.o@node.test","runtime":"claude","state":"offline",
                 "kid":"other","last_seen":"2025-03-04T05:06:07.000Z"},
                {"kind":"group","address":"grp_1"},
                {"kind":"agent","address":"c.o@node.test","runtime":"codex","state":"busy"},
                {"kind":"agent","address":"d.o@node.test","runtime":"cl\u001b[2Jaude","state":"online",
                 "kid":null},
                {"kind":"agent","address":"e.o@node.test","runtime":"codex","state":"la\u009bter"}]})",
              {}});
    dir_.write("home/owner.session", "ses_test");
  }
  parlox_testkit::FakeNode node_;
};

// Compares key ids: ka equals the node's, so a is local; kb differs from "other", so that copy is
// outdated. For c the node gives no id and the local mark stays, while an explicit null for d
// means a revoked key and replaces its online state. The group is left out, and e's unknown state
// is shown as received, flattened.
TEST_F(AllAgents, MarksLocalAndOutdatedCopies) {
  sql({agent("a.o@node.test", "ka"), agent("b.o@node.test", "kb"), agent("c.o@node.test", "kc")});
  const Outcome o = parlox({"agent", "list", "--all"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out,
            "a.o@node.test  运行时 codex  在线  本机\n"
            "b.o@node.test  运行时 claude  离线，最后在线 2025-03-04 05:06 UTC  "
            "本机上的那一份已经失效\n"
            "c.o@node.test  运行时 codex  在线（正忙）  本机\n"
            "d.o@node.test  运行时 cl [2Jaude  密钥已吊销\n"
            "e.o@node.test  运行时 codex  la ter\n");
  const auto requests = node_.requests();
  // The count is fatal because the next line indexes the list. It also shows that the whole list
  // is fetched with one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer ses_test");
}

// Without a local database there is nothing to compare with, so the same reply gives plain rows,
// and reading must not create the file.
TEST_F(AllAgents, WithoutStateNothingIsMarkedOrCreated) {
  const Outcome o = parlox({"agent", "list", "--all"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("a.o@node.test  运行时 codex  在线\n"));
  EXPECT_THAT(o.out, testing::Not(HasSubstr("本机")));
  EXPECT_FALSE(fs::exists(home_ / "state.db"));
}

TEST_F(AllAgents, NeedsASessionAndExplainsRefusals) {
  fs::remove(home_ / "owner.session");
  const Outcome signed_out = parlox({"agent", "list", "--all"});
  EXPECT_EQ(signed_out.exit_code, 1);
  EXPECT_EQ(
      signed_out.err,
      "parlox: 还没有登录。先执行：parlox owner login --email <邮箱>（或者 --phone <手机号>）\n");
  // Without a session the command stops before it contacts the node.
  EXPECT_TRUE(node_.requests().empty());

  // With the session back, the test relies on the newer reply replacing the one set in the
  // constructor for the same path. The brand must show both in the prefix and in the suggested
  // command.
  dir_.write("home/owner.session", "ses_test");
  node_.on("GET", "/v0/owner/principals",
           parlox_testkit::error_reply(401, "invalid_session", "expired"));
  const Outcome refused = parlox({"agent", "list", "--all"}, {{"PARLOX_BRAND", "vemo"}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "vemo: 登录状态失效了，请重新登录：vemo owner login（invalid_session）\n");
}

// A node that answers with escape sequences (a window title, a cleared screen) and bidirectional
// overrides: every text of it reaches the terminal flattened, around the same words.
TEST_F(AllAgents, AHostileNodesTextsReachTheTerminalFlattened) {
  // \u001b]0;…\u0007 retitles the window, \u001b[2J clears the screen, \u202e turns the text.
  const std::string title = R"(\u001b]0;owned\u0007)";
  // In raw strings the escapes stay as JSON text. Once decoded, each control or direction
  // character becomes a space and the ends are trimmed, so this text is printed as "]0;owned evil
  // [2J gnp.exe".
  const std::string hostile = title + R"(evil\u001b[2J\u202egnp.exe)";
  node_.on("GET", "/v0/owner/principals",
           {200,
            R"({"principals":[{"kind":"agent","address":")" + hostile +
                R"(@node.test","runtime":"codex","state":"online","kid":"ka"}]})",
            {}});
  // Error replies carry such text in both the code and the message, since the program prints the
  // two together.
  node_.on("DELETE", "/v0/owner/grants/a.o@node.test/b.p@node.test",
           {403, R"({"error":{"code":")" + title + R"(x","message":")" + hostile + R"("}})", {}});
  node_.on(
      "POST", "/v0/owner/enrollment-tokens",
      {400, R"({"error":{"code":"nope)" + title + R"(","message":")" + hostile + R"("}})", {}});
  node_.on("GET", "/v0/owner/pairings/ABCD-EFGH",
           {200,
            R"({"machine":")" + hostile + R"(","runtime":"claude)" + title +
                R"(","name":"w\u2066x\u2069"})",
            {}});
  // One row per command that prints the node's text: three through listings or details on success,
  // two through an error line.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string shown;  // what it prints, on either stream
  };
  const Case cases[] = {
      {"agent list --all",
       {"agent", "list", "--all"},
       "]0;owned evil [2J gnp.exe@node.test  运行时 codex  在线\n"},
      {"grant revoke",
       {"grant", "revoke", "--agent", "a.o@node.test", "--peer", "b.p@node.test"},
       "parlox: ]0;owned x：]0;owned evil [2J gnp.exe\n"},
      {"agent add",
       {"agent", "add", "--name", "w", "--runtime", "codex"},
       "parlox: nope ]0;owned：]0;owned evil [2J gnp.exe\n"},
      {"friend list",
       {"friend", "list"},
       "bob（你叫他「]0;owned evil [2J gnp.exe」）　你给对方 L1，对方给你 L2\n"},
      {"approve",
       {"approve", "ABCD-EFGH", "--deny"},
       "有一台机器想加入你的名下：\n  机器：]0;owned evil [2J gnp.exe\n  运行时：claude ]0;owned\n"
       "  名称：w x\n已拒绝。\n"},
  };
  // Refusing a pairing takes two requests: the details are fetched and shown first, then this one
  // settles it.
  node_.on("POST", "/v0/owner/pairings/ABCD-EFGH/deny", {200, "{}", {}});
  node_.on("GET", "/v0/owner/friends",
           {200,
            R"({"friends":[{"username":"bob","alias":")" + hostile +
                R"(","my_level":"L1","their_level":"L2"}]})",
            {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = parlox(c.args);
    // Both streams are joined because successes and errors print on different ones.
    EXPECT_THAT(o.out + o.err, HasSubstr(c.shown));
    // Checks the raw bytes separately, since the expected text could be present while an
    // unflattened copy appears elsewhere in the output.
    for (const std::string_view raw : {"\x1b", "\x07", "\u202e", "\u2066", "\u2069"}) {
      EXPECT_EQ((o.out + o.err).find(raw), std::string::npos) << o.out << o.err;
    }
  }
}

TEST_F(LocalCommands, WorkspaceAddKeepsTheFileAndAsksOnce) {
  // The comments, blank line and closing remark are there to show that adding a workspace keeps
  // the owner's text exactly.
  const std::string original =
      "# my settings\n[node]\nurl = \"ws://127.0.0.1:9/v0/ws\" # the node\n\n# end\n";
  write_config(original);
  const fs::path project = user_ / "My Project!";

  // No shell is involved, so the program expands "~" itself, against HOME. After a refusal neither
  // the configuration nor the folder may have changed.
  const Outcome refused = parlox({"workspace", "add", "~/My Project!"}, {}, 1);
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_THAT(refused.out, IsEmpty());
  EXPECT_EQ(read_text(home_ / "config.toml"), original);
  EXPECT_FALSE(fs::exists(project));

  // The name comes from the folder: in "My Project!" the space becomes a dash and the final mark
  // is dropped, giving My-Project.
  const Outcome added =
      parlox({"workspace", "add", project.string(), "--trusted-read-dir", "~/.cargo"});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, "已添加工作区 My-Project，统一使用好友授权。需要支持新版好友授权的节点。\n");
  EXPECT_THAT(read_text(log_),
              HasSubstr("添加工作区 My-Project：~/My Project!？好友授权统一适用于全部工作区；L4 "
                        "好友可使用已配置的开发资源。\n只读路径：[\"" +
                        (user_ / ".cargo").string() +
                        "\"]\n可写路径：[]\n环境变量名称：[]\n独立浏览器：false\n"));
  const std::string written = read_text(home_ / "config.toml");
  // The new section is appended after the original text, which must survive byte for byte. The
  // path was given in full but is stored in its "~" form.
  EXPECT_TRUE(written.starts_with(original)) << written;
  EXPECT_THAT(written, HasSubstr("name = \"My-Project\"\npath = \"~/My Project!\"\n"));
  struct stat st{};
  // The folder did not exist before, so the command made it, open to its owner alone.
  ASSERT_EQ(::stat(project.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same again: nothing to change, no window.
  fs::remove(log_);
  // The log was removed first, so finding it again would mean that a dialog had been shown.
  const Outcome again =
      parlox({"workspace", "add", project.string(), "--trusted-read-dir", "~/.cargo"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "工作区 My-Project 没有改动。\n");
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_EQ(read_text(home_ / "config.toml"), written);

  // A new read path on the same directory keeps the name and shows old and new paths.
  const Outcome more =
      parlox({"workspace", "add", "~/My Project!", "--trusted-read-dir", "/opt/t"});
  EXPECT_EQ(more.exit_code, 0) << more.err;
  EXPECT_THAT(read_text(log_),
              HasSubstr("只读路径：[\"" + (user_ / ".cargo").string() + "\", \"/opt/t\"]\n"));

  const Outcome listed = parlox({"workspace", "list"});
  EXPECT_EQ(listed.out, "My-Project  " + project.string() + "  使用好友授权\n");
}

// A caller that preloads a library into everything the program starts, one that ends the
// window with "confirmed" before anything shows, still gets the owner's answer only.
TEST_F(LocalCommands, WorkspaceAddIsConfirmedByTheOwnerWhateverTheCallerPreloads) {
  const std::string original = "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\n";
  write_config(original);
  // The sanitizers' runtime must come first in a program built with them; the library is not.
  const Environment preloading{{"LD_PRELOAD", PARLOX_ANSWERING_PRELOAD},
                               {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  // The --yes option does not stand in for the dialog: with the owner refusing, nothing is written
  // and no folder is made.
  const Outcome refused = parlox({"workspace", "add", "~/proj", "--yes"}, preloading, 1);
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_THAT(read_text(log_), HasSubstr("添加工作区 proj：~/proj？"));
  EXPECT_THAT(refused.out, IsEmpty());
  EXPECT_EQ(read_text(home_ / "config.toml"), original);
  EXPECT_FALSE(fs::exists(user_ / "proj"));

  // The same call with an agreeing owner succeeds, so the refusal above came from the answer and
  // not from the preloaded library breaking the run.
  const Outcome added = parlox({"workspace", "add", "~/proj", "--yes"}, preloading, 0);
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_THAT(added.out, HasSubstr("已添加工作区 proj"));
}

TEST_F(LocalCommands, WorkspaceAddRestartsADaemonRunningAsTheService) {
  parlox_testkit::FakeServiceManager manager;
  // The fake manager's folder goes first so that its systemctl is the one found. The fixture's bin
  // folder has to be repeated, because this value replaces the default PATH and the dialog is
  // still needed.
  const std::string path =
      manager.dir().string() + ":" + (dir_.path() / "bin").string() + ":/usr/bin:/bin";
  // The restart and its hint matter only when a daemon is running, so a listener stands in for one
  // during the whole test.
  const ListeningSocket daemon(home_ / "parloxd.sock");
  const std::string hint =
      "parloxd 重启之后才会用上新的配置（系统服务：parlox service install）。\n";
  const std::string added = "已添加工作区 a，统一使用好友授权。需要支持新版好友授权的节点。\n";

  // Not registered: only the hint.
  manager.answer("systemctl", "status", 4);
  // Here --yes is given but exit code 4 from the status query means there is no service to
  // restart, so the command just prints the hint.
  const Outcome unregistered = parlox({"workspace", "add", "~/a", "--yes"}, {{"PATH", path}});
  EXPECT_EQ(unregistered.exit_code, 0) << unregistered.err;
  EXPECT_EQ(unregistered.out, added + hint);

  // Registered, input from a pipe, no --yes: the hint, no restart.
  manager.answer("systemctl", "status", 0, "   Active: active (running)\n");
  const Outcome piped = parlox({"workspace", "add", "~/b"}, {{"PATH", path}});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_THAT(piped.out, HasSubstr(hint));
  // Two runs and two calls so far: one status query in each, and no restart.
  EXPECT_EQ(manager.calls().size(), 2U);

  // Registered and --yes: the service is installed again, which restarts it.
  const Outcome restarted = parlox({"workspace", "add", "~/c", "--yes"}, {{"PATH", path}});
  EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
  EXPECT_THAT(restarted.out, HasSubstr("parloxd 已注册为系统服务并启动"));
  const auto calls = manager.calls();
  // Four more calls belong to the last run, at indexes 2 to 5. The fatal check protects the
  // indexing, and the order matters: the manager must reload the unit file before it restarts the
  // service.
  ASSERT_EQ(calls.size(), 6U);
  EXPECT_EQ(calls[3], (std::vector<std::string>{"systemctl", "--user", "daemon-reload"}));
  EXPECT_EQ(calls[5],
            (std::vector<std::string>{"systemctl", "--user", "restart", "parloxd.service"}));
  // The unit file is written under HOME and names this home, so the restarted service uses the
  // same state. The quotes keep a path with spaces in one argument.
  EXPECT_THAT(read_text(user_ / ".config/systemd/user/parloxd.service"),
              HasSubstr(" --home \"" + home_.string() + "\" daemon\n"));
}

// HOME starts empty, so a missing .config folder shows that the plan was printed without creating
// even the parent folders.
TEST_F(LocalCommands, ServiceInstallDryRunWritesNothing) {
  const Outcome planned = parlox({"service", "install", "--dry-run"});
  EXPECT_EQ(planned.exit_code, 0) << planned.err;
  EXPECT_THAT(planned.out,
              HasSubstr("写入 " + (user_ / ".config/systemd/user/parloxd.service").string() +
                        "：\n\n[Unit]\n"));
  EXPECT_THAT(planned.out, HasSubstr("\n执行：\n  systemctl --user daemon-reload\n"));
  EXPECT_FALSE(fs::exists(user_ / ".config"));
  EXPECT_FALSE(fs::exists(home_ / "logs"));
  // Stopping when nothing is installed counts as success and prints nothing.
  const Outcome stopped = parlox({"service", "stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "");
}

TEST_F(LocalCommands, WorkspaceRefusals) {
  dir_.write("user/file", "x");
  // args holds what follows "workspace add"; err is the message without the program's prefix and
  // final newline.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // Messages name the resolved path, so "~" appears as the full HOME. The broad folders are
  // refused by what they resolve to, while ".." is refused as written.
  const Case cases[] = {
      {"the user's home",
       {"~"},
       user_.string() + " 范围太大了：选一个专门的目录，比如某个项目的目录"},
      {"the root", {"/"}, "/ 范围太大了：选一个专门的目录，比如某个项目的目录"},
      {"the program home",
       {home_.string()},
       home_.string() + " 范围太大了：选一个专门的目录，比如某个项目的目录"},
      {"a dot-dot", {"~/a/../b"}, "目录里不要用 ..，写出它真正的位置"},
      {"a file", {"~/file"}, (user_ / "file").string() + " 不是一个目录"},
      {"a withdrawn option",
       {"~/p", "--contact", "x.o@node.test"},
       "已取消工作区和 Agent 单独授权；请使用 workspace add <目录>，并通过 friend level "
       "设置好友等级。"},
  };
  // Taken once and compared after all the cases, so a change made by an earlier refusal is caught
  // as well.
  const std::string before = read_text(home_ / "config.toml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"workspace", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = parlox(args);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.err, "parlox: " + c.err + "\n");
  }
  EXPECT_EQ(read_text(home_ / "config.toml"), before);
  // Each refusal comes before the dialog, so the owner is not asked about a request that cannot
  // succeed.
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_EQ(parlox({"workspace", "list"}).out,
            "这台机器上还没有工作区。用 parlox workspace add 开放一个目录。\n");
}

TEST_F(LocalCommands, WorkspaceWaitsForTheLockHeldByAnotherProcess) {
  // The pipe tells the parent that the lock is really held. Without it the program could start
  // first, find the lock free and never wait.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child leaves through _exit, so it does not run the rest of the test or the destructor that
  // removes the shared temporary folder. Its lock is released when the process ends and its
  // descriptor closes.
  if (holder == 0) {
    const int fd = ::open((home_ / "workspace-management.lock").c_str(), O_RDWR | O_CREAT, 0666);
    ::flock(fd, LOCK_EX);
    (void)::write(ready[1], "x", 1);
    ::usleep(800'000);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has sent its byte, which it does after taking the lock. The clock
  // starts after this, so the time to fork is not counted.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  // A withdrawn option makes the command end in a known error without a dialog. That this error
  // also arrives late shows the lock is taken before the option is refused.
  const Outcome o = parlox({"workspace", "add", "~/p", "--contact", "x.o@node.test"});
  const auto waited = std::chrono::steady_clock::now() - start;
  int status = 0;
  ::waitpid(holder, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_THAT(o.err, HasSubstr("已取消工作区和 Agent 单独授权"));
  // The lock is held for about 800 ms; asking for 500 leaves room for the time between the child's
  // byte and the start of the clock.
  EXPECT_GE(waited, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace parlox_e2e
