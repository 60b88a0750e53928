/*
 * Takes a request from the caller to the daemon and brings back a result or a Failure. A request
 * goes straight to exchange, or in App mode through app_request, which wraps the same exchange in
 * account checks. When nothing answers and a home was given, exchange takes the single permit,
 * lets Managed bring up a daemon, and connects once more. The bound account, the daemon and the
 * permit live in Shared, so copies of a Backend act as one session.
 */
#include "cli/mcp_backend.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "cli/outbound_daemon.hpp"
#include "client/async/blocking.hpp"
#include "client/daemon/home_lock.hpp"
#include "client/state/desktop_bridge.hpp"
#include "client/state/store.hpp"
#include "client/tools/ipc.hpp"
#include "client/tools/json_line.hpp"
#include "client/tools/line_reader.hpp"
#include "client/tools/local_server.hpp"
#include "proto/brand.hpp"

namespace parlox::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using json::Value;

namespace {

constexpr std::string_view kStartTimedOut = "仅出站 MCP 连接服务启动超时，请稍后重试";
constexpr std::string_view kAccountChangedBefore =
    "该会话属于先前的 Vemo 账号。请打开新会话使用当前账号。";
constexpr std::string_view kAccountChangedAfter =
    "App 账号已切换或退出，本次结果已丢弃，请在当前账号重新查询";
constexpr std::string_view kAgentNotConnected =
    "当前 App 账号尚未接入此 Agent，请让 Agent 重新接入；不要启动独立 vemod";
// The daemon's replies have no limit of their own; this only bounds what a broken peer can
// make this process hold.
constexpr std::size_t kLongestReply = std::size_t{1} << 30;

Failure unavailable() { return Failure{"parloxd_unavailable", daemon_not_running()}; }

Failure request_too_large() {
  return Failure{
      "request_too_large",
      fmt::format("这个请求超过了 {} 能接收的 1 MiB 上限，没有发出。请减少一次发送的内容后重试。",
                  parlox_proto::brand::current().daemon())};
}

// as_tuple hands back a cancelled wait as a value instead of throwing; the value is dropped, so
// the pause then just ends early.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The stream may take only part of the bytes: if 4 of 10 go out, the next round sends the other 6.
// A write of zero bytes counts as failure, since the loop would otherwise never end.
asio::awaitable<bool> write_all(parlox_client::ipc::Duplex& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = co_await stream.write(bytes);
    if (!n || *n == 0) {
      co_return false;
    }
    bytes.remove_prefix(*n);
  }
  co_return true;
}

// Without a dot, find gives npos and the whole address is returned: "bob.x" and "bob" both give
// "bob".
std::string_view before_dot(std::string_view address) {
  return address.substr(0, address.find('.'));
}

}  // namespace

std::string daemon_not_running() {
  const auto& brand = parlox_proto::brand::current();
  return fmt::format("{} 没有在运行，无法使用 {}。请先启动它（{} daemon），然后重试。",
                     brand.daemon(), brand.display_name, brand.program);
}

// What every copy of one session's Backend shares.
struct Backend::Shared {
  // Guards the account, and is held just for the comparison, never across a co_await.
  std::mutex account_mu;
  std::optional<fs::path> account;
  // Null when the Backend was given no home; a failed connection is then reported at once.
  std::unique_ptr<Managed> managed;
  // One permit: the right to run `Managed::ensure`.
  parlox_client::async::Notify managed_turn;
  // The App checks that block (a connection attempt) run here.
  std::unique_ptr<parlox_client::async::BlockingPool> blocking;
};

Managed::Managed(fs::path home, EnsureOptions options)
    : home_(std::move(home)), options_(std::move(options)) {}

Managed::~Managed() = default;

// The caller must hold the managed_turn permit throughout: lock_ and daemon_ change across
// suspensions, with no lock of their own.
asio::awaitable<std::expected<void, std::string>> Managed::ensure(fs::path socket,
                                                                  std::string agent) {
  if (co_await parlox_client::ipc::listening(socket)) {
    co_return std::expected<void, std::string>();
  }
  // A daemon still held here is no longer listening. Stopping it also gives up its lock before the
  // loop asks for that lock anew.
  co_await stop();
  const fs::path lock_path = home_ / parlox_client::daemon::kOutboundLockName;
  // With the default options the pauses add up to about 5 seconds, 100 rounds of 50 ms, before the
  // timeout text is returned.
  for (int attempt = 0; attempt < options_.attempts; ++attempt) {
    if (co_await parlox_client::ipc::listening(socket)) {
      co_return std::expected<void, std::string>();
    }
    auto taken = parlox_client::FileLock::try_lock(
        lock_path, parlox_client::FileLock::Mode::kExclusive, S_IRUSR | S_IWUSR);
    // There are two layers: an error of the lock file itself ends the attempt, while an empty
    // inner value means another holder, whose daemon may be listening by the next round.
    if (!taken) {
      co_return std::unexpected(taken.error().message());
    }
    if (!*taken) {
      co_await sleep_for(options_.pause);
      continue;
    }
    // A daemon may have begun to listen between the check above and getting the lock, so look
    // again before starting one.
    if (co_await parlox_client::ipc::listening(socket)) {
      co_return std::expected<void, std::string>();  // the lock goes with `taken`
    }
    auto started = co_await outbound_daemon(home_, agent, options_.start);
    if (!started) {
      co_return std::unexpected(std::move(started.error()));
    }
    // Kept only once the daemon has started; after a failed start `taken` still owns the lock and
    // lets it go on return.
    lock_ = std::move(**taken);
    daemon_.emplace(std::move(*started));
    co_return std::expected<void, std::string>();
  }
  co_return std::unexpected(std::string(kStartTimedOut));
}

asio::awaitable<void> Managed::stop() {
  if (daemon_) {
    // Moved out before the wait, so running() is false during the shutdown and a second stop finds
    // nothing to shut down. The lock goes last, so no other process can take it while this daemon
    // is still going down.
    parlox_client::daemon::Daemon daemon = std::move(*daemon_);
    daemon_.reset();
    co_await parlox_client::daemon::Daemon::shutdown(std::move(daemon));
  }
  lock_.reset();
}

Backend::Backend(fs::path socket, std::string agent, std::optional<fs::path> home,
                 EnsureOptions options)
    : socket_(std::move(socket)), agent_(std::move(agent)), shared_(std::make_shared<Shared>()) {
  if (home) {
    shared_->managed = std::make_unique<Managed>(std::move(*home), std::move(options));
  }
  // Puts in the one permit; without it the first wait() would never finish. From here on each
  // wait() is paired with a notify().
  shared_->managed_turn.notify();
}

// Belongs before the first request and before copies are made: the account is written without the
// mutex, and desktop_root_ is a member of each copy, not of Shared.
void Backend::set_desktop(fs::path root, std::optional<fs::path> account) {
  desktop_root_ = std::move(root);
  shared_->account = std::move(account);
  shared_->blocking = std::make_unique<parlox_client::async::BlockingPool>(1);
}

asio::awaitable<Reply> Backend::request(std::string method, Value params) const {
  if (desktop_root_) {
    co_return co_await app_request(std::move(method), std::move(params));
  }
  co_return co_await exchange(socket_, std::move(method), std::move(params));
}

asio::awaitable<void> Backend::close() const {
  if (shared_->managed) {
    // Waits for a start in progress, so the daemon it brings up is stopped too. The permit is
    // given back, so a later request can start one again.
    co_await shared_->managed_turn.wait();
    co_await shared_->managed->stop();
    shared_->managed_turn.notify();
  }
}

asio::awaitable<Reply> Backend::exchange(fs::path socket, std::string method, Value params) const {
  const std::string lines[] = {
      parlox_client::local::compact(
          Value(json::Object{{"id", Value(1)},
                             {"jsonrpc", Value("2.0")},
                             {"method", Value("hello")},
                             {"params", Value(json::Object{{"agent", Value(agent_)}})}})),
      parlox_client::local::compact(Value(json::Object{{"id", Value(2)},
                                                       {"jsonrpc", Value("2.0")},
                                                       {"method", Value(std::move(method))},
                                                       {"params", std::move(params)}})),
  };
  // The daemon drops a longer line without a word, which would read as a daemon gone away.
  if (lines[1].size() > parlox_client::local::kMaxLineBytes) {
    co_return std::unexpected(request_too_large());
  }
  auto connected = co_await parlox_client::ipc::connect(socket);
  if (!connected) {
    if (!shared_->managed) {
      co_return std::unexpected(unavailable());
    }
    // When several requests fail to connect together, one starts the daemon while the others wait
    // here; their own ensure then finds it listening and returns at once.
    co_await shared_->managed_turn.wait();
    auto ensured = co_await shared_->managed->ensure(socket, agent_);
    shared_->managed_turn.notify();
    if (!ensured) {
      co_return std::unexpected(Failure{"parloxd_unavailable", std::move(ensured.error())});
    }
    connected = co_await parlox_client::ipc::connect(socket);
    if (!connected) {
      co_return std::unexpected(unavailable());
    }
  }
  std::shared_ptr<parlox_client::ipc::Duplex> stream(std::move(*connected));
  parlox_client::local::LineReader reader(stream, kLongestReply);
  // Strictly in turn: the request is written only after the hello has been answered without an
  // error.
  for (const std::string& request : lines) {
    if (!co_await write_all(*stream, request + "\n")) {
      co_return std::unexpected(unavailable());
    }
    auto line = co_await reader.next();
    if (!line) {
      co_return std::unexpected(unavailable());
    }
    // A reply that is not JSON is not the daemon's protocol: what the call did is unknown,
    // so it must not read as a success.
    auto reply = json::parse(*line);
    if (!reply) {
      co_return std::unexpected(unavailable());
    }
    // The code comes from the string in error.data.code, not from the numeric error.code:
    // {"code":-1,"message":"m","data":{"code":"busy"}} gives "busy" and "m". Without such strings
    // it is "error" with an empty message.
    if (const Value* error = reply->get("error")) {
      const Value* data = error->get("data");
      const Value* code = data != nullptr ? data->get("code") : nullptr;
      const Value* message = error->get("message");
      co_return std::unexpected(Failure{
          code != nullptr && code->if_string() != nullptr ? *code->if_string() : "error",
          message != nullptr && message->if_string() != nullptr ? *message->if_string() : ""});
    }
    // Compares addresses to tell the request from the hello, which works only because the loop
    // variable is a reference into `lines`.
    if (&request == &lines[1]) {
      const Value* result = reply->get("result");
      co_return result != nullptr ? *result : Value();
    }
  }
  co_return Value();
}

asio::awaitable<Reply> Backend::app_request(std::string method, Value params) const {
  const fs::path root = *desktop_root_;
  auto active = co_await shared_->blocking->run(
      [root] { return parlox_client::desktop_bridge::available(root); });
  if (!active) {
    co_return std::unexpected(Failure{"app_unavailable", std::move(active.error())});
  }
  {
    std::lock_guard held(shared_->account_mu);
    // The first request binds the session to the account active at that moment, unless set_desktop
    // did. Later requests are refused while another account is active.
    if (!shared_->account) {
      shared_->account = active->home;
    } else if (*shared_->account != active->home) {
      co_return std::unexpected(Failure{"account_changed", std::string(kAccountChangedBefore)});
    }
  }
  auto store = co_await parlox_client::store::Store::open_read_only(active->home / "state.db");
  if (!store) {
    co_return std::unexpected(Failure{"app_unavailable", store.error().display()});
  }
  auto agents = co_await store->agents();
  // Closed before the result is looked at, so neither a failure nor the exchange below leaves the
  // store open.
  co_await store->close();
  if (!agents) {
    co_return std::unexpected(Failure{"app_unavailable", agents.error().display()});
  }
  const std::string_view name = before_dot(agent_);
  bool known = false;
  for (const auto& row : *agents) {
    // Only the part before the first dot counts, so "bob.x" matches a stored "bob.y".
    if (before_dot(row.address) == name) {
      known = true;
      break;
    }
  }
  if (!known) {
    co_return std::unexpected(Failure{"agent_not_connected", std::string(kAgentNotConnected)});
  }
  // The socket lies in the active account's home; socket_ plays no part in App mode.
  Reply outcome = co_await exchange(active->home / std::string(parlox_client::daemon::kSocketName),
                                    std::move(method), std::move(params));
  auto again = parlox_client::desktop_bridge::read(root);
  // The generation is compared as well, so a change is noticed even when the home is the same
  // again. Success and failure are both replaced, and the daemon may already have carried out the
  // request.
  if (!again || again->home != active->home || again->generation != active->generation) {
    co_return std::unexpected(Failure{"account_changed", std::string(kAccountChangedAfter)});
  }
  co_return outcome;
}

}  // namespace parlox::mcp
