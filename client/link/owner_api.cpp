/*
 * Sends the owner's requests to the node and turns each reply into JSON or an error. The verb
 * methods all go through call, which checks the desktop guard, validates the method, adds the
 * headers, sends, and checks the guard again before it reads the reply. The guard and the step-up
 * token are set on copies, so a caller must use the returned client; the one it started from is
 * unchanged.
 */
#include "client/link/owner_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace parlox_client::owner_api {
namespace {

// An HTTP method is a token (RFC 9110).
bool is_method(std::string_view m) {
  // An empty method is refused, and so is one with a space or line break, which would alter the
  // request line: PATCH passes, "GET /x" does not.
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // isalnum is undefined for negative values, hence the unsigned char. strchr also finds the
    // terminating zero, so a zero byte has to be excluded first.
    return std::isalnum(c) || (ch != '\0' && std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr);
  });
}

}  // namespace

std::expected<OwnerApi, Error> OwnerApi::create(config::NodeEndpoint endpoint,
                                                std::optional<std::string> session,
                                                http::ClientOptions options) {
  auto client = http::Client::create(std::move(options));
  if (!client) {
    return std::unexpected(Error::network(client.error()));
  }
  return OwnerApi(std::move(endpoint), std::move(session), std::move(*client));
}

OwnerApi OwnerApi::with_desktop_guard(std::filesystem::path root,
                                      const desktop_bridge::Active& active) const {
  OwnerApi copy = *this;
  // Home and generation are kept as they are now, while root is kept to read the active account
  // afresh at each check.
  copy.desktop_guard_ = DesktopGuard{std::move(root), active.home, active.generation};
  return copy;
}

OwnerApi OwnerApi::with_step_up(std::string token) const {
  OwnerApi copy = *this;
  copy.step_up_ = std::move(token);
  return copy;
}

std::expected<void, Error> OwnerApi::check_desktop() const {
  if (!desktop_guard_) {
    return {};
  }
  auto active = desktop_bridge::read(desktop_guard_->root);
  // No readable active account counts as switched. The same home with a new generation is refused
  // too.
  if (!active || !desktop_bridge::same_path(active->home, desktop_guard_->home) ||
      active->generation != desktop_guard_->generation) {
    return std::unexpected(Error::invalid(std::string(kAccountSwitched)));
  }
  return {};
}

// The arguments are taken by value because the coroutine outlives the caller's expression. The
// client itself is not copied and must live until the call completes.
boost::asio::awaitable<std::expected<Value, Error>> OwnerApi::call(
    std::string method, std::string path, std::optional<Value> body) const {
  if (auto ok = check_desktop(); !ok) {
    co_return std::unexpected(ok.error());
  }
  if (!is_method(method)) {
    co_return std::unexpected(Error::invalid(fmt::format("bad method {}", method)));
  }
  http::Request request;
  request.method = std::move(method);
  // The path is appended as it is, with no slash added and nothing escaped.
  request.url = endpoint_.api + path;
  request.max_reply = kMaxOwnerReply;
  if (session_) {
    request.headers.emplace_back("authorization", fmt::format("Bearer {}", *session_));
  }
  if (step_up_) {
    request.headers.emplace_back("parlox-step-up", *step_up_);
  }
  // Presence decides, not the value: a JSON null still goes out as a body.
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = node::write_body(*body);
  }
  auto response = co_await client_.send(std::move(request));
  if (!response) {
    const http::Failure& f = response.error();
    if (f.kind == http::Failure::Kind::kTooLarge) {
      co_return std::unexpected(
          Error::network(fmt::format("the node answered HTTP {} with more than {} bytes",
                                     http::status_text(f.status), kMaxOwnerReply)));
    }
    co_return std::unexpected(Error::network(f.message));
  }
  // The App may have switched accounts during the wait. The reply is then dropped, though the node
  // may already have carried out the request.
  if (auto ok = check_desktop(); !ok) {
    co_return std::unexpected(ok.error());
  }
  co_return node::Node::json_reply(response->status, response->body);
}

// The verb methods are not coroutines: they pass on call's awaitable, and nothing is sent until it
// is awaited.
boost::asio::awaitable<std::expected<Value, Error>> OwnerApi::get(std::string path) const {
  return call("GET", std::move(path), std::nullopt);
}
boost::asio::awaitable<std::expected<Value, Error>> OwnerApi::del(std::string path) const {
  return call("DELETE", std::move(path), std::nullopt);
}
boost::asio::awaitable<std::expected<Value, Error>> OwnerApi::post(std::string path,
                                                                   Value body) const {
  return call("POST", std::move(path), std::move(body));
}
boost::asio::awaitable<std::expected<Value, Error>> OwnerApi::put(std::string path,
                                                                  Value body) const {
  return call("PUT", std::move(path), std::move(body));
}
boost::asio::awaitable<std::expected<Value, Error>> OwnerApi::patch(std::string path,
                                                                    Value body) const {
  return call("PATCH", std::move(path), std::move(body));
}

}  // namespace parlox_client::owner_api
