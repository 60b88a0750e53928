/*
 * Checks, without a node, how a principals reply is read and how an Agent's state, name and last
 * time are put into words. Replies are parsed from literal JSON and Agents are built by hand, so
 * the tests share no state and can run in any order. Most of the cases concern defaults, wrong
 * types and the order in which rules apply.
 */
#include "cli/owned_agents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace parlox::agents {
namespace {

TEST(OwnedAgents, ReadsAgentsOfThePrincipalList) {
  // Of the five elements three survive: the group has the wrong kind and the third has no address.
  // The last two Agents carry wrong types on purpose.
  auto reply = parlox_proto::json::parse(R"({"principals":[
      {"kind":"agent","address":"a.o@n","runtime":"codex","state":"busy","kid":"k",
       "outbound_only":true,"last_seen":"2025-03-04T05:06:07.000Z"},
      {"kind":"group","address":"grp_1"},
      {"kind":"agent"},
      {"kind":"agent","address":"b.o@n","runtime":7,"state":null,"kid":null,"outbound_only":"y"},
      {"kind":"agent","address":"c.o@n","kid":5}]})");
  ASSERT_TRUE(reply.has_value());
  const auto agents = from_principals(*reply);
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].address, "a.o@n");
  EXPECT_EQ(agents[0].runtime, "codex");
  EXPECT_EQ(agents[0].state, "busy");
  EXPECT_EQ(agents[0].kid, "k");
  EXPECT_TRUE(agents[0].outbound_only);
  EXPECT_EQ(agents[0].last_seen, "2025-03-04T05:06:07.000Z");
  // The number 7 for runtime and null for state are ignored, so both fields keep their defaults,
  // and the element itself is still listed.
  EXPECT_EQ(agents[1].runtime, "");
  EXPECT_EQ(agents[1].state, "offline");
  EXPECT_FALSE(agents[1].has_key);
  EXPECT_FALSE(agents[1].kid.has_value());
  EXPECT_FALSE(agents[1].outbound_only);
  // A kid of another type still counts as a key, though none is known.
  EXPECT_TRUE(agents[2].has_key);
  EXPECT_FALSE(agents[2].kid.has_value());

  // No member, a member that is no array, and a reply that is no object all give an empty list,
  // not an error.
  for (const char* text : {R"({})", R"({"principals":{}})", R"([1])"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(from_principals(*parlox_proto::json::parse(text)).empty());
  }
}

TEST(OwnedAgents, DescribeFirstRuleThatApplies) {
  struct Case {
    const char* name;
    OwnedAgent agent;
    const char* text;
  };
  // The defaults describe an ordinary Agent with a key that was never seen, so a case spells out
  // just what differs.
  const auto make = [](std::string state, bool key = true, bool outbound = false,
                       std::optional<std::string> seen = std::nullopt) {
    OwnedAgent a;
    a.state = std::move(state);
    a.has_key = key;
    a.outbound_only = outbound;
    a.last_seen = std::move(seen);
    return a;
  };
  // Several cases satisfy more than one rule, such as the revoked Agent that is online and
  // outbound, so a reordering of describe fails here. In the last case the escape byte and the tab
  // each become one blank, which leaves "[2J" as harmless text.
  const Case cases[] = {
      {"revoked beats everything", make("online", false, true), "密钥已吊销"},
      {"outbound busy", make("busy", true, true), "在线（仅发起）"},
      {"outbound offline", make("offline", true, true, "2025-03-04T05:06:07.000Z"),
       "离线（仅发起）"},
      {"online", make("online"), "在线"},
      {"busy", make("busy"), "在线（正忙）"},
      {"degraded", make("degraded"), "在线（暂时接不了任务）"},
      {"never seen", make("offline"), "离线，还没有上过线"},
      {"last seen", make("offline", true, false, "2025-03-04T05:06:07.000Z"),
       "离线，最后在线 2025-03-04 05:06 UTC"},
      {"short last seen", make("offline", true, false, "2025-03-04"), "离线，最后在线 2025-03-04"},
      {"a new word", make("sleeping"), "sleeping"},
      {"empty state", make(""), ""},
      {"a new word reaches the terminal flattened", make("sl\x1b[2J\teep"), "sl [2J eep"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the report, as all of them share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.agent.describe(), c.text);
  }
}

TEST(OwnedAgents, LocalMinute) {
  EXPECT_EQ(local_minute(""), "");
  // Exactly 16 bytes is the shortest text that is cut; there is no 17th byte to look at.
  EXPECT_EQ(local_minute("2025-03-04T05:06"), "2025-03-04 05:06 UTC");
  EXPECT_EQ(local_minute("2025-03-04T05:06:07.000Z"), "2025-03-04 05:06 UTC");
  // The 17th byte inside a character: not cut.
  EXPECT_EQ(local_minute("2025-03-04T05:0时"), "2025-03-04T05:0时");
  // Sixteen T's and an x: the x is cut off and every T becomes a blank, not just the one between
  // date and time.
  EXPECT_EQ(local_minute("TTTTTTTTTTTTTTTTx"), std::string(16, ' ') + " UTC");
}

TEST(OwnedAgents, NameIsTheAddressUpToItsFirstDot) {
  const auto name = [](const char* address) {
    OwnedAgent agent;
    agent.address = address;
    return std::string(agent.name());
  };
  EXPECT_EQ(name("hermes.alice@node.test"), "hermes");
  // The first dot ends the name, so further dots belong to the rest of the address.
  EXPECT_EQ(name("a.b.c@node.test"), "a");
  EXPECT_EQ(name("solo"), "solo");
  EXPECT_EQ(name(""), "");
}

}  // namespace
}  // namespace parlox::agents
