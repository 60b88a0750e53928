#include "client/async/worker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace parlox_client::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Jobs posted from several threads each run once, on the worker's thread, in the order each
// poster posted them, whether the worker was still looking for work or asleep.
TEST(Worker, RunsEveryJobInOrderOnItsThread) {
  for (const auto keep_looking : {0us, 200us, 5000us}) {
    SCOPED_TRACE(keep_looking.count());
    std::mutex mutex;
    std::vector<std::vector<int>> seen(3);
    bool all_on_worker = true;
    Worker worker(keep_looking);
    std::vector<std::thread> posters;
    for (int p = 0; p < 3; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < 200; ++i) {
          asio::post(worker.get_executor(), [&, p, i] {
            std::lock_guard lock(mutex);
            all_on_worker = all_on_worker && worker.running_in_this_thread();
            seen[p].push_back(i);
          });
          if (i % 50 == 0) {
            std::this_thread::sleep_for(2ms);  // long enough for the worker to fall asleep
          }
        }
      });
    }
    for (auto& t : posters) {
      t.join();
    }
    worker.join();
    EXPECT_TRUE(all_on_worker);
    EXPECT_FALSE(worker.running_in_this_thread());
    for (const auto& s : seen) {
      ASSERT_EQ(s.size(), 200u);
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(s[i], i);
      }
    }
  }
}

// What is still queued when the owner joins runs before the thread ends, including jobs that
// queued jobs post.
TEST(Worker, JoinRunsWhatIsQueued) {
  int ran = 0;
  Worker worker;
  auto ex = worker.get_executor();
  asio::post(ex, [&] { std::this_thread::sleep_for(20ms); });
  for (int i = 0; i < 50; ++i) {
    asio::post(ex, [&, ex] {
      ++ran;
      asio::post(ex, [&] { ++ran; });
    });
  }
  worker.join();
  EXPECT_EQ(ran, 100);
}

asio::awaitable<std::thread::id> where() { co_return std::this_thread::get_id(); }

// Coroutines can be spawned onto the worker and report back.
TEST(Worker, RunsCoroutines) {
  Worker worker;
  auto first = asio::co_spawn(worker.get_executor(), where(), asio::use_future);
  auto second = asio::co_spawn(worker.get_executor(), where(), asio::use_future);
  const auto a = first.get();
  EXPECT_NE(a, std::this_thread::get_id());
  EXPECT_EQ(second.get(), a);
}

}  // namespace
}  // namespace parlox_client::async
