#include "client/state/program_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace parlox_client::program_pages {

std::size_t release() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? 0 : release_mappings_of(exe);
}

std::size_t release_mappings_of(const std::filesystem::path& path) {
#ifdef MADV_PAGEOUT
  std::ifstream maps("/proc/self/maps");
  std::size_t advised = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &from, &to, perms, &path_at) < 3 ||
        path_at == 0 ||
        line.compare(static_cast<std::size_t>(path_at), std::string::npos, path.native()) != 0) {
      continue;
    }
    // Written pages (relocated data, globals) are the program's state, not copies of the file.
    if (perms[1] == 'w') {
      continue;
    }
    if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_PAGEOUT) == 0) {
      advised += to - from;
    }
  }
  return advised;
#else
  (void)path;
  return 0;
#endif
}

}  // namespace parlox_client::program_pages
