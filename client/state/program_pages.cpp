#include "client/state/program_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace parlox_client::program_pages {

namespace {

// Advises out every read-only mapping of a file whose path `wanted` accepts.
template <class Wanted>
std::size_t release_where(Wanted wanted) {
#ifdef MADV_PAGEOUT
  std::ifstream maps("/proc/self/maps");
  std::size_t advised = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &from, &to, perms, &path_at) < 3 ||
        path_at == 0 || !wanted(std::string_view(line).substr(static_cast<std::size_t>(path_at)))) {
      continue;
    }
    // Written pages (relocated data, globals) are the program's state, not copies of the file.
    if (perms[1] == 'w') {
      continue;
    }
    // No reading ahead from now on: a page that has to come back from disk brings only itself.
    // Neighbours the file cache still holds are mapped along with it all the same (the kernel
    // faults around, 64 KiB at a time), which this advice does not turn off.
    if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_PAGEOUT) == 0) {
      advised += to - from;
      (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_RANDOM);
    }
  }
  return advised;
#else
  (void)wanted;
  return 0;
#endif
}

}  // namespace

std::size_t release() {
  return release_where([](std::string_view path) { return path.starts_with('/'); });
}

std::size_t release_mappings_of(const std::filesystem::path& path) {
  return release_where([&](std::string_view mapped) { return mapped == path.native(); });
}

}  // namespace parlox_client::program_pages
