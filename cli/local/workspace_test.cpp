#include "cli/local/workspace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox::setup {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::HasError;
using parlox_testkit::IsOkAndHolds;

class WorkspaceDir : public testing::Test {
 protected:
  WorkspaceDir() {
    dir_.write("u/file", "x");
    fs::create_directories(user_ / "p");
  }
  parlox_testkit::TempDir dir_;
  const fs::path user_ = dir_.path() / "u";
  const fs::path home_ = user_ / ".parlox";
};

TEST_F(WorkspaceDir, AcceptedDirectories) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"under the user's home", "  ~/p  ", "~/p"},
      {"absolute under the user's home", (user_ / "p").string(), "~/p"},
      {"dots and doubled separators", user_.string() + "//./q/", "~/q"},
      {"beside the SSH folder", (user_ / ".sshx").string(), "~/.sshx"},
      {"elsewhere, not yet there", (dir_.path() / "other").string(),
       (dir_.path() / "other").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(workspace_dir(c.in, user_, home_), IsOkAndHolds(c.out));
  }
}

TEST_F(WorkspaceDir, RefusedDirectories) {
  const std::string broad = " 范围太大了：选一个专门的目录，比如某个项目的目录";
  struct Case {
    const char* name;
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"a lone tilde", "~", user_.string() + broad},
      {"the root", "/", "/" + broad},
      {"above the user's home", dir_.path().string(), dir_.path().string() + broad},
      {"the program home", home_.string(), home_.string() + broad},
      {"dot-dot below the user's home", "~/p/../p", "目录里不要用 ..，写出它真正的位置"},
      {"dot-dot relative", "a/../b", "目录里不要用 ..，写出它真正的位置"},
      {"a file", "~/file", (user_ / "file").string() + " 不是一个目录"},
      {"empty", "  ", "   不是一个能用的目录：cannot make an empty path absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(workspace_dir(c.in, user_, home_), HasError(c.error));
  }
}

// A workspace's tasks may read all of it: no workspace holds or lies in the program home (wherever
// it is), the SSH folder or the key store, under any name a link gives them.
TEST_F(WorkspaceDir, RefusesThePlacesOfKeysAndSessions) {
  const parlox_testkit::EnvGuard no_xdg("XDG_DATA_HOME", nullptr);
  const fs::path elsewhere = dir_.path() / "srv/parlox";
  const fs::path keystore = user_ / ".local/share/parlox-keychain";
  fs::create_directories(elsewhere / "keys");
  fs::create_directories(user_ / ".ssh");
  fs::create_directories(keystore);
  fs::create_symlink(elsewhere / "keys", dir_.path() / "innocent");
  const std::string broad = " 范围太大了：选一个专门的目录，比如某个项目的目录";
  const auto inside = [](const fs::path& dir, const fs::path& place) {
    return dir.string() + " 在 " + place.string() +
           " 里面，那里放着私钥和登录信息，任务不能读到：选一个专门的目录，比如某个项目的目录";
  };
  struct Case {
    const char* name;
    std::string in;
    fs::path home;
    std::string error;
  };
  const Case cases[] = {
      {"inside the program home", (home_ / "w").string(), home_, inside(home_ / "w", home_)},
      {"the keys of a program home elsewhere", (elsewhere / "keys").string(), elsewhere,
       inside(elsewhere / "keys", elsewhere)},
      {"a link to them", (dir_.path() / "innocent").string(), elsewhere,
       inside(dir_.path() / "innocent", elsewhere)},
      {"the SSH folder", "~/.ssh", home_, (user_ / ".ssh").string() + broad},
      {"inside the SSH folder", "~/.ssh/keys", home_, inside(user_ / ".ssh/keys", user_ / ".ssh")},
      {"inside the key store", (keystore / "parlox").string(), home_,
       inside(keystore / "parlox", keystore)},
      {"around the key store", "~/.local/share", home_, (user_ / ".local/share").string() + broad},
      {"around a program home elsewhere", (dir_.path() / "srv").string(), elsewhere,
       (dir_.path() / "srv").string() + broad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(workspace_dir(c.in, user_, c.home), HasError(c.error));
  }
  const parlox_testkit::EnvGuard xdg("XDG_DATA_HOME", (dir_.path() / "data").c_str());
  EXPECT_THAT(workspace_dir((dir_.path() / "data/parlox-keychain/x").string(), user_, home_),
              HasError(inside(dir_.path() / "data/parlox-keychain/x",
                              dir_.path() / "data/parlox-keychain")));
}

TEST(WorkspaceName, NamesFromTheDirectory) {
  using parlox_client::config::Workspace;
  std::vector<Workspace> existing(3);
  existing[0].name = "proj";
  existing[0].path = "/w/proj";
  existing[1].name = "app";
  existing[1].path = "/x/app";
  existing[2].name = "app-2";
  existing[2].path = "/y/app";
  struct Case {
    const char* name;
    fs::path path;
    std::string out;
  };
  const Case cases[] = {
      {"the same directory keeps its name", "/w/proj/", "proj"},
      {"blank and exclamation mark", "/z/My Project!", "My-Project"},
      {"only dots and hyphens", "/z/.-..-", "workspace"},
      {"taken twice", "/z/app", "app-3"},
      {"underscore is not trimmed", "/z/_a_", "_a_"},
      {"non-ASCII letters", "/z/项目x", "x"},
      {"at most 56 characters", "/z/" + std::string(60, 'a'), std::string(56, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workspace_name(existing, c.path), c.out);
  }
}

}  // namespace
}  // namespace parlox::setup
