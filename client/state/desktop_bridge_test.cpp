/*
 * Checks root lookup, the record reader, the daemon probe and the reload handshake with real files
 * and sockets in a temporary root. Tables pair the JSON on disk with the exact sentence the user
 * would get. In the reload test a second thread plays the App: it waits for reload.json and then
 * rewrites active.json, so the call under test goes through its real polling loop.
 */
#include "client/state/desktop_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client/state/platform.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/listening_socket.hpp"

namespace parlox_client::desktop_bridge {
namespace {

namespace fs = std::filesystem;
using parlox_e2e::ListeningSocket;
using parlox_testkit::EnvGuard;
using parlox_testkit::HasError;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::TempDir;

// Each pair of guards has its own scope, so one setting of the variables is undone before the next
// is made.
TEST(DesktopBridge, RootFromTheEnvironment) {
  {
    EnvGuard root_var("VEMO_DESKTOP_ROOT", "");
    EnvGuard home_var("HOME", "/Users/a");
    EXPECT_THAT(root(), IsOkAndHolds(fs::path()));
  }
  {
    EnvGuard root_var("VEMO_DESKTOP_ROOT", nullptr);
    EnvGuard home_var("HOME", "/Users/a");
    EXPECT_THAT(root(), IsOkAndHolds(fs::path("/Users/a/Library/Application Support/Vemo")));
  }
  // The cast gives both elements the type const char*; the loop could not deduce a list type from
  // a bare nullptr beside a literal. An unset HOME and an empty one must end the same way.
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
    std::string json;        // empty: no active.json at all
    std::string_view error;  // empty: accepted
  };
  // The rows expecting kBadActive fail on the record's shape, those expecting kBadHome on its
  // values. In `home twice` the first value would be acceptable alone, so the repetition is what
  // gets refused.
  const Case cases[] = {
      {"missing file", "", kNotSignedIn},
      {"not json", "{", kBadActive},
      {"generation is a number", R"({"home":")" + accounts + R"(/a","generation":7})", kBadActive},
      {"home missing", R"({"generation":"1"})", kBadActive},
      {"home twice", R"({"home":")" + accounts + R"(/a","home":"x","generation":"1"})", kBadActive},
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
    // Without this the `missing file` case, or any later one that writes nothing, could read a
    // record left from before.
    fs::remove(dir.path() / "active.json");
    if (!c.json.empty()) {
      dir.write("active.json", c.json);
    }
    auto active = read(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(active.has_value()) << active.error();
      // The accepted home keeps its spelling, so plain path equality would tell `accounts//./a/`
      // from `accounts/a`; same_path does not.
      EXPECT_TRUE(same_path(active->home, dir.path() / "accounts" / "a"));
      EXPECT_EQ(active->generation, "g1");
    } else {
      EXPECT_THAT(active, HasError(std::string(c.error)));
    }
  }
}

TEST(DesktopBridge, JsonFormRoundTripsAndRefusesNonUtf8Homes) {
  TempDir dir;
  // Quotes and a newline need escaping in JSON while the non-ASCII letters must come through
  // intact. The folder does not have to exist, since `read` judges the home by its text alone.
  const Active active{dir.path() / "accounts" / "账号 \"1\"", "g\n2"};
  auto text = to_json(active);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("{\"home\":"), 0u);
  EXPECT_LT(text->find("\"home\""), text->find("\"generation\""));
  dir.write("active.json", *text);
  EXPECT_THAT(read(dir.path()), IsOkAndHolds(active));

  // The byte 0xff cannot occur anywhere in UTF-8.
  EXPECT_THAT(to_json(Active{fs::path("/a/\xff"), "g"}),
              HasError(std::string("path contains invalid UTF-8 characters")));
}

// Builds the record without escaping, so both arguments must be free of quotes, backslashes and
// control characters. The member order and the absence of spaces match to_json, because the reload
// test compares reload.json with this text byte for byte.
std::string active_json(const fs::path& home, std::string_view generation) {
  return R"({"home":")" + home.string() + R"(","generation":")" + std::string(generation) + R"("})";
}

TEST(DesktopBridge, AvailableOnlyWhileTheAccountDaemonListens) {
  TempDir dir;
  const fs::path home = dir.path() / "accounts" / "a";
  fs::create_directories(home);
  dir.write("active.json", active_json(home, "g"));
  // The home folder exists here but nothing listens in it, so a valid record alone is not enough.
  EXPECT_THAT(available(dir.path()), HasError(std::string(kNotReady)));
  {
    ListeningSocket daemon(home / "parloxd.sock");
    EXPECT_THAT(available(dir.path()), IsOkAndHolds(Active{home, "g"}));
  }
  // The listener ended with the block above, and the unchanged record goes back to not ready.
  EXPECT_THAT(available(dir.path()), HasError(std::string(kNotReady)));

  fs::remove(dir.path() / "active.json");
  EXPECT_THAT(available(dir.path()), HasError(std::string(kNotSignedIn)));
}

TEST(DesktopBridge, ReloadWaitsForTheAppToBumpTheGeneration) {
  TempDir dir;
  const fs::path home = dir.path() / "accounts" / "a";
  const fs::path other = dir.path() / "accounts" / "b";
  fs::create_directories(home);
  fs::create_directories(other);
  ListeningSocket daemon(home / "parloxd.sock");
  // The other account needs a listener as well. Without it `available` would fail after the
  // switch, and that case would run into the time-out instead of reporting kSwitched.
  ListeningSocket other_daemon(other / "parloxd.sock");
  const Active active{home, "g1"};
  struct Case {
    const char* name;
    std::string before;  // active.json when the request starts
    std::string after;   // what the App writes on seeing reload.json; empty: nothing
    std::string error;   // empty: success
  };
  // The record must match in both parts at the start: `other` with `g1` and `home` with `g0` are
  // both reported as switched, without waiting.
  const Case cases[] = {
      {"generation bumped", active_json(home, "g1"), active_json(home, "g2"), ""},
      {"already switched", active_json(other, "g1"), "", std::string(kSwitched)},
      {"generation changed before the request", active_json(home, "g0"), "",
       std::string(kSwitched)},
      {"signed out before the request", "", "", std::string(kSwitched)},
      {"switched while reloading", active_json(home, "g1"), active_json(other, "g2"),
       std::string(kSwitched)},
      {"never reloaded", active_json(home, "g1"), "", std::string(kReloadTimedOut)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path() / "active.json");
    // A leftover reload.json would set off the App thread before the request under test had been
    // made.
    fs::remove(dir.path() / "reload.json");
    if (!c.before.empty()) {
      dir.write("active.json", c.before);
    }
    // The App answers a reload request by writing its new active account.
    // Waiting for an App that never answers takes three quick attempts; waiting for one that
    // does is bounded generously so a busy machine cannot fail the case.
    const ReloadOptions options = c.after.empty()
                                      ? ReloadOptions{3, std::chrono::milliseconds(0)}
                                      : ReloadOptions{5000, std::chrono::milliseconds(1)};
    // The thread starts first because request_reload blocks this one. In the first case it sees
    // reload.json and writes `g2`, and a later poll finds the same home with a new generation.
    // When `after` is empty the loop ends at once.
    std::jthread app([&](std::stop_token stop) {
      while (!c.after.empty() && !stop.stop_requested()) {
        if (fs::exists(dir.path() / "reload.json")) {
          dir.write("active.json", c.after);
          return;
        }
        std::this_thread::yield();
      }
    });
    const auto reloaded = request_reload(dir.path(), active, options);
    app.request_stop();
    // Joining here keeps a late write to active.json from landing in the next case, which begins
    // by deleting that file.
    app.join();
    if (c.error.empty()) {
      EXPECT_TRUE(reloaded.has_value()) << reloaded.error();
    } else {
      EXPECT_THAT(reloaded, HasError(c.error));
    }
    // reload.json appears exactly when the first check passed, so it is expected even in the cases
    // that end with a switch or a time-out afterwards.
    if (c.before == active_json(home, "g1")) {
      EXPECT_THAT(platform::read_file(dir.path() / "reload.json"),
                  IsOkAndHolds(active_json(home, "g1")));
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "reload.json"));
    }
  }
}

TEST(DesktopBridge, ReloadReportsAFailedWrite) {
  TempDir dir;
  const fs::path home = dir.path() / "accounts" / "a";
  fs::create_directories(home);
  dir.write("active.json", active_json(home, "g1"));
  fs::create_directory(dir.path() / "reload.json");  // a directory cannot be replaced by a file
  // One attempt without a pause: if the write did succeed, the call would end quickly with the
  // time-out text, which the next check rejects.
  const auto reloaded = request_reload(dir.path(), Active{home, "g1"}, {1, {}});
  ASSERT_FALSE(reloaded.has_value());
  // Each sentence defined in the header contains `App`, so its absence shows that the system's own
  // error text was passed on.
  EXPECT_THAT(reloaded.error(), testing::Not(testing::HasSubstr("App")));
  EXPECT_FALSE(reloaded.error().empty());
}

}  // namespace
}  // namespace parlox_client::desktop_bridge
