/*
 * Checks the text that state_text gives for each of the six alternatives of State, one table row
 * apiece, including the refusal code appended after "rejected: ".
 */
#include "client/link/link_state.hpp"

#include <gtest/gtest.h>

namespace parlox_client::connection {
namespace {

TEST(LinkState, ShownAsTheAgentToolsShowIt) {
  struct Case {
    const char* name;
    State state;
    const char* text;
  };
  const Case cases[] = {
      {"connecting", state::Connecting{}, "connecting"},
      {"online", state::Online{}, "online"},
      {"offline", state::Offline{}, "offline"},
      {"rejected", state::Rejected{"key_revoked"}, "rejected: key_revoked"},
      {"superseded", state::Superseded{}, "superseded"},
      {"stopped", state::Stopped{}, "stopped"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state_text(c.state), c.text);
  }
}

}  // namespace
}  // namespace parlox_client::connection
