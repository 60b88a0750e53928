#include "client/async/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <iterator>
#include <thread>

#include "testkit/async_run.hpp"

namespace parlox_client::async {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The threads of this process, from the kernel's own list.
long threads_now() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<long>(std::distance(begin(tasks), end(tasks)));
}

TEST(BlockingPool, StartsItsThreadsWithTheFirstJobAndJoinsThemWhenDropped) {
  // A sanitizer's runtime may add a helper thread of its own at the process's first thread: that
  // one comes before the count.
  std::thread([] {}).join();
  const long before = threads_now();
  {
    BlockingPool pool(2);
    EXPECT_EQ(threads_now(), before) << "an unused pool holds no thread";
    const auto on_pool = [&pool]() -> asio::awaitable<std::thread::id> {
      co_return co_await pool.run([] { return std::this_thread::get_id(); });
    };
    // Two first jobs at once, from two threads of the runtime: one pool of two threads serves
    // both.
    const auto [a, b] = parlox_testkit::run_async(
        [&]() -> asio::awaitable<std::tuple<std::thread::id, std::thread::id>> {
          co_return co_await (on_pool() && on_pool());
        },
        2);
    EXPECT_NE(a, std::this_thread::get_id());
    EXPECT_NE(b, std::this_thread::get_id());
    EXPECT_EQ(threads_now(), before + 2);
  }
  EXPECT_EQ(threads_now(), before);
}

}  // namespace
}  // namespace parlox_client::async
