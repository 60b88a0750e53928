// Test helper: a runtime like the program's, an io_context run by several threads for the
// whole test, on which test bodies run one at a time:
//   ThreadedRuntime rt;  auto v = rt.run([&]() -> asio::awaitable<int> { co_return 1; });
// Objects bound to the runtime (stores, links, servers) may outlive one body.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace parlox_testkit {

class ThreadedRuntime {
 public:
  explicit ThreadedRuntime(int threads = 4) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~ThreadedRuntime() {
    guard_.reset();
    for (auto& t : threads_) {
      t.join();
    }
  }
  ThreadedRuntime(const ThreadedRuntime&) = delete;
  ThreadedRuntime& operator=(const ThreadedRuntime&) = delete;

  // Runs `f()` on the runtime and waits for its value (which need not be default-constructible).
  template <class F>
  auto run(F f) {
    using T = typename std::invoke_result_t<F&>::value_type;
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(f), boost::asio::use_future).get();
    } else {
      std::optional<T> out;
      boost::asio::co_spawn(
          io_, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await f()); },
          boost::asio::use_future)
          .get();
      return std::move(*out);
    }
  }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace parlox_testkit
