// The home of an end-to-end test opened in the test's own process, to set it up before the
// program runs and to read what the program left in it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <utility>

#include "client/daemon/client.hpp"
#include "testkit/threaded_runtime.hpp"

namespace parlox_e2e {

// Opens `home` (its node at `node`) on `rt` for `body`, which takes the client, then closes the
// home's store again.
template <class F>
void with_client(parlox_testkit::ThreadedRuntime& rt, const std::filesystem::path& home,
                 parlox_client::config::NodeEndpoint node, F body) {
  rt.run([&]() -> boost::asio::awaitable<void> {
    parlox_client::config::Settings s;
    s.node = std::move(node);
    auto client = co_await parlox_client::Client::open(home, s);
    EXPECT_TRUE(client.has_value());
    if (client) {
      co_await body(*client);
      co_await client->store().close();
    }
  });
}

}  // namespace parlox_e2e
