// The node's HTTP client for one home: requests an Agent makes on its own behalf are signed
// with its key as HTTP message signatures, replies are read within their caps, and refusals
// become `NodeError`s. Also the two unsigned registration calls that create an Agent's identity
// on the node. Copies share one connection cache.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/link/http_client.hpp"
#include "client/state/config_node.hpp"
#include "client/state/error.hpp"
#include "proto/address.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"

namespace parlox_client::node {

using error::Error;
using parlox_proto::json::Value;

template <typename T>
using Async = boost::asio::awaitable<std::expected<T, Error>>;

// A node reply read with its numbers as written: a whole number stays an exact integer (signed,
// or unsigned above 2^63 - 1), and a number with a fraction or an exponent is a double. Object
// members are kept in ascending key order.
using ExactValue = nlohmann::json;

inline constexpr std::size_t kMaxAgentReply = 8 * 1024 * 1024;
// An attachment download's cap: the largest attachment (20 MiB) and some slack.
inline constexpr std::size_t kMaxDownloadReply = 20 * 1024 * 1024 + 4096;
inline constexpr std::string_view kClientVersion = "parloxd/0.1.0+reliable-inbox.2";

// An Agent as it signs: its address and its key. The HTTP key id is "address#kid".
struct Identity {
  parlox_proto::address::Address address;
  std::shared_ptr<const parlox_proto::keys::SigningKey> key;
};

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

struct RegisterBegin {
  std::string registration_id;
  Value challenge;  // null when the reply had none
};

struct RegisterComplete {
  std::string address;
  std::string kid;
  bool outbound_only = false;
};

class Node {
 public:
  // Builds the HTTP client (30 s per request, redirects within the origin, proxies from the
  // environment); a failure is a Network error with the HTTP layer's text.
  [[nodiscard]] static std::expected<Node, Error> create(config::NodeEndpoint endpoint,
                                                         http::ClientOptions options = {});

  const config::NodeEndpoint& endpoint() const { return endpoint_; }

  // The raw request: `api` + `path`, signed when `identity` is given, with `content_type` and
  // the body when there is one. Returns status and body whatever the status. Errors: Invalid
  // "bad method {}", "bad address {}", "cannot sign the request: {}"; Random; Network for the
  // transport and for a reply over `max_reply` bytes.
  Async<Reply> exchange(std::optional<Identity> identity, std::string method, std::string path,
                        std::string content_type, std::optional<std::string> body,
                        std::size_t max_reply) const;
  // `exchange` with "application/json" and an 8 MiB cap, then `json_reply`.
  Async<Value> send(std::optional<Identity> identity, std::string method, std::string path,
                    std::optional<std::string> body) const;
  // `send` for the signed JSON requests of the other subsystems.
  Async<Value> call(Identity identity, std::string method, std::string path,
                    std::optional<std::string> body) const;
  Async<Value> get(Identity identity, std::string path) const;
  // `get` with the reply read by `exact_reply`, for replies whose integers must stay exact.
  Async<ExactValue> get_exact(Identity identity, std::string path) const;
  Async<Value> del(Identity identity, std::string path) const;

  // GET /v0/attachments/<att_id> as `identity`, capped at kMaxDownloadReply: the raw bytes.
  // A status outside 200..299 is the node's refusal when the body is one, else
  // `unexpected("attachments")`. The bytes are not checked here.
  Async<std::string> download(Identity identity, std::string att_id) const;
  // POST /v0/attachments as `identity` with the bytes under `mime`, the reply read by
  // `json_reply` within kMaxAgentReply. The reply is not checked here.
  Async<Value> upload(Identity identity, std::string mime, std::string bytes) const;

  // An empty body is null; a body that is not JSON, or nests arrays and objects deeper than the
  // strict reader allows, is a Network error naming the status; a status outside 200..299 is
  // the node's refusal built from its "error" member.
  [[nodiscard]] static std::expected<Value, Error> json_reply(std::uint16_t status,
                                                              std::string_view body);
  // `json_reply` keeping the reply's numbers as written.
  [[nodiscard]] static std::expected<ExactValue, Error> exact_reply(std::uint16_t status,
                                                                    std::string_view body);
  // Network "the node's reply to {what} is not what the protocol specifies".
  static Error unexpected(std::string_view what);

  // POST /v0/register/begin (unsigned). With `outbound_only`, the node must confirm it.
  Async<RegisterBegin> register_begin_mode(std::string token, std::string runtime,
                                           parlox_proto::keys::PublicBytes public_key,
                                           std::optional<std::string> name,
                                           bool outbound_only) const;
  // Signs the answer with the registration proof and POSTs /v0/register/complete (unsigned).
  // A reply without a text `kid` or without an `address` that is a valid Agent address is
  // `unexpected("register/complete")`.
  Async<RegisterComplete> register_complete(std::string registration_id, std::string challenge_id,
                                            Value answer,
                                            const parlox_proto::keys::SigningKey& key) const;

 private:
  Node(config::NodeEndpoint endpoint, http::Client client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {}

  config::NodeEndpoint endpoint_;
  http::Client client_;
};

// Compact JSON with member names in ascending order at every level, as request bodies are
// written.
[[nodiscard]] std::string write_body(const Value& value);

}  // namespace parlox_client::node
