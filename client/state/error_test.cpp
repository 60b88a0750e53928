/*
 * Checks the display text of each error kind, access to a node refusal through the `Error` that
 * carries it, and the exact match of transient codes. The tables name or trace each case, so a
 * failure shows which input caused it.
 */
#include "client/state/error.hpp"

#include <gtest/gtest.h>

namespace parlox_client::error {
namespace {

TEST(Error, DisplayTexts) {
  struct Case {
    const char* name;
    Error error;
    const char* text;
  };
  // In the flattening case the leading escape byte leaves nothing behind, while the bell, the
  // override character and the inner escape each become one blank: "owned\x07x" is expected as
  // "owned x".
  const Case cases[] = {
      {"refusal has no prefix", Error::node(NodeError{5, "unavailable", "x", 503}),
       "node refused: unavailable (x)"},
      {"refusal without message keeps empty parentheses",
       Error::node(NodeError{std::nullopt, "unknown", "", 404}), "node refused: unknown ()"},
      {"a node's escapes and overrides are flattened",
       Error::node(NodeError{std::nullopt, "\x1b]0;owned\x07x", "evil\u202egnp\x1b[2J", 400}),
       "node refused: ]0;owned x (evil gnp [2J)"},
      {"network", Error::network("connection refused"), "network: connection refused"},
      {"store", Error::store(SqlError{5, "database is locked"}), "local store: database is locked"},
      {"migration", Error::migration("bad checksum"), "local store migration: bad checksum"},
      {"keys", Error::keys("no key"), "key store: no key"},
      {"invalid is the text alone", Error::invalid("config.toml: x"), "config.toml: x"},
      {"random", Error::random("getrandom failed"), "no random source: getrandom failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(Error, RefusalTravelsInsideError) {
  Error e = Error::node(NodeError{2, "rate_limited", "slow down", 429});
  ASSERT_EQ(e.kind(), Error::Kind::kNode);
  // An assertion, not an expectation: the next checks dereference this pointer, so the test has to
  // stop here when it is null.
  ASSERT_NE(e.node_error(), nullptr);
  EXPECT_EQ(e.node_error()->retry_after, 2u);
  EXPECT_EQ(e.node_error()->status, 429);
  EXPECT_EQ(Error::network("x").node_error(), nullptr);
}

TEST(NodeError, TransientCodesAreExact) {
  for (const char* code :
       {"inbox_full", "clock_skew", "unavailable", "rate_limited", "internal_error"}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(NodeError::is_transient(code));
  }
  // Near misses in case, surrounding blanks and length, plus an unrelated code: "internal" is a
  // prefix of "internal_error" and still has to count as final.
  for (const char* code : {"Inbox_full", "UNAVAILABLE", "unavailable ", "internal", "unknown", "",
                           "key_revoked", " rate_limited"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(NodeError::is_transient(code));
  }
}

}  // namespace
}  // namespace parlox_client::error
