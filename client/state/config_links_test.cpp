/*
 * Builds a small tree of real folders and symbolic links in a temporary directory, then checks
 * which configured folders `find` reports and how `written` shortens a path. Both tests share the
 * fixture, whose home is itself reached through a link, so a link above the home can be told from
 * one below it.
 */
#include "client/state/config_links.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/env_guard.hpp"

namespace parlox_client::config_links {
namespace {

namespace fs = std::filesystem;

// A home reached through a link (`home` -> `var/home`), a folder on another disk reached
// through a link in it, and a project folder in it.
class ConfigLinks : public testing::Test {
 protected:
  // Real folders come before the links, because `canonical` needs an existing path and `home_ /
  // "code"` can only be created once `home` leads somewhere.
  ConfigLinks() {
    fs::create_directories(tmp_.path() / "var/home/ann/proj");
    fs::create_directories(tmp_.path() / "disk/code");
    fs::create_directory_symlink(tmp_.path() / "var/home", tmp_.path() / "home");
    disk_ = fs::canonical(tmp_.path() / "disk/code");
    fs::create_directory_symlink(disk_, home_ / "code");
    // The target is never created, so this link dangles and a workspace on it must not be
    // reported.
    fs::create_directory_symlink(tmp_.path() / "missing", home_ / "gone");
  }
  parlox_testkit::TempDir tmp_;
  // Initialised from `tmp_`, so it has to stay declared after it.
  const fs::path home_ = tmp_.path() / "home/ann";
  fs::path disk_;
};

TEST_F(ConfigLinks, FindsTheFoldersALinkLeadsToBelowTheHomeOrOutsideIt) {
  fs::create_directory_symlink(home_ / "proj", tmp_.path() / "proj-link");
  fs::create_directories(disk_ / "bin");
  const fs::path real_proj = fs::canonical(home_ / "proj");
  config::Settings settings;
  for (const auto& [name, path] : {std::pair{"code", home_ / "code"},
                                   {"proj", home_ / "proj"},
                                   {"gone", home_ / "gone"},
                                   {"outside", tmp_.path() / "proj-link"},
                                   {"missing", home_ / "not-yet"}}) {
    config::Workspace& w = settings.workspaces.emplace_back();
    w.name = name;
    w.path = path;
  }
  settings.runtime_read_dirs["claude"] = {home_ / "code/bin", disk_};
  // `proj` is left out because its only link is above the home, `gone` and `missing` because they
  // lead to no folder, and the read folder `disk_` because it is already a real path.
  const std::vector<Linked> want = {
      {Linked::Kind::kWorkspace, "code", home_ / "code", disk_},
      {Linked::Kind::kWorkspace, "outside", tmp_.path() / "proj-link", real_proj},
      {Linked::Kind::kReadDir, "claude", home_ / "code/bin", disk_ / "bin"},
  };
  EXPECT_EQ(find(settings, home_), want);
}

TEST_F(ConfigLinks, WritesAPathUnderTheHomeWithATilde) {
  const fs::path real_home = fs::canonical(home_);
  // `annie` starts with the same letters as the home `ann`, so a plain text prefix test would
  // wrongly shorten it.
  struct Case {
    const char* name;
    fs::path path;
    std::string want;
  } cases[] = {
      {"under the home as written", home_ / "proj/", "~/proj"},
      {"under its real path", real_home / "proj", "~/proj"},
      {"the home", home_, "~"},
      {"elsewhere", disk_, disk_.string()},
      {"beside the home", tmp_.path() / "home/annie", (tmp_.path() / "home/annie").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.path, home_), c.want);
  }
}

}  // namespace
}  // namespace parlox_client::config_links
