// Pairing, the new machine's side: the node hands out a short code, the person approves it on
// a machine where the owner is signed in, and this side polls until the node answers with the
// registration token, a refusal or the end of the code's life.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <string>

#include "client/state/config.hpp"

namespace parlox::join {

struct Paired {
  std::string token;  // the one-use registration token
  std::string name;   // the Agent name the approver settled on
  friend bool operator==(const Paired&, const Paired&) = default;
};

struct PairOptions {
  std::FILE* out = stdout;  // the code and the approval
  std::FILE* err = stderr;  // "等待批准……"
  // The wait before each poll; a timer when empty.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
};

// The poll interval of a pairing reply: a non-negative whole number of seconds, else 2, kept
// within 1 to 30.
[[nodiscard]] std::chrono::seconds poll_interval(const parlox_proto::json::Value& reply);

// Asks the node of `settings` for a pairing (anonymously) and waits for its outcome. Transport
// failures of a poll are retried until the eleventh in a row. Errors: "配置里没有要连接的节点",
// "节点的答复里没有 {field}", the pairing's end ("配对码过期了，…", "这次配对被拒绝了。",
// "这个配对请求已经用过了。…"), "节点批准了，却没有给注册令牌", kBadName for an approved name
// that is not a valid Agent name, the node's explained errors.
[[nodiscard]] boost::asio::awaitable<std::expected<Paired, std::string>> pair(
    parlox_client::config::Settings settings, std::string runtime, std::string name,
    std::string machine, PairOptions options = {});

}  // namespace parlox::join
