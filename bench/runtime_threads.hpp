// The benchmarks' in-process runtime, run as the daemon runs its own: on as many threads, each
// looking for work a little before it sleeps. A completion posted from another thread (the
// store's) then finds the runtime's threads as it finds the daemon's, and costs what it costs
// there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "client/async/runtime_threads.hpp"
#include "client/async/spinning_loop.hpp"

namespace parlox_bench {

class RuntimeThreads {
 public:
  // `busy_at_first`: the daemon's loop has long seen work come often under a stream of items;
  // a runtime new for each measurement would spend its first quarter of a second finding out.
  RuntimeThreads(boost::asio::io_context& io, bool busy_at_first)
      : loop_(io, parlox_client::async::SpinningLoop::kDefaultSpin, busy_at_first) {
    const unsigned count = parlox_client::async::runtime_threads();
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] { loop_.run(); });
    }
  }
  RuntimeThreads(const RuntimeThreads&) = delete;
  RuntimeThreads& operator=(const RuntimeThreads&) = delete;
  ~RuntimeThreads() { join(); }

  // Waits until the threads have run out of work (the context's work guard gone) or it stopped.
  void join() { threads_.clear(); }

 private:
  parlox_client::async::SpinningLoop loop_;
  std::vector<std::jthread> threads_;
};

}  // namespace parlox_bench
