#include "client/state/program_pages.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testkit/env_guard.hpp"

namespace parlox_client::program_pages {
namespace {

// Resident KiB of this process's mappings of `path`, from /proc/self/smaps.
long resident_kib(const std::filesystem::path& path) {
  std::ifstream smaps("/proc/self/smaps");
  long kib = 0;
  bool ours = false;
  for (std::string line; std::getline(smaps, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.find(' ') < colon) {
      ours = line.ends_with(" " + path.string());  // a mapping's header ends with its path
      continue;
    }
    if (ours && line.starts_with("Rss:")) {
      kib += std::stol(line.substr(4));
    }
  }
  return kib;
}

// A file mapped read-only and read through (as start-up runs code) leaves the resident set; a
// mapping that is written to is the process's own state and stays, and so does one written and
// then made read-only, as relocated constants are.
TEST(ProgramPages, ReadOnlyMappingsOfTheFileLeaveTheResidentSet) {
  parlox_testkit::TempDir dir;
  const auto path = dir.path() / "code";
  constexpr std::size_t kSize = 4 << 20;
  std::ofstream(path) << std::string(kSize, 'x');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* code = static_cast<const char*>(::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0));
  auto* data =
      static_cast<char*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  auto* relocated =
      static_cast<char*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ::close(fd);
  ASSERT_NE(code, MAP_FAILED);
  ASSERT_NE(data, MAP_FAILED);
  ASSERT_NE(relocated, MAP_FAILED);
  long sum = 0;
  for (std::size_t i = 0; i < kSize; i += 4096) {
    sum += code[i];
    data[i] = 'y';
  }
  relocated[kSize / 2] = 'z';  // one page written among pages read
  for (std::size_t i = 0; i < kSize; i += 4096) {
    sum += relocated[i];
  }
  ASSERT_EQ(::mprotect(relocated, kSize, PROT_READ), 0);
  ASSERT_GT(sum, 0);
  const long before = resident_kib(path);
  ASSERT_GE(before, static_cast<long>(3 * kSize / 1024));

  EXPECT_EQ(release_mappings_of(path), kSize);
  const long after = resident_kib(path);
  EXPECT_LE(after, before - static_cast<long>(kSize / 1024) + 64);
  EXPECT_GE(after, static_cast<long>(2 * kSize / 1024));  // the written copies
  EXPECT_EQ(data[0], 'y');
  EXPECT_EQ(relocated[kSize / 2], 'z');
  EXPECT_EQ(code[0], 'x');  // back from the file cache
  ::munmap(const_cast<char*>(code), kSize);
  ::munmap(data, kSize);
  ::munmap(relocated, kSize);
}

}  // namespace
}  // namespace parlox_client::program_pages
