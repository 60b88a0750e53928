/*
 * Gives the task engine an attempt whose end the test controls. Each run records its task id and
 * deadline, then waits for either the shared gate to open or its own cancel signal, and picks its
 * outcome only afterwards. The mutex guards the records and the outcomes, while the gate is a
 * separate watch that release() and hold() set.
 */
#include "testkit/held_attempt.hpp"

#include "client/async/race.hpp"

namespace parlox_testkit {

namespace tasks = parlox_client::tasks;
namespace async = parlox_client::async;

// The gate holds "open", the opposite of held.
HeldAttempt::HeldAttempt(bool held) : released_(std::make_shared<async::Watch<bool>>(!held)) {}

std::shared_ptr<HeldAttempt> HeldAttempt::create(bool held) {
  return std::shared_ptr<HeldAttempt>(new HeldAttempt(held));
}

tasks::Attempt HeldAttempt::attempt() {
  // The closure owns a reference, so the helper outlives the attempts made from it;
  // shared_from_this() needs the object to come from create().
  return [self = shared_from_this()](tasks::Inner&, const tasks::TaskRow& row,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::shared_ptr<async::Notify> cancel) {
    return self->run(row.task_id, deadline, std::move(cancel));
  };
}

void HeldAttempt::release() { released_->send(true); }

void HeldAttempt::hold() { released_->send(false); }

void HeldAttempt::set_outcomes(std::vector<tasks::Outcome> outcomes) {
  std::lock_guard held(mutex_);
  outcomes_ = std::move(outcomes);
}

std::vector<std::string> HeldAttempt::started() const {
  std::lock_guard held(mutex_);
  return started_;
}

std::vector<std::chrono::steady_clock::time_point> HeldAttempt::deadlines() const {
  std::lock_guard held(mutex_);
  return deadlines_;
}

int HeldAttempt::cancelled() const {
  std::lock_guard held(mutex_);
  return cancelled_;
}

boost::asio::awaitable<tasks::Outcome> HeldAttempt::run(
    std::string task_id, std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<async::Notify> cancel) {
  {
    // Recorded before the wait, so a test can see a held attempt in started(). The block drops the
    // lock before the coroutine suspends.
    std::lock_guard held(mutex_);
    started_.push_back(std::move(task_id));
    deadlines_.push_back(deadline);
  }
  auto released = released_->subscribe();
  auto ended =
      co_await async::race(released.wait_for([](bool open) { return open; }), cancel->ready());
  std::lock_guard held(mutex_);
  // Index 1 is the second operand of the race, the cancel signal; a cancelled run uses up no
  // outcome.
  if (ended.index() == 1) {
    ++cancelled_;
    tasks::Outcome canceled;
    canceled.state = "canceled";
    co_return canceled;
  }
  if (outcomes_.empty()) {
    tasks::Outcome done;
    done.text = "done";
    done.woke = true;
    co_return done;
  }
  tasks::Outcome next = outcomes_.front();
  // The last outcome stays and repeats: with A and B set, three runs end with A, B and B.
  if (outcomes_.size() > 1) {
    outcomes_.erase(outcomes_.begin());
  }
  co_return next;
}

}  // namespace parlox_testkit
