#include "client/state/program_pages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace parlox_client::program_pages {
namespace {

// Resident KiB of this test program's own read-only mappings, from /proc/self/smaps.
long program_resident_kib() {
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream smaps("/proc/self/smaps");
  long kib = 0;
  bool ours = false;
  for (std::string line; std::getline(smaps, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.find(' ') < colon) {
      // A mapping's header: range, permissions, offset, device, inode, path.
      ours = line.ends_with(" " + exe) && line.find(" r-") != std::string::npos;
      continue;
    }
    if (ours && line.starts_with("Rss:")) {
      kib += std::stol(line.substr(4));
    }
  }
  return kib;
}

// The pages start-up (here, the test runner) touched leave the program's resident set; the
// code still running comes back as it runs, far less than the whole.
TEST(ProgramPages, ReleaseShrinksTheProgramsResidentCode) {
  const long before = program_resident_kib();
  ASSERT_GT(before, 0);
  const std::size_t advised = release();
  if (advised == 0) {
    GTEST_SKIP() << "this kernel does not page out on advice";
  }
  EXPECT_GE(advised, static_cast<std::size_t>(before) * 1024);
  EXPECT_LT(program_resident_kib(), before / 2);
}

}  // namespace
}  // namespace parlox_client::program_pages
