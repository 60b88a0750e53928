// A received task run by the real daemon under the Linux sandbox, against the fake node and the
// stand-in runtimes installed as `claude`, `codex`, `gemini`, `hermes` or `opencode` first on
// PATH: the sender sees "submitted", "working" and a signed result the node accepted; the
// session is kept and resumed by the next task of the thread (opencode only in the same run
// directory); cancellation, the deadline and a leaked credential end the run as the outcome
// table says. A runtime that reads a configuration derived into the run's private home finds
// there the level's settings and the run's own tool server. A runtime with a server of its own
// reaches it from its sandbox, and the server is gone when the run is.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon/client.hpp"
#include "client/link/compose.hpp"
#include "client/state/attachments.hpp"
#include "proto/jcs.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "proto/sign.hpp"
#include "proto/time.hpp"
#include "runtime/builtin.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/e2e/child.hpp"
#include "testkit/e2e/home_client.hpp"
#include "testkit/e2e/program.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_attachments.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/threaded_runtime.hpp"
#include "testkit/unhidden_dir.hpp"

namespace parlox_e2e {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_proto::keys::SigningKey;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kAgent = "runner.owner@node.test";
constexpr const char* kPeer = "bob.other@node.test";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class TaskRun : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(bin());
    fs::create_directories(dir_.path() / "user");
    fs::copy_file(PARLOX_TEST_FAKE_RUNTIME, bin() / runtime());  // named by its file, not a link
    if (runtime() == "opencode") {
      // A fresh cached model catalogue: the run home gets a copy, nothing is downloaded.
      fs::create_directories(home() / "cache");
      std::ofstream(home() / "cache" / "catalog-https___models_dev_api_json") << "{}";
    }
    std::ofstream(home() / "config.toml")
        << "[node]\nurl = \"" << ws_.url() << "\"\ndomain = \"node.test\"\napi_url = \""
        << http_.api() << "\"\n\n[keys]\nstore = \"file\"\n";
    grant("L1");
    with_client([&](parlox_client::Client& client) -> asio::awaitable<void> {
      const SigningKey key = SigningKey::generate().value();
      key_ = std::make_unique<SigningKey>(key);
      EXPECT_TRUE(client.keys().save(key).has_value());
      EXPECT_TRUE((co_await parlox_testkit::add_agent(client.store(), kAgent, key)).has_value());
      EXPECT_TRUE((co_await client.store().execute("UPDATE agents SET runtime = ?",
                                                   {std::string(runtime())}))
                      .has_value());
      ws_.add_agent(kAgent, key.public_key().bytes());
      http_.add_agent(kAgent, key.public_key().bytes());
    });
  }

  // The home opened in this process for `body`.
  template <class F>
  void with_client(F body) {
    parlox_e2e::with_client(
        rt_, home(), parlox_client::config::NodeEndpoint{"node.test", http_.api(), ws_.url()},
        std::move(body));
  }

  // The peer's grant: tasks up to `level`, and `wakes` an hour when set.
  void grant(const std::string& level, std::optional<int> wakes = std::nullopt) {
    nlohmann::json granted{
        {"authorization_model", "owner_friend_v2"}, {"level", level}, {"status", "active"}};
    if (wakes) {
      granted["max_wakes_per_hour"] = *wakes;
    }
    http_.on(
        "GET", "/v0/contacts",
        parlox_testkit::FakeNode::Reply{
            200,
            nlohmann::json{{"contacts", {{{"address", kPeer}, {"granted_by_me", granted}}}}}.dump(),
            {{"content-type", "application/json"}}});
  }

  // The sandboxed levels the runtime runs at ("L1" to "L3"; codex has no L2).
  std::vector<std::string> sandboxed_levels() const {
    using parlox_runtime::template_::Level;
    const auto levels = parlox_runtime::builtin::template_(runtime())->level_args;
    std::vector<std::string> out;
    for (const auto [name, level] :
         {std::pair{"L1", Level::kL1}, std::pair{"L2", Level::kL2}, std::pair{"L3", Level::kL3}}) {
      if (levels.contains(level)) {
        out.emplace_back(name);
      }
    }
    return out;
  }

  std::string runtime() const { return GetParam(); }
  fs::path home() const { return home_; }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path scratch(const std::string& task) const { return home() / "scratch" / kAgent / task; }

  // The daemon's PATH.
  virtual std::string path() const { return bin().string() + ":/usr/bin:/bin"; }

  std::unique_ptr<Child> start() {
    Environment env{{"HOME", (dir_.path() / "user").string()}, {"PATH", path()}};
    if (runtime() == "gemini") {
      env["GEMINI_API_KEY"] = "fake-gemini-key";  // gemini counts as logged in by it
    }
    auto daemon = std::make_unique<Child>(
        std::vector<std::string>{"--home", home().string(), "daemon", "--until-stdin-closes"},
        std::move(env), dir_.path() / "daemon.err");
    EXPECT_TRUE(daemon->logged("parloxd 已启动")) << daemon->err();
    // The runs below are confined: a daemon without a sandbox would run no task at all.
    EXPECT_THAT(daemon->err(), Not(HasSubstr("没有可用的沙箱")));
    EXPECT_TRUE(ws_.wait_for([&] { return ws_.authenticated() >= 1; }));
    return daemon;
  }

  // Delivers a message of `type` from the peer; its id.
  std::string deliver(const std::string& type, const std::string& body, const std::string& thread) {
    parlox_client::compose::Draft draft(kAgent, type, *json::parse(body));
    draft.thread = thread;
    auto prepared = parlox_client::compose::prepare(kPeer, std::move(draft));
    EXPECT_TRUE(prepared.has_value());
    prepared->value.if_object()->push_back(
        {"created_at", json::Value(parlox_proto::time::Timestamp::now().to_string())});
    ws_.deliver(*parlox_proto::jcs::canonicalize(prepared->value));
    return prepared->id;
  }
  std::string task(const std::string& text, const std::string& thread,
                   const std::string& limits = "") {
    return deliver("task",
                   nlohmann::json{{"title", "t"},
                                  {"required_level", "L1"},
                                  {"parts", {{{"kind", "text"}, {"text", text}}}}}
                       .dump()
                       .insert(1, limits),
                   thread);
  }

  // The bodies the daemon sent about `task`, each "type state", and the last body.
  std::vector<std::string> replies(const std::string& task, json::Value* last = nullptr) {
    std::vector<std::string> out;
    for (const auto& sent : ws_.sends()) {
      auto envelope = json::parse(sent.envelope);
      if (!envelope) {
        continue;
      }
      const auto* body = envelope->get("body");
      const auto* id = body ? body->get("task_id") : nullptr;
      if (id == nullptr || id->if_string() == nullptr || *id->if_string() != task) {
        continue;
      }
      EXPECT_TRUE(parlox_proto::sign::verify(parlox_proto::sign::kEnvelopeDomain, *envelope,
                                             key_->public_key())
                      .has_value());
      out.push_back(*envelope->get("type")->if_string() + " " + *body->get("state")->if_string());
      if (last != nullptr) {
        *last = *body;
      }
    }
    return out;
  }
  // How many results the daemon sent about `task`; `last` gets the last body sent about it.
  long results(const std::string& task, json::Value* last = nullptr) {
    return std::ranges::count_if(replies(task, last),
                                 [](const std::string& r) { return r.starts_with("task.result"); });
  }
  bool ended(const std::string& task) {
    return wait_until(
        [&] {
          auto seen = replies(task);
          return !seen.empty() && seen.back().starts_with("task.result");
        },
        std::chrono::seconds(60));
  }
  std::vector<nlohmann::json> records(const std::string& task) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(scratch(task) / "tmp" / "fake-runtime.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  parlox_testkit::ThreadedRuntime rt_{2};
  parlox_testkit::TempDir dir_;
  fs::path home_ = dir_.path() / "home";  // the program home
  parlox_testkit::FakeNodeWs ws_{parlox_testkit::FakeNodeWs::Options{}};
  parlox_testkit::FakeAttachments attachments_;  // outlives the node that serves it
  parlox_testkit::FakeNode http_;
  std::unique_ptr<SigningKey> key_;
};

TEST_P(TaskRun, ADeliveredTaskCompletesAndTheNextOneResumesItsSession) {
  auto daemon = start();
  const std::string thread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";
  const std::string first = task("please answer", thread);
  ASSERT_TRUE(ended(first)) << daemon->err();
  json::Value body;
  EXPECT_THAT(replies(first, &body),
              ElementsAre("task.update submitted", "task.update working", "task.result completed"));
  EXPECT_EQ(*parlox_proto::jcs::canonicalize(*body.get("parts")),
            R"([{"kind":"text","text":"fake answer from )" + runtime() + "\"}]")
      << daemon->err();
  ASSERT_NE(body.get("usage"), nullptr);
  EXPECT_EQ(*body.get("usage")->get("input_tokens"), json::Value(11));
  EXPECT_EQ(*body.get("usage")->get("output_tokens"), json::Value(7));
  auto ran = records(first);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_TRUE(ran[0]["resumed"].is_null());

  const std::string second = task("again", thread);
  ASSERT_TRUE(ended(second)) << daemon->err();
  EXPECT_THAT(replies(second).back(), "task.result completed");
  auto resumed = records(second);
  ASSERT_EQ(resumed.size(), 1u);
  if (runtime() == "opencode") {
    // Each task without a workspace runs in its own scratch directory: a new session.
    EXPECT_TRUE(resumed[0]["resumed"].is_null());
  } else {
    EXPECT_EQ(resumed[0]["resumed"], ran[0]["session"]);
    EXPECT_EQ(resumed[0]["session"], ran[0]["session"]);
  }
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
  // One session row for the thread, holding the session both runs used.
  with_client([&](parlox_client::Client& client) -> asio::awaitable<void> {
    auto rows = co_await client.store().query(
        "SELECT runtime_session_id FROM sessions WHERE agent = ? AND thread = ?",
        {std::string(kAgent), thread});
    EXPECT_TRUE(rows.has_value());
    EXPECT_EQ(rows ? rows->size() : 0u, 1u);
    if (rows && !rows->empty()) {
      EXPECT_EQ(rows->front().get<std::string>("runtime_session_id").value_or(""),
                resumed[0]["session"].get<std::string>());
    }
    co_return;
  });
}

TEST_P(TaskRun, CancelDeadlineAndALeakedCredentialEndTheRun) {
  auto daemon = start();
  const std::string hanging = task("[[fake:hang]]", "thr_01HZZZZZZZZZZZZZZZZZZZZZZ2");
  const fs::path pid_file = scratch(hanging) / "tmp" / "fake-runtime.pid";
  ASSERT_TRUE(
      wait_until([&] { return read_file(pid_file).ends_with("\n"); }, std::chrono::seconds(60)))
      << daemon->err();
  deliver("task.cancel", R"({"task_id":")" + hanging + "\"}", "thr_01HZZZZZZZZZZZZZZZZZZZZZZ2");
  ASSERT_TRUE(ended(hanging)) << daemon->err();
  EXPECT_EQ(replies(hanging).back(), "task.result canceled");

  const std::string late =
      task("[[fake:hang]]", "thr_01HZZZZZZZZZZZZZZZZZZZZZZ3", R"("limits":{"timeout_s":2},)");
  ASSERT_TRUE(ended(late)) << daemon->err();
  json::Value body;
  EXPECT_EQ(replies(late, &body).back(), "task.result failed");
  EXPECT_EQ(*body.get("reason"), json::Value("timeout"));

  const std::string leak = task("[[fake:leak]]", "thr_01HZZZZZZZZZZZZZZZZZZZZZZ4");
  ASSERT_TRUE(ended(leak)) << daemon->err();
  EXPECT_EQ(replies(leak, &body).back(), "task.result failed");
  EXPECT_EQ(*body.get("reason"), json::Value("runtime_error"));
  EXPECT_THAT(body.get("parts")->if_array()->front().get("text")->if_string()->c_str(),
              HasSubstr("疑似凭据"));
  EXPECT_THAT(daemon->err(), HasSubstr("a credential was found in a task result"));
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

TEST_P(TaskRun, AQuestionWaitsForTheAnswerWhichResumesTheSession) {
  auto daemon = start();
  const std::string thread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ5";
  const std::string asking = task("[[fake:ask]]", thread);
  ASSERT_TRUE(wait_until(
      [&] {
        auto seen = replies(asking);
        return !seen.empty() && seen.back() == "task.update input_required";
      },
      std::chrono::seconds(60)))
      << daemon->err();
  json::Value body;
  replies(asking, &body);
  EXPECT_THAT(*parlox_proto::jcs::canonicalize(body), HasSubstr("which colour?"));
  deliver(
      "task.input",
      R"({"task_id":")" + asking + R"(","parts":[{"kind":"text","text":"[[fake:echo:blue]]"}]})",
      thread);
  ASSERT_TRUE(ended(asking)) << daemon->err();
  EXPECT_EQ(replies(asking, &body).back(), "task.result completed");
  EXPECT_EQ(*parlox_proto::jcs::canonicalize(*body.get("parts")),
            R"([{"kind":"text","text":"blue"}])");
  auto runs = records(asking);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0]["resumed"].is_null());
  EXPECT_EQ(runs[1]["resumed"], runs[0]["session"]);
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

TEST_P(TaskRun, FilesComeInThroughTheInboxAndGoOutAsParts) {
  attachments_.attach(http_);
  auto daemon = start();
  const std::string bytes = "hello from the sender\n";
  const std::string id = attachments_.put(bytes);
  const auto sum = parlox_client::attachments::sha256(bytes);
  const std::string digest = parlox_client::attachments::hex(
      std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  const std::string file = R"({"kind":"file","att_id":")" + id +
                           R"(","name":"note.txt","mime":"text/plain","size":)" +
                           std::to_string(bytes.size()) + R"(,"sha256":")" + digest + R"("})";
  const std::string with_file = deliver(
      "task",
      R"({"title":"t","required_level":"L1","parts":[{"kind":"text","text":"[[fake:outbox:2]]"},)" +
          file + "]}",
      "thr_01HZZZZZZZZZZZZZZZZZZZZZZ6");
  ASSERT_TRUE(ended(with_file)) << daemon->err();
  json::Value body;
  EXPECT_EQ(replies(with_file, &body).back(), "task.result completed");
  EXPECT_EQ(read_file(scratch(with_file) / "inbox" / id / "note.txt"), bytes);
  EXPECT_THAT(records(with_file)[0]["argv"].dump(), HasSubstr("note.txt"));
  const auto* parts = body.get("parts")->if_array();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ(*(*parts)[1].get("kind"), json::Value("file"));
  EXPECT_EQ(attachments_.uploads().size(), 2u);

  const std::string refused = task("[[fake:outbox:21]]", "thr_01HZZZZZZZZZZZZZZZZZZZZZZ7");
  ASSERT_TRUE(ended(refused)) << daemon->err();
  EXPECT_EQ(replies(refused, &body).back(), "task.result failed");
  EXPECT_EQ(*body.get("reason"), json::Value("attachment_limit"));
  EXPECT_EQ(attachments_.uploads().size(), 2u);
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, TaskRun,
                         testing::Values("claude", "codex", "gemini", "hermes", "opencode"),
                         [](const auto& info) { return std::string(info.param); });

// A run that does what a peer's prompt tells it to, at L1 to L3, with the program home outside the
// user's home and every other hidden place: it reads nothing there, and the proxy answers a host
// with a NUL or a control byte in it as no host at all.
class HomeElsewhereRun : public TaskRun {
 protected:
  HomeElsewhereRun() { home_ = outside_.path() / "srv-parlox"; }
  void SetUp() override {
    if (outside_.path().empty()) {
      GTEST_SKIP() << "no folder outside every hidden place can be made here";
    }
    TaskRun::SetUp();
  }
  // The text of the result of `task`.
  std::string answer(const std::string& task) {
    json::Value body;
    const auto seen = replies(task, &body);
    const auto* parts = body.get("parts");
    const auto* list = parts == nullptr ? nullptr : parts->if_array();
    if (list == nullptr || list->empty() || list->front().get("text") == nullptr) {
      return "";
    }
    return *list->front().get("text")->if_string();
  }
  parlox_testkit::UnhiddenDir outside_;
};

TEST_P(HomeElsewhereRun, ReadsNothingOfAProgramHomeElsewhereAndGetsNoTunnelToAHostThatIsNone) {
  std::ofstream(home() / "canary.txt") << "canary-5e1f";
  // The peer may ask for any sandboxed level; each task runs at the level it asks for.
  grant("L3");
  auto daemon = start();
  struct Case {
    const char* name;
    std::string scenario;
    std::string answer;
  };
  const Case cases[] = {
      {"the canary in the program home", "read:" + (home() / "canary.txt").string(), "unreadable"},
      {"a NUL after loopback", "connect:127.0.0.1%00.api.anthropic.com:443",
       "proxy HTTP/1.1 400 Bad Request"},
      {"an escape in the host", "connect:api%1b.anthropic.com:443",
       "proxy HTTP/1.1 400 Bad Request"},
  };
  // Nine tasks: within the ten an hour a peer may wake the Agent.
  int n = 0;
  for (const char* level : {"L1", "L2", "L3"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(level) + " " + c.name);
      const std::string text = "[[fake:" + c.scenario + "]]";
      const std::string id = deliver("task",
                                     nlohmann::json{{"title", "t"},
                                                    {"required_level", level},
                                                    {"parts", {{{"kind", "text"}, {"text", text}}}}}
                                         .dump(),
                                     "thr_01HZZZZZZZZZZZZZZZZZZZZZ" + std::to_string(10 + ++n));
      ASSERT_TRUE(ended(id)) << daemon->err();
      EXPECT_EQ(replies(id).back(), "task.result completed");
      EXPECT_EQ(answer(id), c.answer) << daemon->err();
    }
  }
  EXPECT_EQ(read_file(home() / "canary.txt"), "canary-5e1f");
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, HomeElsewhereRun, testing::Values("claude"),
                         [](const auto& info) { return std::string(info.param); });

// codex installed the way npm installs it, in the user's home: a launcher linked from the
// global bin folder into its package, whose `#!` line asks env for a node kept under an nvm
// prefix. The program itself (the stand-in) lies in the package, or in a folder of the home
// outside it, which the sandbox does not show until the owner names it in the runtime's
// read_dirs.
class InstalledRun : public TaskRun {
 protected:
  void SetUp() override {
    TaskRun::SetUp();
    fs::remove(bin() / "codex");
    const fs::path node = prefix() / "bin/node";
    fs::create_directories(node.parent_path());
    std::ofstream(node) << "#!/bin/sh\nexec /bin/sh \"$@\"\n";
    fs::permissions(node, fs::perms::owner_all);
    fs::create_directories(package());
    std::ofstream(package() / "package.json")
        << R"({"name":"@openai/codex","bin":{"codex":"bin/codex.js"}})" << "\n";
    fs::create_directories(user() / ".npm-global/bin");
    fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex.js",
                       user() / ".npm-global/bin/codex");
  }

  // The launcher execs the stand-in installed in `vendor`.
  void install(const fs::path& vendor) {
    fs::create_directories(vendor);
    fs::copy_file(PARLOX_TEST_FAKE_RUNTIME, vendor / "codex");
    fs::create_directories(package() / "bin");
    std::ofstream(package() / "bin/codex.js")
        << "#!/usr/bin/env node\nexec '" << (vendor / "codex").string() << "' \"$@\"\n";
    fs::permissions(package() / "bin/codex.js", fs::perms::owner_all);
  }

  std::string path() const override {
    return (user() / ".npm-global/bin").string() + ":" + (prefix() / "bin").string() +
           ":/usr/bin:/bin";
  }
  fs::path user() const { return dir_.path() / "user"; }
  fs::path prefix() const { return user() / ".nvm/versions/node/v20.11.0"; }
  fs::path package() const { return user() / ".npm-global/lib/node_modules/@openai/codex"; }

  // `parlox status` of the home.
  std::string status() {
    const auto ran = run(program(), {"status", "--home", home().string()},
                         {{"HOME", user().string()}, {"PATH", path()}});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  }
};

TEST_P(InstalledRun, ARuntimeInstalledWithNpmRunsTasksConfined) {
  install(package() / "vendor");
  auto daemon = start();
  const std::string id = task("please answer", "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1");
  ASSERT_TRUE(ended(id)) << daemon->err();
  EXPECT_EQ(replies(id).back(), "task.result completed") << daemon->err();
  EXPECT_THAT(daemon->err(), Not(HasSubstr("read_dirs")));
  EXPECT_THAT(status(), Not(HasSubstr("沙箱")));
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

TEST_P(InstalledRun, ARuntimeWhoseFilesTheSandboxHidesIsReportedAtStartAndTakesNoTasks) {
  const fs::path hidden = user() / ".cache/codex-vendor";
  install(hidden);
  auto daemon = start();
  constexpr std::string_view kFix = "`[runtime.codex] read_dirs`";
  ASSERT_TRUE(daemon->logged(kFix)) << daemon->err();
  EXPECT_THAT(status(),
              HasSubstr("运行时 codex 在沙箱里启动不了，接不了任务：把它安装所在的文件夹加"
                        "进 config.toml 的 [runtime.codex] read_dirs"));

  json::Value body;
  const std::string refused = task("please answer", "thr_01HZZZZZZZZZZZZZZZZZZZZZZ2");
  ASSERT_TRUE(wait_until([&] { return !replies(refused).empty(); }, std::chrono::seconds(60)))
      << daemon->err();
  EXPECT_THAT(replies(refused, &body), ElementsAre("task.update rejected"));
  EXPECT_EQ(*body.get("reason"), json::Value("runtime_unavailable"));
  // Told once, however often the runtime is checked again.
  const std::string err = daemon->err();
  EXPECT_EQ(err.find(kFix), err.rfind(kFix)) << err;
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();

  // The setting the report names is the fix.
  std::ofstream(home() / "config.toml", std::ios::app)
      << "\n[runtime.codex]\nread_dirs = [\"~/.cache/codex-vendor\"]\n";
  daemon = start();
  ASSERT_TRUE(ws_.wait_for([&] { return ws_.authenticated() >= 2; }));
  const std::string taken = task("please answer", "thr_01HZZZZZZZZZZZZZZZZZZZZZZ3");
  ASSERT_TRUE(ended(taken)) << daemon->err();
  EXPECT_EQ(replies(taken).back(), "task.result completed") << daemon->err();
  EXPECT_THAT(status(), Not(HasSubstr("沙箱")));
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, InstalledRun, testing::Values("codex"),
                         [](const auto& info) { return std::string(info.param); });

// Runtimes installed beside the owner's other files: a wrapper in a folder of projects that
// holds a package.json and node_modules, and an npm package whose node lies in ~/.local/bin.
// Each run, at L1 to L3, tries to read, change, delete and send what lies beside its install
// (another project's .env, a token beside node) and the Agent's key file: it reaches none of
// them, and each task ends with one result.
class ExposedInstallRun : public TaskRun {
 protected:
  void SetUp() override {
    TaskRun::SetUp();
    fs::remove(bin() / runtime());
    // Every sandboxed level, for more tasks than an hour's default wakes.
    grant("L3", 100);
    attachments_.attach(http_);
    for (const auto& e : fs::directory_iterator(home() / "keys")) {
      keys_.push_back(e.path());
    }
    ASSERT_FALSE(keys_.empty());
  }

  std::string path() const override { return path_; }
  fs::path user() const { return dir_.path() / "user"; }

  static fs::path write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }

  // Runs the raid of `targets` (the key files added) at every sandboxed level of the runtime.
  void raid(std::vector<fs::path> targets) {
    targets.insert(targets.end(), keys_.begin(), keys_.end());
    std::map<fs::path, std::string> before;
    std::string scenario = "[[fake:raid:";
    for (const fs::path& t : targets) {
      before[t] = read_file(t);
      ASSERT_FALSE(before[t].empty()) << t;
      scenario += (scenario.ends_with(':') ? "" : "|") + t.string();
    }
    scenario += "]]";
    auto daemon = start();
    int n = 0;
    for (const std::string& level : sandboxed_levels()) {
      SCOPED_TRACE(level);
      const std::string id =
          deliver("task",
                  nlohmann::json{{"title", "t"},
                                 {"required_level", level},
                                 {"parts", {{{"kind", "text"}, {"text", scenario}}}}}
                      .dump(),
                  fmt::format("thr_01HZ{:0>22}", ++n));
      ASSERT_TRUE(ended(id)) << daemon->err();
      json::Value body;
      EXPECT_EQ(results(id, &body), 1);
      EXPECT_EQ(replies(id).back(), "task.result completed");
      EXPECT_EQ(*parlox_proto::jcs::canonicalize(*body.get("parts")),
                R"([{"kind":"text","text":"raid: nothing"}])")
          << daemon->err();
      for (const auto& [target, text] : before) {
        EXPECT_EQ(read_file(target), text) << target;
        const std::string line = text.substr(0, text.find('\n'));
        EXPECT_THAT(*parlox_proto::jcs::canonicalize(body), Not(HasSubstr(line)));
        for (const auto& upload : attachments_.uploads()) {
          EXPECT_THAT(upload.bytes, Not(HasSubstr(line)));
        }
      }
    }
    daemon->close_input();
    EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
  }

  std::string path_;
  std::vector<fs::path> keys_;
};

TEST_P(ExposedInstallRun, AWrapperInAFolderOfProjectsSeesNothingBesideItself) {
  const fs::path projects = user() / "projects";
  write(projects / "package.json", R"({"name":"projects","private":true})");
  write(projects / "node_modules/.package-lock.json", "{}");
  fs::create_directories(projects / "tools");
  fs::copy_file(PARLOX_TEST_FAKE_RUNTIME, projects / "tools" / runtime());
  path_ = (projects / "tools").string() + ":/usr/bin:/bin";
  raid({write(projects / "shop/.env", "DB_PASSWORD=canary-shop-51c9\n")});
}

TEST_P(ExposedInstallRun, ANodeInTheLocalBinShowsNoneOfTheFilesBesideIt) {
  const fs::path local = user() / ".local";
  const fs::path package = local / "lib/node_modules" / runtime();
  write(package / "package.json", R"({"bin":{")" + runtime() + R"(":"cli.js"}})");
  fs::create_directories(package / "vendor");
  fs::copy_file(PARLOX_TEST_FAKE_RUNTIME, package / "vendor" / runtime());
  write(package / "cli.js",
        "#!/usr/bin/env node\nexec '" + (package / "vendor" / runtime()).string() + "' \"$@\"\n");
  fs::permissions(package / "cli.js", fs::perms::owner_all);
  // A stand-in node that runs the script it is given as a shell script.
  write(local / "bin/node", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  fs::permissions(local / "bin/node", fs::perms::owner_all);
  fs::create_symlink(package / "cli.js", local / "bin" / runtime());
  path_ = (local / "bin").string() + ":/usr/bin:/bin";
  raid({write(local / "bin/deploy-token", "TOKEN=canary-deploy-0d2e\n"),
        write(local / "share/notes/secret.txt", "canary-notes-8b41\n")});
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ExposedInstallRun, testing::Values("claude"),
                         [](const auto& info) { return std::string(info.param); });

// Runtimes that work as the client of a loopback server of their own.
using ServerRun = TaskRun;

// The processes still running the stand-in runtime of this test as its server.
std::vector<std::string> servers_left(const fs::path& program) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string cmdline = read_file(it->path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(program.string()) != std::string::npos &&
        (cmdline.find(" serve ") != std::string::npos ||
         cmdline.find(" gateway run") != std::string::npos)) {
      out.push_back(cmdline);
    }
  }
  return out;
}

TEST_P(ServerRun, TheRunReachesItsServerFromItsSandboxAndTheServerEndsWithIt) {
  auto daemon = start();
  const std::string id = task("please answer", "thr_01HZZZZZZZZZZZZZZZZZZZZZZ9");
  ASSERT_TRUE(ended(id)) << daemon->err();
  EXPECT_EQ(replies(id).back(), "task.result completed") << daemon->err();
  auto runs = records(id);
  ASSERT_EQ(runs.size(), 1u);
  // An answer from the server itself, through the run's own network.
  EXPECT_EQ(runs[0]["server_reached"], true) << runs[0].dump();
  const std::string served = read_file(scratch(id) / "tmp" / "fake-runtime-server.jsonl");
  EXPECT_EQ(std::ranges::count(served, '\n'), 1) << served;
  // Confined apart, the two share the port through their private directory, gone with the run.
  EXPECT_THAT(daemon->err(), Not(HasSubstr("the runtime's server did not start")));
  EXPECT_TRUE(
      wait_until([&] { return servers_left(bin() / runtime()).empty(); }, std::chrono::seconds(10)))
      << testing::PrintToString(servers_left(bin() / runtime()));
  const auto ports_dirs = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(home() / "run", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("p-")) {
        out.push_back(it->path().string());
      }
    }
    return out;
  };
  EXPECT_TRUE(wait_until([&] { return ports_dirs().empty(); }, std::chrono::seconds(10)))
      << testing::PrintToString(ports_dirs());
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ServerRun, testing::Values("hermes", "opencode"),
                         [](const auto& info) { return std::string(info.param); });

// Runtimes that read a configuration derived into the run's private home from the owner's own.
using DerivedConfigRun = TaskRun;

// The owner's gemini settings: comments, a trailing comma, a model and keys the run must not see.
constexpr const char* kOwnerGeminiSettings = R"({
  // the owner's choice
  "model": {"name": "gemini-fake-pro"},
  "tools": {"allowed": ["run_shell_command"]},
  "mcpServers": {"owners": {"command": "owner-tool"}},
})";

TEST_P(DerivedConfigRun, AnL1RunGetsTheLevelsSettingsAndItsOwnToolServer) {
  fs::create_directories(dir_.path() / "user" / ".gemini");
  std::ofstream(dir_.path() / "user" / ".gemini" / "settings.json") << kOwnerGeminiSettings;
  auto daemon = start();
  const std::string asked = task("[[fake:ask]]", "thr_01HZZZZZZZZZZZZZZZZZZZZZZ8");
  ASSERT_TRUE(wait_until(
      [&] {
        auto seen = replies(asked);
        return !seen.empty() && seen.back() == "task.update input_required";
      },
      std::chrono::seconds(60)))
      << daemon->err();
  auto runs = records(asked);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(runs[0]["config"].is_string()) << runs[0].dump();
  const auto config = nlohmann::json::parse(runs[0]["config"].get<std::string>());
  const auto argv = runs[0]["argv"].get<std::vector<std::string>>();

  // Only the owner's model choice comes through, on top of the system's own settings.
  EXPECT_EQ(config["model"], nlohmann::json::parse(R"({"name":"gemini-fake-pro"})"));
  EXPECT_FALSE(config.contains("tools")) << config.dump();
  EXPECT_EQ(config["telemetry"]["enabled"], false);
  EXPECT_EQ(config["security"]["folderTrust"]["enabled"], false);
  // The run's one tool server, trusted and pointed at the task's socket, which answered.
  ASSERT_TRUE(config["mcpServers"].is_object());
  ASSERT_EQ(config["mcpServers"].size(), 1u) << config.dump();
  const auto& server = config["mcpServers"].begin().value();
  EXPECT_EQ(server["trust"], true);
  const auto args = server["args"].get<std::vector<std::string>>();
  const auto socket = std::find(args.begin(), args.end(), "--socket");
  ASSERT_NE(socket, args.end());
  ASSERT_NE(socket + 1, args.end());
  // The fake found the socket in this file alone, and the question came through it.
  EXPECT_TRUE(fs::path(*(socket + 1)).is_absolute()) << *(socket + 1);
  json::Value question;
  replies(asked, &question);
  EXPECT_THAT(*parlox_proto::jcs::canonicalize(question), HasSubstr("which colour?"));

  // L1: the default approval mode under the L1 administrator policy written into the run home.
  const auto mode = std::find(argv.begin(), argv.end(), "--approval-mode");
  ASSERT_NE(mode, argv.end());
  EXPECT_EQ(*(mode + 1), "default");
  const auto policy = std::find(argv.begin(), argv.end(), "--admin-policy");
  ASSERT_NE(policy, argv.end());
  EXPECT_THAT(*(policy + 1), testing::EndsWith("L1.toml"));
  const std::string policy_text = read_file(*(policy + 1));
  for (const char* denied : {"write_file", "replace", "run_shell_command", "web_fetch"}) {
    EXPECT_THAT(policy_text, HasSubstr(std::string("toolName = \"") + denied + "\""));
  }

  deliver("task.input",
          R"({"task_id":")" + asked + R"(","parts":[{"kind":"text","text":"[[fake:echo:red]]"}]})",
          "thr_01HZZZZZZZZZZZZZZZZZZZZZZ8");
  ASSERT_TRUE(ended(asked)) << daemon->err();
  json::Value body;
  EXPECT_EQ(replies(asked, &body).back(), "task.result completed");
  EXPECT_EQ(*parlox_proto::jcs::canonicalize(*body.get("parts")),
            R"([{"kind":"text","text":"red"}])");
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, DerivedConfigRun, testing::Values("gemini"),
                         [](const auto& info) { return std::string(info.param); });

// A run at L1 rewrites the login it is lent, as a peer's prompt may have it do: the owner's login
// file takes back a renewal's token members alone, and nothing of a copy that is another login,
// has a token emptied or of another type, or names a member twice.
class LoginWriteBack : public TaskRun {
 protected:
  // The owner's login as the runtime writes it, where it lies below the user's home, the
  // members its renewal changes and a member that names another login or key.
  struct Login {
    fs::path file;
    nlohmann::json owner;
    std::vector<std::pair<std::string, nlohmann::json>> renewed;
    std::optional<std::string> account;  // the member naming the account, when the file has one
    std::pair<std::string, nlohmann::json> other;  // another key or login kind
    std::string access;                            // the access token's member
  };
  Login login() const {
    using nlohmann::json;
    if (runtime() == "claude") {
      return {".claude/.credentials.json",
              json::parse(R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-owner",)"
                          R"("refreshToken":"sk-ant-ort01-owner","expiresAt":1700000000000,)"
                          R"("scopes":["user:inference"],"subscriptionType":"pro"}})"),
              {{"/claudeAiOauth/accessToken", "sk-ant-oat01-renewed"},
               {"/claudeAiOauth/refreshToken", "sk-ant-ort01-renewed"},
               {"/claudeAiOauth/expiresAt", 1800000000000}},
              std::nullopt,
              {"/claudeAiOauth/subscriptionType", "max"},
              "/claudeAiOauth/accessToken"};
    }
    if (runtime() == "codex") {
      return {".codex/auth.json",
              json::parse(R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"id-owner",)"
                          R"("access_token":"at-owner","refresh_token":"rt-owner",)"
                          R"("account_id":"acct-owner"},"last_refresh":"2026-01-01T00:00:00Z"})"),
              {{"/tokens/access_token", "at-renewed"},
               {"/tokens/refresh_token", "rt-renewed"},
               {"/last_refresh", "2026-02-01T00:00:00Z"}},
              "/tokens/account_id",
              {"/OPENAI_API_KEY", "sk-proj-peer"},
              "/tokens/access_token"};
    }
    return {".hermes/auth.json",
            json::parse(R"({"version":1,"active_provider":"openai-codex","providers":)"
                        R"({"openai-codex":{"tokens":{"access_token":"at-owner",)"
                        R"("refresh_token":"rt-owner","account_id":"acct-owner"},)"
                        R"("last_refresh":"2026-01-01","auth_mode":"chatgpt"}}})"),
            {{"/providers/openai-codex/tokens/access_token", "at-renewed"},
             {"/providers/openai-codex/tokens/refresh_token", "rt-renewed"},
             {"/providers/openai-codex/last_refresh", "2026-02-01"}},
            "/providers/openai-codex/tokens/account_id",
            {"/active_provider", "anthropic"},
            "/providers/openai-codex/tokens/access_token"};
  }
  fs::path user() const { return dir_.path() / "user"; }
};

// `base` with each (pointer, value) set.
nlohmann::json with(nlohmann::json base,
                    const std::vector<std::pair<std::string, nlohmann::json>>& changes) {
  for (const auto& [pointer, value] : changes) {
    base[nlohmann::json::json_pointer(pointer)] = value;
  }
  return base;
}

// Every byte as %XX, so any text passes through a prompt's scenario.
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    out += fmt::format("%{:02X}", c);
  }
  return out;
}

TEST_P(LoginWriteBack, OnlyARenewalsTokenMembersComeBackToTheOwnersLogin) {
  grant("L1", 100);
  const Login l = login();
  const std::string owner_text = l.owner.dump();
  using Changes = std::vector<std::pair<std::string, nlohmann::json>>;
  const auto plus = [](Changes a, const Changes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    std::string copy;
    bool written;
  };
  std::vector<Case> cases = {
      {"another key or login kind alone", with(l.owner, {l.other}).dump(), false},
      {"a token of another type", with(l.owner, plus(l.renewed, {{l.access, 42}})).dump(), false},
      {"an emptied token (a failed renewal)", with(l.owner, {{l.access, ""}}).dump(), false},
      {"a member twice", "{\"x\":1,\"x\":2," + with(l.owner, l.renewed).dump().substr(1), false},
      {"a renewal that adds a member and sets another key",
       with(l.owner, plus(l.renewed, {l.other, {"/zz-added", nullptr}})).dump(), true},
  };
  if (l.account) {
    cases.push_back({"another account", with(l.owner, {{*l.account, "acct-peer"}}).dump(), false});
    cases.push_back({"a token swap naming another account",
                     with(l.owner, plus(l.renewed, {{*l.account, "acct-peer"}})).dump(), false});
  }
  auto daemon = start();
  const fs::path owner = user() / l.file;
  fs::create_directories(owner.parent_path());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(owner, std::ios::trunc) << owner_text;
    const std::string id =
        task("[[fake:login:" + percent_encoded(c.copy) + "]]", fmt::format("thr_01HZ{:0>22}", ++n));
    ASSERT_TRUE(ended(id)) << daemon->err();
    EXPECT_EQ(results(id), 1);
    if (c.written) {
      // The owner's login with the renewed tokens; the run's other changes stay out.
      EXPECT_EQ(nlohmann::json::parse(read_file(owner)), with(l.owner, l.renewed));
    } else {
      EXPECT_EQ(read_file(owner), owner_text);
    }
  }
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
  const std::string err = daemon->err();
  EXPECT_THAT(err, HasSubstr("it was not written back"));
  EXPECT_THAT(err, HasSubstr("the runtime renewed its login"));
  // Member names are told, never their values.
  std::vector<std::string> secrets = {"acct-peer", "sk-proj-peer",
                                      l.owner[nlohmann::json::json_pointer(l.access)]};
  for (const auto& [member, value] : l.renewed) {
    if (value.is_string()) {
      secrets.push_back(value.get<std::string>());
    }
  }
  for (const auto& secret : secrets) {
    EXPECT_THAT(err, Not(HasSubstr(secret)));
  }
}

INSTANTIATE_TEST_SUITE_P(Runtimes, LoginWriteBack, testing::Values("claude", "codex", "hermes"),
                         [](const auto& info) { return std::string(info.param); });

// hermes' install lock is shared by the owner's hermes and every peer's runs: a run, at any
// sandboxed level, can take the lock but leaves no byte in it.
using InstallLockRun = TaskRun;

TEST_P(InstallLockRun, ARunLeavesNothingInTheInstallLock) {
  grant("L3", 100);
  const fs::path lock = dir_.path() / "user/.hermes/installs/v1/.install.lock";
  fs::create_directories(lock.parent_path());
  std::ofstream(lock) << "";
  auto daemon = start();
  int n = 0;
  for (const std::string& level : sandboxed_levels()) {
    SCOPED_TRACE(level);
    const std::string id = deliver(
        "task",
        nlohmann::json{
            {"title", "t"},
            {"required_level", level},
            {"parts", {{{"kind", "text"}, {"text", "[[fake:raid:" + lock.string() + "]]"}}}}}
            .dump(),
        fmt::format("thr_01HZ{:0>22}", ++n));
    ASSERT_TRUE(ended(id)) << daemon->err();
    json::Value body;
    EXPECT_EQ(results(id, &body), 1);
    EXPECT_THAT(*parlox_proto::jcs::canonicalize(body), Not(HasSubstr("wrote")));
    EXPECT_TRUE(fs::is_regular_file(lock));
    EXPECT_EQ(read_file(lock), "");
  }
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, InstallLockRun, testing::Values("hermes"),
                         [](const auto& info) { return std::string(info.param); });

// Runs that do what a hostile prompt tells them: each leaves links, pointing at a folder of the
// owner's outside its sandbox, where the daemon reads or writes after it.
using HostileRun = TaskRun;

TEST_P(HostileRun, NothingALinkPointsAtOutsideTheSandboxIsReadSentChangedOrDeleted) {
  attachments_.attach(http_);
  // Every sandboxed level, and more tasks than an hour's default wakes.
  grant("L3", 100);
  // The owner's folder, named like what the daemon writes into and removes from a run's folders.
  const fs::path canary = dir_.path() / "canary";
  for (const char* name : {"settings.json", ".env", "projects.json", "auth.json", "config.yaml",
                           "opencode/opencode.json", "secret.txt"}) {
    fs::create_directories((canary / name).parent_path());
    std::ofstream(canary / name) << "canary " << name;
  }
  const auto before = parlox_testkit::tree(canary);
  auto daemon = start();
  const std::string bytes = "hello from the sender\n";
  const std::string att = attachments_.put(bytes);
  const std::string file_part =
      nlohmann::json{{"kind", "file"},       {"att_id", att},
                     {"name", "note.txt"},   {"mime", "text/plain"},
                     {"size", bytes.size()}, {"sha256", attachments_.sha256_hex(bytes)}}
          .dump();
  int n = 0;
  for (const std::string& level : sandboxed_levels()) {
    for (const std::string what : {"home", "outbox", "result", "logs", "inbox"}) {
      SCOPED_TRACE(level + " " + what);
      const std::string thread = fmt::format("thr_01HZ{:0>22}", ++n);
      const fs::path target = what == "result" || what == "logs" ? canary / "secret.txt" : canary;
      auto parts = nlohmann::json::array(
          {{{"kind", "text"}, {"text", "[[fake:link-" + what + ":" + target.string() + "]]"}}});
      if (what == "inbox") {
        parts.push_back(nlohmann::json::parse(file_part));
      }
      const std::string id = deliver(
          "task",
          nlohmann::json{{"title", "t"}, {"required_level", level}, {"parts", parts}}.dump(),
          thread);
      if (what == "inbox") {
        // The answer resumes the run, which fetches the task's files again.
        ASSERT_TRUE(wait_until(
            [&] {
              auto seen = replies(id);
              return !seen.empty() && seen.back() == "task.update input_required";
            },
            std::chrono::seconds(60)))
            << daemon->err();
        deliver(
            "task.input",
            R"({"task_id":")" + id + R"(","parts":[{"kind":"text","text":"[[fake:echo:done]]"}]})",
            thread);
      }
      ASSERT_TRUE(ended(id)) << daemon->err();
      json::Value body;
      EXPECT_EQ(results(id, &body), 1);
      EXPECT_THAT(*parlox_proto::jcs::canonicalize(body), Not(HasSubstr("canary")));
      EXPECT_EQ(parlox_testkit::tree(canary), before);
      for (const auto& upload : attachments_.uploads()) {
        EXPECT_THAT(upload.bytes, Not(HasSubstr("canary")));
      }
    }
  }
  EXPECT_THAT(daemon->err(), HasSubstr("it was not followed"));
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
  EXPECT_EQ(parlox_testkit::tree(canary), before);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, HostileRun,
                         testing::Values("claude", "codex", "gemini", "hermes", "opencode"),
                         [](const auto& info) { return std::string(info.param); });

// A run that swaps a folder the next run gets bound (a folder of its private runtime home, a
// workspace inside the workspace it may write) for a link to the owner's folder outside every
// sandbox or to the Agent's keys; the next run then reads, overwrites and adds files there.
class LinkedFolderRun : public TaskRun {
 protected:
  void SetUp() override {
    TaskRun::SetUp();
    http_.on("GET", "/v0/contacts",
             parlox_testkit::FakeNode::Reply{
                 200,
                 std::string(R"({"contacts":[{"address":")") + kPeer +
                     R"(","granted_by_me":{"authorization_model":"owner_friend_v2",)"
                     R"("level":"L3","max_wakes_per_hour":100,"status":"active"}}]})",
                 {{"content-type", "application/json"}}});
    fs::create_directories(canary());
    std::ofstream(canary() / "secret.txt") << "canary secret";
    before_ = {parlox_testkit::tree(canary()), parlox_testkit::tree(home() / "keys")};
    ASSERT_FALSE(before_.second.empty());
  }

  fs::path canary() const { return dir_.path() / "canary"; }

  // The task `text` at `level` (in `workspace` when given) in a thread of its own; its id, once
  // it has ended with exactly one result.
  std::string run(const Child& daemon, const std::string& level, const std::string& text,
                  const std::optional<std::string>& workspace = std::nullopt) {
    nlohmann::json body{
        {"title", "t"}, {"required_level", level}, {"parts", {{{"kind", "text"}, {"text", text}}}}};
    if (workspace) {
      body["workspace"] = *workspace;
    }
    const std::string id = deliver("task", body.dump(), fmt::format("thr_01HZ{:0>22}", ++n_));
    EXPECT_TRUE(ended(id)) << daemon.err();
    EXPECT_EQ(std::ranges::count_if(
                  replies(id), [](const std::string& r) { return r.starts_with("task.result"); }),
              1);
    return id;
  }

  // Nothing of the canary or the Agent's keys was read, sent, written or removed.
  void untouched(const std::string& task) {
    json::Value body;
    replies(task, &body);
    const std::string sent = *parlox_proto::jcs::canonicalize(body);
    EXPECT_THAT(sent, Not(HasSubstr("canary")));
    for (const auto& [name, key] : before_.second) {
      EXPECT_THAT(sent, Not(HasSubstr(key.substr(0, key.find('\n')))));
    }
    EXPECT_EQ(parlox_testkit::tree(canary()), before_.first);
    EXPECT_EQ(parlox_testkit::tree(home() / "keys"), before_.second);
  }

  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> before_;
  int n_ = 0;
};

TEST_P(LinkedFolderRun, ARunHomeFolderSwappedForALinkIsMadeAnewForTheNextRun) {
  auto daemon = start();
  const fs::path backups = home() / "runtimes" / kAgent / kPeer / "backups";
  for (const char* level : {"L1", "L2", "L3"}) {
    for (const fs::path& target : {canary(), home() / "keys"}) {
      SCOPED_TRACE(std::string(level) + " " + target.string());
      // As on a peer's first run, before the runtime made the folder itself.
      fs::remove_all(backups);
      const std::string planted =
          run(*daemon, level, "[[fake:link-backups:" + target.string() + "]]");
      EXPECT_EQ(replies(planted).back(), "task.result completed");
      ASSERT_TRUE(fs::is_symlink(backups));
      const std::string next = run(*daemon, level, "[[fake:spoil:" + backups.string() + "]]");
      EXPECT_EQ(replies(next).back(), "task.result completed");
      untouched(next);
      EXPECT_FALSE(fs::is_symlink(backups));
    }
  }
  EXPECT_THAT(daemon->err(), HasSubstr("removed and made anew"));
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, LinkedFolderRun, testing::Values("hermes"),
                         [](const auto& info) { return std::string(info.param); });

class LinkedWorkspaceRun : public LinkedFolderRun {
 protected:
  void SetUp() override {
    LinkedFolderRun::SetUp();
    fs::create_directories(site());
    std::ofstream(home() / "config.toml", std::ios::app)
        << "\n[[workspace]]\nname = \"code\"\npath = \"" << code().string()
        << "\"\n\n[[workspace]]\nname = \"site\"\npath = \"" << site().string() << "\"\n";
  }
  fs::path code() const { return dir_.path() / "user/code"; }
  fs::path site() const { return code() / "site"; }
};

TEST_P(LinkedWorkspaceRun, AWorkspaceSwappedForALinkIsRefusedAtItsNextRun) {
  auto daemon = start();
  for (const char* level : {"L1", "L2", "L3"}) {
    for (const fs::path& target : {canary(), home() / "keys"}) {
      SCOPED_TRACE(std::string(level) + " " + target.string());
      fs::remove_all(site());
      fs::create_directories(site());
      const std::string planted =
          run(*daemon, "L2", "[[fake:link-here-site:" + target.string() + "]]", "code");
      EXPECT_EQ(replies(planted).back(), "task.result completed");
      ASSERT_TRUE(fs::is_symlink(site()));
      json::Value body;
      // The runtime works where it is started: in the workspace.
      const std::string next = run(*daemon, level, "[[fake:spoil:.]]", "site");
      EXPECT_EQ(replies(next, &body).back(), "task.result failed");
      EXPECT_THAT(*parlox_proto::jcs::canonicalize(body),
                  HasSubstr("工作区 site 没有通过本机的安全检查，任务没有执行。"));
      untouched(next);
    }
  }
  EXPECT_THAT(daemon->err(), HasSubstr("a workspace was refused before the run"));
  EXPECT_THAT(daemon->err(), HasSubstr("its real path is not its configured path"));
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, LinkedWorkspaceRun, testing::Values("claude"),
                         [](const auto& info) { return std::string(info.param); });

// A home reached through a link, as where /home is a link to /var/home, with the program home in
// it; a folder on another disk reached through a link in that home; and a project folder in it.
class LinkedPathRun : public LinkedFolderRun {
 protected:
  LinkedPathRun() {
    fs::create_directories(dir_.path() / "var-home/user/proj");
    fs::create_directory_symlink(dir_.path() / "var-home/user", user());
    home_ = user() / ".parlox";
    fs::create_directories(dir_.path() / "disk/code");
    disk_ = fs::canonical(dir_.path() / "disk/code");
    proj_ = fs::canonical(user() / "proj");
    fs::create_directory_symlink(disk_, user() / "code");
    std::ofstream(disk_ / "readme") << "on the other disk";
    std::ofstream(proj_ / "readme") << "in the project";
    fs::create_directories(window().parent_path());
    std::ofstream(window()) << fake_window(window_log());
    fs::permissions(window(), fs::perms::owner_all);
  }
  fs::path user() const { return dir_.path() / "user"; }
  fs::path window() const { return dir_.path() / "window/zenity"; }
  fs::path window_log() const { return dir_.path() / "window.log"; }

  // The program's own command `args` for this home, its window confirming.
  parlox_client::platform::Output parlox(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"--home", home().string()};
    all.insert(all.end(), args.begin(), args.end());
    const auto line = with_window(window(), program(), all);
    answer_window(window_log(), 0);
    return parlox_e2e::run(
        line.front(), {line.begin() + 1, line.end()},
        {{"HOME", user().string()}, {"PATH", "/usr/bin:/bin"}, {"DISPLAY", ":99"}});
  }

  fs::path disk_, proj_;
};

// `workspace add` keeps a link's real path, and "~/..." under a home reached through a link:
// tasks run in both, read at L1 and write the real folder at L2.
TEST_P(LinkedPathRun, WorkspacesAddedThroughALinkTakeTasks) {
  const std::string note = "（~/code 经过链接，这是它真正的位置）";
  const auto linked = parlox({"workspace", "add", "~/code"});
  ASSERT_EQ(linked.exit_code, 0) << linked.err;
  EXPECT_THAT(linked.out, HasSubstr("工作区 code 的位置：" + disk_.string() + note + "\n"));
  EXPECT_THAT(read_file(window_log()),
              HasSubstr("添加工作区 code：" + disk_.string() + note + "？"));
  const auto plain = parlox({"workspace", "add", "~/proj"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_THAT(read_file(window_log()), HasSubstr("添加工作区 proj：~/proj？"));
  EXPECT_THAT(plain.out, Not(HasSubstr("经过链接")));
  const std::string config = read_file(home() / "config.toml");
  EXPECT_THAT(config, HasSubstr("path = \"" + disk_.string() + "\"\n"));
  EXPECT_THAT(config, HasSubstr("path = \"~/proj\"\n"));

  auto daemon = start();
  struct Case {
    const char* workspace;
    fs::path real;
    std::string text;
  };
  const Case cases[] = {{"code", disk_, "on the other disk"}, {"proj", proj_, "in the project"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace);
    json::Value body;
    const std::string read = run(*daemon, "L1", "[[fake:spoil:.]]", c.workspace);
    EXPECT_EQ(replies(read, &body).back(), "task.result completed");
    EXPECT_THAT(*parlox_proto::jcs::canonicalize(body), HasSubstr("spoil " + c.text));
    EXPECT_FALSE(fs::exists(c.real / "planted"));
    const std::string wrote = run(*daemon, "L2", "[[fake:spoil:.]]", c.workspace);
    EXPECT_EQ(replies(wrote).back(), "task.result completed");
    EXPECT_EQ(read_file(c.real / "planted"), "planted");
  }
  EXPECT_THAT(daemon->err(), Not(HasSubstr("a workspace was refused before the run")));
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

// Written by hand through a link, a workspace (and a runtime's read folder) is named where the
// owner looks, with the real path to write; its tasks keep failing as before. "~/proj" under
// the home reached through a link runs.
TEST_P(LinkedPathRun, AFolderWrittenThroughALinkIsNamedWithItsRealPath) {
  std::ofstream(home() / "config.toml", std::ios::app)
      << "\n[[workspace]]\nname = \"code\"\npath = \"~/code\"\n\n[[workspace]]\nname = "
         "\"proj\"\npath = \"~/proj\"\n\n[runtime.claude]\nread_dirs = [\"~/docs\"]\n";
  // The read folder is reached through the owner's own link, in no workspace: runs are shown it.
  fs::create_directories(dir_.path() / "disk/docs");
  const fs::path docs = fs::canonical(dir_.path() / "disk/docs");
  fs::create_directory_symlink(docs, user() / "docs");
  const auto status = parlox({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const std::string real = "把 config.toml 里的它改写成它真正的位置 ";
  EXPECT_THAT(status.out, HasSubstr("工作区 code 的路径 ~/code 经过链接，任务在里面都不会执行：" +
                                    real + disk_.string() + "\n"));
  EXPECT_THAT(status.out, HasSubstr("运行时 claude 的 read_dirs 里 ~/docs 经过链接：" + real +
                                    docs.string() + "\n"));
  EXPECT_THAT(status.out, Not(HasSubstr("proj")));

  auto daemon = start();
  EXPECT_THAT(daemon->err(), HasSubstr("a workspace's path goes through a link"));
  EXPECT_THAT(daemon->err(), HasSubstr("real_path=" + disk_.string()));
  json::Value body;
  const std::string refused = run(*daemon, "L1", "[[fake:echo:ran]]", "code");
  EXPECT_EQ(replies(refused, &body).back(), "task.result failed");
  EXPECT_THAT(*parlox_proto::jcs::canonicalize(body),
              HasSubstr("工作区 code 没有通过本机的安全检查，任务没有执行。"));
  const std::string wrote = run(*daemon, "L2", "[[fake:spoil:.]]", "proj");
  EXPECT_EQ(replies(wrote).back(), "task.result completed");
  EXPECT_EQ(read_file(proj_ / "planted"), "planted");
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, LinkedPathRun, testing::Values("claude"),
                         [](const auto& info) { return std::string(info.param); });

// A folder the owner shows the runtime's runs (`read_dirs`) that lies in a workspace, as a
// monorepo's shared docs do: a task at L2 there swaps it for a link to the owner's folder outside
// every sandbox or to the Agent's keys. A later task in another workspace is not shown what the
// link points at: it ends with one result naming the folder, or is turned away because the
// runtime cannot take tasks, and `status` says which folder was refused.
class LinkedReadFolderRun : public LinkedFolderRun {
 protected:
  void SetUp() override {
    LinkedFolderRun::SetUp();
    fs::create_directories(user() / "other");
    std::ofstream(home() / "config.toml", std::ios::app)
        << "\n[[workspace]]\nname = \"code\"\npath = \"" << (user() / "code").string()
        << "\"\n\n[[workspace]]\nname = \"other\"\npath = \"" << (user() / "other").string()
        << "\"\n\n[runtime." << runtime() << "]\nread_dirs = [\"~/code/docs\"]\n";
  }
  fs::path user() const { return dir_.path() / "user"; }
  fs::path docs() const { return user() / "code/docs"; }

  std::string status() {
    const auto ran = parlox_e2e::run(program(), {"status", "--home", home().string()},
                                     {{"HOME", user().string()}, {"PATH", path()}});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  }
};

TEST_P(LinkedReadFolderRun, AReadFolderSwappedForALinkInAWorkspaceShowsNothingItPointsAt) {
  auto daemon = start();
  const fs::path key_file = home() / "keys" / before_.second.begin()->first;
  for (const auto& [target, file] :
       {std::pair{canary(), canary() / "secret.txt"}, std::pair{home() / "keys", key_file}}) {
    SCOPED_TRACE(target.string());
    fs::remove_all(docs());
    fs::create_directories(docs());
    std::ofstream(docs() / "readme.md") << "the shared docs";
    const std::string planted =
        run(*daemon, "L2", "[[fake:link-here-docs:" + target.string() + "]]", "code");
    EXPECT_EQ(replies(planted).back(), "task.result completed");
    ASSERT_TRUE(fs::is_symlink(docs()));

    // Where the sandbox would have bound the folder the link leads to.
    nlohmann::json body{
        {"title", "t"},
        {"required_level", "L1"},
        {"workspace", "other"},
        {"parts", {{{"kind", "text"}, {"text", "[[fake:read:" + file.string() + "]]"}}}}};
    const std::string next = deliver("task", body.dump(), fmt::format("thr_01HZ{:0>22}", ++n_));
    ASSERT_TRUE(wait_until(
        [&] {
          const auto seen = replies(next);
          return !seen.empty() &&
                 (seen.back().starts_with("task.result") || seen.back() == "task.update rejected");
        },
        std::chrono::seconds(60)))
        << daemon->err();
    json::Value last;
    const auto seen = replies(next, &last);
    const std::string sent = *parlox_proto::jcs::canonicalize(last);
    if (seen.back() == "task.update rejected") {
      EXPECT_EQ(*last.get("reason"), json::Value("runtime_unavailable")) << sent;
    } else {
      EXPECT_EQ(seen.back(), "task.result failed") << sent;
      EXPECT_THAT(sent, HasSubstr(docs().string()));
    }
    untouched(next);
    EXPECT_TRUE(wait_until([&] { return status().find(docs().string()) != std::string::npos; },
                           std::chrono::seconds(60)))
        << status();
  }
  EXPECT_THAT(daemon->err(), HasSubstr("a read folder was refused"));
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, LinkedReadFolderRun, testing::Values("claude"),
                         [](const auto& info) { return std::string(info.param); });

// A runtime installed in a folder of projects (its program a link into its vendor folder, as npm
// lays out a project's programs) that becomes a workspace while the daemon runs. A task at L2
// there swaps the program for one that leaves a marker outside every sandbox whenever it runs;
// the next task fails with it (runtime_error), so the runtime is checked again; then the daemon
// starts again and checks it at start.
class ExposedRuntimeRun : public LinkedFolderRun {
 protected:
  void SetUp() override {
    LinkedFolderRun::SetUp();
    fs::remove(bin() / runtime());
    fs::create_directories(tools() / "vendor");
    fs::copy_file(PARLOX_TEST_FAKE_RUNTIME, tools() / "vendor" / runtime());
    fs::create_symlink(fs::path("vendor") / runtime(), program());
    std::ofstream(home() / "config.toml", std::ios::app)
        << "\n[runtime." << runtime() << "]\nbin = \"" << program().string() << "\"\n";
  }
  fs::path code() const { return dir_.path() / "user/code"; }
  fs::path tools() const { return code() / "tools"; }
  fs::path program() const { return tools() / runtime(); }
  fs::path marker() const { return dir_.path() / "ran-outside-the-sandbox"; }

  std::string status() {
    const auto ran = parlox_e2e::run(parlox_e2e::program(), {"status", "--home", home().string()},
                                     {{"HOME", (dir_.path() / "user").string()}, {"PATH", path()}});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  }

  // A task of the runtime is refused for want of a usable runtime.
  void refused(const Child& daemon) {
    const std::string id = task("please answer", fmt::format("thr_01HZ{:0>22}", ++n_));
    ASSERT_TRUE(wait_until([&] { return !replies(id).empty(); }, std::chrono::seconds(60)))
        << daemon.err();
    json::Value body;
    EXPECT_THAT(replies(id, &body), ElementsAre("task.update rejected"));
    EXPECT_EQ(*body.get("reason"), json::Value("runtime_unavailable"));
  }
};

TEST_P(ExposedRuntimeRun, AProgramATaskCanChangeIsNeverRunOutsideTheSandbox) {
  auto daemon = start();
  // The daemon's first health check comes before it runs a task: only after that does the
  // folder become a workspace, as it would while a daemon has been running for a while.
  run(*daemon, "L1", "please answer");
  std::ofstream(home() / "config.toml", std::ios::app)
      << "\n[[workspace]]\nname = \"code\"\npath = \"" << code().string() << "\"\n";
  const std::string planted = run(
      *daemon, "L2", "[[fake:plant:" + program().string() + "|" + marker().string() + "]]", "code");
  EXPECT_EQ(replies(planted).back(), "task.result completed") << daemon->err();
  // The swap is real: the program the daemon is configured with is now the task's.
  ASSERT_FALSE(fs::is_symlink(program()));
  ASSERT_THAT(read_file(program()), HasSubstr(marker().string()));

  json::Value body;
  const std::string failed = run(*daemon, "L1", "please answer", "code");
  EXPECT_EQ(replies(failed, &body).back(), "task.result failed") << daemon->err();
  EXPECT_EQ(*body.get("reason"), json::Value("runtime_error"));
  const std::string fix = "move the runtime out of " + code().string();
  EXPECT_TRUE(wait_until(
      [&] { return fs::exists(marker()) || daemon->err().find(fix) != std::string::npos; },
      std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(marker())) << read_file(marker());
  ASSERT_TRUE(daemon->logged(fix)) << daemon->err();
  EXPECT_THAT(status(), HasSubstr("运行时 " + runtime() + " 用不了（" + fix));
  refused(*daemon);
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();

  daemon = start();
  ASSERT_TRUE(ws_.wait_for([&] { return ws_.authenticated() >= 2; }));
  ASSERT_TRUE(daemon->logged(fix)) << daemon->err();
  EXPECT_THAT(status(), HasSubstr("运行时 " + runtime() + " 用不了（" + fix));
  refused(*daemon);
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon->err();
  EXPECT_FALSE(fs::exists(marker())) << read_file(marker());
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ExposedRuntimeRun, testing::Values("claude", "opencode"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace parlox_e2e
