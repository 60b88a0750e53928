#include "testkit/alloc_count.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::uint64_t allocations = 0;
}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PARLOX_SANITIZED_BUILD 1
#endif
#endif

#if defined(PARLOX_SANITIZED_BUILD)
// The sanitizers own operator new and check that every delete pairs with its own new, so the
// counter stays out of sanitized builds.
#define PARLOX_COUNT_ALLOCATIONS 0
#else
#define PARLOX_COUNT_ALLOCATIONS 1
#endif

namespace parlox_testkit {
std::uint64_t thread_allocations() { return allocations; }
bool allocations_counted() { return PARLOX_COUNT_ALLOCATIONS != 0; }
}  // namespace parlox_testkit

#if PARLOX_COUNT_ALLOCATIONS

// The standard library's other forms (array, nothrow) route through this one.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
