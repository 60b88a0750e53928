#include "client/async/spinning_worker.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace parlox_client::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Several threads post bursts of jobs, some right after the worker ran empty (it is still
// looking), some after it went to sleep: every job runs once, on the worker's one thread, and
// each poster's jobs in the order posted.
TEST(SpinningWorker, RunsEveryJobOnItsOneThreadInTheOrderPosted) {
  constexpr int kPosters = 4;
  constexpr int kBursts = 20;
  constexpr int kPerBurst = 25;
  SpinningWorker worker(50us);
  std::mutex mutex;
  std::array<std::vector<int>, kPosters> seen;
  std::atomic<int> on_other_threads{0};
  std::thread::id worker_thread;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      EXPECT_FALSE(worker.running_in_this_thread());
      for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kPerBurst; ++i) {
          asio::post(worker.get_executor(), [&, p, n = b * kPerBurst + i] {
            std::lock_guard held(mutex);
            if (!worker.running_in_this_thread()) {
              ++on_other_threads;
            }
            if (worker_thread == std::thread::id()) {
              worker_thread = std::this_thread::get_id();
            } else if (worker_thread != std::this_thread::get_id()) {
              ++on_other_threads;
            }
            seen[static_cast<std::size_t>(p)].push_back(n);
          });
        }
        // Alternately within the worker's look-again window and well past it.
        std::this_thread::sleep_for(b % 2 == 0 ? 10us : 2ms);
      }
    });
  }
  for (auto& t : posters) {
    t.join();
  }
  worker.join();
  EXPECT_EQ(on_other_threads.load(), 0);
  for (int p = 0; p < kPosters; ++p) {
    const auto& jobs = seen[static_cast<std::size_t>(p)];
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kBursts * kPerBurst)) << "poster " << p;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      ASSERT_EQ(jobs[i], static_cast<int>(i)) << "poster " << p;
    }
  }
}

// A caller that posts a job, waits for it and posts the next (the store's statements under
// load) keeps the worker looking between jobs once work comes often: every job still runs
// once, in order, on the worker's thread, also when the caller pauses now and then.
TEST(SpinningWorker, RunsEveryJobOfAStreamInOrderWhileLooking) {
  SpinningWorker worker;
  std::atomic<int> done{0};
  std::atomic<int> out_of_order{0};
  std::atomic<int> elsewhere{0};
  const auto start = std::chrono::steady_clock::now();
  int posted = 0;
  // Long enough for the worker to count the work as coming often, however slow the machine.
  while ((posted < 2000 || std::chrono::steady_clock::now() < start + 600ms) &&
         std::chrono::steady_clock::now() < start + 30s) {
    asio::post(worker.get_executor(), [&, n = posted] {
      if (!worker.running_in_this_thread()) {
        ++elsewhere;
      }
      if (done.load() != n) {
        ++out_of_order;
      }
      done.fetch_add(1);
    });
    ++posted;
    while (done.load() < posted) {
      std::this_thread::yield();
    }
    if (posted % 500 == 0) {
      std::this_thread::sleep_for(1ms);  // past the look-again window
    }
  }
  worker.join();
  EXPECT_EQ(done.load(), posted);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(elsewhere.load(), 0);
}

// Joining (and destroying) lets what is queued run first, including what the queued jobs post.
TEST(SpinningWorker, JoinRunsWhatIsStillQueued) {
  std::atomic<int> ran{0};
  {
    SpinningWorker worker;
    for (int i = 0; i < 50; ++i) {
      asio::post(worker.get_executor(), [&] {
        std::this_thread::sleep_for(100us);
        asio::post(worker.get_executor(), [&] { ++ran; });
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 100);
}

// Jobs that come now and then (an idle daemon's passes) find the worker asleep once it has seen
// them come so for a quarter of a second: it does not spend its look-again window after each.
// With a window of 20 ms, looking after each of 40 lone jobs would cost 800 ms of the worker's
// CPU time; looking during the first quarter of a second alone costs under 200.
TEST(SpinningWorker, SleepsRightAfterLoneJobs) {
  SpinningWorker worker(20ms);
  clockid_t worker_clock{};
  std::atomic<bool> known{false};
  asio::post(worker.get_executor(),
             [&] { known = pthread_getcpuclockid(pthread_self(), &worker_clock) == 0; });
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(30ms);
    asio::post(worker.get_executor(), [] {});
  }
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(known.load());
  timespec used{};
  ASSERT_EQ(clock_gettime(worker_clock, &used), 0);
  const double ms =
      static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
  EXPECT_LT(ms, 300) << "the worker looked for more work after lone jobs";
}

}  // namespace
}  // namespace parlox_client::async
