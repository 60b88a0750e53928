// The egress proxy's folders: made under the temporary directory in this process's name, and
// swept when the process that made them no longer runs.
#include "client/launch/egress_dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testkit/env_guard.hpp"

namespace parlox_client::sandboxed {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(EgressDirs, MadeInThisProcesssNameAndPrivate) {
  parlox_testkit::TempDir tmp;
  parlox_testkit::EnvGuard tmpdir("TMPDIR", tmp.path().c_str());
  auto made = make_egress_dir();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->parent_path(), tmp.path());
  EXPECT_TRUE(
      made->filename().string().starts_with("parlox-egress-" + std::to_string(::getpid()) + "-"));
  struct stat st{};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  parlox_testkit::EnvGuard missing("TMPDIR", (tmp.path() / "missing").c_str());
  EXPECT_FALSE(make_egress_dir().has_value());
}

TEST(EgressDirs, SweepRemovesOnlyTheFoldersOfEndedProcesses) {
  parlox_testkit::TempDir tmp;
  parlox_testkit::EnvGuard tmpdir("TMPDIR", tmp.path().c_str());
  const std::string dead = std::to_string(ended_process());
  const fs::path stale = tmp.path() / ("parlox-egress-" + dead + "-a1b2c3");
  tmp.write(stale.filename() / "egress.sock", "");
  const fs::path kept[] = {
      tmp.path() / ("parlox-egress-" + std::to_string(::getppid()) + "-d4e5f6"),  // runs
      tmp.path() / ("parlox-egress-" + std::to_string(::getpid()) + "-g7h8i9"),   // this one
      tmp.path() / "parlox-egress-j0k1l2",                                        // no owner
      tmp.path() / ("other-" + dead + "-m3n4o5"),
  };
  for (const fs::path& dir : kept) {
    fs::create_directories(dir);
  }
  // A link in a dead process's name is neither followed nor removed.
  const fs::path target = tmp.path() / "target";
  tmp.write("target/keep", "x");
  fs::create_directory_symlink(target, tmp.path() / ("parlox-egress-" + dead + "-p6q7r8"));

  EXPECT_EQ(sweep_egress_dirs(), 1u);
  EXPECT_FALSE(fs::exists(stale));
  for (const fs::path& dir : kept) {
    EXPECT_TRUE(fs::exists(dir)) << dir;
  }
  EXPECT_TRUE(fs::is_symlink(tmp.path() / ("parlox-egress-" + dead + "-p6q7r8")));
  EXPECT_TRUE(fs::exists(target / "keep"));
}

}  // namespace
}  // namespace parlox_client::sandboxed
