// The runtime side of a discovery turn: `Responder`, which checks that the Agent's runtime can
// be called and runs it once on a prompt; `RegisteredAgent`, the implementation for a
// registered Agent, which runs the runtime's check-mode invocation through the daemon's
// one-shot solver in a restricted mode; and `restricted`, which switches "codex" into it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/state/config.hpp"
#include "client/state/store.hpp"
#include "client/tasks/health.hpp"
#include "client/tasks/launch.hpp"
#include "runtime/result.hpp"
#include "runtime/template.hpp"

namespace parlox_client::discovery_agent {

using error::Error;
using parlox_runtime::result::Extracted;
using parlox_runtime::template_::Template;

// "Agent 程序不可用，尚未调用模型；请检查安装路径后重试".
extern const std::string_view kRuntimeMissing;
// "Agent 登录不可用，尚未调用模型；请完成登录后重试".
extern const std::string_view kLoggedOut;

// A run that ended without an answer: the error shown to the owner and, for a run error of the
// runtime (`run`), whether the model was never called and the token counts read from the run.
struct RunFailure {
  Error error;
  bool run = false;
  bool never_called = false;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
};

// A plain failure (not a run error) with `error`.
inline RunFailure plain(Error error) {
  return RunFailure{std::move(error), false, false, std::nullopt, std::nullopt};
}

using RunResult = boost::asio::awaitable<std::expected<Extracted, RunFailure>>;

class Responder {
 public:
  virtual ~Responder() = default;
  // Before a turn is claimed: whether the runtime can be called at all; the error's text tells
  // the owner why the model was not called.
  virtual store::Async<void> preflight() = 0;
  // One run of the runtime on `prompt`: its extracted output, or a run error (with whether the
  // model was called and the counts read from the run) or a plain-text error.
  virtual RunResult respond(std::string prompt) = 0;
};

// The daemon's one-shot runtime run (the solver that also answers registration challenges):
// the template's check-mode invocation once through `launcher`, in a run directory under
// `home`, within `budget` (it gives up 5 s before the end).
using Solve = std::function<RunResult(
    const Template& tmpl, const tasks::Launcher& launcher, const std::filesystem::path& home,
    const std::optional<std::string>& model, std::string prompt, std::chrono::milliseconds budget)>;

struct ResponderOptions {
  std::chrono::milliseconds budget{180'000};      // of one run, passed to the solver
  std::chrono::milliseconds check_limit{20'000};  // per health check command
  std::shared_ptr<tasks::HealthProbes> probes;    // default: this machine's
};

// `tmpl` with, for a template named exactly "codex", 34 arguments appended to its check-mode
// arguments: "-c" "features.<name>=false" for 16 features, then "-c" `web_search="disabled"`.
Template restricted(Template tmpl);

class RegisteredAgent final : public Responder {
 public:
  // `dir` is the program home; `settings` name the workspaces the runtime's files must stay out
  // of when config.toml names none.
  RegisteredAgent(std::filesystem::path dir, Template tmpl, config::Settings settings,
                  std::unique_ptr<tasks::Launcher> launcher, std::optional<std::string> model,
                  Solve solve, ResponderOptions options = {});

  // The runtime's health check: kRuntimeMissing for "runtime_missing", kLoggedOut for any
  // other problem.
  store::Async<void> preflight() override;
  // The solver's result for the restricted template, unchanged.
  RunResult respond(std::string prompt) override;

  const Template& tmpl() const { return tmpl_; }
  const std::optional<std::string>& model() const { return model_; }

 private:
  std::filesystem::path dir_;
  Template tmpl_;
  config::Settings settings_;
  std::unique_ptr<tasks::Launcher> launcher_;
  std::optional<std::string> model_;
  Solve solve_;
  ResponderOptions options_;
};

// The responder of the Agent `address`: the template customised by the runtime's own section
// of `settings` and restricted, with the Agent's configured model. Cannot fail.
std::unique_ptr<RegisteredAgent> registered(std::filesystem::path dir,
                                            const config::Settings& settings,
                                            std::string_view address, Template tmpl,
                                            std::unique_ptr<tasks::Launcher> launcher, Solve solve,
                                            ResponderOptions options = {});

}  // namespace parlox_client::discovery_agent
