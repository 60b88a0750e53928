// The outbound-only daemon's check of its home: only a home whose every Agent is outbound-only,
// the given one among them, is started; every other home is refused before anything starts.
// (Starting one against the node is an end-to-end test.)
#include "cli/outbound_daemon.hpp"

#include <gtest/gtest.h>

#include "cli/daemon.hpp"
#include "proto/keys.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"

namespace parlox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

TEST(OutboundDaemon, RefusesHomesThatAreNotOutboundOnlyThroughout) {
  struct Row {
    const char* address;
    bool outbound_only;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* agent;
  };
  // The first three cases fail because no outbound-only row has the given address. In the last one
  // a.o passes, and b.o alone causes the refusal.
  const Case cases[] = {
      {"no Agents", {}, "a.o@node.test"},
      {"the address has no row", {{"b.o@node.test", true}}, "a.o@node.test"},
      {"the address runs tasks", {{"a.o@node.test", false}}, "a.o@node.test"},
      {"another Agent runs tasks",
       {{"a.o@node.test", true}, {"b.o@node.test", false}},
       "a.o@node.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parlox_testkit::TempDir dir;
    // Points HOME into the temporary directory for this case, so a lookup through it stays away
    // from the real user's files.
    parlox_testkit::EnvGuard home_env("HOME", dir.path().c_str());
    const fs::path home = dir.path() / "home";
    dir.write("home/config.toml",
              "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\n\n[keys]\n"
              "store = \"file\"\n");
    // An empty result means that the daemon started, which the assertion below treats as failure.
    // If opening the home fails, that text is returned instead and does not match the expected
    // message.
    auto refused = parlox_testkit::run_async([&]() -> asio::awaitable<std::optional<std::string>> {
      auto opened = co_await open(home);
      if (!opened) {
        co_return opened.error();
      }
      auto& store = opened->first.store();
      for (const Row& row : c.rows) {
        const auto key = parlox_proto::keys::SigningKey::generate().value();
        EXPECT_TRUE((co_await parlox_testkit::add_agent(store, row.address, key)).has_value());
        // The flag is set by a separate statement after the row is added, with the bool passed as
        // the integer 0 or 1.
        EXPECT_TRUE((co_await store.execute("UPDATE agents SET outbound_only = ? WHERE address = ?",
                                            {std::int64_t{row.outbound_only}, row.address}))
                        .has_value());
      }
      // Closed first because `outbound_daemon` opens the same home itself.
      co_await store.close();
      auto started = co_await outbound_daemon(home, c.agent);
      if (started) {
        // Reached only if the check wrongly lets a home through; the running daemon is then shut
        // down before the test reports it.
        co_await parlox_client::daemon::Daemon::shutdown(std::move(*started));
        co_return std::nullopt;
      }
      co_return started.error();
    });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, std::string(kNotOutboundOnlyHome));
    // No socket file may exist, which shows that the refusal came before a local server was
    // listening.
    EXPECT_FALSE(fs::exists(home / "parloxd.sock"));
  }
}

}  // namespace
}  // namespace parlox
