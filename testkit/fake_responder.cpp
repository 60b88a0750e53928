#include "testkit/fake_responder.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parlox_testkit {

namespace asio = boost::asio;
using parlox_client::discovery_agent::Extracted;
using parlox_client::discovery_agent::RunFailure;
using parlox_client::error::Error;

FakeResponder::Answer FakeResponder::text(std::string text, std::optional<std::uint64_t> input,
                                          std::optional<std::uint64_t> output) {
  Extracted out;
  out.text = std::move(text);
  out.input_tokens = input;
  out.output_tokens = output;
  return out;
}

FakeResponder::Answer FakeResponder::run_error(std::string message, bool never_called,
                                               std::optional<std::uint64_t> input,
                                               std::optional<std::uint64_t> output) {
  return std::unexpected(
      RunFailure{Error::invalid(std::move(message)), true, never_called, input, output});
}

void FakeResponder::fail_preflight(std::string message) {
  std::lock_guard lock(mutex_);
  preflight_failure_ = std::move(message);
}

void FakeResponder::script(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  for (Answer& a : answers) {
    answers_.push_back(std::move(a));
  }
}

void FakeResponder::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<std::string> FakeResponder::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

int FakeResponder::preflights() const {
  std::lock_guard lock(mutex_);
  return preflights_;
}

parlox_client::store::Async<void> FakeResponder::preflight() {
  std::lock_guard lock(mutex_);
  ++preflights_;
  if (preflight_failure_) {
    co_return std::unexpected(Error::invalid(*preflight_failure_));
  }
  co_return std::expected<void, Error>{};
}

parlox_client::discovery_agent::RunResult FakeResponder::respond(std::string prompt) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    prompts_.push_back(std::move(prompt));
    delay = delay_;
  }
  if (delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::lock_guard lock(mutex_);
  if (answers_.empty()) {
    co_return std::unexpected(
        parlox_client::discovery_agent::plain(Error::invalid("no scripted answer")));
  }
  Answer next = std::move(answers_.front());
  answers_.pop_front();
  co_return next;
}

}  // namespace parlox_testkit
