/*
 * Checks both effects of turning a client-library error into a tool error: the value given to the
 * agent and what reaches the log. A table pairs each error with its expected result, and one loop
 * converts it and compares the two outcomes. Local faults must give the agent the same fixed
 * sentence and leave their real cause in the log, while the other errors must log nothing.
 */
#include "client/tools/tool_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/captured_log.hpp"

namespace parlox_client::tools {
namespace {

using error::Error;

using parlox_testkit::CapturedLog;

TEST(ToolError, FromClientErrors) {
  struct Case {
    const char* name;
    Error error;
    ToolError want;
    bool logged;
  };
  const Case cases[] = {
      {"node refusal keeps its code and message",
       Error::node({std::nullopt, "rate_limited", "slow down", 429}),
       {"rate_limited", "slow down"},
       false},
      {"node refusal with a retry delay",
       Error::node({30, "inbox_full", "try later", 503}),
       {"inbox_full", "try later"},
       false},
      {"network without its prefix",
       Error::network("connection refused"),
       {"network", "connection refused"},
       false},
      {"invalid input",
       Error::invalid("the message is larger than 64 KiB"),
       {"invalid_arguments", "the message is larger than 64 KiB"},
       false},
      {"store",
       Error::store("disk I/O error in /home/u/.parlox/state.db"),
       {"internal_error", "parloxd failed to carry out this call"},
       true},
      {"migration",
       Error::migration("checksum mismatch"),
       {"internal_error", "parloxd failed to carry out this call"},
       true},
      {"key store",
       Error::keys("cannot read key k1"),
       {"internal_error", "parloxd failed to carry out this call"},
       true},
      {"random source",
       Error::random("getrandom failed"),
       {"internal_error", "parloxd failed to carry out this call"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row and before the conversion, so that the text compared below belongs to
    // this row alone.
    CapturedLog log;
    EXPECT_EQ(ToolError::from(c.error), c.want);
    if (c.logged) {
      // Compares the whole text, so an extra line or another level fails as well.
      EXPECT_EQ(log.text(), "error a tool call failed error=" + c.error.display() + "\n");
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

}  // namespace
}  // namespace parlox_client::tools
