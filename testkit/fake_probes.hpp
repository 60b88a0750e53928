// Test helper: health probes that run nothing. Check commands and confined check commands answer
// from a script (passed when none is scripted) and every call is recorded; the bot, model
// credential and model keys answer what the test set. Where the runtime's files lie is looked at
// for real, on the caller's thread. Safe to use from any thread.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "client/tasks/health.hpp"

namespace parlox_testkit {

class FakeProbes final : public parlox_client::tasks::HealthProbes {
 public:
  // The answers of the next check commands, in order, each with no output.
  void script(std::vector<parlox_client::tasks::CheckResult> results);
  // The same with what each prints.
  void script(std::vector<parlox_client::tasks::CheckRun> runs);
  void set_bot_ready(bool ready);
  void set_model_credential(bool usable);
  void set_model_keys(bool found);
  // How the next confined check commands end, in order (passed when none is scripted).
  void script_confined(std::vector<parlox_client::tasks::ConfinedRun> runs);
  // Every check command run so far, and how many probes of any kind were made (confined runs
  // are counted apart).
  std::vector<parlox_client::tasks::CheckCommand> checks() const;
  int calls() const;
  // Every confined command run so far, each with its folder and limit.
  struct Confined {
    parlox_client::tasks::Command command;
    std::filesystem::path dir;
    std::chrono::milliseconds limit;
  };
  std::vector<Confined> confined() const;

  boost::asio::awaitable<parlox_client::tasks::CheckRun> run_check(
      parlox_client::tasks::CheckCommand command, std::chrono::milliseconds limit) override;
  boost::asio::awaitable<parlox_client::tasks::ConfinedRun> run_confined(
      parlox_client::tasks::Command command, std::filesystem::path dir,
      std::chrono::milliseconds limit) override;
  boost::asio::awaitable<bool> bot_ready(std::filesystem::path home,
                                         std::chrono::milliseconds limit) override;
  bool model_credential(const parlox_client::config::ModelCallBudget& budget) override;
  bool model_keys(const parlox_runtime::template_::Template& tmpl) override;
  boost::asio::awaitable<std::optional<parlox_client::runtime_files::Exposed>> exposed(
      std::string program, std::filesystem::path home,
      parlox_client::config::Settings settings) override;

 private:
  mutable std::mutex mutex_;
  std::deque<parlox_client::tasks::CheckRun> script_;
  std::vector<parlox_client::tasks::CheckCommand> checks_;
  std::deque<parlox_client::tasks::ConfinedRun> confined_script_;
  std::vector<Confined> confined_;
  int calls_ = 0;
  bool bot_ready_ = true;
  bool model_credential_ = true;
  bool model_keys_ = true;
};

}  // namespace parlox_testkit
