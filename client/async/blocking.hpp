// A small pool for blocking work (directory sweeps, check commands, terminal reads), awaited
// from a coroutine so that no event-loop thread blocks. Its threads start with its first job:
// a daemon holds several pools per Agent, and most of them wait idle for a long time, each idle
// thread keeping its stack pages resident.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "client/async/hand_over.hpp"

namespace parlox_client::async {

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call(F job) {
  co_return job();
}
}  // namespace detail

// Runs `job` on `pool` and resumes the caller on its own executor with the result. The job must
// own what it uses: the caller may be cancelled while it runs. The handing-over thread holds
// its own reference to the pool until the hand-over has returned (see spawn_held).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(
    std::shared_ptr<boost::asio::thread_pool> pool, F job) {
  auto executor = pool->get_executor();
  co_return co_await spawn_held(std::move(pool), executor, detail::call(std::move(job)));
}

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : threads_(threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() {
    if (pool_) {
      pool_->join();
    }
  }

  // The pool's executor, for helpers that take one to run their file work on.
  boost::asio::thread_pool::executor_type executor() { return pool()->get_executor(); }

  // Runs `job` on the pool (see `run_on`).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F job) {
    return run_on(pool(), std::move(job));
  }

 private:
  // Threads start with the first job: the daemon holds several pools per Agent and most stay
  // idle, each idle thread keeping its stack resident.
  const std::shared_ptr<boost::asio::thread_pool>& pool() {
    std::call_once(started_,
                   [this] { pool_ = std::make_shared<boost::asio::thread_pool>(threads_); });
    return pool_;
  }

  std::size_t threads_;
  std::once_flag started_;
  std::shared_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace parlox_client::async
