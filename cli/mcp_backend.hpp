// The command line's client of the daemon's tool socket: every request opens a connection,
// says "hello" for the Agent, sends one request and gives back the daemon's result or a
// (code, message) failure. Under the desktop App it checks the App's account around each call;
// for an MCP host allowed to, it starts the outbound-only daemon in this process when none
// answers (`Managed`), one per home across processes by a file lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/async/notify.hpp"
#include "client/daemon/daemon.hpp"
#include "client/state/file_lock.hpp"
#include "proto/json.hpp"

namespace parlox::mcp {

// A failed request: a machine code and a message.
struct Failure {
  std::string code;
  std::string message;
  friend bool operator==(const Failure&, const Failure&) = default;
};

using Reply = std::expected<parlox_proto::json::Value, Failure>;

// "{daemon} 没有在运行，无法使用 {name}。请先启动它（{program} daemon），然后重试。" for the
// current brand.
std::string daemon_not_running();

// How `Managed::ensure` waits for another host's daemon; tests shorten it.
struct EnsureOptions {
  int attempts = 100;
  std::chrono::milliseconds pause{50};
  parlox_client::daemon::StartOptions start;  // the launchers default to the sandboxed one
};

// The outbound-only daemon this process may run for its home. Its operations are serialized
// by the Backend's lock.
class Managed {
 public:
  explicit Managed(std::filesystem::path home, EnsureOptions options = {});
  ~Managed();
  Managed(const Managed&) = delete;
  Managed& operator=(const Managed&) = delete;

  // Succeeds once a daemon listens on `socket`: at once when one does; otherwise a daemon that
  // stopped answering is stopped, then up to `attempts` rounds, `pause` apart, look for
  // another process's daemon or take `outbound-mcp.lock` in the home without waiting and start
  // the outbound-only daemon here, keeping the lock while it runs. Failures are texts.
  boost::asio::awaitable<std::expected<void, std::string>> ensure(std::filesystem::path socket,
                                                                  std::string agent);

  // Stops the daemon this process runs, if any, and releases the lock.
  boost::asio::awaitable<void> stop();

  bool running() const { return daemon_.has_value(); }

 private:
  std::filesystem::path home_;
  EnsureOptions options_;
  // Declared before the daemon, so that the daemon is dropped first and the lock after it.
  std::optional<parlox_client::FileLock> lock_;
  std::optional<parlox_client::daemon::Daemon> daemon_;
};

class Backend {
 public:
  // With `home`, the Backend may start the outbound-only daemon for it.
  Backend(std::filesystem::path socket, std::string agent,
          std::optional<std::filesystem::path> home = std::nullopt, EnsureOptions options = {});

  // Selects App mode with the App's data root; `account` binds the session at once when given.
  void set_desktop(std::filesystem::path root, std::optional<std::filesystem::path> account);

  // One request with `method` and `params`. Many may run at once.
  boost::asio::awaitable<Reply> request(std::string method, parlox_proto::json::Value params) const;

  // Stops the in-process daemon, if one runs.
  boost::asio::awaitable<void> close() const;

 private:
  struct Shared;

  boost::asio::awaitable<Reply> exchange(std::filesystem::path socket, std::string method,
                                         parlox_proto::json::Value params) const;
  boost::asio::awaitable<Reply> app_request(std::string method,
                                            parlox_proto::json::Value params) const;

  std::filesystem::path socket_;
  std::string agent_;
  std::optional<std::filesystem::path> desktop_root_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace parlox::mcp
