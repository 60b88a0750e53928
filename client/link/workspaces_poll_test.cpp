/*
 * Runs a real poller against a fake node and checks what it reports and how many threads it uses.
 * Each test pushes commands as JSON text, lets an io_context on its own runner thread drive the
 * polling task, and blocks the test thread until the completions arrive. The poller has to go
 * before the work guard is reset, because ending it waits for a task that needs the running
 * executor.
 */
#include "client/link/workspaces_poll.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "client/state/platform.hpp"
#include "proto/keys.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_workspaces.hpp"

namespace parlox_client::workspaces_poll {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using parlox_testkit::FakeNode;
using parlox_testkit::FakeWorkspaceQueue;
using testing::HasSubstr;

// The fixed clock makes expiry exact: 1800000060000 is 60 seconds ahead of it, 1799999999999 is
// one millisecond behind.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr char kAlice[] = "bot.alice@node.test";

// The threads of this process, from the kernel's own list.
long threads_now() {
  // Linux lists one directory per live thread here, so the number of entries is the thread count.
  const fs::directory_iterator tasks("/proc/self/task");
  return static_cast<long>(std::distance(begin(tasks), end(tasks)));
}

// A home and a user folder, Alice's key, and the fake node's workspace queue.
struct WorkspacePoller : testing::Test {
  WorkspacePoller() {
    fs::create_directories(home);
    fs::create_directories(user / "project");
    seed.fill(3);
    key = std::make_shared<parlox_proto::keys::SigningKey>(
        parlox_proto::keys::SigningKey::from_seed(seed));
    // The fake node gets the public half of the key that signs the requests, which `signature_ok`
    // depends on later.
    fake.add_agent(kAlice, key->public_key().bytes());
  }
  node::Node make_node() {
    return node::Node::create(config::NodeEndpoint{fake.domain(), fake.api(), ""}).value();
  }
  std::unique_ptr<Poller> start_polling(asio::io_context& io, node::Node node) {
    node::Identity alice{parlox_proto::address::Address::parse(kAlice).value(), key};
    // A 1 ms interval replaces the 3 second default, so several cycles pass quickly.
    return start(io.get_executor(), std::move(node), alice, home,
                 PollOptions{std::chrono::milliseconds(1), [] { return kNow; }});
  }

  parlox_testkit::TempDir dir;
  const fs::path home = dir.path() / "home";
  // Resolved first, since the reported workspace path is compared as exact text. Members
  // initialize in order: `dir`, then this, then the guard that reads it.
  const fs::path user = *platform::real_path(dir.path());
  parlox_testkit::EnvGuard user_home{"VEMO_WORKSPACE_USER_HOME", user.c_str()};
  parlox_proto::keys::Seed seed;
  std::shared_ptr<parlox_proto::keys::SigningKey> key;
  FakeNode fake;
  FakeWorkspaceQueue queue{fake};
};

TEST_F(WorkspacePoller, AppliesPolledCommandsOnceAndReportsThem) {
  const std::string add =
      R"({"expires_at":1800000060000,"request":{"id":"cmd_1","name":"proj","op":"add","path":"~/project"}})";
  queue.push(add);
  queue.push(add);
  queue.push(R"({"expires_at":1799999999999,"request":{"id":"cmd_2","op":"list"}})");
  // With neither an id nor an expiry, this command is answered as expired under a null id.
  queue.push(R"({"request":{"op":"list"}})");

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    auto poller = start_polling(io, make_node());
    const auto done = queue.wait_for(4);
    const std::string result = R"({"ok":true,"workspaces":[{"name":"proj","path":")" +
                               (user / "project").string() + R"("}]})";
    EXPECT_EQ(done[0].body, R"({"id":"cmd_1","result":)" + result + "}");
    // The repeated cmd_1 gets the same answer again instead of a second edit.
    EXPECT_EQ(done[1].body, done[0].body);
    EXPECT_EQ(done[2].body,
              R"({"id":"cmd_2","result":{"error":"操作已过期，请重新发起","ok":false}})");
    EXPECT_EQ(done[3].body,
              R"({"id":null,"result":{"error":"操作已过期，请重新发起","ok":false}})");
    for (const auto& c : done) {
      EXPECT_TRUE(c.signature_ok);
    }
    poller->abort();
  }
  const std::string config = platform::read_file(home / "config.toml").value();
  EXPECT_THAT(config, HasSubstr("name = \"proj\""));
  EXPECT_EQ(config.find("cmd_1 = "), config.rfind("cmd_1 = ")) << "one receipt, one edit";
  EXPECT_EQ(config.find("cmd_2"), std::string::npos);
  EXPECT_GE(queue.polls(), 1u);
  work.reset();
  runner.join();
}

TEST_F(WorkspacePoller, TakesABlockingThreadOnlyWhenACommandComes) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    auto node = make_node();  // its transfer threads start here
    // Counted once the runner and the node's threads exist, so a later difference comes from the
    // poller.
    const long before = threads_now();
    auto poller = start_polling(io, std::move(node));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.polls() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(queue.polls(), 3u);
    EXPECT_EQ(threads_now(), before);
    queue.push(R"({"expires_at":1800000060000,"request":{"id":"cmd_1","op":"list"}})");
    EXPECT_THAT(queue.wait_for(1)[0].body, HasSubstr(R"("ok":true)"));
    // The one-thread pool lives in the poller's state, so its thread is still there after the
    // command is reported.
    EXPECT_EQ(threads_now(), before + 1);
    poller->abort();
  }
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace parlox_client::workspaces_poll
