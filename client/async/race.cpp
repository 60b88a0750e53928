#include "client/async/race.hpp"

#include <random>

namespace parlox_client::async::detail {

std::size_t race_start(std::size_t n) {
  // Only tie-breaking depends on it, so a per-thread generator seeded once is enough.
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace parlox_client::async::detail
