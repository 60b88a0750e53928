// Counts heap allocations made by the calling thread, for tests that check a path allocates
// nothing. Linking this file replaces the global operator new of the test program.
#pragma once

#include <cstdint>

namespace parlox_testkit {

// Allocations through operator new made by the calling thread since it started.
std::uint64_t thread_allocations();

// False in sanitized builds, where the sanitizer keeps operator new and nothing is counted.
bool allocations_counted();

}  // namespace parlox_testkit
