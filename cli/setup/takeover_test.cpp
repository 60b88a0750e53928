/*
 * Feeds typed answers to choose_takeover over a fixed list of five Agents and compares both the
 * outcome and the exact text on the error stream. The list, the local address and the runtime
 * "claude" are picked so that each filter rule keeps or drops at least one Agent. Tests of options
 * and of an empty menu also check that nothing was printed.
 */
#include "cli/setup/takeover.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/setup/setup_testing.hpp"

namespace parlox::setup {
namespace {

using agents::OwnedAgent;
using Chosen = std::expected<std::optional<OwnedAgent>, std::string>;

// The outcome in words: the chosen address, "new", or "error: " and the text.
std::string outcome(const Chosen& chosen) {
  if (!chosen) {
    return "error: " + chosen.error();
  }
  // An empty optional is a success and means that a new Agent is registered.
  return *chosen ? (*chosen)->address : "new";
}

// The key id is filled in only together with has_key, so the two fields never contradict each
// other.
OwnedAgent agent(std::string address, std::string runtime, std::string state, bool has_key) {
  OwnedAgent a;
  a.address = std::move(address);
  a.runtime = std::move(runtime);
  a.state = std::move(state);
  a.has_key = has_key;
  if (has_key) {
    a.kid = "k1";
  }
  return a;
}

// In the node's order: online with a key, without a key (another runtime), another runtime
// with a key, already on this machine, offline with a key.
const std::vector<OwnedAgent> kOwned = {
    agent("old.alice@node.test", "claude", "online", true),
    agent("gone.alice@node.test", "codex", "online", false),
    agent("other.alice@node.test", "codex", "offline", true),
    agent("here.alice@node.test", "claude", "offline", true),
    agent("spare.alice@node.test", "claude", "offline", true),
};
// This Agent has the right runtime, so its address alone keeps it out of the menu.
const std::vector<std::string> kLocal = {"here.alice@node.test"};

class ChooseTakeover : public testing_support::SetupFixture {
 protected:
  std::string choose(SetupArgs args, std::vector<OwnedAgent> owned = kOwned) {
    return outcome(
        run([&] { return choose_takeover(owned, "claude", kLocal, args, ctx_.terminal); }));
  }

  // Numbers follow the filtered list: the fifth Agent of kOwned is entry 3, because the third and
  // fourth are dropped. The state text comes from describe(), so its wording is not fixed here.
  static std::string menu() {
    std::string out = "你名下已经有这些 Agent：\n";
    out += "  1) old.alice@node.test（claude，" + kOwned[0].describe() + "）\n";
    out += "  2) gone.alice@node.test（codex，" + kOwned[1].describe() + "）\n";
    out += "  3) spare.alice@node.test（claude，" + kOwned[4].describe() + "）\n";
    out +=
        "这台机器是来接替其中一个的吗（换了电脑，或者原来那台不能用了）？接替之后，它的地址、"
        "联系人和授权都到这台机器上，原来那台机器上的它立即失效。\n";
    return out;
  }
};

constexpr const char* kAsk = "输入序号接替；直接回车是另起一个新的：";
constexpr const char* kNone = "没有这个序号。\n";
const std::string kOnline =
    "old.alice@node.test 现在在线。接替会让那台机器上的它立刻下线。确定吗？[y/N] ";

TEST_F(ChooseTakeover, TheMenuAndItsAnswers) {
  struct Case {
    const char* name;
    std::string typed;
    std::string chosen;
    std::string asked;  // after the menu
  };
  const std::string ask = kAsk;
  // Three rounds are shared by all kinds of answers. In "1", empty, "2" the first round ends at
  // the declined warning and the second picks the Agent without a key. In "0", "+3" the wrong
  // number costs one round.
  const Case cases[] = {
      {"an empty answer registers a new one", "\n", "new", ask},
      {"a plus sign before the number", "+2\n", "gone.alice@node.test", ask},
      {"without a key: no online question", "2\n", "gone.alice@node.test", ask},
      {"offline: no online question", "3\n", "spare.alice@node.test", ask},
      {"wrong answers use up attempts", "0\n+3\n", "spare.alice@node.test", ask + kNone + ask},
      {"online, confirmed", "1\nY\n", "old.alice@node.test", ask + kOnline},
      {"online, declined, then another", "1\n\n2\n", "gone.alice@node.test", ask + kOnline + ask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner::testing_support::Captured err;
    // A fresh capture for each case keeps earlier output out of the comparison. The terminal
    // points into this local object, so the next case has to set it again before asking.
    ctx_.terminal.err = err.get();
    answers(c.typed);
    EXPECT_EQ(choose({}), c.chosen);
    // The menu stands once at the front, however many rounds follow.
    EXPECT_EQ(err.text(), menu() + c.asked);
  }
}

TEST_F(ChooseTakeover, ThreeUsedUpAttemptsEndSetup) {
  struct Case {
    const char* name;
    std::string typed;
    std::string asked;
  };
  const std::string ask = kAsk;
  // "-1" fails the digit check and "+" has no digits left. The menu has three entries, so 4 is
  // just past its end, and the 23-digit number does not fit into 64 bits. An empty reply to the
  // warning declines just as "n" and "no" do.
  const Case cases[] = {
      {"not numbers or out of range", "0\n-1\n+\n", ask + kNone + ask + kNone + ask + kNone},
      {"letters and a number above the count", "abc\n4\n99999999999999999999999\n",
       ask + kNone + ask + kNone + ask + kNone},
      {"the online question declined three times", "1\nn\n1\n\n1\nno\n",
       ask + kOnline + ask + kOnline + ask + kOnline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner::testing_support::Captured err;
    ctx_.terminal.err = err.get();
    answers(c.typed);
    EXPECT_EQ(choose({}), "error: 没有定下来。重新执行 parlox setup");
    EXPECT_EQ(err.text(), menu() + c.asked);
  }
}

TEST_F(ChooseTakeover, OptionsDecideWithoutAQuestion) {
  SetupArgs online;
  online.take_over = "old.alice@node.test";
  // This Agent is online, yet naming it outright skips the warning that picking it from the menu
  // brings.
  EXPECT_EQ(choose(online), "old.alice@node.test");

  SetupArgs unknown;
  unknown.take_over = "nobody.alice@node.test";
  EXPECT_EQ(choose(unknown),
            "error: 你名下没有 nobody.alice@node.test。用 parlox agent list --all 查看");

  SetupArgs named;
  // The name alone decides, although the default list has three candidates to offer.
  named.name = "fresh";
  EXPECT_EQ(choose(named), "new");
  // Covers all three calls above: not even the menu was printed.
  EXPECT_EQ(err_.text(), "");
}

TEST_F(ChooseTakeover, NoCandidateNoQuestion) {
  // Another runtime's Agent with a key and the one already here are never offered.
  EXPECT_EQ(choose({}, {kOwned[2], kOwned[3]}), "new");
  EXPECT_EQ(err_.text(), "");
}

TEST_F(ChooseTakeover, TheEndOfInputIsTheAskText) {
  // The end of input is an error, unlike an empty line, which would have chosen a new Agent.
  answers("");
  EXPECT_EQ(choose({}), "error: 没有输入");
}

}  // namespace
}  // namespace parlox::setup
