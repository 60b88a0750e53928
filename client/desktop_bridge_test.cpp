/*
 * Checks the path from the environment to a usable desktop account: `root` finds the directory,
 * `read` takes the account's home and generation from its active.json, and `available` also wants
 * a daemon listening on the socket in that home. A temporary directory plays the root, and
 * refusals are compared with the exact error text. `to_json` is tested against `read`, so the two
 * have to agree on one format.
 */
#include "client/desktop_bridge.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::desktop_bridge {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::EnvGuard;
using parlox_testkit::HasError;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::TempDir;

TEST(DesktopBridge, RootFromTheEnvironment) {
  {
    // Set but empty is an answer of its own: the result is an empty path and no error, even though
    // HOME could have supplied a root.
    EnvGuard root_var("VEMO_DESKTOP_ROOT", "");
    EnvGuard home_var("HOME", "/Users/a");
    EXPECT_THAT(root(), IsOkAndHolds(fs::path()));
  }
  {
    EnvGuard root_var("VEMO_DESKTOP_ROOT", nullptr);
    EnvGuard home_var("HOME", "/Users/a");
    EXPECT_THAT(root(), IsOkAndHolds(fs::path("/Users/a/Library/Application Support/Vemo")));
  }
  // An empty HOME counts as a missing one, unlike an empty VEMO_DESKTOP_ROOT above. The cast gives
  // both list elements the type `const char*`, without which the list's type could not be deduced.
  for (const char* home_value : {static_cast<const char*>(nullptr), ""}) {
    EnvGuard root_var("VEMO_DESKTOP_ROOT", nullptr);
    EnvGuard home_var("HOME", home_value);
    EXPECT_THAT(root(), HasError(std::string(kNoRoot)));
  }
}

TEST(DesktopBridge, ReadChecksActiveJson) {
  TempDir dir;
  const std::string accounts = (dir.path() / "accounts").string();
  struct Case {
    const char* name;
    std::string json;  // empty: no active.json at all
    std::string_view error;  // empty: accepted
  };
  // Two kinds of refusal are told apart. kBadActive is for text that does not have the expected
  // form, a repeated "home" included; kBadHome is for well-formed text whose home is not a direct
  // child of accounts or whose generation is empty. So accounts/a passes, while accounts/a/b and
  // accounts/.. do not.
  const Case cases[] = {
      {"missing file", "", kNotSignedIn},
      {"not json", "{", kBadActive},
      {"generation is a number", R"({"home":")" + accounts + R"(/a","generation":7})", kBadActive},
      {"home missing", R"({"generation":"1"})", kBadActive},
      {"home twice", R"({"home":")" + accounts + R"(/a","home":"x","generation":"1"})",
       kBadActive},
      {"not an object", R"(["x"])", kBadActive},
      {"grandchild", R"({"home":")" + accounts + R"(/a/b","generation":"1"})", kBadHome},
      {"outside the root", R"({"home":"/tmp/a","generation":"1"})", kBadHome},
      {"the accounts directory's parent", R"({"home":")" + accounts + R"(/..","generation":"1"})",
       kBadHome},
      {"root itself", R"({"home":"/","generation":"1"})", kBadHome},
      {"empty generation", R"({"home":")" + accounts + R"(/a","generation":""})", kBadHome},
      {"plain", R"({"home":")" + accounts + R"(/a","generation":"g1"})", ""},
      {"doubled separator and dot", R"({"home":")" + accounts + R"(//./a/","generation":"g1"})",
       ""},
      {"extra member", R"({"extra":[1],"home":")" + accounts + R"(/a","generation":"g1"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, so that a case with no text really runs without the
    // file; removing an absent file is no error.
    fs::remove(dir.path() / "active.json");
    if (!c.json.empty()) {
      dir.write("active.json", c.json);
    }
    auto active = read(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(active.has_value()) << active.error();
      // The `==` of paths goes element by element, so a "." or a trailing slash kept from the
      // input would count as a difference.
      EXPECT_TRUE(same_path(active->home, dir.path() / "accounts" / "a"));
      EXPECT_EQ(active->generation, "g1");
    } else {
      EXPECT_THAT(active, HasError(std::string(c.error)));
    }
  }
}

TEST(DesktopBridge, JsonFormRoundTripsAndRefusesNonUtf8Homes) {
  TempDir dir;
  // The quotes in the home and the line break in the generation have to be escaped in JSON, and
  // the Chinese characters have to survive as UTF-8.
  const Active active{dir.path() / "accounts" / "账号 \"1\"", "g\n2"};
  auto text = to_json(active);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("{\"home\":"), 0u);
  EXPECT_LT(text->find("\"home\""), text->find("\"generation\""));
  dir.write("active.json", *text);
  EXPECT_THAT(read(dir.path()), IsOkAndHolds(active));

  // The byte 0xFF occurs in no valid UTF-8 text, so the path has to be refused and not written in
  // an altered form.
  EXPECT_THAT(to_json(Active{fs::path("/a/\xff"), "g"}),
              HasError(std::string("path contains invalid UTF-8 characters")));
}

TEST(DesktopBridge, AvailableOnlyWhileTheAccountDaemonListens) {
  TempDir dir;
  const fs::path home = dir.path() / "accounts" / "a";
  // The directory has to exist before `bind` below can create the socket in it.
  fs::create_directories(home);
  dir.write("active.json", R"({"home":")" + home.string() + R"(","generation":"g"})");
  EXPECT_THAT(available(dir.path()), HasError(std::string(kNotReady)));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (home / "parloxd.sock").string();
  // The comparison is strict to leave room for the terminating zero, which the copy below takes
  // along with `size() + 1`.
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Nothing accepts connections here; the kernel completes a connect from the backlog, so
  // listening is enough.
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_THAT(available(dir.path()), IsOkAndHolds(Active{home, "g"}));
  ::close(fd);
  // Closing the descriptor leaves the socket file on disk, so the file's presence alone must not
  // count as ready.
  EXPECT_THAT(available(dir.path()), HasError(std::string(kNotReady)));

  fs::remove(dir.path() / "active.json");
  EXPECT_THAT(available(dir.path()), HasError(std::string(kNotSignedIn)));
}

}  // namespace
}  // namespace parlox_client::desktop_bridge
