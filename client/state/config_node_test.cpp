/*
 * Runs a table of API base URLs through `scheme()`, leaving the other endpoint fields empty.
 */
#include "client/state/config_node.hpp"

#include <gtest/gtest.h>

namespace parlox_client::config {
namespace {

TEST(NodeEndpoint, SchemeIsHttpsOnlyForTheExactPrefix) {
  struct Case {
    const char* api;
    const char* scheme;
  };
  // "https:/" is one character short of the prefix, so it gives "http".
  for (const Case& c :
       {Case{"https://", "https"}, Case{"https://node.example", "https"}, Case{"https:/", "http"},
        Case{"HTTPS://node.example", "http"}, Case{"http://node.example", "http"}}) {
    SCOPED_TRACE(c.api);
    // The outer parentheses keep the initialiser's commas from splitting the macro arguments.
    EXPECT_EQ((NodeEndpoint{"", c.api, ""}.scheme()), c.scheme);
  }
}

}  // namespace
}  // namespace parlox_client::config
