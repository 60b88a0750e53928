// Reading a home's settings and opening it: the texts a person sees when it cannot be opened.
#include "cli/daemon.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"

namespace parlox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// An absent config.toml is not an error here: it gives settings without a node, and it is for the
// caller to insist on one. A file that is there but cannot be parsed or read is an error.
TEST(DaemonSettings, ReadsConfigOrSaysWhyNot) {
  parlox_testkit::TempDir dir;
  {
    // HOME is required even though the directory is passed in, and an empty value must give the
    // same text as this case.
    parlox_testkit::EnvGuard no_home("HOME", nullptr);
    EXPECT_EQ(settings(dir.path()).error(), "没有设置 HOME");
  }
  {
    parlox_testkit::EnvGuard empty_home("HOME", "");
    EXPECT_EQ(settings(dir.path()).error(), "没有设置 HOME");
  }
  parlox_testkit::EnvGuard home("HOME", dir.path().c_str());
  auto missing = settings(dir.path() / "nowhere");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->node.has_value());

  // The table header is never closed, so the parser fails and its message follows the file name.
  dir.write("bad/config.toml", "[node\n");
  EXPECT_THAT(settings(dir.path() / "bad").error(), StartsWith("config.toml: "));

  // Writing a file below config.toml makes config.toml a directory: it exists, so it is not taken
  // as missing, yet it cannot be read.
  dir.write("dir/config.toml/x", "");
  EXPECT_THAT(settings(dir.path() / "dir").error(), StartsWith("读不了 config.toml："));
}

TEST(DaemonOpen, RefusesAHomeWithoutANodeBeforeCreatingIt) {
  parlox_testkit::TempDir dir;
  parlox_testkit::EnvGuard home("HOME", dir.path().c_str());
  const fs::path target = dir.path() / "home";
  auto opened = parlox_testkit::run_async([&]() -> asio::awaitable<std::optional<std::string>> {
    auto o = co_await open(target);
    if (o) {
      co_await o->first.store().close();
      co_return std::nullopt;
    }
    co_return o.error();
  });
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened,
            (target / "config.toml").string() +
                " 里没有写要连接的节点。请加上：\n[node]\nurl = \"wss://<节点域名>/v0/ws\"");
  // The refusal must come before any directory is made, so a mistyped home leaves nothing behind.
  EXPECT_FALSE(fs::exists(target));
}

TEST(DaemonOpen, FileKeysUnlessTheKeychainIsChosen) {
  parlox_testkit::TempDir dir;
  parlox_testkit::EnvGuard home("HOME", dir.path().c_str());
  struct Case {
    const char* name;
    const char* keys;
    bool keychain;
  };
  // Leaving [keys] out must act like naming the keychain; only "file" gives a key store without a
  // service.
  const Case cases[] = {{"no [keys]", "", true},
                        {"keychain", "[keys]\nstore = \"keychain\"\n", true},
                        {"file", "[keys]\nstore = \"file\"\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir.path() / c.name;
    dir.write(fs::path(c.name) / "config.toml",
              std::string("[node]\nurl = \"ws://127.0.0.1:1/v0/ws\"\n") + c.keys);
    auto service = parlox_testkit::run_async(
        [&]() -> asio::awaitable<std::expected<std::optional<std::string>, std::string>> {
          auto o = co_await open(target);
          if (!o) {
            co_return std::unexpected(o.error());
          }
          // Kept in a local because the client is destroyed when this coroutine ends.
          auto s = o->first.keys().service();
          co_await o->first.store().close();
          co_return s;
        });
    ASSERT_TRUE(service.has_value()) << service.error();
    EXPECT_EQ(service->has_value(), c.keychain);
  }
}

}  // namespace
}  // namespace parlox
