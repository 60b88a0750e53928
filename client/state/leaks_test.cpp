#include "client/state/leaks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "testkit/alloc_count.hpp"

namespace parlox_client::leaks {
namespace {

std::string rep(char c, std::size_t n) { return std::string(n, c); }

struct Case {
  const char* name;
  std::string text;
  std::optional<std::string_view> label;
};

TEST(Leaks, FindsEachKindAndOnlyWhereItShould) {
  const Case cases[] = {
      {"ordinary text", "the build failed; see sk- and AKIA in the docs, ghp_ too", std::nullopt},
      {"empty", "", std::nullopt},
      {"rsa private key", "x\n-----BEGIN RSA PRIVATE KEY-----\nMII", "private key"},
      {"plain private key at start", "-----BEGIN PRIVATE KEY-----", "private key"},
      {"encrypted private key", "-----BEGIN ENCRYPTED PRIVATE KEY-----", "private key"},
      {"certificate", "-----BEGIN CERTIFICATE-----\nMII", std::nullopt},
      {"public key", "-----BEGIN PUBLIC KEY-----", std::nullopt},
      {"label of 40 bytes", "-----BEGIN " + rep('A', 29) + "PRIVATE KEY-----", "private key"},
      {"label of 41 bytes", "-----BEGIN " + rep('A', 30) + "PRIVATE KEY-----", std::nullopt},
      {"second begin line counts", "-----BEGIN CERTIFICATE----- -----BEGIN EC PRIVATE KEY-----",
       "private key"},
      {"anthropic", "key=sk-ant-" + rep('a', 19) + "-", "Anthropic API key"},
      {"anthropic one short", "sk-ant-" + rep('a', 19) + " ", std::nullopt},
      {"openai project", "\"sk-proj-" + rep('Z', 20) + "\"", "OpenAI API key"},
      {"generic sk", "_sk-" + rep('9', 32), "API key"},
      {"generic sk one short", "sk-" + rep('9', 31) + "_", std::nullopt},
      {"generic sk class excludes hyphen", "sk-" + rep('a', 16) + "-" + rep('a', 16), std::nullopt},
      {"aws", " AKIA" + rep('Q', 15) + "7", "AWS access key"},
      {"aws lower case run", "AKIA" + rep('q', 16), std::nullopt},
      {"aliyun", "-LTAI" + rep('x', 12), "Aliyun access key"},
      {"github classic", "ghp_" + rep('b', 36), "GitHub token"},
      {"github fine-grained", "github_pat_" + rep('_', 22), "GitHub token"},
      {"slack", "xoxb-" + rep('1', 20), "Slack token"},
      {"preceded by letter", "Xghp_" + rep('b', 36), std::nullopt},
      {"preceded by digit", "7xoxb-" + rep('1', 20), std::nullopt},
      {"later occurrence counts", "aghp_" + rep('b', 36) + " ghp_" + rep('b', 36), "GitHub token"},
      {"kinds in table order", "xoxb-" + rep('1', 20) + " AKIA" + rep('Q', 16), "AWS access key"},
      {"private key before tokens", "sk-ant-" + rep('a', 30) + "-----BEGIN PRIVATE KEY-----",
       "private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find(c.text), c.label);
  }
}

TEST(Leaks, TokenChar) {
  for (unsigned char c : std::string_view("AZaz09_-")) {
    EXPECT_TRUE(token_char(c)) << c;
  }
  for (unsigned char c : std::string_view(" .=/+\"\x80")) {
    EXPECT_FALSE(token_char(c)) << c;
  }
}

TEST(Leaks, ScansTwentyMebibytesWithoutAllocating) {
  if (!parlox_testkit::allocations_counted()) {
    GTEST_SKIP() << "allocations are not counted in sanitized builds";
  }
  // Many near misses of every kind, so each pass does real work.
  const std::uint64_t at_start = parlox_testkit::thread_allocations();
  std::string text;
  const std::string chunk =
      "sk-ant-short AKIAlower ghp_x -----BEGIN CERTIFICATE----- xoxb- LTAI github_pat_ \n";
  while (text.size() < 20u << 20) {
    text += chunk;
  }
  const std::uint64_t before_clean = parlox_testkit::thread_allocations();
  ASSERT_GT(before_clean, at_start) << "the allocation counter is not linked in";
  const auto clean = find(text);
  const std::uint64_t after_clean = parlox_testkit::thread_allocations();
  text.replace(text.size() - 29, 29, " sk-proj-" + rep('k', 20));
  const std::uint64_t before_dirty = parlox_testkit::thread_allocations();
  const auto dirty = find(text);
  const std::uint64_t after_dirty = parlox_testkit::thread_allocations();
  EXPECT_EQ(clean, std::nullopt);
  EXPECT_EQ(dirty, "OpenAI API key");
  EXPECT_EQ(after_clean, before_clean);
  EXPECT_EQ(after_dirty, before_dirty);
}

}  // namespace
}  // namespace parlox_client::leaks
