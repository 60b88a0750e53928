#include "cli/daemon.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/std.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "cli/daemon_holder.hpp"
#include "client/async/blocking.hpp"
#include "client/async/hand_over.hpp"
#include "client/async/oneshot.hpp"
#include "client/async/race.hpp"
#include "client/daemon/sandboxed_launcher.hpp"
#include "client/launch/sandboxed.hpp"
#include "client/link/owner_session.hpp"
#include "client/state/config_links.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "client/state/program_pages.hpp"
#include "client/tools/browser.hpp"
#include "proto/brand.hpp"

namespace parlox {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using parlox_client::Client;
using parlox_client::config::Settings;

namespace {

constexpr std::string_view kModule = "parlox";

// Ends at once when SIGINT cannot be listened for: a daemon that could not be interrupted
// would otherwise only stop by being killed.
asio::awaitable<void> interrupt() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) {
    co_return;
  }
  co_await signals.async_wait(asio::use_awaitable);
}

// Never ends when SIGTERM cannot be listened for; the other waits still work.
asio::awaitable<void> terminate() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    signals.clear(ec);
  }
  co_await signals.async_wait(asio::use_awaitable);
}

// The thread is neither joined nor stopped: when the daemon stops for a signal it simply ends
// with the process.
asio::awaitable<void> input_end(bool until_stdin_closes) {
  auto [tx, rx] = parlox_client::async::Oneshot<std::monostate>::channel();
  if (!until_stdin_closes) {
    // Holding the sender keeps this wait open for as long as it runs.
    auto never = std::move(tx);
    co_await rx.ready();
    co_return;
  }
  std::thread([tx = std::move(tx)]() mutable {
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n > 0 || (n < 0 && errno == EINTR)) {
        continue;
      }
      break;
    }
    (void)std::move(tx).send(std::monostate{});
  }).detach();
  co_await rx.ready();
}

}  // namespace

asio::awaitable<std::optional<parlox_client::sandboxed::Sandboxed>> find_launcher(
    asio::any_io_executor executor, fs::path home) {
  asio::thread_pool probing(1);
  co_return co_await parlox_client::async::spawn_on(
      probing.get_executor(),
      [executor, home = std::move(home)]()
          -> asio::awaitable<std::optional<parlox_client::sandboxed::Sandboxed>> {
        parlox_client::sandboxed::SandboxedOptions options;
        options.hidden.push_back(home);
        options.own = home;
        co_return parlox_client::sandboxed::Sandboxed::for_current_user(executor,
                                                                        std::move(options));
      });
}

std::expected<Settings, std::string> node_settings(const fs::path& home) {
  auto s = settings(home);
  if (!s) {
    return std::unexpected(std::move(s.error()));
  }
  if (!s->node) {
    return std::unexpected(
        fmt::format("{} 里没有写要连接的节点。请加上：\n[node]\nurl = \"wss://<节点域名>/v0/ws\"",
                    (home / "config.toml").string()));
  }
  return s;
}

asio::awaitable<std::expected<std::pair<Client, Settings>, std::string>> open(fs::path home) {
  auto s = node_settings(home);
  if (!s) {
    co_return std::unexpected(std::move(s.error()));
  }
  co_return co_await open(std::move(home), std::move(*s));
}

asio::awaitable<std::expected<std::pair<Client, Settings>, std::string>> open(fs::path home,
                                                                              Settings s) {
  auto client = co_await Client::open(home, s);
  if (!client) {
    co_return std::unexpected(client.error().display());
  }
  if (s.key_store != parlox_client::config::KeyStoreChoice::File) {
    auto keychain = client->keys().with_keychain(parlox_proto::brand::current().keychain_service);
    if (!keychain) {
      co_await client->store().close();
      co_return std::unexpected(
          fmt::format("{}。可以在 config.toml 里写 [keys] store = \"file\" 改用文件",
                      keychain.error().display()));
    }
    client->set_keys(std::move(*keychain));
  }
  co_return std::pair<Client, Settings>(std::move(*client), std::move(s));
}

asio::awaitable<void> shutdown_signal(bool until_stdin_closes) {
  (void)co_await parlox_client::async::race(interrupt(), terminate(),
                                            input_end(until_stdin_closes));
}

// Once start-up has settled (each Agent's first engine pass done), the code and constants it
// left resident, which an idle daemon mostly never runs again, go back to the system. Never
// ends on its own: it is raced against the stop.
asio::awaitable<void> release_start_up_pages() {
  asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(5));
  co_await wait.async_wait(asio::use_awaitable);
  {
    parlox_client::async::BlockingPool pool(1);
    co_await pool.run([] { return parlox_client::program_pages::release(); });
  }
  wait.expires_at(asio::steady_timer::time_point::max());
  co_await wait.async_wait(asio::use_awaitable);
}

// The home's lock, taken on a thread of its own (a refused start waits briefly for the
// holder's record), or the text that ends the command.
asio::awaitable<std::expected<parlox_client::daemon::HomeLock, std::string>> lock_home(
    fs::path home) {
  using parlox_client::daemon::HomeLock;
  parlox_client::async::BlockingPool pool(1);
  // Wrapped: what the pool hands back must have an empty state.
  auto outcome =
      co_await pool.run([home] { return std::optional(HomeLock::take(home, started_by())); });
  auto& taken = *outcome;
  if (!taken) {
    co_return std::unexpected(fmt::format("锁不住主目录 {}：{}",
                                          parlox_client::platform::utf8_lossy(home.native()),
                                          taken.error().message()));
  }
  if (auto* busy = std::get_if<HomeLock::Busy>(&*taken)) {
    co_return std::unexpected(refusal(home, busy->holder));
  }
  co_return std::get<HomeLock>(std::move(*taken));
}

asio::awaitable<std::expected<void, std::string>> daemon(fs::path home, bool until_stdin_closes,
                                                         DaemonOptions options) {
  auto read = node_settings(home);
  if (!read) {
    co_return std::unexpected(std::move(read.error()));
  }
  // Held until the daemon has stopped: a second daemon on the home would end the runs of this
  // one as interrupted, take its sockets and send what it sends.
  auto lock = co_await lock_home(home);
  if (!lock) {
    co_return std::unexpected(std::move(lock.error()));
  }
  // Alone with the outbox too (no MCP host runs the outbound-only daemon here), the links
  // send without claims.
  if (lock->sole_sender()) {
    options.start.link.shared_outbox = false;
  }
  auto opened = co_await open(home, std::move(*read));
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  auto& [client, config] = *opened;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  auto own = ec ? std::expected<fs::path, std::error_code>(std::unexpected(ec))
                : parlox_client::platform::real_path(exe);
  if (own) {
    config.program_path = *own;
  } else {
    parlox_client::log::event(spdlog::level::warn, kModule,
                              "找不到 parlox 自己的路径：被唤醒的会话将不带 Parlox 工具",
                              {parlox_client::log::field("error", own.error().message())});
  }
  const auto executor = co_await asio::this_coro::executor;
  if (!options.start.launchers) {
    auto found = co_await find_launcher(executor, client.home());
    if (!found) {
      co_await client.store().close();
      co_return std::unexpected(std::string(kNoHome));
    }
    if (!found->available()) {
      parlox_client::log::event(spdlog::level::warn, kModule,
                                "这个平台上没有可用的沙箱：parloxd 只收发消息，不会执行任务");
    }
    options.start.launchers = [launcher = std::move(*found)] {
      return std::make_unique<parlox_client::daemon::SandboxedLauncher>(launcher);
    };
  }
  if (!options.start.engine.start_browser) {
    options.start.engine.start_browser = [](fs::path home, fs::path outbox)
        -> asio::awaitable<
            std::expected<std::unique_ptr<parlox_client::browser::TaskBrowser>, std::string>> {
      auto started =
          co_await parlox_client::browser::Browser::start(std::move(home), std::move(outbox));
      if (!started) {
        co_return std::unexpected(std::move(started.error()));
      }
      co_return std::unique_ptr<parlox_client::browser::TaskBrowser>(std::move(*started));
    };
  }
  // A workspace behind a link fails each of its tasks alike; it is named here once, with the
  // real path to write in its place.
  if (const auto user_home = parlox_client::platform::home_var()) {
    parlox_client::async::BlockingPool files(1);
    co_await files.run([settings = config, user_home = fs::path(*user_home)] {
      namespace links = parlox_client::config_links;
      links::log_found(links::find(settings, user_home), user_home);
    });
  }
  auto started = co_await parlox_client::daemon::Daemon::start(executor, std::move(client),
                                                               std::move(config), options.start);
  if (!started) {
    co_return std::unexpected(started.error().display());
  }
  parlox_client::log::event(spdlog::level::info, kModule, "parloxd 已启动",
                            {parlox_client::log::field("socket", started->socket_path().string())});
  if (options.wait) {
    co_await options.wait();
  } else {
    (void)co_await parlox_client::async::race(shutdown_signal(until_stdin_closes),
                                              release_start_up_pages());
  }
  parlox_client::log::event(spdlog::level::info, kModule, "正在停止后台服务");
  const char* managed = std::getenv("VEMO_DESKTOP_MANAGED");
  if (until_stdin_closes && managed != nullptr && std::string_view(managed) == "1") {
    const fs::path at = started->client().home();
    co_await parlox_client::daemon::Daemon::shutdown_desktop(std::move(*started), options.stop);
    (void)parlox_client::owner_api::clear_session(at);
  } else {
    co_await parlox_client::daemon::Daemon::shutdown(std::move(*started), options.stop);
  }
  co_return std::expected<void, std::string>();
}

}  // namespace parlox
