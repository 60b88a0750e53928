// The owner's client for the node's owner API: requests carry the owner's session token as a
// bearer token (and a step-up token while one is held) instead of an Agent's signature, replies
// are capped at 1 MiB, and when the desktop App owns the account every request is refused once
// the App has switched to another account, before sending and again after the reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/link/http_client.hpp"
#include "client/link/node.hpp"
#include "client/link/owner_session.hpp"
#include "client/state/desktop_bridge.hpp"
#include "client/state/error.hpp"
#include "proto/json.hpp"

namespace parlox_client::owner_api {

using error::Error;
using parlox_proto::json::Value;

inline constexpr std::size_t kMaxOwnerReply = 1024 * 1024;
inline constexpr std::string_view kAccountSwitched = "App 账号已切换或退出，请在当前账号重新操作";

// The App account a client was made for.
struct DesktopGuard {
  std::filesystem::path root;
  std::filesystem::path home;
  std::string generation;
};

class OwnerApi {
 public:
  // No step-up token and no guard; sends nothing. A Network error when the HTTP client cannot
  // be built.
  [[nodiscard]] static std::expected<OwnerApi, Error> create(config::NodeEndpoint endpoint,
                                                             std::optional<std::string> session,
                                                             http::ClientOptions options = {});

  // A copy bound to the App's active account, replacing any earlier guard.
  OwnerApi with_desktop_guard(std::filesystem::path root,
                              const desktop_bridge::Active& active) const;
  // A copy that sends `token` as "parlox-step-up" with every request.
  OwnerApi with_step_up(std::string token) const;

  // Without a guard: success. Otherwise success only when the App's active.json still names
  // the guard's home (as a path) and generation (byte for byte); else Invalid kAccountSwitched.
  [[nodiscard]] std::expected<void, Error> check_desktop() const;

  // `api` + `path` with the owner's headers and, with a body, its compact JSON. Errors: the
  // guard's before sending and after the reply; Invalid "bad method {}"; Network for the
  // transport (same-origin redirects only) and for replies over 1 MiB; the node's refusal.
  boost::asio::awaitable<std::expected<Value, Error>> call(std::string method, std::string path,
                                                           std::optional<Value> body) const;
  boost::asio::awaitable<std::expected<Value, Error>> get(std::string path) const;
  boost::asio::awaitable<std::expected<Value, Error>> del(std::string path) const;
  boost::asio::awaitable<std::expected<Value, Error>> post(std::string path, Value body) const;
  boost::asio::awaitable<std::expected<Value, Error>> put(std::string path, Value body) const;
  boost::asio::awaitable<std::expected<Value, Error>> patch(std::string path, Value body) const;

  const config::NodeEndpoint& endpoint() const { return endpoint_; }

 private:
  OwnerApi(config::NodeEndpoint endpoint, std::optional<std::string> session, http::Client client)
      : endpoint_(std::move(endpoint)), session_(std::move(session)), client_(std::move(client)) {}

  config::NodeEndpoint endpoint_;
  std::optional<std::string> session_;
  std::optional<std::string> step_up_;
  std::optional<DesktopGuard> desktop_guard_;
  http::Client client_;
};

}  // namespace parlox_client::owner_api
