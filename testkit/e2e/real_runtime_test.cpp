// The real claude, codex and gemini CLIs (installed by scripts/deps from npm) as Agent B's
// runtime in the `make run` scenario: installed the way a user installs them (`npm install -g`
// under ~/.npm-global, node under ~/.nvm), logged in as a user logs in, and run by the real
// daemon under bubblewrap at L1. Their provider is the test kit's model server, reached as the
// provider's own host on 443 in a network of the test's own (FakeInternet): A's task comes back
// "completed" with the model's text, the request went through the run's egress proxy with the
// user's login, and after `parlox agent setup` the CLI, run as its user runs it, offers the
// model the parlox tools and answers a scripted parlox_whoami call with B's address. A claude
// whose login file holds an expired login renews it in the run, and the user keeps the renewal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/state/platform.hpp"
#include "testkit/child_process.hpp"
#include "testkit/demo.hpp"
#include "testkit/e2e/fake_internet.hpp"
#include "testkit/e2e/program.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_model.hpp"

namespace parlox_e2e {
namespace {

namespace demo = parlox_testkit::demo;
namespace fs = std::filesystem;
using parlox_testkit::FakeModel;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kAnswer = "Hello from the fake model.";
constexpr std::chrono::seconds kLimit(120);

// One runtime CLI as its user sets it up.
struct Cli {
  std::string name;
  std::string api;                           // as FakeModel names it
  std::string host;                          // its provider's host
  std::map<std::string, std::string> login;  // the key variable a user sets
  std::string credential;                    // how the request carries it
  // The command line its user runs it with, "{prompt}" standing for the prompt.
  std::vector<std::string> args;
};

Cli cli(const std::string& name) {
  if (name == "claude") {
    return {name,
            "anthropic",
            "api.anthropic.com",
            {{"ANTHROPIC_API_KEY", "sk-ant-api03-e2e-key"}},
            "sk-ant-api03-e2e-key",
            {"-p", "{prompt}", "--output-format", "json", "--allowedTools", "mcp__parlox"}};
  }
  if (name == "codex") {
    return {name,
            "openai",
            "api.openai.com",
            {{"CODEX_API_KEY", "sk-proj-e2e-key"}},
            "Bearer sk-proj-e2e-key",
            {"exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
             "{prompt}"}};
  }
  return {name,
          "gemini",
          "generativelanguage.googleapis.com",
          {{"GEMINI_API_KEY", "AIzaE2eKey"}},
          "AIzaE2eKey",
          {"-o", "json", "--skip-trust", "-p", "{prompt}"}};
}

// The hosts the CLIs ask for their models and their models' catalogues, and where claude
// renews its login.
const std::vector<std::string> kProviderHosts = {"api.anthropic.com", "platform.claude.com",
                                                 "api.openai.com", "chatgpt.com",
                                                 "generativelanguage.googleapis.com"};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RealRuntime : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path prefix = PARLOX_RUNTIMES_PREFIX;
    if (!fs::exists(prefix / "bin" / GetParam())) {
      GTEST_SKIP() << GetParam() << " is not installed in " << prefix
                   << " (`scripts/deps --tests` installs it from npm)";
    }
    auto node = parlox_client::platform::find_program("node");
    if (!node) {
      GTEST_SKIP() << "there is no node on PATH for " << GetParam();
    }
    // The machine's node under nvm, trusting the system's certificate store as Node.js does
    // with NODE_USE_SYSTEM_CA (which this Node.js predates).
    const fs::path node_bin = user() / ".nvm/versions/node/v20/bin";
    fs::create_directories(node_bin);
    std::ofstream(node_bin / "node")
        << "#!/bin/sh\nNODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt exec "
        << parlox_client::platform::real_path(*node).value_or(*node).string() << " \"$@\"\n";
    fs::permissions(node_bin / "node", fs::perms::owner_all);

    const auto ca = parlox_testkit::make_test_ca(kProviderHosts);
    auto world = FakeInternet::enter(
        {dir_.path(), kProviderHosts, ca.ca_cert_pem, {{prefix, user() / ".npm-global"}}});
    ASSERT_TRUE(world.has_value()) << world.error();
    world_.emplace(std::move(*world));
    model_.emplace(FakeModel::Options{ca, "127.0.0.1", 443, kAnswer});

    demo::Options options;
    options.parlox = program();
    options.dir = dir_.path();
    options.limit = kLimit;
    options.receiver_runtime = GetParam();
    options.path = {user() / ".npm-global/bin", node_bin};
    if (key_login_) {
      options.env = cli(GetParam()).login;
    }
    options.env["PARLOX_LOG"] = "debug";
    // A temporary folder of the user's own, as the CLIs refuse one another user could own.
    fs::create_directories(dir_.path() / "tmp");
    options.env["TMPDIR"] = (dir_.path() / "tmp").string();
    scenario_.emplace(options);
  }

  void TearDown() override {
    scenario_.reset();
    model_.reset();
    world_.reset();
  }

  fs::path user() const { return dir_.path() / "user"; }

  // Runs the CLI as its user does, on the host; its exit status and standard output.
  std::pair<int, std::string> run_cli(const Cli& c, const std::string& prompt) {
    auto args = c.args;
    std::ranges::replace(args, std::string("{prompt}"), prompt);
    auto child = parlox_testkit::ChildProcess::start({user() / ".npm-global/bin" / c.name, args,
                                                      scenario_->environment(),
                                                      dir_.path() / (c.name + ".err"), true});
    EXPECT_TRUE(child.has_value()) << child.error();
    if (!child) {
      return {-1, ""};
    }
    child->close_input();
    std::string out;
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto line = child->read_line(std::chrono::milliseconds(200))) {
        out += *line + "\n";
      } else if (child->wait(std::chrono::milliseconds(0))) {
        break;
      }
    }
    const int status = child->stop(std::chrono::seconds(5));
    return {status, out + child->err()};
  }

  // The text of the result of a task sent from A to B.
  std::optional<demo::Step> send(const std::string& text) {
    auto sent = scenario_->call_tool(
        "parlox_send_task",
        {{"to", scenario_->receiver().address}, {"title", "Greet"}, {"text", text}}, kLimit);
    EXPECT_TRUE(sent.has_value()) << sent.error();
    if (!sent) {
      return std::nullopt;
    }
    const std::string task_id = sent->value("task_id", "");
    std::size_t cursor = 0;
    for (;;) {
      auto step = scenario_->next_step(task_id, cursor);
      if (!step || step->type == "task.result") {
        return step;
      }
    }
  }

  // What the model server was asked, one line each, for a failure's message.
  std::string requests() const {
    std::string out = "\nthe model server's requests:\n";
    for (const auto& r : model_->requests()) {
      out += std::to_string(r.at.count()) + " ms: " + r.method + " " + r.target + " (" + r.host +
             ") -> " + r.answer + "\n";
      if (!r.api.empty()) {
        out += "  offering " + testing::PrintToString(r.tools) + "\n";
      }
    }
    return out;
  }

  bool key_login_ = true;  // the daemons' environment holds the CLI's key variable
  parlox_testkit::TempDir dir_;
  std::optional<FakeInternet> world_;
  std::optional<FakeModel> model_;
  std::optional<demo::Scenario> scenario_;
};

TEST_P(RealRuntime, ATaskCompletesThroughTheProxyAndTheSetUpRuntimeCallsTheParloxTools) {
  const Cli c = cli(GetParam());
  ASSERT_TRUE(scenario_->create_homes().has_value());
  const auto& b = scenario_->receiver();

  // The owner hooks the runtime up; nothing is left to do by hand.
  const auto setup = run(program(), {"--home", b.path.string(), "agent", "setup", b.address},
                         scenario_->environment());
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  EXPECT_THAT(setup.out, Not(HasSubstr("手动"))) << setup.out;

  auto started = scenario_->start_daemons();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_THAT(read_text(b.log), Not(HasSubstr("没有可用的沙箱")));
  auto init = scenario_->start_mcp();
  ASSERT_TRUE(init.has_value()) << init.error();

  const auto result = send("Say hello to A.");
  ASSERT_TRUE(result.has_value()) << "B's log:\n" << read_text(b.log);
  EXPECT_EQ(result->state, "completed") << result->text << "\nB's log:\n" << read_text(b.log);
  EXPECT_EQ(result->text, kAnswer);
  // The run's request came with the user's login, through the proxy of the run: the run's
  // network has nothing else.
  const auto asked = model_->requests();
  EXPECT_TRUE(std::ranges::any_of(asked, [&](const FakeModel::Request& r) {
    return r.api == c.api && r.credential == c.credential && r.answer == kAnswer;
  })) << testing::PrintToString(asked.size());
  EXPECT_THAT(read_text(b.log),
              HasSubstr("tunnel opened for the sandboxed runtime host=" + c.host + " port=443"));
  // Nothing a run has no use for knocks at the proxy (codex syncs its plugins from GitHub).
  EXPECT_THAT(read_text(b.log), Not(HasSubstr("github.com port=443")));

  // The user's own session after setup: the model is offered the parlox tools and has
  // parlox_whoami called, whose answer names B.
  const std::size_t before_session = model_->requests().size();
  const auto [status, out] = run_cli(c, "Who am I on parlox? [[tool:parlox_whoami]]");
  EXPECT_EQ(status, 0) << out << requests();
  EXPECT_THAT(out, HasSubstr("tool said: ")) << requests();
  EXPECT_THAT(out, HasSubstr(b.address)) << out;
  // The model was offered the tools in this session before it answered. claude names an MCP
  // server's tools for its tool search to load, and goes ahead without a server that is slow to
  // start: it names them in the turns after the server is up. codex lists them to the model's
  // script at run time.
  const auto asked_in_session = model_->requests();
  const auto session = std::span(asked_in_session).subspan(before_session);
  const auto answered = std::ranges::find_if(
      session, [](const FakeModel::Request& r) { return r.answer.starts_with("tool said: "); });
  ASSERT_NE(answered, session.end()) << requests();
  const std::span<const FakeModel::Request> until_answer(session.begin(), answered + 1);
  for (const char* tool : {"parlox_whoami", "parlox_send_task", "parlox_wait", "parlox_contacts"}) {
    const bool offered = std::ranges::any_of(until_answer, [&](const FakeModel::Request& r) {
      return std::ranges::any_of(r.tools,
                                 [&](const std::string& name) { return name.ends_with(tool); }) ||
             (r.api == c.api && r.body.find(tool) != std::string::npos);
    });
    EXPECT_TRUE(offered || out.find(tool) != std::string::npos)
        << tool << " not offered in the session" << requests();
  }
  EXPECT_THAT(scenario_->stop(), testing::ElementsAre(0, 0));
}

// claude as a subscriber logs in on Linux: a login file and no key variable.
class CredentialsFileLogin : public RealRuntime {
 protected:
  CredentialsFileLogin() { key_login_ = false; }

  fs::path login_file() const { return user() / ".claude" / ".credentials.json"; }

  // The user's login as claude writes it, its access token good until `expires`.
  void log_in(std::chrono::system_clock::time_point expires) const {
    const auto at =
        std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch());
    fs::create_directories(login_file().parent_path());
    std::ofstream(login_file()) << nlohmann::json{
        {"claudeAiOauth",
         {{"accessToken", "sk-ant-oat01-e2e-token"},
          {"refreshToken", "sk-ant-ort01-e2e-token"},
          {"expiresAt", at.count()},
          {"scopes", {"user:inference", "user:profile"}},
          {"subscriptionType", "pro"},
          {"rateLimitTier", nullptr}}}}.dump();
  }

  // A task from A to B completes with the model's text, B's model request carrying `token`.
  void completes_with(const std::string& token) {
    ASSERT_TRUE(scenario_->create_homes().has_value());
    const auto& b = scenario_->receiver();
    auto started = scenario_->start_daemons();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto init = scenario_->start_mcp();
    ASSERT_TRUE(init.has_value()) << init.error();
    const auto result = send("Say hello to A.");
    ASSERT_TRUE(result.has_value()) << "B's log:\n" << read_text(b.log);
    EXPECT_EQ(result->state, "completed") << result->text << "\nB's log:\n" << read_text(b.log);
    EXPECT_EQ(result->text, kAnswer) << requests();
    const auto asked = model_->requests();
    EXPECT_TRUE(std::ranges::any_of(asked, [&](const FakeModel::Request& r) {
      return r.api == "anthropic" && r.credential == "Bearer " + token && r.answer == kAnswer;
    })) << requests();
    EXPECT_THAT(scenario_->stop(), testing::ElementsAre(0, 0));
  }
};

TEST_P(CredentialsFileLogin, AClaudeLoggedInOnlyThroughItsCredentialsFileCompletesATask) {
  log_in(std::chrono::system_clock::now() + std::chrono::hours(6));
  completes_with("sk-ant-oat01-e2e-token");
}

TEST_P(CredentialsFileLogin, AClaudeWhoseLoginExpiredRenewsItInTheRunAndTheRenewalIsWrittenBack) {
  log_in(std::chrono::system_clock::now() - std::chrono::hours(1));
  completes_with(FakeModel::kRenewedAccessToken);
  // The run renewed the login with the user's refresh token, at the login host, through the
  // run's proxy.
  const auto asked = model_->requests();
  EXPECT_TRUE(std::ranges::any_of(asked, [](const FakeModel::Request& r) {
    return r.api == "oauth" && r.host.starts_with("platform.claude.com") &&
           r.credential == "sk-ant-ort01-e2e-token";
  })) << requests();
  EXPECT_THAT(read_text(scenario_->receiver().log),
              HasSubstr("tunnel opened for the sandboxed runtime host=platform.claude.com"));
  // The user's own login is the renewed one.
  const auto login = nlohmann::json::parse(read_text(login_file()), nullptr, false);
  ASSERT_TRUE(login.is_object()) << read_text(login_file());
  const auto oauth = login.value("claudeAiOauth", nlohmann::json::object());
  EXPECT_EQ(oauth.value("accessToken", ""), FakeModel::kRenewedAccessToken)
      << "B's log:\n"
      << read_text(scenario_->receiver().log);
  EXPECT_EQ(oauth.value("refreshToken", ""), FakeModel::kRenewedRefreshToken);
}

INSTANTIATE_TEST_SUITE_P(Claude, CredentialsFileLogin, testing::Values("claude"),
                         [](const auto& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Clis, RealRuntime, testing::Values("claude", "codex", "gemini"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace parlox_e2e
