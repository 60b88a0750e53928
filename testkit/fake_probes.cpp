/*
 * Stands in for real health probes by handing out canned answers and recording what was asked.
 * Setters fill two independent queues and three flags; each command run takes the front of its
 * queue, and an empty queue means passed. One mutex guards all of this state, so a test can script
 * and inspect from one thread while probes run on another.
 */
#include "testkit/fake_probes.hpp"

namespace parlox_testkit {

namespace tasks = parlox_client::tasks;

// Takes no lock itself: the overload it ends in locks mutex_, which is not recursive.
void FakeProbes::script(std::vector<tasks::CheckResult> results) {
  std::vector<tasks::CheckRun> runs;
  for (const auto result : results) {
    runs.push_back(tasks::CheckRun{result, {}});
  }
  script(std::move(runs));
}

void FakeProbes::script(std::vector<tasks::CheckRun> runs) {
  std::lock_guard held(mutex_);
  // Replaces answers not yet used instead of queuing behind them; checks_ and calls_ keep their
  // history.
  script_.assign(runs.begin(), runs.end());
}

void FakeProbes::set_bot_ready(bool ready) {
  std::lock_guard held(mutex_);
  bot_ready_ = ready;
}

void FakeProbes::set_model_credential(bool usable) {
  std::lock_guard held(mutex_);
  model_credential_ = usable;
}

void FakeProbes::set_model_keys(bool found) {
  std::lock_guard held(mutex_);
  model_keys_ = found;
}

std::vector<tasks::CheckCommand> FakeProbes::checks() const {
  std::lock_guard held(mutex_);
  return checks_;
}

int FakeProbes::calls() const {
  std::lock_guard held(mutex_);
  return calls_;
}

// The body starts only when the awaitable is awaited, so a call never awaited records nothing and
// uses up no answer. With two results scripted, the third check passes. Holding the lock
// throughout works because nothing here suspends; a co_await added under it could block other
// threads or resume elsewhere.
boost::asio::awaitable<tasks::CheckRun> FakeProbes::run_check(tasks::CheckCommand command,
                                                              std::chrono::milliseconds) {
  std::lock_guard held(mutex_);
  ++calls_;
  checks_.push_back(std::move(command));
  if (script_.empty()) {
    co_return tasks::CheckRun{tasks::CheckResult::kPassed, {}};
  }
  const auto result = script_.front();
  script_.pop_front();
  co_return result;
}

void FakeProbes::script_confined(std::vector<tasks::ConfinedRun> runs) {
  std::lock_guard held(mutex_);
  confined_script_.assign(runs.begin(), runs.end());
}

std::vector<FakeProbes::Confined> FakeProbes::confined() const {
  std::lock_guard held(mutex_);
  return confined_;
}

boost::asio::awaitable<tasks::ConfinedRun> FakeProbes::run_confined(
    tasks::Command command, std::filesystem::path dir, std::chrono::milliseconds limit) {
  std::lock_guard held(mutex_);
  // Leaves calls_ alone, so calls() does not include confined runs.
  confined_.push_back(Confined{std::move(command), std::move(dir), limit});
  if (confined_script_.empty()) {
    co_return tasks::ConfinedRun{tasks::CheckResult::kPassed, ""};
  }
  auto run = std::move(confined_script_.front());
  confined_script_.pop_front();
  co_return run;
}

boost::asio::awaitable<bool> FakeProbes::bot_ready(std::filesystem::path,
                                                   std::chrono::milliseconds) {
  std::lock_guard held(mutex_);
  ++calls_;
  co_return bot_ready_;
}

bool FakeProbes::model_credential(const parlox_client::config::ModelCallBudget&) {
  std::lock_guard held(mutex_);
  ++calls_;
  return model_credential_;
}

bool FakeProbes::model_keys(const parlox_runtime::template_::Template&) {
  std::lock_guard held(mutex_);
  ++calls_;
  return model_keys_;
}

// Uses no member, hence no lock; the answer depends on the real files under home and settings.
boost::asio::awaitable<std::optional<parlox_client::runtime_files::Exposed>> FakeProbes::exposed(
    std::string program, std::filesystem::path home, parlox_client::config::Settings settings) {
  namespace files = parlox_client::runtime_files;
  co_return files::exposed(program, files::places(home, settings));
}

}  // namespace parlox_testkit
