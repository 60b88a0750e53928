// Test fixture of the metering tests: a fresh state.db opened on the fixture's own io_context,
// on which every step of a test runs (the store's timers belong to the context it opened on).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "client/state/store.hpp"
#include "proto/keys.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_client::metering {

inline constexpr const char* kTestAgent = "alice.ann@node.example";

class StoreFixture : public testing::Test {
 public:
  template <typename F>
  auto run_async(F make) {
    auto result = boost::asio::co_spawn(io_, std::move(make), boost::asio::use_future);
    io_.restart();
    // Until this step is done, not until the context runs dry: a capture's reader may still
    // be waiting on its pipe.
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.run_one();
    }
    return result.get();
  }

  void SetUp() override {
    auto opened = run_async([&]() { return store::Store::open(dir_.path() / "state.db"); });
    ASSERT_TRUE(opened.has_value());
    store_ = *opened;
  }
  void TearDown() override {
    run_async([&]() -> boost::asio::awaitable<void> { co_await store_.close(); });
  }

  std::vector<store::Row> rows(std::string sql, store::Params params = {}) {
    auto r = run_async([&]() { return store_.query(sql, params); });
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::vector<store::Row>{};
  }
  // The first column of the first row as text ("<none>" without a row, "<null>" for NULL).
  std::string value(std::string sql, store::Params params = {}) {
    const auto r = rows(std::move(sql), std::move(params));
    if (r.empty()) {
      return "<none>";
    }
    const auto& v = r.front().values().front().variant();
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      return std::to_string(*i);
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
      return *s;
    }
    return "<null>";
  }

  boost::asio::io_context io_;
  parlox_testkit::TempDir dir_;
  store::Store store_;
  parlox_proto::keys::SigningKey key_ = *parlox_proto::keys::SigningKey::generate();
};

}  // namespace parlox_client::metering
