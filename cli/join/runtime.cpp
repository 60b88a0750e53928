/*
 * Settles which agent runtime a new Agent is connected to. choose_runtime calls detect, which
 * walks kDetected in order, customizes each built-in template with the settings and passes it to
 * check_runtime; the answer sorts the name into the usable or the unusable list. check_runtime
 * gets the model-key answer on the blocking pool first, then runs the task engine's check through
 * a wrapper that returns that answer. The choice is then taken, asked for or refused, and a
 * program found in an install location is saved to the config before its name is returned.
 */
#include "cli/join/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "cli/join/remember_bin.hpp"
#include "cli/registration.hpp"
#include "client/launch/model_keys.hpp"
#include "client/state/platform.hpp"
#include "client/state/terminal_text.hpp"
#include "runtime/builtin.hpp"

namespace parlox::join {
namespace {

namespace fs = std::filesystem;
namespace tasks = parlox_client::tasks;
using parlox_runtime::template_::Template;

// The engine's probes with the model-key answer fetched beforehand, off the event loop.
class KnownKeys final : public tasks::HealthProbes {
 public:
  // Keeps a reference to `inner`, so the wrapped probes must outlive this object; check_runtime
  // holds them in a shared_ptr on its coroutine frame until the check is done.
  KnownKeys(tasks::HealthProbes& inner, bool keys) : inner_(inner), keys_(keys) {}
  boost::asio::awaitable<tasks::CheckRun> run_check(tasks::CheckCommand command,
                                                    std::chrono::milliseconds limit) override {
    co_return co_await inner_.run_check(std::move(command), limit);
  }
  boost::asio::awaitable<tasks::ConfinedRun> run_confined(
      tasks::Command command, fs::path dir, std::chrono::milliseconds limit) override {
    co_return co_await inner_.run_confined(std::move(command), std::move(dir), limit);
  }
  boost::asio::awaitable<bool> bot_ready(fs::path home, std::chrono::milliseconds limit) override {
    co_return co_await inner_.bot_ready(std::move(home), limit);
  }
  bool model_credential(const parlox_client::config::ModelCallBudget& budget) override {
    return inner_.model_credential(budget);
  }
  // The template is ignored because one object serves one check: `keys` was worked out from that
  // same template's include_config.
  bool model_keys(const Template&) override { return keys_; }
  boost::asio::awaitable<std::optional<parlox_client::runtime_files::Exposed>> exposed(
      std::string program, fs::path home, parlox_client::config::Settings settings) override {
    co_return co_await inner_.exposed(std::move(program), std::move(home), std::move(settings));
  }

 private:
  tasks::HealthProbes& inner_;
  bool keys_;
};

// The first install location that is a regular file; "~/" resolved against HOME when set.
std::optional<std::string> candidate(const Template& tmpl) {
  const char* user = std::getenv("HOME");
  for (const std::string& place : tmpl.candidates) {
    fs::path path(place);
    // With HOME=/home/u, "~/.local/bin/x" loses its first two characters and becomes
    // /home/u/.local/bin/x. With HOME unset or empty the "~" stays literal and the path is
    // relative to the working directory.
    if (place.starts_with("~/") && user != nullptr && *user != '\0') {
      path = fs::path(user) / place.substr(2);
    }
    // The error_code form makes a location that cannot be looked at count as no match, so the
    // search goes on instead of throwing.
    std::error_code ignored;
    if (fs::is_regular_file(path, ignored)) {
      return parlox_client::platform::utf8_lossy(path.native());
    }
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) {
      out += "、";
    }
    out += part;
  }
  return out;
}

// The entry an answer to the menu picks; nothing for "没有这个选项".
std::optional<std::size_t> picked(std::string_view answer, const std::vector<Usable>& usable) {
  // An empty answer takes the default the prompt shows as [1]. The menu is shown for two or more
  // entries, so index 0 exists.
  if (answer.empty()) {
    return 0;
  }
  std::string_view digits = answer;
  // One leading plus is dropped, so "+2" reads as 2. A lone "+" leaves no digits and falls through
  // to the name comparison.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // With two entries "2" gives index 1, while "0" and "3" are out of range. A number too large
    // for size_t sets `ec` and is refused the same way; an all-digit answer is not tried as a
    // name.
    if (ec == std::errc() && end == digits.data() + digits.size() && n >= 1 && n <= usable.size()) {
      return n - 1;
    }
    return std::nullopt;
  }
  for (std::size_t i = 0; i < usable.size(); ++i) {
    if (usable[i].name == answer) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string unusable_reason(std::string_view code, std::string_view fix) {
  std::string_view word = "用不了";
  if (code == "runtime_missing" && fix.empty()) {
    word = "没有装";
  } else if (code == "auth_expired") {
    word = "没有登录";
  }
  if (fix.empty()) {
    return std::string(word);
  }
  return fmt::format("{}（{}）", word, parlox_client::terminal_text::flatten(fix));
}

boost::asio::awaitable<std::optional<tasks::RuntimeProblem>> check_runtime(
    const Template& tmpl, const Detection& detection, parlox_client::async::BlockingPool& waits,
    const std::filesystem::path& home, const parlox_client::config::Settings& settings) {
  std::shared_ptr<tasks::HealthProbes> probes =
      detection.probes ? detection.probes : tasks::system_probes();
  auto keys = detection.model_keys;
  if (!keys) {
    keys = [](const parlox_runtime::include_config::IncludeConfig& config) {
      return !parlox_client::model_keys::load(config).empty();
    };
  }
  bool has_keys = true;
  // A template without a key store path of its own skips the lookup and keeps the answer true.
  if (tmpl.include_config && tmpl.include_config->store_path) {
    // The job gets copies of the function and the config, so the pool thread uses nothing of this
    // frame. It must finish before the check starts, because model_keys is a plain call that
    // cannot await.
    has_keys = co_await waits.run([keys, config = *tmpl.include_config] { return keys(config); });
  }
  KnownKeys view(*probes, has_keys);
  co_return co_await tasks::runtime_check(tmpl, view, detection.limit, home, settings);
}

boost::asio::awaitable<Findings> detect(std::filesystem::path home,
                                        parlox_client::config::Settings settings,
                                        std::optional<std::string> wanted,
                                        const owner::Terminal& terminal, Detection detection) {
  // Settled once here so that every check of this pass shares the same probes.
  if (!detection.probes) {
    detection.probes = tasks::system_probes();
  }
  Findings found;
  for (const std::string_view name : kDetected) {
    if (wanted && *wanted != name) {
      continue;
    }
    auto builtin = parlox_runtime::builtin::template_(name);
    if (!builtin) {
      continue;
    }
    // The settings apply before the search, so a program named in config.toml is the one looked
    // for, and the install locations are tried when it is gone.
    Template tmpl = settings.customize(std::move(*builtin)).first;
    std::optional<std::string> bin;
    // `bin` stays empty when the program is found as named, which later tells choose_runtime that
    // nothing needs saving. When no location has it either, the check still runs and supplies the
    // reason.
    if (!parlox_client::platform::find_program(tmpl.program)) {
      bin = candidate(tmpl);
      if (bin) {
        tmpl.program = *bin;
      }
    }
    auto problem = co_await check_runtime(tmpl, detection, *terminal.waits, home, settings);
    if (problem) {
      found.unusable.push_back(
          Unusable{std::string(name), std::move(problem->code), std::move(problem->fix)});
    } else {
      found.usable.push_back(Usable{std::string(name), std::move(bin)});
    }
  }
  co_return found;
}

boost::asio::awaitable<std::expected<std::string, std::string>> choose_runtime(
    std::filesystem::path home, parlox_client::config::Settings settings,
    std::optional<std::string> wanted, bool no_questions, const owner::Terminal& terminal,
    Detection detection) {
  // `home` is copied, not moved, because remember_bin needs it below.
  const Findings found = co_await detect(home, std::move(settings), wanted, terminal, detection);
  if (found.usable.empty()) {
    if (wanted) {
      if (!parlox_runtime::builtin::template_(*wanted)) {
        co_return std::unexpected(
            fmt::format("不认识运行时 {}。可以用的有：{}", *wanted, kRuntimeList));
      }
      // A name that has a template but is not in kDetected is not probed and leaves both lists
      // empty, hence the general word. Otherwise `wanted` let a single name through, so the front
      // entry is the one asked for.
      const std::string reason =
          found.unusable.empty()
              ? std::string("用不了")
              : unusable_reason(found.unusable.front().reason, found.unusable.front().fix);
      co_return std::unexpected(fmt::format("这台机器上的 {} {}。", *wanted, reason));
    }
    std::vector<std::string> listed;
    for (const Unusable& u : found.unusable) {
      listed.push_back(fmt::format("{}（{}）", u.name, unusable_reason(u.reason, u.fix)));
    }
    co_return std::unexpected(fmt::format(
        "这台机器上没有找到可以用的运行时：{}。先装好并登录其中一个。", joined(listed)));
  }
  std::size_t choice = 0;
  if (found.usable.size() > 1) {
    std::vector<std::string> names;
    for (const Usable& u : found.usable) {
      names.push_back(u.name);
    }
    if (no_questions) {
      co_return std::unexpected(
          fmt::format("这台机器上有几个运行时可以用（{}），用 --runtime 指定一个", joined(names)));
    }
    std::string menu = "这台机器上可以用的运行时：\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
      menu += fmt::format("  {}) {}\n", i + 1, names[i]);
    }
    std::fputs(menu.c_str(), terminal.err);
    auto answer = co_await terminal.ask("接入哪一个？[1] ");
    if (!answer) {
      co_return std::unexpected(std::move(answer.error()));
    }
    auto at = picked(*answer, found.usable);
    if (!at) {
      co_return std::unexpected(std::string("没有这个选项"));
    }
    choice = *at;
  }
  const Usable& chosen = found.usable[choice];
  if (chosen.bin) {
    // The returned name does not say where the program is, so the path has to be saved first; a
    // failed write fails the whole choice.
    if (auto kept = remember_bin(home, chosen.name, *chosen.bin); !kept) {
      co_return std::unexpected(std::move(kept.error()));
    }
  }
  co_return chosen.name;
}

}  // namespace parlox::join
