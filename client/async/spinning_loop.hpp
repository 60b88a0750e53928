// `SpinningLoop`: runs an io_context on the threads that call `run`, each of which, after a
// burst of work, keeps looking for more for a short while before it goes to sleep.
//
// A thread that sleeps between short jobs makes every hand-over pay for waking it, and on a
// virtual machine waking a halted CPU costs tens of microseconds on both sides. A coroutine that
// hands a statement to the store's thread and awaits its answer finds a thread of its context
// still awake when the answer comes. The looking thread yields the CPU between looks, so a busy
// machine loses nothing; only one thread of the context looks at a time; and they look only
// while work comes in hundreds of bursts a second, so an idle process sleeps between its jobs.
// Work that comes often but mostly later than the look (each item waiting on a flush to disk
// longer than the look) makes looking cost the look and the wake both, and on a virtual machine
// the looking CPU slows the one that waits on the disk: the threads then rest from looking for
// a while, longer each time it happens again, and look again to see whether it pays by then.
//
// While one thread looks, the others wait aside, outside the context: work posted from outside
// the context (the store's thread handing back a statement's answer) then finds no sleeping
// thread to wake, and the poster is spared the system call (some 18 us each on a virtual
// machine, while its next job waits behind it). A thread that has run work for a while without
// the queue running empty calls one of them in to share it, and each comes back by itself after
// a short wait, so work that piles up or a handler that runs long holds the others back only
// briefly.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace parlox_client::async {

class SpinningLoop {
 public:
  // How long a thread keeps looking for work after its context's queue ran empty, while work
  // comes often: longer than a flush to disk and the work around it, so that a coroutine
  // awaiting a commit still finds its thread awake (a shorter look gave up during the flush and
  // paid for both the looking and the wake).
  static constexpr std::chrono::microseconds kDefaultSpin{1000};

  // `busy_at_first`: whether the threads look for work from the start, before the first quarter
  // of a second has shown how often it comes.
  explicit SpinningLoop(boost::asio::io_context& context,
                        std::chrono::microseconds spin = kDefaultSpin, bool busy_at_first = false);
  SpinningLoop(const SpinningLoop&) = delete;
  SpinningLoop& operator=(const SpinningLoop&) = delete;

  // Runs the context's handlers on the calling thread until the context stops or runs out of
  // work, as `io_context::run` does. Any number of threads may run it at once.
  void run();

 private:
  using Clock = std::chrono::steady_clock;

  // Counts a burst that ended at `ended`; whether work comes often enough to look for more, and
  // soon enough after each burst that looking finds it.
  bool busy_after_burst(Clock::time_point ended);
  // Counts a look that found work or ran out, ended at `ended`.
  void looked(bool found, Clock::time_point ended);
  // Runs what is ready, calling a waiting thread in when the work does not run out for a while.
  std::size_t run_ready();
  // While another thread looks for work: waits aside until called in, until the wait has
  // lasted long enough or the context stopped. Does not wait when nobody looks any more.
  void wait_aside();
  void call_one_in();
  void release_all();

  boost::asio::io_context& context_;
  const std::chrono::microseconds spin_;
  std::atomic<bool> looking_{false};  // one thread looks at a time

  std::mutex window_mutex_;
  int bursts_ = 0;
  bool busy_;
  Clock::time_point window_end_;
  int looks_ = 0;
  int found_ = 0;
  // No looking until then, after looks that mostly ran out; and how long the next such rest
  // lasts (doubling up to a limit, back to the shortest once looking pays again).
  Clock::time_point resting_until_{};
  Clock::duration rest_;

  std::mutex aside_mutex_;
  std::condition_variable aside_;
  int waiting_aside_ = 0;
  int called_in_ = 0;  // threads called in that have not woken yet
};

}  // namespace parlox_client::async
