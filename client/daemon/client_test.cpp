// Opening a home as a client and the per-Agent identity checks.
#include "client/daemon/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using parlox_proto::keys::SigningKey;
using testing::HasSubstr;

// Settings with a node endpoint, the one setting `open` insists on before it touches the disk.
config::Settings with_node() {
  config::Settings s;
  s.node = config::NodeEndpoint{"node.test", "http://127.0.0.1:1", "ws://127.0.0.1:1/v0/ws"};
  return s;
}

// One successful open, then three refusals, each stopped at a different step: the empty path, the
// missing node URL and the directory that cannot be created.
TEST(ClientOpen, CreatesAPrivateHomeAndRefusesWhatCannotBeOpened) {
  parlox_testkit::TempDir dir;
  const fs::path home = dir.path() / "a" / "b" / "home";
  parlox_testkit::run_async([&]() -> asio::awaitable<void> {
    auto client = co_await Client::open(home, with_node());
    CO_ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->home(), home);
    EXPECT_TRUE(fs::exists(home / "state.db"));
    EXPECT_EQ(client->keys().dir(), home / "keys");
    // `open` builds the key store from a directory alone, so no service is set until `set_keys`
    // replaces it.
    EXPECT_FALSE(client->keys().service().has_value());
    co_await client->store().close();

    auto empty = co_await Client::open("", with_node());
    CO_ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().display(), "cannot resolve : cannot make an empty path absolute");

    // The node check comes before the directory is made, so a refused open must leave no trace on
    // disk.
    const fs::path nowhere = dir.path() / "no-node";
    auto no_node = co_await Client::open(nowhere, config::Settings{});
    EXPECT_FALSE(no_node.has_value());
    EXPECT_FALSE(fs::exists(nowhere));

    // `file` is a regular file, so no directory can be created beneath it and `open` fails before
    // it reaches the store.
    dir.write("file", "x");
    auto blocked = co_await Client::open(dir.path() / "file" / "home", with_node());
    CO_ASSERT_FALSE(blocked.has_value());
    EXPECT_THAT(blocked.error().display(), HasSubstr("cannot create "));
  });
  struct stat st{};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // `a` did not exist either, so the private mode has to reach a parent created on the way and not
  // just the home itself.
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST(ClientOpen, RefusesAStoreThatIsNoFileOrHasLostItsContents) {
  struct Case {
    const char* name;
    std::function<void(const parlox_testkit::TempDir&)> make;
    const char* refusal;  // nullptr: opens
  };
  const auto empty_db = [](const parlox_testkit::TempDir& d) { d.write("home/state.db", ""); };
  const std::vector<Case> cases = {
      {"a FIFO",
       [](const parlox_testkit::TempDir& d) {
         // `mkfifo` does not create missing parents, so the home has to exist first.
         fs::create_directories(d.path() / "home");
         // Opening a FIFO can block until another process opens its other end, which is why the
         // open below runs under a time limit. A failed ASSERT here leaves just this lambda, not
         // the test.
         ASSERT_EQ(::mkfifo((d.path() / "home/state.db").c_str(), 0600), 0);
       },
       "is not a regular file"},
      {"a directory",
       [](const parlox_testkit::TempDir& d) { fs::create_directories(d.path() / "home/state.db"); },
       "is not a regular file"},
      {"empty beside a key",
       [&](const parlox_testkit::TempDir& d) {
         // An empty database alone would pass as a new store; the key file written next is what
         // turns it into a refusal.
         empty_db(d);
         d.write("home/keys/agent.key", "k");
       },
       "has lost its contents"},
      {"empty beside an archive",
       [&](const parlox_testkit::TempDir& d) {
         empty_db(d);
         d.write("home/archive/alice.owner@node.test/2026-10.jsonl", "{}\n");
       },
       "has lost its contents"},
      {"empty in a home with nothing else is a new store", empty_db, nullptr},
      {"empty folders of keys and archive hold nothing to lose",
       [&](const parlox_testkit::TempDir& d) {
         // The folders exist but contain no files, so a check that only asked whether they exist
         // would wrongly refuse this home.
         empty_db(d);
         fs::create_directories(d.path() / "home/keys");
         fs::create_directories(d.path() / "home/archive");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the thread below, which may still be using the directory if the wait times out
    // and the test returns.
    auto dir = std::make_shared<parlox_testkit::TempDir>();
    c.make(*dir);
    // On a thread of its own: a store that blocks its opener must fail the test, not hang it.
    auto opened = std::make_shared<std::promise<std::expected<void, error::Error>>>();
    // `dir` and `opened` are captured by value, so the detached thread owns its share of both. The
    // inner lambda may capture by reference because `run_async` hands back its result before this
    // frame ends.
    std::thread([dir, opened] {
      opened->set_value(
          parlox_testkit::run_async([&]() -> asio::awaitable<std::expected<void, error::Error>> {
            auto client = co_await Client::open(dir->path() / "home", with_node());
            if (!client) {
              co_return std::unexpected(client.error());
            }
            co_await client->store().close();
            co_return std::expected<void, error::Error>();
          }));
    }).detach();
    auto result = opened->get_future();
    // On a timeout the ASSERT returns from the test and the thread is left behind; joining it
    // instead would hang on the blocked open.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto got = result.get();
    if (c.refusal == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so `error()` is not
      // called on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error().display();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().display(), HasSubstr(c.refusal));
    // The refusal must also name the file, so that a user can tell what to look at.
    EXPECT_THAT(got.error().display(), HasSubstr("state.db"));
  }
}

// Covers three outcomes of an identity lookup: a row whose key matches, an address with no row,
// and a row whose key reference leads to a different key.
TEST(ClientIdentity, ChecksTheRowAndTheKid) {
  parlox_testkit::TempDir dir;
  const std::string me = "alpha.owner@node.test";
  const std::string other = "beta.owner@node.test";
  parlox_testkit::run_async([&]() -> asio::awaitable<void> {
    auto client = co_await Client::open(dir.path(), with_node());
    CO_ASSERT_TRUE(client.has_value());
    const SigningKey key = SigningKey::generate().value();
    const SigningKey stranger = SigningKey::generate().value();
    CO_ASSERT_TRUE(client->keys().save(key).has_value());
    // The stranger's key is saved too, so that loading it succeeds and the kid comparison is what
    // fails, not a missing key.
    CO_ASSERT_TRUE(client->keys().save(stranger).has_value());
    CO_ASSERT_TRUE((co_await parlox_testkit::add_agent(client->store(), me, key)).has_value());
    // The other Agent's row names the stranger's key but registered a different kid.
    CO_ASSERT_TRUE((co_await client->store().execute(
                        "INSERT INTO agents (address, runtime, kid, key_ref, created_at) "
                        "VALUES (?, 'codex', ?, ?, 0)",
                        {other, key.kid(), "file:" + stranger.kid()}))
                       .has_value());

    auto identity = co_await client->identity(me);
    CO_ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->address.to_string(), me);
    EXPECT_EQ(identity->key->kid(), key.kid());
    auto outbox = co_await client->outbox(me);
    EXPECT_TRUE(outbox.has_value());

    // No row has this address, so the lookup ends before the key store is asked for anything.
    auto unknown = co_await client->identity("gamma.owner@node.test");
    CO_ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().display(), "gamma.owner@node.test is not an agent on this machine");

    // Asked through `outbox` to show that it passes the error of `identity` on unchanged. The
    // reference leads to the stranger's key, whose kid is not the `key.kid()` held in the row.
    auto mismatch = co_await client->outbox(other);
    CO_ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().display(),
              "key store: the stored key for " + other + " is not the registered one");
    co_await client->store().close();
  });
}

}  // namespace
}  // namespace parlox_client
