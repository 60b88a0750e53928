// Counts heap allocations made by the calling thread, for tests that check a path allocates
// nothing. Linking this file replaces the global operator new of the test program.
#pragma once

#include <cstdint>

namespace parlox_testkit {

// Allocations through operator new made by the calling thread since it started.
std::uint64_t thread_allocations();

// False only where neither our operator new nor a sanitizer's allocation hook can count.
bool allocations_counted();

}  // namespace parlox_testkit
