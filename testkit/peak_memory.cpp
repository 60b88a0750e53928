/*
 * Measures by resetting the kernel's resident peak for this process and later subtracting the
 * resident size noted at the reset. Both figures are read as text from /proc/self/status. The peak
 * belongs to the whole process, so a second reset spoils a measurement under way.
 */
#include "testkit/peak_memory.hpp"

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string_view>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARLOX_PEAK_SANITIZER "AddressSanitizer"
#elif __has_feature(thread_sanitizer)
#define PARLOX_PEAK_SANITIZER "ThreadSanitizer"
#elif __has_feature(memory_sanitizer)
#define PARLOX_PEAK_SANITIZER "MemorySanitizer"
#endif
#endif

namespace parlox_testkit {

namespace {

// A field of /proc/self/status in bytes; nothing when it is absent.
std::optional<std::int64_t> status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // The file gives kB, so "VmRSS:   2048 kB" becomes 2048 * 1024 = 2097152; stoll skips the
      // blanks and stops at the unit.
      return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
  }
  return std::nullopt;
}

// Starts the resident peak again from the current resident size.
bool restart_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Without the flush the byte could still sit in the buffer and a refused write would go
  // unnoticed.
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace

std::optional<std::string> PeakMemory::unmeasurable() {
#if defined(PARLOX_PEAK_SANITIZER)
  return std::string(PARLOX_PEAK_SANITIZER) +
         " keeps shadow memory and a quarantine of freed blocks resident beside the program's "
         "own: resident memory is measured in builds without a sanitizer";
#else
  if (!status_bytes("VmHWM") || !status_bytes("VmRSS")) {
    return std::string("/proc/self/status shows no resident peak (VmHWM) here");
  }
  // This probe really resets the peak, so call it before constructing a PeakMemory, not during a
  // measurement.
  if (!restart_peak()) {
    return std::string("the resident peak cannot be started afresh here (/proc/self/clear_refs)");
  }
  return std::nullopt;
#endif
}

PeakMemory::PeakMemory() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  (void)restart_peak();
  start_ = status_bytes("VmRSS").value_or(0);
}

std::int64_t PeakMemory::growth() const { return status_bytes("VmHWM").value_or(0) - start_; }

}  // namespace parlox_testkit
