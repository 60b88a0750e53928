/*
 * Pins down the accepted address text from both sides. Tables of refused and accepted agent
 * addresses go through Address::parse, and accepted ones must print back byte for byte. Further
 * tests try the name, domain and splitting limits directly, at the last allowed size and one byte
 * beyond. The group and recipient tests then check that the id's kind and the prefix decide the
 * result.
 */
#include "proto/address.hpp"

#include <gtest/gtest.h>

namespace parlox_proto::address {
namespace {

// A well-formed ULID of 26 characters, used wherever a group address is built.
const std::string kUlid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

TEST(Address, ParseRefusals) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The 254-byte domain is 63+1+63+1+63+1+62 with each label in range. With "coder.alice@" in
  // front the text has 266 bytes, below the 320 cap, so the domain limit alone refuses it.
  const Case cases[] = {
      {"upper case", "Coder.alice@node.example"},
      {"upper case domain", "coder.alice@Node.example"},
      {"one-letter agent", "c.alice@node.example"},
      {"33-letter owner", "coder." + std::string(33, 'a') + "@node.example"},
      {"owner with a dot", "coder.al.ice@node.example"},
      {"no dot", "coder@node.example"},
      {"underscore", "co_der.alice@node.example"},
      {"64-byte label", "coder.alice@" + std::string(64, 'a') + ".example"},
      {"domain ends in a dot", "coder.alice@node.example."},
      {"domain starts with a dot", "coder.alice@.example"},
      {"empty label", "coder.alice@node..example"},
      {"label ends in hyphen", "coder.alice@node-.example"},
      {"label starts with hyphen", "coder.alice@-node.example"},
      {"underscore in domain", "coder.alice@no_de.example"},
      {"two at signs", "coder.alice@node@example"},
      {"no at sign", "coder.alice"},
      {"empty domain", "coder.alice@"},
      {"domain of 254 bytes", "coder.alice@" + std::string(63, 'a') + "." + std::string(63, 'b') +
                                  "." + std::string(63, 'c') + "." + std::string(62, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Address::parse(c.text), std::nullopt);
  }
}

TEST(Address, ParseAndDisplayAreInverses) {
  struct Case {
    const char* name;
    std::string text;
    Address expected;
  };
  // The longest case is 32+1+32+1+253 = 319 bytes, one below kMaxAddressSize. An agent address at
  // every limit therefore still fits, and the cap itself has to be tested through split_at_domain.
  const Case cases[] = {
      {"plain", "coder.alice@node.example", {"coder", "alice", "node.example"}},
      {"hyphens at the ends", "-a.b-@n-1.x", {"-a", "b-", "n-1.x"}},
      {"single-label domain", "a1.22@localhost", {"a1", "22", "localhost"}},
      {"longest possible",
       std::string(32, 'a') + "." + std::string(32, 'b') + "@" + std::string(63, 'c') + "." +
           std::string(63, 'd') + "." + std::string(63, 'e') + "." + std::string(61, 'f'),
       {std::string(32, 'a'), std::string(32, 'b'),
        std::string(63, 'c') + "." + std::string(63, 'd') + "." + std::string(63, 'e') + "." +
            std::string(61, 'f')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = Address::parse(c.text);
    // ASSERT leaves the test here on a failed parse, before the empty optional would be
    // dereferenced.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, c.expected);
    EXPECT_EQ(a->to_string(), c.text);
  }
}

TEST(Address, NameAndDomainRules) {
  EXPECT_TRUE(is_name("ab"));
  EXPECT_TRUE(is_name(std::string(32, 'z')));
  EXPECT_FALSE(is_name(std::string(33, 'z')));
  EXPECT_FALSE(is_name("a"));
  EXPECT_TRUE(is_domain("a"));
  EXPECT_TRUE(is_domain(std::string(63, 'a')));
  EXPECT_FALSE(is_domain(""));
  // 253 bytes pass, 254 do not, even with every label short enough.
  std::string domain;
  // The size starts at 1 and grows by 2, so it stays odd and lands on exactly 253, made of 127
  // one-letter labels. Appending "a" below lengthens the last label to two bytes, leaving the
  // total size as the one broken rule.
  while (domain.size() < 253) {
    domain += domain.empty() ? "a" : ".a";
  }
  EXPECT_TRUE(is_domain(domain));
  EXPECT_FALSE(is_domain(domain + "a"));
}

TEST(Address, SplitAtDomainCapsTheWholeText) {
  const std::string domain = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                             std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_TRUE(is_domain(domain));
  // The domain has 253 bytes, so this gives 320 - 1 - 253 = 66 letters and a text of exactly 320
  // bytes. That is too long for a name, which does not matter because the split leaves the local
  // part unjudged.
  const std::string local(320 - 1 - domain.size(), 'x');
  const std::string text = local + "@" + domain;
  const auto split = split_at_domain(text);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, local);
  EXPECT_EQ(split->second, domain);
  // One more letter makes 321 bytes and crosses the cap. The next text has just 257 bytes, so its
  // second '@' is what refuses it.
  EXPECT_EQ(split_at_domain(local + "x@" + domain), std::nullopt);
  EXPECT_EQ(split_at_domain("a@b@" + domain), std::nullopt);
  EXPECT_EQ(split_at_domain("@x"),
            std::make_optional(std::pair<std::string_view, std::string_view>("", "x")));
}

TEST(GroupAddress, ParseAndDisplay) {
  const std::string text = "grp_" + kUlid + "@node.example";
  const auto g = GroupAddress::parse(text);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->id.kind, id::Kind::kGrp);
  EXPECT_EQ(g->domain, "node.example");
  EXPECT_EQ(g->to_string(), text);
  // This text has a valid domain and ULID but the wrong kind; the next one has the right kind but
  // no '@'.
  EXPECT_EQ(GroupAddress::parse("msg_" + kUlid + "@node.example"), std::nullopt);
  EXPECT_EQ(GroupAddress::parse("grp_" + kUlid), std::nullopt);
}

TEST(Recipient, GroupPrefixDecidesTheKind) {
  const auto agent = Recipient::parse("coder.alice@node.example");
  ASSERT_TRUE(agent.has_value());
  ASSERT_NE(agent->agent(), nullptr);
  EXPECT_EQ(agent->to_string(), "coder.alice@node.example");

  const std::string group_text = "grp_" + kUlid + "@node.example";
  const auto group = Recipient::parse(group_text);
  ASSERT_TRUE(group.has_value());
  ASSERT_NE(group->group(), nullptr);
  EXPECT_EQ(group->to_string(), group_text);

  // Dropping one character leaves a 25-character ULID behind an intact prefix, so the text is
  // taken as a group address and refused.
  EXPECT_EQ(Recipient::parse("grp_" + kUlid.substr(1) + "@node.example"), std::nullopt);
}

}  // namespace
}  // namespace parlox_proto::address
