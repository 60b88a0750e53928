/*
 * Checks refused_place against a temporary home with links in it, comparing the whole answer, so
 * both the reason and the reported place must match. The first test covers the homes and the fixed
 * private places, the second the folders listed in kOwnFolders. Several of the tested paths are
 * never created, which shows that a place is protected before it exists.
 */
#include "client/state/workspace_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/state/keychain.hpp"
#include "runtime/builtin.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_client::workspace_check {
namespace {

namespace fs = std::filesystem;
using Why = Refused::Why;

TEST(WorkspaceCheck, RefusesTheHomesAndPrivatePlacesUnderEveryName) {
  const parlox_testkit::TempDir dir;
  const fs::path user = dir.path() / "user";
  const fs::path home = user / ".parlox";
  // The guard lives as long as the test, so user_root gives the same folder here and inside
  // refused_place.
  parlox_testkit::EnvGuard xdg("XDG_DATA_HOME", nullptr);
  const fs::path keys = keychain::FileKeychain::user_root(user);
  fs::create_directories(user / "code");
  fs::create_directories(user / ".ssh");
  // As written, this link lies in an ordinary project; only the resolved comparison reveals the
  // SSH folder. The project holding the link is still accepted, because links below the checked
  // folder are not followed.
  fs::create_directory_symlink(user / ".ssh", user / "code/ssh-link");
  fs::create_directory_symlink(user / "code", dir.path() / "code-link");
  struct Case {
    const char* name;
    fs::path dir;
    std::optional<Refused> want;
  };
  const Case cases[] = {
      {"a project", user / "code", std::nullopt},
      {"a project through a link", dir.path() / "code-link", std::nullopt},
      {"the owner's home", user, Refused{Why::kHolds, user}},
      {"above the owner's home", dir.path(), Refused{Why::kHolds, user}},
      {"the SSH folder", user / ".ssh", Refused{Why::kHolds, user / ".ssh"}},
      {"inside the SSH folder", user / ".ssh/keys", Refused{Why::kInside, user / ".ssh"}},
      {"the SSH folder through a link", user / "code/ssh-link",
       Refused{Why::kHolds, user / ".ssh"}},
      {"inside the program home", home / "scratch", Refused{Why::kInside, home}},
      {"inside the key store", keys / "parlox", Refused{Why::kInside, keys}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused_place(c.dir, user, home), c.want);
  }
  // A program home elsewhere, inside the folder: held by it.
  EXPECT_EQ(refused_place(user / "code", user, user / "code/.parlox"),
            (Refused{Why::kHolds, user / "code/.parlox"}));
}

// The runtimes keep the owner's logins in their own folders: no workspace is, holds or lies in
// one, under any name a link gives it; a folder beside one is a workspace like any other.
TEST(WorkspaceCheck, RefusesTheRuntimesOwnFolders) {
  const parlox_testkit::TempDir dir;
  parlox_testkit::EnvGuard xdg("XDG_DATA_HOME", nullptr);
  const fs::path user = dir.path() / "user";
  const fs::path home = user / ".parlox";
  fs::create_directories(user / ".claude");
  fs::create_directory_symlink(user / ".claude", dir.path() / "claude-link");
  struct Case {
    std::string name;
    fs::path dir;
    std::optional<Refused> want;
  };
  // .claude-notes shares its first letters with .claude but is a different component, so it
  // passes. The .config row expects the first private place found below that folder, which makes
  // it depend on the order of kOwnFolders.
  std::vector<Case> cases = {
      {"beside claude's folder", user / ".claude-notes", std::nullopt},
      {"claude's folder through a link", dir.path() / "claude-link",
       Refused{Why::kHolds, user / ".claude"}},
      {"around opencode's folders", user / ".config",
       Refused{Why::kHolds, user / ".config/opencode"}},
  };
  // Rows are built from the list itself, so a folder added there is tested too. They expect each
  // folder to be reported as itself, which holds only while no entry lies inside another.
  for (const std::string_view own : parlox_runtime::builtin::kOwnFolders) {
    const fs::path folder = user / own.substr(2);
    cases.push_back({std::string(own), folder, Refused{Why::kHolds, folder}});
    cases.push_back(
        {std::string(own) + " inside", folder / "sessions", Refused{Why::kInside, folder}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused_place(c.dir, user, home), c.want);
  }
}

}  // namespace
}  // namespace parlox_client::workspace_check
