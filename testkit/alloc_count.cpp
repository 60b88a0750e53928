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
// The sanitizers own operator new and check that every delete pairs with its own new, so there
// the count comes from their allocation hook, which sees malloc as well as new.
#include <sanitizer/allocator_interface.h>
#define PARLOX_COUNT_ALLOCATIONS 0
namespace {
void count_allocation(const volatile void*, std::size_t) { ++allocations; }
void ignore_release(const volatile void*) {}
const bool hook_installed =
    __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_release) != 0;
}  // namespace
#else
#define PARLOX_COUNT_ALLOCATIONS 1
const bool hook_installed = false;
#endif

namespace parlox_testkit {
std::uint64_t thread_allocations() { return allocations; }
bool allocations_counted() { return PARLOX_COUNT_ALLOCATIONS != 0 || hook_installed; }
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
