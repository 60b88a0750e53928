/*
 * Checks environment() against fixed daemon variables instead of the real process environment.
 * Each case hands its map over through from(), which stands in for process_lookup, and compares
 * the complete resulting map, so an extra name fails as surely as a missing one. The expected maps
 * are built from what a run with HOME /h gets anyway, plus the values a case changes.
 */
#include "client/launch/host_execution.hpp"

#include <gtest/gtest.h>

namespace parlox_client::host_execution {
namespace {

// The returned function owns the map, so it can outlive the call. A name missing from the map
// reads as unset, whereas an empty value would come back as set.
Lookup from(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

TEST(HostEnvironment, WhitelistHomeAndPath) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> daemon;
    std::map<std::string, std::string> expected;
  };
  // The four directories added after the daemon's PATH. /usr/bin and /bin are left out because
  // their place depends on the case: kept in front when the daemon has them, appended last when it
  // does not.
  const std::string path_tail = "/h/.local/bin:/h/.cargo/bin:/opt/homebrew/bin:/usr/local/bin";
  const std::map<std::string, std::string> base = {
      {"HOME", "/h"}, {"XDG_CONFIG_HOME", "/h/.config"}, {"XDG_DATA_HOME", "/h/.local/share"}};
  // Values in `extra` win over the base, which is how a case states an XDG directory of its own.
  auto with = [&](std::map<std::string, std::string> extra) {
    auto m = base;
    for (auto& [k, v] : extra) {
      m[k] = v;
    }
    return m;
  };
  const Case cases[] = {
      {"system PATH is kept, additions not repeated",
       {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"OPENAI_API_KEY", "sk-x"}},
       with({{"PATH", "/usr/bin:/bin:" + path_tail}, {"LANG", "C.UTF-8"}})},
      {"no PATH: no empty entry", {}, with({{"PATH", path_tail + ":/usr/bin:/bin"}})},
      {"duplicates in the daemon's PATH stay",
       {{"PATH", "/x:/x"}},
       with({{"PATH", "/x:/x:" + path_tail + ":/usr/bin:/bin"}})},
      {"own XDG values are kept outside the App",
       {{"PATH", "/usr/bin:/bin"}, {"XDG_CONFIG_HOME", "/cfg"}},
       with({{"PATH", "/usr/bin:/bin:" + path_tail}, {"XDG_CONFIG_HOME", "/cfg"}})},
      {"outside the App VEMO_HOST_ENV does nothing",
       {{"PATH", "/usr/bin:/bin"}, {"VEMO_HOST_ENV", R"({"SSH_AUTH_SOCK":"/app"})"}},
       with({{"PATH", "/usr/bin:/bin:" + path_tail}})},
      {"under the App: home-derived names dropped, App values for whitelisted names",
       {{"PATH", "/usr/bin:/bin"},
        {"VEMO_DESKTOP_MANAGED", "1"},
        {"XDG_CONFIG_HOME", "/daemon-cfg"},
        {"APPDATA", "/appdata"},
        {"VEMO_HOST_ENV", R"({"SSH_AUTH_SOCK":"/app.sock","SECRET":"x"})"}},
       with({{"PATH", "/usr/bin:/bin:" + path_tail}, {"SSH_AUTH_SOCK", "/app.sock"}})},
      {"under the App a broken VEMO_HOST_ENV is ignored whole",
       {{"PATH", "/usr/bin:/bin"},
        {"VEMO_DESKTOP_MANAGED", "1"},
        {"SSH_AUTH_SOCK", "/daemon.sock"},
        {"VEMO_HOST_ENV", R"({"SSH_AUTH_SOCK":"/app.sock","SHELL":1})"}},
       with({{"PATH", "/usr/bin:/bin:" + path_tail}, {"SSH_AUTH_SOCK", "/daemon.sock"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(environment("/h", from(c.daemon)), c.expected);
  }
}

// A colon separates PATH entries, so /a:b/.local/bin cannot be one entry. The whole addition is
// then given up, /usr/local/bin included, while HOME still takes the path unchanged.
TEST(HostEnvironment, HomeWithAColonLeavesPathAsItWas) {
  auto env = environment("/a:b", from({{"PATH", "/usr/bin"}}));
  EXPECT_EQ(env["PATH"], "/usr/bin");
  EXPECT_EQ(env["HOME"], "/a:b");
}

}  // namespace
}  // namespace parlox_client::host_execution
