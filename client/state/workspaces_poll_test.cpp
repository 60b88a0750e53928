/*
 * Runs the poller against a fake node on a real io_context thread and checks both ends: the bodies
 * it reports back and the config file it leaves behind. Four commands are queued before the poller
 * starts, so one run covers a fresh command, its repeat, an expired one and one without an id or
 * an expiry. The clock is fixed through `PollOptions`, which makes expiry independent of the
 * machine's time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <thread>

#include "client/state/platform.hpp"
#include "client/state/workspaces.hpp"
#include "proto/keys.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_workspaces.hpp"

namespace parlox_client::workspaces {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using parlox_testkit::FakeNode;
using parlox_testkit::FakeWorkspaceQueue;
using testing::HasSubstr;

constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr char kAlice[] = "bot.alice@node.test";

TEST(WorkspacePoller, AppliesPolledCommandsOnceAndReportsThem) {
  parlox_testkit::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path user = *platform::real_path(dir.path());
  fs::create_directories(home);
  fs::create_directories(user / "project");
  parlox_testkit::EnvGuard user_home("VEMO_WORKSPACE_USER_HOME", user.c_str());

  parlox_proto::keys::Seed seed;
  seed.fill(3);
  auto key = std::make_shared<parlox_proto::keys::SigningKey>(
      parlox_proto::keys::SigningKey::from_seed(seed));
  FakeNode fake;
  fake.add_agent(kAlice, key->public_key().bytes());
  FakeWorkspaceQueue queue(fake);
  // Expires at `kNow` + 60'000, a minute ahead of the fixed clock, so the command is still valid.
  const std::string add =
      R"({"expires_at":1800000060000,"request":{"id":"cmd_1","name":"proj","op":"add","path":"~/project"}})";
  queue.push(add);
  // The same bytes again, as a node that delivers twice would send them; the second must not edit
  // the config again.
  queue.push(add);
  // One millisecond before `kNow`, hence expired.
  queue.push(R"({"expires_at":1799999999999,"request":{"id":"cmd_2","op":"list"}})");
  queue.push(R"({"request":{"op":"list"}})");

  asio::io_context io;
  // Without the guard `io.run()` could return before the poller has posted any work.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    auto node = node::Node::create(node::Endpoint{fake.domain(), fake.api(), ""}).value();
    node::Identity alice{parlox_proto::address::Address::parse(kAlice).value(), key};
    auto poller = start(io.get_executor(), std::move(node), alice, home,
                        PollOptions{std::chrono::milliseconds(1), [] { return kNow; }});
    const auto done = queue.wait_for(4);
    const std::string result = R"({"ok":true,"workspaces":[{"name":"proj","path":")" +
                               (user / "project").string() + R"("}]})";
    EXPECT_EQ(done[0].body, R"({"id":"cmd_1","result":)" + result + "}");
    EXPECT_EQ(done[1].body, done[0].body);
    EXPECT_EQ(done[2].body,
              R"({"id":"cmd_2","result":{"error":"操作已过期，请重新发起","ok":false}})");
    // With neither an id nor an expiry, the answer is the expiry error and the id is reported as
    // null.
    EXPECT_EQ(done[3].body,
              R"({"id":null,"result":{"error":"操作已过期，请重新发起","ok":false}})");
    for (const auto& c : done) {
      EXPECT_TRUE(c.signature_ok);
    }
    poller->abort();
  }
  const std::string config = platform::read_file(home / "config.toml").value();
  EXPECT_THAT(config, HasSubstr("name = \"proj\""));
  // The first and last match being the same position proves there is a single receipt line.
  EXPECT_EQ(config.find("cmd_1 = "), config.rfind("cmd_1 = ")) << "one receipt, one edit";
  EXPECT_EQ(config.find("cmd_2"), std::string::npos);
  EXPECT_GE(queue.polls(), 1u);
  // Releasing the guard lets `io.run()` return once its work is done; joining before this would
  // block.
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace parlox_client::workspaces
