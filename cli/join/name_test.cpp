/*
 * Checks the suggestion and the choice of a name as two tables of cases. The choice runs against
 * captured streams, so each row fixes both the result and whether the question was printed.
 */
#include "cli/join/name.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/owner/owner_testing.hpp"

namespace parlox::join {
namespace {

using owner::testing_support::Captured;

// For "--my__pc (2)--" the loop yields "-my-pc-2-", which loses its outer hyphens before the
// runtime is put in front. Five Chinese characters collapse to a single "-", are trimmed to
// nothing, and "codex-" then ends as "codex".
TEST(SuggestedName, RuntimeAndTheCleanedMachineName) {
  struct Case {
    const char* name;
    const char* runtime;
    const char* machine;
    const char* want;
  };
  const Case cases[] = {
      {"domain cut, blanks and capitals", "codex", "Office MacBook Pro.local",
       "codex-office-macbook-pro"},
      {"only Chinese characters", "codex", "办公室电脑", "codex"},
      {"runs of other characters are one hyphen", "claude", "--my__pc (2)--", "claude-my-pc-2"},
      {"empty machine name", "gemini", "", "gemini"},
      {"cut to 32 bytes, then trimmed", "workbuddy", "abcdefghijklmnopqrstu-wxyz",
       "workbuddy-abcdefghijklmnopqrstu"},
      {"a runtime that is no name on its own is kept", "x", "", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suggested_name(c.runtime, c.machine), c.want);
  }
}

// The machine is "Mac.local" throughout, so the suggestion is "codex-mac" in each row. The "W" row
// has a valid second line waiting in the input; getting kBadName shows that it is not used.
TEST(ChooseName, TakesTheGivenOrTheSuggestedNameOrTheAnswer) {
  using Result = std::expected<std::string, std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> given;
    bool no_questions;
    const char* input;
    Result want;
    bool asked;
  };
  const Result bad = std::unexpected(std::string(kBadName));
  const Case cases[] = {
      {"given name", "helper", false, "", Result("helper"), false},
      {"given name is checked too", "Helper", true, "", bad, false},
      {"no questions", std::nullopt, true, "", Result("codex-mac"), false},
      {"empty answer takes the suggestion", std::nullopt, false, "\n", Result("codex-mac"), true},
      {"typed name, blanks trimmed", std::nullopt, false, "  writer  \n", Result("writer"), true},
      {"typed name that is no name: no second question", std::nullopt, false, "W\nwriter\n", bad,
       true},
      {"end of input", std::nullopt, false, "", std::unexpected(std::string("没有输入")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured in, err;
    std::fputs(c.input, in.get());
    // The input was written through the same stream, so it must go back to the start before
    // choose_name can read it.
    std::rewind(in.get());
    EXPECT_EQ(choose_name(c.given, "codex", "Mac.local", c.no_questions, in.get(), err.get()),
              c.want);
    // An unasked row must leave err empty, which catches a prompt printed despite a given name or
    // no_questions.
    EXPECT_EQ(err.text(), c.asked ? "给这个 Agent 起个名字 [codex-mac]：" : "");
  }
}

}  // namespace
}  // namespace parlox::join
