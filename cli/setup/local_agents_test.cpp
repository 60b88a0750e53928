/*
 * Runs the two probes against a temporary home and compares the answers with what the test put
 * there: nothing, a store with two agents, a text file in the store's place, or a listening
 * socket. The fixture's helpers wait for the coroutine to finish, so the test bodies stay
 * synchronous.
 */
#include "cli/setup/local_agents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/state/store.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/listening_socket.hpp"

namespace parlox::setup {
namespace {

namespace fs = std::filesystem;
using parlox_client::store::Store;
using testing::ElementsAre;
using testing::IsEmpty;

class LocalState : public testing::Test {
 protected:
  std::vector<LocalAgent> listed() {
    return parlox_testkit::run_async([&] { return local_agents(dir_.path()); });
  }
  bool running() {
    return parlox_testkit::run_async([&] { return daemon_running(dir_.path()); });
  }
  parlox_testkit::TempDir dir_;
};

TEST_F(LocalState, AHomeWithoutAStoreHasNoAgentsAndGetsNoStore) {
  EXPECT_THAT(listed(), IsEmpty());
  // Looked for after the call, since the probe itself must not create the store.
  EXPECT_FALSE(fs::exists(dir_.path() / "state.db"));
}

TEST_F(LocalState, TheStoresAgentsInAddressOrder) {
  parlox_testkit::run_async([&]() -> boost::asio::awaitable<void> {
    auto store = co_await Store::open(dir_.path() / "state.db");
    CO_ASSERT_TRUE(store.has_value());
    const auto key = parlox_proto::keys::SigningKey::generate().value();
    // Added in reverse of address order, so a list in insertion order would fail the expectation
    // below.
    CO_ASSERT_TRUE(
        (co_await parlox_testkit::add_agent(*store, "zed.alice@node.test", key, false, "claude"))
            .has_value());
    CO_ASSERT_TRUE(
        (co_await parlox_testkit::add_agent(*store, "amy.alice@node.test", key, false, "codex"))
            .has_value());
    // Closed before listed() opens the same file.
    co_await store->close();
  });
  EXPECT_THAT(listed(), ElementsAre(LocalAgent{"amy.alice@node.test", "codex"},
                                    LocalAgent{"zed.alice@node.test", "claude"}));
}

TEST_F(LocalState, AStoreThatCannotBeReadCountsAsNoAgents) {
  // The file exists, so the probe gets past its existence check and the failure comes from the
  // store itself.
  dir_.write("state.db", "this is not a database, only some text that is long enough to look odd");
  EXPECT_THAT(listed(), IsEmpty());
}

TEST_F(LocalState, TheDaemonRunsWhenItsSocketAnswers) {
  EXPECT_FALSE(running());
  {
    parlox_e2e::ListeningSocket socket(dir_.path() / "parloxd.sock");
    EXPECT_TRUE(running());
  }
  // The socket object went with its scope, so the answer has to turn back to false.
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace parlox::setup
