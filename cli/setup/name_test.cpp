/*
 * Checks the name step by its two outputs, the returned name or error and the text on the
 * terminal's error stream. One table covers given names, where no question may appear; the other
 * covers typed answers, where the questions and rejections are compared word for word, so a change
 * of wording has to be made here too.
 */
#include "cli/setup/name.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/join/name.hpp"
#include "cli/setup/setup_testing.hpp"

namespace parlox::setup {
namespace {

using Taken = std::optional<std::vector<std::string>>;

// The owner already has an Agent called claude; an address that does not parse counts for nothing.
const Taken kOwners = std::vector<std::string>{"claude.alice@node.test", "not an address"};

// Runtime and machine name are fixed, so the cases differ in the given name, the list and the
// typed input.
class SetupName : public testing_support::SetupFixture {
 protected:
  // The name, or "error: " and the text.
  std::string choose(std::optional<std::string> given, Taken taken) {
    auto name =
        run([&] { return choose_name(given, "claude", "Work Mac.local", taken, ctx_.terminal); });
    return name ? *name : "error: " + name.error();
  }
};

TEST_F(SetupName, AGivenNameIsCheckedWithoutAQuestion) {
  struct Case {
    const char* name;
    std::string given;
    Taken taken;
    std::string outcome;
  };
  // The same name is rejected with the list and accepted without one, while the form is checked in
  // both situations.
  const Case cases[] = {
      {"free", "helper", kOwners, "helper"},
      {"taken", "claude", kOwners, "error: 名称 claude 你已经用过了。用 --name 另起一个"},
      {"taken names are unknown when pairing", "claude", std::nullopt, "claude"},
      {"an upper-case letter", "Helper", kOwners, "error: 名称要用 2–32 个小写字母、数字或连字符"},
      {"too short", "h", std::nullopt, "error: 名称要用 2–32 个小写字母、数字或连字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose(c.given, c.taken), c.outcome);
  }
  // Read once after the loop: a question printed in one of the cases would show up here.
  EXPECT_EQ(err_.text(), "");
}

TEST_F(SetupName, TheSuggestionAndTheAnswers) {
  // Computed by the function the code itself calls, so the test pins when this form is offered and
  // not how it is spelled.
  const std::string machine_form = join::suggested_name("claude", "Work Mac.local");
  const std::string ask_runtime = "给这个 Agent 起个名字 [claude]：";
  const std::string ask_form = "给这个 Agent 起个名字 [" + machine_form + "]：";
  const std::string bad = "名称要用 2–32 个小写字母、数字或连字符。\n";
  struct Case {
    const char* name;
    Taken taken;
    std::string typed;
    std::string outcome;
    std::string err;
  };
  // Three rejected answers leave three questions and no fourth. A typed "\n" is an empty answer
  // that takes the suggestion, while "" is the end of input and gives an error.
  const Case cases[] = {
      {"signed in without a claude: the runtime name", std::vector<std::string>{}, "\n", "claude",
       ask_runtime},
      {"signed in with a claude: the machine form", kOwners, "\n", machine_form, ask_form},
      {"pairing: always the machine form", std::nullopt, "\n", machine_form, ask_form},
      {"an invalid, then a taken, then a free answer", kOwners, "Helper\nclaude\nhelper\n",
       "helper", ask_form + bad + ask_form + "claude 你已经用过了，换一个。\n" + ask_form},
      {"three failed answers", kOwners, "A\nclaude\n-x-x-x-x-x-x-x-x-x-x-x-x-x-x-x-x-x\n",
       "error: 没有定下名称。重新执行 parlox setup",
       ask_form + bad + ask_form + "claude 你已经用过了，换一个。\n" + ask_form + bad},
      {"the end of input", kOwners, "", "error: 没有输入", ask_form},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case, because the exact comparison would fail on text left by an earlier
    // one.
    owner::testing_support::Captured err;
    ctx_.terminal.err = err.get();
    answers(c.typed);
    EXPECT_EQ(choose(std::nullopt, c.taken), c.outcome);
    EXPECT_EQ(err.text(), c.err);
  }
}

}  // namespace
}  // namespace parlox::setup
