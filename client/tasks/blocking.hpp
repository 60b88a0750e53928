// The engine's own small pool for blocking work (directory sweeps, check commands), awaited from
// the scheduler loop so that no event-loop thread blocks. Its threads start with its first job:
// a daemon holds several pools per Agent, and most of them wait idle for a long time, each idle
// thread keeping its stack pages resident.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>

namespace parlox_client::tasks {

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
  boost::asio::thread_pool::executor_type executor() { return pool().get_executor(); }

  // Runs `job` on the pool and resumes the caller on its own executor with the result. The job
  // must own what it uses: the caller may be cancelled while it runs.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F job) {
    co_return co_await boost::asio::co_spawn(
        pool().get_executor(),
        [job = std::move(job)]() mutable -> boost::asio::awaitable<std::invoke_result_t<F&>> {
          co_return job();
        },
        boost::asio::use_awaitable);
  }

 private:
  boost::asio::thread_pool& pool() {
    std::call_once(started_, [this] { pool_.emplace(threads_); });
    return *pool_;
  }

  std::size_t threads_;
  std::once_flag started_;
  std::optional<boost::asio::thread_pool> pool_;
};

}  // namespace parlox_client::tasks
