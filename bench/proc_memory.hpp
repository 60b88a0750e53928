// Resident memory of this process, read from /proc/self/status; and where another process's
// resident memory lies, read from its /proc/<pid>/smaps.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlox_bench {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or 0 when absent.
inline long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

inline long rss_kib() { return status_kib("VmRSS"); }

// Starts the peak (VmHWM) afresh from the current resident size, so a later reading is the
// peak of what ran since.
inline bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Resident (Rss) and proportional (Pss) KiB of a process by where the pages lie: the program's
// own file, each shared library, the heap and other anonymous memory (malloc arenas, thread
// stacks), and the main thread's stack.
struct MemoryMap {
  long rss = 0, pss = 0;
  long program = 0;                                      // the mapped program file
  long libraries = 0;                                    // every other mapped file
  long heap = 0;                                         // [heap] and anonymous mappings
  long stack = 0;                                        // [stack]
  std::vector<std::pair<long, std::string>> by_library;  // largest first
};

inline MemoryMap memory_map(pid_t pid, std::string_view program) {
  MemoryMap out;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> libraries;
  std::string name;
  for (std::string line; std::getline(smaps, line);) {
    // A field reads "Name:   value"; a mapping's header has its first space before any colon.
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.find(' ') < colon) {
      // A mapping's header: range, permissions, offset, device, inode, then the path if any.
      std::size_t at = 0;
      for (int i = 0; i < 5 && at != std::string::npos; ++i) {
        at = line.find(' ', at);
        at = at == std::string::npos ? at : line.find_first_not_of(' ', at);
      }
      name = at == std::string::npos ? std::string() : line.substr(at);
      continue;
    }
    const std::string_view key(line.data(), colon);
    const long kib = std::strtol(line.c_str() + colon + 1, nullptr, 10);
    if (key == "Pss") {
      out.pss += kib;
    }
    if (key != "Rss") {
      continue;
    }
    out.rss += kib;
    if (name == program) {
      out.program += kib;
    } else if (name.starts_with("/")) {
      out.libraries += kib;
      libraries[name.substr(name.rfind('/') + 1)] += kib;
    } else if (name == "[stack]") {
      out.stack += kib;
    } else if (name.empty() || name == "[heap]" || name.starts_with("[anon")) {
      out.heap += kib;
    }
  }
  for (auto& [lib, kib] : libraries) {
    out.by_library.emplace_back(kib, lib);
  }
  std::ranges::sort(out.by_library, std::greater<>());
  return out;
}

}  // namespace parlox_bench
