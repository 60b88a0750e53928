#include "client/async/spinning_loop.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace parlox_client::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The context's threads, each running the loop, until the guard is gone and the work runs out.
class Threads {
 public:
  Threads(SpinningLoop& loop, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([&loop] { loop.run(); });
    }
  }
  ~Threads() { join(); }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }
  // The CPU time the threads have used so far, in milliseconds.
  double cpu_ms() {
    double total = 0;
    for (auto& t : threads_) {
      clockid_t clock{};
      timespec used{};
      if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 &&
          clock_gettime(clock, &used) == 0) {
        total += static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
      }
    }
    return total;
  }

 private:
  std::vector<std::thread> threads_;
};

// Streams of jobs posted from outside, some while a thread is looking and some after they all
// went to sleep, and jobs that post more: every job runs exactly once, on one of the threads
// that run the loop, and each thread's run returns once the work has run out.
TEST(SpinningLoop, SeveralThreadsRunEveryJobOnceAndReturnWhenTheWorkRunsOut) {
  constexpr int kPosters = 3;
  constexpr int kJobs = 3000;
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard(
      context.get_executor());
  SpinningLoop loop(context, 100us, /*busy_at_first=*/true);
  std::vector<std::atomic<int>> ran(kPosters * kJobs * 2);
  std::atomic<int> elsewhere{0};
  {
    Threads threads(loop, 3);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kJobs; ++i) {
          const int n = (p * kJobs + i) * 2;
          asio::post(context, [&, n] {
            if (!context.get_executor().running_in_this_thread()) {
              ++elsewhere;
            }
            ++ran[static_cast<std::size_t>(n)];
            asio::post(context, [&, n] { ++ran[static_cast<std::size_t>(n + 1)]; });
          });
          if (i % 100 == 0) {
            std::this_thread::sleep_for(i % 200 == 0 ? 20us : 2ms);
          }
        }
      });
    }
    for (auto& t : posters) {
      t.join();
    }
    guard.reset();
    threads.join();
  }
  EXPECT_TRUE(context.stopped());
  EXPECT_EQ(elsewhere.load(), 0);
  for (std::size_t n = 0; n < ran.size(); ++n) {
    ASSERT_EQ(ran[n].load(), 1) << "job " << n;
  }
}

// Stopping the context ends every thread's run, also while one of them is looking for work.
TEST(SpinningLoop, StoppingTheContextEndsEveryRun) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  SpinningLoop loop(context, 120s, /*busy_at_first=*/true);
  std::atomic<int> ran{0};
  Threads threads(loop, 3);
  for (int i = 0; i < 200; ++i) {
    asio::post(context, [&] { ++ran; });
  }
  while (ran.load() < 200) {
    std::this_thread::sleep_for(1ms);
  }
  const auto stopped = std::chrono::steady_clock::now();
  context.stop();
  threads.join();
  // A thread that went on looking would hold the join for two minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 60s);
  EXPECT_EQ(ran.load(), 200);
}

// Jobs that come now and then (an idle daemon's passes) find the threads asleep once they have
// seen them come so for a quarter of a second. With a window of 20 ms, a thread looking after
// each of 40 lone jobs would cost 800 ms of CPU time, three looking at once three times that;
// looking during the first quarter of a second alone costs under 200.
TEST(SpinningLoop, SleepsRightAfterLoneJobs) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  SpinningLoop loop(context, 20ms, /*busy_at_first=*/true);
  Threads threads(loop, 3);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(30ms);
    asio::post(context, [] {});
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_LT(threads.cpu_ms(), 300) << "the threads looked for more work after lone jobs";
  guard.reset();
}

// Jobs that come often (500 a second) but each later than the look lasts, as items waiting on a
// flush to disk do: a thread looking after each one would spend about half of the two seconds
// looking (1 s of CPU time) and be woken all the same. The threads rest from looking after the
// first window that shows it, and look again only now and then.
TEST(SpinningLoop, RestsFromLookingWhenWorkComesLaterThanTheLook) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  SpinningLoop loop(context, 1ms, /*busy_at_first=*/true);
  Threads threads(loop, 3);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (next < start + 2s) {
    next += 2ms;
    std::this_thread::sleep_until(next);
    asio::post(context, [] {});
  }
  EXPECT_LT(threads.cpu_ms(), 600) << "the threads kept looking for work that came later";
  guard.reset();
}

// A handler that runs long on the looking thread (here: until another job has run) does not
// hold back the jobs queued behind it: the threads waiting aside come back and run them.
TEST(SpinningLoop, ALongHandlerDoesNotHoldBackTheWorkBehindIt) {
  asio::io_context context{1};
  auto guard = asio::make_work_guard(context);
  SpinningLoop loop(context, SpinningLoop::kDefaultSpin, /*busy_at_first=*/true);
  Threads threads(loop, 3);
  std::atomic<bool> other_ran{false};
  std::atomic<bool> waited_out{false};
  for (int round = 0; round < 20; ++round) {
    other_ran = false;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    asio::post(context, [&] {
      started = true;
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (!other_ran.load() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
      waited_out = waited_out || !other_ran.load();
      done = true;
    });
    while (!started.load()) {
      std::this_thread::yield();
    }
    asio::post(context, [&] { other_ran = true; });
    while (!done.load()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  guard.reset();
  threads.join();
  EXPECT_FALSE(waited_out.load()) << "a job waited a minute behind a long handler";
}

}  // namespace
}  // namespace parlox_client::async
