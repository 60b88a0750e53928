#include "client/async/hand_over.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace parlox_client::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An executor of a pool that runs `after` on the handing-over thread once the work is queued:
// the moment where, in a real hand-over, the thread is still waking the pool.
template <class Inner>
class AfterQueued {
 public:
  AfterQueued(Inner inner, std::function<void()>* after)
      : inner_(std::move(inner)), after_(after) {}

  template <class F>
  void execute(F&& f) const {
    const bool outside = !inner_.running_in_this_thread();
    inner_.execute(std::forward<F>(f));
    if (outside) {
      (*after_)();
    }
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  auto query(asio::execution::blocking_t b) const noexcept { return asio::query(inner_, b); }
  auto require(asio::execution::blocking_t::never_t b) const {
    return AfterQueued<decltype(asio::require(inner_, b))>(asio::require(inner_, b), after_);
  }
  bool operator==(const AfterQueued& o) const noexcept {
    return inner_ == o.inner_ && after_ == o.after_;
  }

 private:
  template <class>
  friend class AfterQueued;
  Inner inner_;
  std::function<void()>* after_;
};

// A pool with the object that owns it, which records when it is gone.
struct Owner {
  explicit Owner(std::atomic<bool>& gone) : gone(gone) {}
  ~Owner() {
    pool.join();
    gone = true;
  }
  asio::thread_pool pool{1};
  std::atomic<bool>& gone;
};

// Runs `body` on an io_context of two threads and waits for it.
template <class T>
T run_on_two_threads(asio::awaitable<T> body, bool on_a_strand = false) {
  asio::io_context io(2);
  auto result = on_a_strand
                    ? asio::co_spawn(asio::make_strand(io), std::move(body), asio::use_future)
                    : asio::co_spawn(io, std::move(body), asio::use_future);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&io] { io.run(); });
  }
  threads.clear();
  return result.get();
}

asio::awaitable<int> answer() { co_return 42; }

TEST(SpawnHeld, TheContextOutlivesTheHandOverWhenTheResumedCallerDropsIt) {
  std::atomic<bool> gone{false};
  std::atomic<bool> gone_while_handing_over{false};
  std::binary_semaphore caller_done{0};
  // The handing-over thread stalls until the caller has resumed (on the other runtime thread)
  // and dropped its own reference.
  std::function<void()> after = [&] {
    ASSERT_TRUE(caller_done.try_acquire_for(30s));
    gone_while_handing_over = gone.load();
  };
  auto owner = std::make_shared<Owner>(gone);
  AfterQueued executor(owner->pool.get_executor(), &after);

  auto caller = [](std::shared_ptr<Owner> held, AfterQueued<asio::thread_pool::executor_type> ex,
                   std::binary_semaphore& done) -> asio::awaitable<int> {
    const int got = co_await spawn_held(held, ex, answer());
    held.reset();
    done.release();
    co_return got;
  };
  EXPECT_EQ(run_on_two_threads(caller(std::move(owner), executor, caller_done)), 42);
  EXPECT_FALSE(gone_while_handing_over.load());
  EXPECT_TRUE(gone.load());
}

TEST(SpawnHeld, RunsOnTheContextAndHandsBackValuesAndExceptions) {
  for (const auto cancellation : {Cancellation::forwarded, Cancellation::kept_out}) {
    SCOPED_TRACE(cancellation == Cancellation::forwarded ? "forwarded" : "kept out");
    auto pool = std::make_shared<asio::thread_pool>(1);
    auto body = [](std::shared_ptr<asio::thread_pool> pool,
                   Cancellation c) -> asio::awaitable<std::vector<bool>> {
      std::vector<bool> seen;
      auto where = [](asio::thread_pool::executor_type pool) -> asio::awaitable<bool> {
        co_return pool.running_in_this_thread();
      };
      seen.push_back(
          co_await spawn_held(pool, pool->get_executor(), where(pool->get_executor()), c));
      // The exception is told by its type alone. Its text would be read here while the
      // work's thread may still hold a reference and drop the last one, freeing the text in
      // libstdc++'s uninstrumented release, which ThreadSanitizer cannot see ordered after
      // the read.
      struct Broken {};
      auto fails = []() -> asio::awaitable<void> {
        throw Broken{};
        co_return;
      };
      try {
        co_await spawn_held(pool, pool->get_executor(), fails(), c);
        seen.push_back(false);
      } catch (const Broken&) {
        seen.push_back(true);
      }
      co_return seen;
    };
    EXPECT_EQ(run_on_two_threads(body(pool, cancellation)), (std::vector<bool>{true, true}));
  }
}

// A caller cancelled just as the work ends (a race against an expired timer): every hand-over
// returns, and nothing touches what the other thread has freed (ThreadSanitizer and
// AddressSanitizer watch this one; Asio's own forwarding posts a raw pointer to a signal that
// the caller frees as it resumes). Kept out, the cancellation never interrupts the work;
// forwarded, it may, and the work then ends early with operation_aborted.
TEST(SpawnHeld, ACancellationRacingTheEndOfTheWorkTouchesNothingFreed) {
  using boost::asio::experimental::awaitable_operators::operator||;
  constexpr int kRounds = 2000;
  for (const Cancellation cancellation : {Cancellation::kept_out, Cancellation::forwarded}) {
    const bool kept_out = cancellation == Cancellation::kept_out;
    SCOPED_TRACE(kept_out ? "kept out" : "forwarded");
    auto pool = std::make_shared<asio::thread_pool>(1);
    std::atomic<int> finished = 0;
    auto body = [](std::shared_ptr<asio::thread_pool> pool, std::atomic<int>& finished,
                   Cancellation c) -> asio::awaitable<int> {
      auto work = [](std::atomic<int>& finished) -> asio::awaitable<void> {
        // A wait that a forwarded cancellation can interrupt.
        asio::steady_timer step(co_await asio::this_coro::executor, std::chrono::microseconds(10));
        co_await step.async_wait(asio::use_awaitable);
        ++finished;
      };
      int handed_back = 0;
      for (int i = 0; i < kRounds; ++i) {
        asio::steady_timer expired(co_await asio::this_coro::executor,
                                   std::chrono::microseconds(i % 3 == 0 ? 0 : 20));
        auto first = co_await (spawn_held(pool, pool->get_executor(), work(finished), c) ||
                               expired.async_wait(asio::use_awaitable));
        handed_back += first.index() == 0 ? 1 : 0;
      }
      co_return handed_back;
    };
    // On a strand, as the runtime's callers run: Asio's own race operators are not safe for a
    // coroutine that two threads may resume at once.
    const int handed_back =
        run_on_two_threads(body(pool, finished, cancellation), /*on_a_strand=*/true);
    if (kept_out) {
      EXPECT_EQ(finished.load(), kRounds);
    }
    EXPECT_GT(handed_back, 0);
  }
}

// The second step is handed over from the first step's thread: it starts while the caller's
// only thread is held up, which a relay through the caller would wait for. A first step that
// fails or throws is the outcome, and the second never starts.
// The work and the caller's own work run side by side, either may end first, and the caller
// resumes only once both have: on a plain executor too, whose other thread would otherwise
// resume the caller while the handing-over thread still runs `meanwhile` on what the caller
// holds.
TEST(SpawnHeldMeanwhile, TheCallerResumesAfterTheWorkAndItsOwnWork) {
  struct Case {
    const char* name;
    bool work_waits;  // else `meanwhile` waits for the work to have ended
    bool throws;
    bool on_a_strand;
  };
  const Case cases[] = {
      {"the work waits for the caller's thread", true, false, false},
      {"the work ends first", false, false, false},
      {"the work ends first on a strand", false, false, true},
      {"the work throws first", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<asio::thread_pool>(1);
    std::binary_semaphore meanwhile_ran{0};
    std::binary_semaphore work_ended{0};
    std::atomic<bool> meanwhile_done{false};
    auto work = [](const Case& c, std::binary_semaphore& meanwhile_ran,
                   std::binary_semaphore& work_ended) -> asio::awaitable<int> {
      if (c.work_waits && !meanwhile_ran.try_acquire_for(30s)) {
        co_return -1;
      }
      work_ended.release();
      if (c.throws) {
        throw std::runtime_error("broken");
      }
      co_return 42;
    };
    auto meanwhile = [&] {
      if (!c.work_waits) {
        EXPECT_TRUE(work_ended.try_acquire_for(30s));
        // Time for the work's completion to reach the caller's executor.
        std::this_thread::sleep_for(50ms);
      }
      meanwhile_done = true;
      meanwhile_ran.release();
    };
    auto caller = [](std::shared_ptr<asio::thread_pool> pool, asio::awaitable<int> w,
                     std::function<void()> meanwhile,
                     std::atomic<bool>& meanwhile_done) -> asio::awaitable<std::pair<int, bool>> {
      int got = 0;
      try {
        got = co_await spawn_held_meanwhile(pool, pool->get_executor(), std::move(w),
                                            std::move(meanwhile));
      } catch (const std::runtime_error&) {
        got = -2;
      }
      co_return std::pair(got, meanwhile_done.load());
    };
    const auto [got, done_before_resuming] = run_on_two_threads(
        caller(pool, work(c, meanwhile_ran, work_ended), meanwhile, meanwhile_done), c.on_a_strand);
    EXPECT_EQ(got, c.throws ? -2 : 42);
    EXPECT_TRUE(done_before_resuming);
  }
}

TEST(SpawnHeldAfter, HandsOverFromTheFirstStepsThreadAndStopsAtItsFailure) {
  using Result = std::expected<int, std::string>;
  struct Broken {};
  struct Case {
    const char* name;
    std::function<Result()> first;
    std::optional<Result> outcome;  // none: the caller sees Broken thrown
  };
  const Case cases[] = {
      {"a first step that succeeds", [] { return Result(1); }, Result(2)},
      {"a first step that fails", [] { return Result(std::unexpected("full disk")); },
       Result(std::unexpected("full disk"))},
      {"a first step that throws", []() -> Result { throw Broken{}; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context caller_io(1);
    asio::thread_pool first_pool(1);
    asio::thread_pool second_pool(1);
    std::binary_semaphore second_started{0};
    std::atomic<bool> first_on_its_pool{false};
    std::atomic<bool> second_on_its_pool{false};
    auto first = [&]() -> Result {
      first_on_its_pool = first_pool.get_executor().running_in_this_thread();
      return c.first();
    };
    auto second = [&]() -> asio::awaitable<Result> {
      second_on_its_pool = second_pool.get_executor().running_in_this_thread();
      second_started.release();
      co_return Result(2);
    };
    auto caller = [&]() -> asio::awaitable<std::optional<Result>> {
      try {
        co_return co_await spawn_held_after<Result>(nullptr, first_pool.get_executor(), first,
                                                    second_pool.get_executor(), second);
      } catch (const Broken&) {
        co_return std::nullopt;
      }
    };
    auto outcome = asio::co_spawn(caller_io, caller(), asio::use_future);
    // Runs after the caller has handed its first step over, and holds the caller's thread until
    // the second step has started (or, when it never does, for a while).
    std::atomic<bool> started_while_held{false};
    asio::post(caller_io, [&] {
      started_while_held = second_started.try_acquire_for(c.outcome && *c.outcome ? 60s : 50ms);
    });
    caller_io.run();
    EXPECT_EQ(outcome.get(), c.outcome);
    EXPECT_TRUE(first_on_its_pool.load());
    const bool second_ran = c.outcome && *c.outcome;
    EXPECT_EQ(started_while_held.load(), second_ran);
    EXPECT_EQ(second_on_its_pool.load(), second_ran);
  }
}

}  // namespace
}  // namespace parlox_client::async
