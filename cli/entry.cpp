#include "cli/entry.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "cli/dispatch.hpp"
#include "client/async/runtime_threads.hpp"
#include "client/async/spinning_loop.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "proto/brand.hpp"
#include "sandbox/bwrap.hpp"

namespace parlox {
namespace {

namespace asio = boost::asio;

std::optional<std::string> env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void init_logging() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  if (const auto no_color = env("NO_COLOR"); no_color && !no_color->empty()) {
    sink->set_color_mode(spdlog::color_mode::never);
  }
  spdlog::set_default_logger(
      parlox_client::log::make_logger(std::move(sink), log_level(env("PARLOX_LOG"))));
}

// The multi-threaded runtime the commands' tasks run on; the body itself runs on the calling
// thread. Its threads start with `start`: a run that only prints its version or help never
// pays for them, nor for the cross-processor flushes every later change to the process's
// memory map costs while they exist.
class CommandRuntime {
 public:
  CommandRuntime() : loop_(context_), guard_(asio::make_work_guard(context_)) {}
  // Starts the threads; later calls do nothing. Called from the main thread only.
  void start() {
    if (!workers_.empty()) {
      return;
    }
    const unsigned threads = parlox_client::async::runtime_threads();
    for (unsigned i = 0; i < threads; ++i) {
      workers_.emplace_back([this] { loop_.run(); });
    }
  }
  ~CommandRuntime() {
    guard_.reset();
    context_.stop();
  }
  CommandRuntime(const CommandRuntime&) = delete;
  CommandRuntime& operator=(const CommandRuntime&) = delete;
  asio::io_context& context() { return context_; }

 private:
  // Hinted as one thread although a few run it: what a handler posts, and what the network
  // completes, is then queued behind it for whichever thread is awake instead of waking a
  // sleeping one each time. Waking threads that mostly found the work already taken was most
  // of an idle daemon's cost (its passes and polls are a few hops each, and on a virtual
  // machine each wake crosses the hypervisor). Work from outside the runtime (the store's
  // thread, the blocking pools) still wakes a thread, except while the daemon is busy: one
  // thread then looks for work and the others wait aside, where no post reaches them.
  // It holds because no task waits on these threads for work posted to them.
  asio::io_context context_{1};
  // The threads look for more work a little before they sleep while the daemon is busy, so a
  // coroutine whose statement the store's thread answers goes on without waiting to be woken.
  parlox_client::async::SpinningLoop loop_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::jthread> workers_;  // joined after the context stops
};

// The parsed command line, or the exit status after the parser's text was printed.
std::expected<Cli, int> parse_cli(const Startup& startup) {
  const auto& brand = parlox_proto::brand::current();
  args::CommandSpec tree = Cli::command_tree();
  tree.name = std::string(brand.cli);
  tree.about = fmt::format("{} 客户端：只有 agent 参与的消息平台", brand.display_name);
  auto matches = args::parse(tree, startup.args);
  if (!matches) {
    print(matches.error().to_stdout() ? startup.out : startup.err, matches.error().text);
    return std::unexpected(matches.error().status());
  }
  auto cli = Cli::from_matches(*matches);
  if (!cli) {
    print(startup.err, fmt::format("error: {}\n", cli.error()));
    return std::unexpected(2);
  }
  return std::move(*cli);
}

struct AppState {
  std::optional<std::filesystem::path> root;
  std::optional<parlox_client::desktop_bridge::Active> active;
};

// App mode: the root, the refusals, the active account (not for `mcp`), and the cells set for
// the rest of the program. Outside App mode nothing. A failure is the exit status, printed.
std::expected<AppState, int> settle_app_mode(const Startup& startup, const Cli& cli) {
  AppState state;
  if (!cli.desktop) {
    return state;
  }
  auto root = startup.app.root();
  if (!root) {
    print(startup.err, root.error() + "\n");
    return std::unexpected(2);
  }
  if (auto refusal = app_refusal(cli.command)) {
    print(startup.err, fmt::format("{}\n", *refusal));
    return std::unexpected(2);
  }
  DESKTOP_ROOT.set(*root);
  state.root = std::move(*root);
  if (!std::holds_alternative<command::Mcp>(cli.command)) {
    auto account = startup.app.available(*state.root);
    if (!account) {
      print(startup.err, account.error() + "\n");
      return std::unexpected(2);
    }
    DESKTOP_ACTIVE.set(*account);
    state.active = std::move(*account);
  }
  return state;
}

}  // namespace

int run(const Startup& startup) {
  const auto& brand = parlox_proto::brand::current();
  auto cli = parse_cli(startup);
  if (!cli) {
    return cli.error();
  }
  if (startup.start_runtime) {
    startup.start_runtime();
  }
  std::optional<std::string> home_var = env(brand.home_env);
  auto app = settle_app_mode(startup, *cli);
  if (!app) {
    return app.error();
  }
  const bool reload = cli->desktop && reload_mark(cli->command);
  const auto home = choose_home(HomeChoice{app->active ? &*app->active : nullptr,
                                           app->root ? &*app->root : nullptr, cli->home,
                                           std::move(home_var), default_home()});
  if (!home) {
    print(startup.err, fmt::format("{}: 找不到主目录，请用 --home 指定本地目录\n", brand.cli));
    return 2;
  }

  init_logging();
  parlox_client::log::event(spdlog::level::debug, "parlox", "home directory",
                            {parlox_client::log::field("home", home->string())});

  auto outcome = dispatch(DispatchContext{*home, cli->desktop, startup.runtime, startup.out},
                          std::move(cli->command));
  if (outcome && reload) {
    print(startup.err, "正在通知 Vemo App 加载 Agent 配置；服务始终由 App 管理。\n");
    if (auto reloaded = startup.app.request_reload(*app->root, *app->active); !reloaded) {
      outcome = std::unexpected(Failure{reloaded.error()});
    }
  }
  if (outcome) {
    return 0;
  }
  if (outcome.error().status == 1) {
    print(startup.err, fmt::format("{}: {}\n", brand.cli, outcome.error().text));
  } else {
    print(startup.err, outcome.error().text + "\n");
  }
  return outcome.error().status;
}

std::optional<std::filesystem::path> choose_home(const HomeChoice& choice) {
  std::optional<std::filesystem::path> home;
  if (choice.active != nullptr) {
    home = choice.active->home;
  } else if (choice.app_root != nullptr) {
    home = *choice.app_root / "signed-out";
  } else if (choice.option) {
    home = choice.option;
  } else if (choice.home_var && !choice.home_var->empty()) {
    home = std::filesystem::path(*choice.home_var);
  } else {
    home = choice.fallback;
  }
  if (!home) {
    return std::nullopt;
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(*home, ec);
  return ec ? *home : absolute;
}

std::optional<std::filesystem::path> default_home() {
  const auto user_home = parlox_client::platform::home_var();
  if (!user_home) {
    return std::nullopt;
  }
  return std::filesystem::path(*user_home) / parlox_proto::brand::current().home_dir;
}

spdlog::level::level_enum log_level(std::optional<std::string_view> value) {
  if (value == "trace") {
    return spdlog::level::trace;
  }
  if (value == "debug") {
    return spdlog::level::debug;
  }
  return spdlog::level::info;
}

int main(int argc, char** argv) {
  // The egress forwarder inside a Linux sandbox: no runtime, no command tree.
  if (argc >= 2 && argv[1] == parlox_sandbox::bwrap::kForwardCommand) {
    return parlox_sandbox::bwrap::forward_main(std::vector<std::string>(argv + 2, argv + argc));
  }
#if defined(__GLIBC__)
  // By default glibc gives each thread that allocates an arena of its own, up to eight per core,
  // and each keeps pages resident once touched. The daemon runs dozens of mostly idle threads
  // (the runtime's, and the blocking pools of every Agent); two shared arenas serve them.
  ::mallopt(M_ARENA_MAX, 2);
  // A block of 128 KiB or more is mapped on its own and given back when freed. By default glibc
  // raises that threshold to the largest block freed so far: after one large message, the
  // copies of the next come from the arenas, which keep freed pages resident, one arena's
  // beside another's.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  std::unique_ptr<CommandRuntime> runtime;
  try {
    runtime = std::make_unique<CommandRuntime>();
  } catch (const std::exception& e) {
    print(stderr, fmt::format("Failed building the Runtime: {}\n", e.what()));
    std::abort();
  }
  const auto start = [&runtime] {
    try {
      runtime->start();
    } catch (const std::exception& e) {
      print(stderr, fmt::format("Failed building the Runtime: {}\n", e.what()));
      std::abort();
    }
  };
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  return run(Startup{arguments, app_bridge(), stdout, stderr, &runtime->context(), start});
}

}  // namespace parlox
