/*
 * Checks the request paths that the owner endpoint builders make from typed values. Every table
 * entry is built up front as a Built, which holds either a path or an error text, and a loop then
 * checks the side it expects. A value has to fill exactly one path segment, so characters that
 * would split it are percent-encoded, and values that would name another place are refused.
 */
#include "cli/owner/endpoints.hpp"

#include <gtest/gtest.h>

namespace parlox::owner::endpoints {
namespace {

TEST(OwnerEndpoints, ValuesStayOneSegment) {
  struct Case {
    const char* name;
    Built built;
    const char* path;
  };
  // In the group case the typed percent sign itself becomes %25, so "%41" goes out as "%2541" and
  // decodes back to the typed text, not to "A".
  const Case cases[] = {
      {"an address keeps its at sign", migration_tokens("bot.alice@node.test"),
       "/v0/owner/principals/bot.alice@node.test/migration-tokens"},
      {"sub-delimiters and colon stay", principal("a!$&'()*+,;=:b"),
       "/v0/owner/principals/a!$&'()*+,;=:b"},
      {"a blank is encoded", friend_of("ali ce"), "/v0/owner/friends/ali%20ce"},
      {"a slash cannot reach another endpoint", revoke_key("x/../../me"),
       "/v0/owner/principals/x%2F..%2F..%2Fme/revoke-key"},
      {"query and fragment marks are encoded", pairing_approve("AB?c=1#d"),
       "/v0/owner/pairings/AB%3Fc=1%23d/approve"},
      {"percent and non-ASCII bytes are encoded", group("grp%41群"),
       "/v0/owner/groups/grp%2541%E7%BE%A4"},
      {"control bytes are encoded", pairing_deny("a\r\nb"), "/v0/owner/pairings/a%0D%0Ab/deny"},
      {"two values", grant("a.o@n", "b.p@n"), "/v0/owner/grants/a.o@n/b.p@n"},
      {"three dots are a name", friend_request_accept("..."),
       "/v0/owner/friend-requests/.../accept"},
      {"group grant to one member", group_grant("grp_1@n", "a.o@n", "b.p@n"),
       "/v0/owner/groups/grp_1@n/grants/a.o@n/b.p@n"},
      {"group grant to every member keeps the fixed %2A", group_grant("grp_1@n", "a.o@n", {}),
       "/v0/owner/groups/grp_1@n/grants/a.o@n/%2A"},
      {"a typed star is a sub-delimiter", group_grant("grp_1@n", "a.o@n", "*"),
       "/v0/owner/groups/grp_1@n/grants/a.o@n/*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fatal check, because the next step dereferences the result.
    ASSERT_TRUE(c.built.has_value()) << c.built.error();
    EXPECT_EQ(*c.built, c.path);
  }
}

TEST(OwnerEndpoints, RefusesSegmentsThatNameAnotherPlace) {
  struct Case {
    const char* name;
    Built built;
  };
  // Dots need no encoding and "%2E" means the same as ".", so only a refusal keeps these from
  // being read as path steps.
  const Case cases[] = {
      {"empty", principal("")},
      {"dot", friend_of(".")},
      {"dot dot", migration_tokens("..")},
      {"dot dot as the second value", grant("a.o@n", "..")},
      {"dot dot as a group grant's peer", group_grant("grp_1@n", "a.o@n", "..")},
      {"empty group of a grant to all", group_grant("", "a.o@n", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.built.has_value());
    EXPECT_NE(c.built.error().find("不能用在请求路径里"), std::string::npos) << c.built.error();
  }
}

TEST(OwnerEndpoints, PeopleQueryEncodesAllButUnreserved) {
  // The outer blanks are trimmed and the inner one becomes %20; "@" is encoded here, though path
  // segments keep it.
  EXPECT_EQ(people("  张 a.b_c~d-e@f  "), "/v0/owner/people?q=%E5%BC%A0%20a.b_c~d-e%40f");
  EXPECT_EQ(people(""), "/v0/owner/people?q=");
}

}  // namespace
}  // namespace parlox::owner::endpoints
