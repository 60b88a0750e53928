// Which agent runtime of this machine a new Agent uses: each runtime of the detection list is
// looked for (on PATH, else in its template's install locations), probed with the readiness
// check the task engine uses, and the only usable one is taken, one of several picked, or the
// choice refused with what was found.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/owner/terminal.hpp"
#include "client/state/config.hpp"
#include "client/tasks/health.hpp"

namespace parlox::join {

// The runtimes looked for, in this order.
inline constexpr std::array<std::string_view, 8> kDetected = {
    "codex", "workbuddy", "codebuddy", "hermes", "claude", "openclaw", "gemini", "opencode"};

// How runtimes are probed; tests replace the probes and shorten the limit.
struct Detection {
  // Runs the health commands; this machine's processes when null.
  std::shared_ptr<parlox_client::tasks::HealthProbes> probes;
  std::chrono::milliseconds limit = std::chrono::seconds(20);  // per health command
  // Whether the runtime's own key store holds a model key; run on the terminal's blocking pool.
  // Loads the keys when empty.
  std::function<bool(const parlox_runtime::include_config::IncludeConfig&)> model_keys;
};

struct Usable {
  std::string name;
  std::optional<std::string> bin;  // set only when found in an install location, not on PATH
  friend bool operator==(const Usable&, const Usable&) = default;
};
struct Unusable {
  std::string name;
  std::string reason;  // "runtime_missing", "auth_expired", ...
  std::string fix;     // what the owner does about it, when the check knows
  friend bool operator==(const Unusable&, const Unusable&) = default;
};
struct Findings {
  std::vector<Usable> usable;
  std::vector<Unusable> unusable;
};

// Why a runtime cannot take tasks, as the owner is told it wherever it shows (the wizard,
// `agent setup`, `status`): "没有装", "没有登录", else "用不了" ("没有装" only for a runtime
// missing without a fix, for one with a fix is there but unusable), then the fix in brackets
// when the check gave one, flattened for the terminal: "没有登录（set CODEX_API_KEY ...）".
[[nodiscard]] std::string unusable_reason(std::string_view code, std::string_view fix);

// The daemon's health check of one local runtime, `tmpl` as the settings customize it, run as
// the wizard runs it: the probes and model keys of `detection`, the keys loaded on `waits`; a
// runtime whose files a run of the program home `home` could have written is unusable and not
// started. Nothing when the runtime can take tasks.
[[nodiscard]] boost::asio::awaitable<std::optional<parlox_client::tasks::RuntimeProblem>>
check_runtime(const parlox_runtime::template_::Template& tmpl, const Detection& detection,
              parlox_client::async::BlockingPool& waits, const std::filesystem::path& home,
              const parlox_client::config::Settings& settings);

// Looks for and probes every runtime of the detection list (only `wanted` when given), one
// after another, in the list's order; a runtime whose files a run of the program home `home`
// could have written is unusable and not started.
[[nodiscard]] boost::asio::awaitable<Findings> detect(std::filesystem::path home,
                                                      parlox_client::config::Settings settings,
                                                      std::optional<std::string> wanted,
                                                      const owner::Terminal& terminal,
                                                      Detection detection);

// The runtime the new Agent uses. With several usable and `no_questions` unset, the menu goes
// to the terminal's error stream and the answer is read from its input. A chosen runtime found
// outside PATH has its program remembered in config.toml. Errors: the texts of the choice
// ("没有这个选项", "这台机器上有几个运行时可以用（…）…", "这台机器上没有找到可以用的运行时：…",
// "不认识运行时 …", "这台机器上的 {} {}。"), the answer's read failure, remember_bin's text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> choose_runtime(
    std::filesystem::path home, parlox_client::config::Settings settings,
    std::optional<std::string> wanted, bool no_questions, const owner::Terminal& terminal,
    Detection detection = {});

}  // namespace parlox::join
