/*
 * Checks how a typed node becomes an address and how a home gets bound to it. The address cases
 * are pure text; the EnsureNode tests work on a real temporary directory and compare config.toml
 * byte for byte, so that changes to existing content show up.
 */
#include "cli/join/node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/join/join_testing.hpp"
#include "testkit/env_guard.hpp"

namespace parlox::join {
namespace {

namespace fs = std::filesystem;
const std::expected<void, std::string> kOk{};

TEST(NodeAddress, DomainFormsAndFullAddresses) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // empty: refused
  };
  const Case cases[] = {
      {"bare domain", "node.test.com", "wss://node.test.com/v0/ws"},
      {"domain with a path", "node.test.com/some/path", "wss://node.test.com/v0/ws"},
      {"https in front", "https://node.test.com/x", "wss://node.test.com/v0/ws"},
      {"blanks around", "  node.test.com\t", "wss://node.test.com/v0/ws"},
      {"with a port", "node.test.com:8443", "wss://node.test.com:8443/v0/ws"},
      {"wss address kept", "wss://node.test:8443/custom/ws", "wss://node.test:8443/custom/ws"},
      {"ws address kept", "ws://127.0.0.1:9/v0/ws", "ws://127.0.0.1:9/v0/ws"},
      {"bare host name", "localhost", ""},
      {"blank inside", "node test.com", ""},
      {"nothing before the path", "https:///x.y", ""},
      {"another scheme", "http://node.test.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = node_address(c.text);
    if (*c.want == '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(), testing::EndsWith(" 不像一个节点的域名，例如 node.example.com"));
    } else {
      EXPECT_EQ(got, std::string(c.want));
    }
  }
  // The message quotes the text without its outer blanks but keeps the inner one.
  EXPECT_EQ(node_address(" node test.com ").error(),
            "node test.com 不像一个节点的域名，例如 node.example.com");
}

// The members depend on their order: dir_ is built first because user_ and home_ take their paths
// from it. HOME points into the temporary directory, since ensure_node asks for the user's home
// while recording a node.
class EnsureNode : public testing::Test {
 protected:
  std::string config() const { return testing_support::file_text(home_ / "config.toml"); }

  parlox_testkit::TempDir dir_;
  parlox_testkit::EnvGuard user_{"HOME", dir_.path().c_str()};
  // Neither "a" nor "home" exists at first, so a test can tell whether the home was created, and
  // creating it takes more than one level.
  const fs::path home_ = dir_.path() / "a" / "home";
};

// Both refusals, no node at all and a malformed one, must come before the home is created.
TEST_F(EnsureNode, WithoutANodeOneMustBeConfigured) {
  EXPECT_EQ(ensure_node(home_, std::nullopt),
            std::unexpected(std::string(
                "要加入哪个节点？把节点的域名写在后面，例如：parlox join node.example.com")));
  EXPECT_FALSE(fs::exists(home_));
  EXPECT_EQ(ensure_node(home_, "node .test"),
            std::unexpected(std::string("node .test 不像一个节点的域名，例如 node.example.com")));
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(EnsureNode, RecordsTheNodeInANewPrivateHome) {
  ASSERT_EQ(ensure_node(home_, "https://node.test.com/welcome"), kOk);
  EXPECT_EQ(config(), "[node]\nurl = \"wss://node.test.com/v0/ws\"\n");
  struct stat st{};
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // Now configured: no text needed, the same address passes, another one is refused.
  EXPECT_EQ(ensure_node(home_, std::nullopt), kOk);
  EXPECT_EQ(ensure_node(home_, "node.test.com"), kOk);
  EXPECT_EQ(
      ensure_node(home_, "other.example.org"),
      std::unexpected(std::string("这个本地目录已经连着另一个节点（node.test.com）。要接到别的"
                                  "节点，用 --home 另选一个本地目录")));
  // Neither the repeated address nor the refused one may have added a second [node] table.
  EXPECT_EQ(config(), "[node]\nurl = \"wss://node.test.com/v0/ws\"\n");
}

TEST_F(EnsureNode, AppendsToAnExistingFileOnANewLine) {
  // The file ends without a line feed, so this fails if the header is glued to the `store` line.
  dir_.write("a/home/config.toml", "# mine\n[keys]\nstore = \"file\"");
  ASSERT_EQ(ensure_node(home_, "wss://node.test:8443/v0/ws"), kOk);
  EXPECT_EQ(config(),
            "# mine\n[keys]\nstore = \"file\"\n[node]\nurl = \"wss://node.test:8443/v0/ws\"\n");
}

TEST_F(EnsureNode, AnUnreadableFileIsNotTakenForAnEmptyOne) {
  // A directory in the file's place makes reading fail, even for a user whom permission bits would
  // not stop.
  fs::create_directories(home_ / "config.toml");
  auto got = ensure_node(home_, "node.test.com");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), testing::StartsWith("读不了 config.toml："));
  EXPECT_TRUE(fs::is_directory(home_ / "config.toml"));
}

}  // namespace
}  // namespace parlox::join
