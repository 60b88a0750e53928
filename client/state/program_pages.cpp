#include "client/state/program_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace parlox_client::program_pages {

namespace {

struct Mapping {
  unsigned long from = 0;
  unsigned long to = 0;
  bool writable = true;
  bool file = false;
  bool wanted = false;
  // KiB of pages this process holds a copy of (relocated data made read-only afterwards):
  // dropping them would lose what was written, not just what the file holds.
  long private_copies = -1;
};

// Drops this process's mapping of `m`'s pages: each comes back from the file cache on its next
// touch.
std::size_t drop(const Mapping& m) {
  if (!m.file || !m.wanted || m.writable || m.private_copies != 0) {
    return 0;
  }
  const auto length = m.to - m.from;
  // Unlike paging out, which only the file's owner may ask of the kernel, dropping a mapping of
  // pages that are the file's own is every process's right: an installed program and its
  // libraries, owned by root, give back their pages all the same.
  if (::madvise(reinterpret_cast<void*>(m.from), length, MADV_DONTNEED) != 0) {
    return 0;
  }
  // No reading ahead from now on: a page of constants that has to come back from disk brings
  // only itself (recent kernels read around code all the same). Neighbours the file cache still
  // holds are mapped along with it either way (the kernel faults around, 64 KiB at a time).
  (void)::madvise(reinterpret_cast<void*>(m.from), length, MADV_RANDOM);
  return length;
}

// Drops every read-only mapping, holding no private copy, of a file whose path `wanted`
// accepts.
template <class Wanted>
std::size_t release_where(Wanted wanted) {
  // smaps, not maps: only it tells a mapping's private copies.
  std::ifstream smaps("/proc/self/smaps");
  std::size_t dropped = 0;
  Mapping current;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &from, &to, perms, &path_at) >= 3) {
      dropped += drop(current);
      const std::string_view path =
          path_at == 0 ? std::string_view() : std::string_view(line).substr(path_at);
      current = Mapping{
          from, to, perms[1] == 'w', path.starts_with('/'), path_at != 0 && wanted(path), -1};
      continue;
    }
    if (line.starts_with("Anonymous:")) {
      current.private_copies = std::stol(line.substr(10));
    }
  }
  dropped += drop(current);
  return dropped;
}

}  // namespace

std::size_t release() {
  return release_where([](std::string_view path) { return path.starts_with('/'); });
}

std::size_t release_mappings_of(const std::filesystem::path& path) {
  return release_where([&](std::string_view mapped) { return mapped == path.native(); });
}

}  // namespace parlox_client::program_pages
