// Test helper: a discovery `Responder` that runs nothing. Its preflight fails when told to;
// each `respond` takes the next scripted answer (or fails plainly when none is left), after an
// optional delay on the caller's executor, and records the prompt. Safe from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/discovery/responder.hpp"

namespace parlox_testkit {

class FakeResponder final : public parlox_client::discovery_agent::Responder {
 public:
  using Answer = std::expected<parlox_client::discovery_agent::Extracted,
                               parlox_client::discovery_agent::RunFailure>;

  // A successful run with `text` and the two counts.
  static Answer text(std::string text, std::optional<std::uint64_t> input = 10,
                     std::optional<std::uint64_t> output = 5);
  // A run error of the runtime.
  static Answer run_error(std::string message, bool never_called,
                          std::optional<std::uint64_t> input = std::nullopt,
                          std::optional<std::uint64_t> output = std::nullopt);

  void fail_preflight(std::string message);
  void script(std::vector<Answer> answers);
  void set_delay(std::chrono::milliseconds delay);

  std::vector<std::string> prompts() const;
  int preflights() const;

  parlox_client::store::Async<void> preflight() override;
  parlox_client::discovery_agent::RunResult respond(std::string prompt) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> preflight_failure_;
  std::deque<Answer> answers_;
  std::vector<std::string> prompts_;
  std::chrono::milliseconds delay_{0};
  int preflights_ = 0;
};

}  // namespace parlox_testkit
