// The grant cache: when a cached grant is in force, its workspace list, the mirror of the
// node's contact list (one refresh at a time), the refresh of legacy rows and the quotas.
#include "client/tasks/grant_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <utility>

#include "client/tasks/task_manager.hpp"
#include "testkit/async_run.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
using parlox_testkit::EngineHome;
using parlox_testkit::FakeNode;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using testing::ElementsAre;

constexpr std::int64_t kNow = 1'000'000;

// Pins a window closed at its start and open at its end: at 1'000'000, a `not_before` of 1'000'000
// gives level 2, while an `expires_at` of 1'000'000 gives none. Level 0 is not the same as no
// level: -3 is raised to 0, an inactive grant has no value.
TEST(GrantCache, EffectiveLevelAtATime) {
  struct Case {
    const char* name;
    std::optional<CachedGrant> grant;
    std::optional<std::int64_t> level;
  };
  // Starts from a level 2 grant that is active and has no bounds, so the one field a case changes
  // decides its result.
  const auto with = [](auto change) {
    CachedGrant g;
    g.level = 2;
    change(g);
    return std::optional<CachedGrant>(g);
  };
  const std::vector<Case> cases = {
      {"no grant", std::nullopt, std::nullopt},
      {"active without bounds", with([](CachedGrant&) {}), 2},
      {"inactive", with([](CachedGrant& g) { g.active = false; }), std::nullopt},
      {"not_before equal to now is in force", with([](CachedGrant& g) { g.not_before = kNow; }), 2},
      {"not_before later", with([](CachedGrant& g) { g.not_before = kNow + 1; }), std::nullopt},
      {"expires_at equal to now is over", with([](CachedGrant& g) { g.expires_at = kNow; }),
       std::nullopt},
      {"expires_at later", with([](CachedGrant& g) { g.expires_at = kNow + 1; }), 2},
      {"a negative level is L0", with([](CachedGrant& g) { g.level = -3; }), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_level(c.grant, kNow), c.level);
  }
}

TEST(GrantCache, WorkspaceList) {
  struct Case {
    const char* name;
    std::optional<std::string> list;
    bool allows_web;
  };
  // The name looked for is "web". `["web",1]` is refused although its first element matches, so
  // the whole list has to be checked before a match counts; the bare text web is refused because
  // without quotes it is not JSON.
  const std::vector<Case> cases = {
      {"no list allows every workspace", std::nullopt, true},
      {"an empty list allows none", "[]", false},
      {"named exactly", R"(["docs","web"])", true},
      {"another case", R"(["Web"])", false},
      {"not an array of texts", R"(["web",1])", false},
      {"not JSON", "web", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CachedGrant grant;
    grant.workspaces = c.list;
    EXPECT_EQ(grant.allows_workspace("web"), c.allows_web);
  }
}

// Grants of the cache as (peer, direction, level, active, workspaces, v2).
std::vector<std::vector<std::string>> cache(EngineHome& home) {
  return home.rows(
      "SELECT peer, direction, level, active, workspaces, owner_friend_v2 FROM grants_cache "
      "ORDER BY peer, direction");
}

TEST(GrantCache, RefreshMirrorsTheContactList) {
  FakeNode node;
  EngineHome home("", 4, node.api());
  node.add_agent(kEngineAgent, home.key().public_key().bytes());
  // This peer is missing from the reply below, so its row has to go: the refresh replaces the
  // cache and does not merge into it.
  home.put_grant("gone.other@node.test", 3);
  // Only the first contact yields rows. Level L9, an address that is a number and a grant that is
  // a plain text are each passed over, and none of them may fail the refresh or cost the good
  // contact its rows.
  node.on("GET", "/v0/contacts",
          FakeNode::Reply{200,
                          std::string(R"({"contacts":[)") + R"({"address":")" + kEnginePeer +
                              R"(","granted_by_me":{"level":"L2","workspaces":["web"],)"
                              R"("authorization_model":"owner_friend_v2"},)"
                              R"("granted_to_me":{"level":"L1","status":"paused"}},)"
                              R"({"address":"x.y@node.test","granted_by_me":{"level":"L9"}},)"
                              R"({"address":7,"granted_by_me":{"level":"L1"}},)"
                              R"({"address":"z.y@node.test","granted_by_me":"L1"}]})",
                          {{"content-type", "application/json"}}});
  home.run([&]() -> asio::awaitable<void> {
    EXPECT_THAT(co_await refresh_grants(home.engine()), IsOk());
  });
  // L2 becomes 2 and the workspace array is kept as JSON text. A grant without a status counts as
  // active, a paused one is stored with active 0, and without an authorization model the v2 flag
  // is 0.
  EXPECT_THAT(cache(home),
              ElementsAre(ElementsAre(kEnginePeer, "by_me", "2", "1", R"(["web"])", "1"),
                          ElementsAre(kEnginePeer, "to_me", "1", "0", "NULL", "0")));
  const auto requests = node.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].signature_ok);

  // A reply without a contacts array empties the cache; a failing node leaves it.
  node.on("GET", "/v0/contacts",
          FakeNode::Reply{200, "{}", {{"content-type", "application/json"}}});
  home.put_grant(kEnginePeer, 1);
  home.run([&]() -> asio::awaitable<void> {
    EXPECT_THAT(co_await refresh_grants(home.engine()), IsOk());
  });
  EXPECT_TRUE(cache(home).empty());
  // The cache is empty at this point; a row is needed to show that the 503 deletes nothing.
  home.put_grant(kEnginePeer, 1);
  node.on("GET", "/v0/contacts", parlox_testkit::error_reply(503, "unavailable", "down"));
  home.run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE((co_await refresh_grants(home.engine())).has_value());
  });
  EXPECT_EQ(cache(home).size(), 1u);
}

TEST(GrantCache, RefreshesNeverOverlap) {
  FakeNode node;
  EngineHome home("", 4, node.api());
  node.add_agent(kEngineAgent, home.key().public_key().bytes());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> served{0};
  node.set_handler([&](const FakeNode::Request&) -> std::optional<FakeNode::Reply> {
    // `inside` is the number of requests being served and `most` its peak. One at a time it goes
    // 0, 1, 0 and the peak stays 1; overlapping refreshes would bring it to 2.
    most = std::max(most.load(), ++inside);
    // Holds the request open so that the other callers arrive meanwhile; with instant replies,
    // refreshes could miss each other by chance and hide an overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --inside;
    ++served;
    return FakeNode::Reply{200, R"({"contacts":[]})", {{"content-type", "application/json"}}};
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      home.run([&]() -> asio::awaitable<void> {
        EXPECT_THAT(co_await refresh_grants(home.engine()), IsOk());
      });
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(served.load(), 3);  // a second caller waits and then refreshes again
  EXPECT_EQ(most.load(), 1);
}

// `known_grant` as successive passes call it, until one can decide; the passes it took.
std::pair<KnownGrant, int> decided(EngineHome& home, const std::string& peer) {
  KnownGrant out{true, std::nullopt};
  int passes = 0;
  // A pass is counted after its body, so a decision in the first one gives 1. The bound of 1000
  // passes, 5 ms apart, ends the loop if no refresh ever finishes.
  for (; passes < 1000 && out.pending; ++passes) {
    // Has to come before `known_grant`: it hands the outcome of an ended refresh to this pass, and
    // without it no pass would see one.
    home.engine().grant_sync.begin_pass();
    home.run([&]() -> asio::awaitable<void> {
      auto known = co_await known_grant(home.engine(), peer);
      CO_ASSERT_THAT(known, IsOk());
      out = *known;
    });
    if (out.pending) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return {out, passes};
}

TEST(GrantCache, LegacyGrantIsRefreshedAndDroppedWhenTheNodeCannotBeAsked) {
  FakeNode node;
  EngineHome home("", 4, node.api());
  node.add_agent(kEngineAgent, home.key().public_key().bytes());
  // The false makes this a row without `owner_friend_v2`, the kind that is not decided on before a
  // refresh.
  home.put_grant(kEnginePeer, 2, false);
  node.on("GET", "/v0/contacts", parlox_testkit::error_reply(500, "internal", "down"));
  // The first pass asks for a refresh and cannot decide yet; a later one decides without it.
  auto [known, passes] = decided(home, kEnginePeer);
  EXPECT_FALSE(known.pending);
  EXPECT_GT(passes, 1);
  EXPECT_FALSE(known.grant.has_value());
  EXPECT_TRUE(cache(home).empty());
  // One request however many passes went by: a peer's ask is dropped while a refresh runs, and the
  // pass that begins after its end takes the outcome instead of asking again.
  EXPECT_EQ(node.requests().size(), 1u);

  // An owner_friend_v2 row is used as it is, without asking the node.
  home.put_grant(kEnginePeer, 2, true, "active = 0");
  std::tie(known, passes) = decided(home, kEnginePeer);
  EXPECT_EQ(passes, 1);
  EXPECT_TRUE(known.grant.has_value() && !known.grant->active);
  EXPECT_EQ(node.requests().size(), 1u);
}

TEST(GrantCache, QuotasCountWakesTasksAndTheUtcDay) {
  EngineHome home;
  // The usage row below is for 2026-03-04, so the token and minute cases at `now` rely on the
  // engine's clock standing within that UTC day.
  const std::int64_t now = home.clock().now_millis();
  const auto admitted = [&](const std::string& id, std::int64_t at, const char* state) {
    home.execute(
        "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, hop, created_at) "
        "VALUES (?, ?, ?, 't', 'in', ?, 0, ?)",
        {id, kEngineAgent, kEnginePeer, std::string(state), at});
  };
  admitted("a", now - 10, "completed");
  admitted("b", now - 10, "rejected");  // refused rows are no wakes
  // Counts no more than the rejected row: with it the hour would hold two wakes, and the case with
  // a limit of two would be over.
  admitted("c", now - 10, "received");
  admitted("d", now - 3'600'000, "completed");  // exactly an hour ago: outside
  // Outside the hour but inside the rolling day, and a failed task still counts: a, d and e make
  // the three tasks.
  admitted("e", now - 7'200'000, "failed");
  // 120000 ms are 2 minutes. A total equal to the limit is already over, so a limit of 2 minutes
  // is used up and one of 3 is not; likewise 50 tokens of 50.
  home.execute(
      "INSERT INTO usage_daily (agent, peer, day, tasks, wakes, tokens, millis) VALUES "
      "(?, ?, '2026-03-04', 1, 1, 50, 120000)",
      {kEngineAgent, kEnginePeer});
  struct Case {
    const char* name;
    CachedGrant grant;
    std::int64_t at;
    bool over;
  };
  // Leaves the other limits unset, so a case answers for one limit alone. The hourly default of 10
  // still applies, and one wake stays well under it.
  const auto grant = [](auto change) {
    CachedGrant g;
    g.level = 1;
    change(g);
    return g;
  };
  const std::vector<Case> cases = {
      {"one wake under a limit of two", grant([](CachedGrant& g) { g.max_wakes_per_hour = 2; }),
       now, false},
      {"one wake at a limit of one", grant([](CachedGrant& g) { g.max_wakes_per_hour = 1; }), now,
       true},
      {"three tasks in a rolling day at a limit of three",
       grant([](CachedGrant& g) { g.max_tasks_per_day = 3; }), now, true},
      {"tokens at the limit", grant([](CachedGrant& g) { g.max_tokens_per_day = 50; }), now, true},
      {"minutes below the limit", grant([](CachedGrant& g) { g.max_minutes_per_day = 3; }), now,
       false},
      {"minutes at the limit", grant([](CachedGrant& g) { g.max_minutes_per_day = 2; }), now, true},
      {"the next UTC day starts afresh", grant([](CachedGrant& g) { g.max_tokens_per_day = 50; }),
       1'772'668'800'000, false},  // 2026-03-05T00:00:00Z
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.run([&]() -> asio::awaitable<void> {
      EXPECT_THAT(co_await over_quota(home.engine(), kEnginePeer, c.grant, c.at),
                  IsOkAndHolds(c.over));
    });
  }
}

}  // namespace
}  // namespace parlox_client::tasks
