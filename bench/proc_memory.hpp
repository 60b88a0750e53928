// Resident memory of this process, read from /proc/self/status.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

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

}  // namespace parlox_bench
