#include "client/launch/bound_paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit/env_guard.hpp"

namespace parlox_client::bound_paths {
namespace {

namespace fs = std::filesystem;

// The device and inode of a descriptor and of a path, to show which object was opened.
std::pair<dev_t, ino_t> identity(int fd) {
  struct stat st{};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}
std::pair<dev_t, ino_t> identity(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_dev, st.st_ino};
}

class BoundPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    for (const char* d : {"own/runs/peer", "owner/secret", "ws/site", "install/pkg"}) {
      fs::create_directories(root_ / d);
    }
    std::ofstream(root_ / "owner/secret/key") << "key";
    std::ofstream(root_ / "install/pkg/tool") << "#!/bin/sh\n";
  }
  fs::path own() const { return root_ / "own"; }

  parlox_testkit::TempDir dir_;
  fs::path root_;
};

// A folder of the run's home that a run swapped for a link or a file is made anew, the link's
// target untouched; what is opened is that new folder.
TEST_F(BoundPathsTest, AnOwnedFolderSwappedForALinkOrAFileIsMadeAnew) {
  const fs::path backups = own() / "runs/peer/backups";
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    if (link) {
      fs::create_directory_symlink(root_ / "owner/secret", backups);
    } else {
      std::ofstream(backups) << "x";
    }
    BoundPaths bound(own());
    auto real = bound.open(backups, Open::kOwned);
    ASSERT_TRUE(real.has_value()) << real.error().text;
    EXPECT_EQ(*real, backups);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(backups)));
    EXPECT_TRUE(fs::is_empty(backups));
    EXPECT_EQ(identity(bound.descriptors().at(backups)), identity(backups));
    EXPECT_TRUE(fs::exists(root_ / "owner/secret/key"));
    fs::remove(backups);
  }
  // Missing, it is reported as missing and not made.
  BoundPaths bound(own());
  auto missing = bound.open(backups, Open::kOwned);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().missing);
  EXPECT_FALSE(fs::exists(fs::symlink_status(backups)));
}

// Outside the daemon's folder nothing is repaired: a link anywhere on the way of an exact path
// refuses it, also one kOwned path that lies elsewhere; a resolved path follows the owner's
// links first and opens the folder or file they lead to.
TEST_F(BoundPathsTest, ExactPathsRefuseLinksAndResolvedOnesOpenWhereTheyLead) {
  fs::create_directory_symlink(root_ / "owner", root_ / "ws/linked");
  fs::create_symlink(root_ / "install/pkg/tool", root_ / "install/tool-link");
  BoundPaths bound(own());
  struct Case {
    const char* name;
    fs::path path;
    Open how;
    std::optional<fs::path> want;  // the real path; nothing when refused
  };
  const Case cases[] = {
      {"a plain folder", root_ / "ws/site/", Open::kExact, root_ / "ws/site"},
      {"a link as the folder", root_ / "ws/linked", Open::kExact, std::nullopt},
      {"a link on the way", root_ / "ws/linked/secret", Open::kExact, std::nullopt},
      {"a link on the way, not owned", root_ / "ws/linked/secret", Open::kOwned, std::nullopt},
      {"a link resolved", root_ / "ws/linked/secret", Open::kResolved, root_ / "owner/secret"},
      {"a file resolved", root_ / "install/tool-link", Open::kResolved, root_ / "install/pkg/tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto real = bound.open(c.path, c.how);
    ASSERT_EQ(real.has_value(), c.want.has_value());
    if (!real) {
      EXPECT_FALSE(real.error().missing);
      EXPECT_EQ(real.error().text, c.path.string() +
                                       ": a link or something other than a folder is in its "
                                       "place");
      continue;
    }
    EXPECT_EQ(*real, *c.want);
    EXPECT_EQ(identity(bound.descriptors().at(*real)), identity(*c.want));
    EXPECT_NE(bound.shared(bound.descriptors().at(*real)), nullptr);
  }
  EXPECT_TRUE(fs::is_symlink(root_ / "ws/linked"));
}

// A read folder is resolved the way the kernel would, but no link is followed where the way lies
// in a folder a run can write (a workspace, the program home with the runs' folders): a run may
// have planted it. The owner's own links elsewhere are followed, the home is named by its real
// path, and what the folder leads to may not be, hold or lie inside a private place.
TEST_F(BoundPathsTest, AReadFolderFollowsNoLinkWhereARunCanWriteNorLeadsToAPrivatePlace) {
  // The owner's home lies under a linked folder, as /home -> /var/home does.
  const fs::path real_home = root_ / "var/homes/u";
  const fs::path home = root_ / "homes/u";
  fs::create_directories(real_home);
  fs::create_directory_symlink(root_ / "var/homes", root_ / "homes");
  for (const char* d : {"code/docs", "tools", ".ssh", ".parlox/keys", ".parlox/runtimes/r"}) {
    fs::create_directories(real_home / d);
  }
  fs::create_directories(root_ / "sys/usr/lib64");
  fs::create_directories(root_ / "canary");
  const std::pair<const char*, fs::path> links[] = {
      {"sys/lib64", "usr/lib64"},  // a system link, relative
      {"sys/code", home / "code"},
      {"sys/docs", home / "code/linked"},
      {"sys/keys", home / ".parlox/keys"},
      {"sys/root", "/"},
      {"var/homes/u/code/linked", root_ / "canary"},
      {"var/homes/u/code/up", ".."},
      {"var/homes/u/.parlox/runtimes/r/backups", root_ / "canary"},
      {"var/homes/u/shared", root_ / "canary"},
      {"var/homes/u/ssh", home / ".ssh"},
  };
  for (const auto& [at, to] : links) {
    fs::create_directory_symlink(to, root_ / at);
  }
  const ReadBounds bounds{home, home / ".parlox", {home / "code"}};
  struct Case {
    const char* name;
    fs::path path;
    std::optional<fs::path> want;  // the real path; nothing when refused
    std::string why = "";          // in the refusal's text
  };
  const std::string in_its_place = "a link or something other than a folder is in its place";
  const std::string holds = "it is or holds the private place ";
  const std::string inside = "it lies inside the private place ";
  const Case cases[] = {
      {"a folder in a workspace", home / "code/docs", real_home / "code/docs"},
      {"a link in a workspace", home / "code/linked", std::nullopt, in_its_place},
      {"a folder behind a link in a workspace", home / "code/linked/sub", std::nullopt,
       in_its_place},
      {"a link out of a workspace", home / "code/up/tools", std::nullopt, in_its_place},
      {"a link outside into a workspace's link", root_ / "sys/docs", std::nullopt, in_its_place},
      {"a system link outside", root_ / "sys/lib64", root_ / "sys/usr/lib64"},
      {"a workspace reached through a link outside", root_ / "sys/code/docs",
       real_home / "code/docs"},
      {"the home under a linked folder", home / "tools", real_home / "tools"},
      {"the owner's own link in the home", home / "shared", root_ / "canary"},
      {"a link in a run home", home / ".parlox/runtimes/r/backups", std::nullopt, in_its_place},
      {"a run home", home / ".parlox/runtimes/r", std::nullopt,
       inside + (home / ".parlox").string()},
      {"the home itself", home, std::nullopt, holds + home.string()},
      {"a folder holding the home", root_ / "sys/root", std::nullopt, holds + home.string()},
      {"a link to the SSH folder", home / "ssh", std::nullopt, holds + (home / ".ssh").string()},
      {"a link outside to the keys", root_ / "sys/keys", std::nullopt,
       inside + (home / ".parlox").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundPaths bound(home / ".parlox", bounds);
    auto real = bound.open(c.path, Open::kRead);
    ASSERT_EQ(real.has_value(), c.want.has_value()) << (real ? real->string() : real.error().text);
    if (!real) {
      EXPECT_FALSE(real.error().missing);
      EXPECT_EQ(real.error().text, c.path.string() + ": " + c.why);
      EXPECT_TRUE(bound.descriptors().empty());
      continue;
    }
    EXPECT_EQ(*real, *c.want);
    EXPECT_EQ(identity(bound.descriptors().at(*real)), identity(*c.want));
  }
  auto missing = open_read(home / "code/none", bounds);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().missing);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / "canary")));
}

}  // namespace
}  // namespace parlox_client::bound_paths
