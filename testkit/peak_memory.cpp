#include "testkit/peak_memory.hpp"

#include <atomic>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PARLOX_PEAK_HOOKED 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace parlox_testkit {

#if defined(PARLOX_PEAK_HOOKED)

namespace {
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void on_allocate(const volatile void*, std::size_t size) {
  const std::int64_t now =
      live.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
      static_cast<std::int64_t>(size);
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void* p) {
  if (p != nullptr) {
    live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<void*>(p))),
                   std::memory_order_relaxed);
  }
}

const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_allocate, on_free) != 0;
}  // namespace

PeakMemory::PeakMemory() {
  (void)hooked;
  start_ = live.load(std::memory_order_relaxed);
  peak.store(start_, std::memory_order_relaxed);
}

std::int64_t PeakMemory::growth() const { return peak.load(std::memory_order_relaxed) - start_; }

#else

namespace {
// A field of /proc/self/status in bytes.
std::int64_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}
}  // namespace

PeakMemory::PeakMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";  // the resident peak starts again from here
  start_ = status_bytes("VmRSS");
}

std::int64_t PeakMemory::growth() const { return status_bytes("VmHWM") - start_; }

#endif

}  // namespace parlox_testkit
