#include "client/state/store_migrations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace parlox_client::store {
namespace {

std::string hex(const Blob& b) {
  std::string out;
  for (const auto byte : b) {
    out += fmt::format("{:02x}", static_cast<unsigned>(byte));
  }
  return out;
}

// Every database records these digests of its applied migrations: a digest that changed with
// the implementation would make every existing home unopenable.
TEST(StoreMigrations, Sha384KnownAnswers) {
  struct Case {
    const char* name;
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f1489"
       "8"
       "b95b"},
      {"abc", "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "8"
       "25a7"},
      {"several blocks", std::string(1000, 'a'),
       "f54480689c6b0b11d0303285d9a81b21a93bca6ba5a1b4472765dca4da45ee328082d469c650cd3b61b16d3266a"
       "b"
       "8ced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(sha384(c.text)), c.digest);
  }
}

}  // namespace
}  // namespace parlox_client::store
