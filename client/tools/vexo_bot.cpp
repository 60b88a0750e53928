/*
 * Sends one JSON request as an HTTP POST over a Unix-domain socket and sorts the outcome into
 * answer text or an Error. Both run and ready go through client, which asks socket_path for the
 * name, so the choice is made anew on each call and no state is kept between them. In run the
 * order of checks decides which error is given: transport failure first, then encoding, then
 * status and blankness.
 */
#include "client/tools/vexo_bot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "client/link/node.hpp"
#include "client/state/platform.hpp"

namespace parlox_client::vexo_bot {

namespace fs = std::filesystem;
using error::Error;

namespace {

// True for an empty string as well, since all_of holds on an empty range.
bool blank(const std::string& text) {
  return std::ranges::all_of(text, [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

Error lost() { return Error::network("Vexo Bot 连接中断或超时，请在 Bot 中核对执行记录"); }

}  // namespace

fs::path socket_path(const fs::path& dir) {
  std::error_code ec;
  const fs::path primary = dir / "vexo.sock";
  (void)fs::symlink_status(primary, ec);
  // The status is that of the name itself, not of a link's target, so a dangling "vexo.sock" link
  // is still chosen.
  return ec ? dir / "vexo-bot.sock" : primary;
}

std::uint64_t timeout_s(std::chrono::milliseconds limit) {
  // The cast drops the fraction: 1999ms gives 1, and 500ms gives 0, which is then raised to 1.
  // Negative limits also become 1, so the unsigned cast cannot wrap.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return seconds <= 1 ? 1 : static_cast<std::uint64_t>(seconds);
}

std::expected<http::Client, Error> client(const fs::path& dir, std::chrono::milliseconds limit) {
  http::ClientOptions options;
  // curl reads a zero limit as none: the shortest one it honours stands in for it.
  options.total_timeout = std::max(limit, std::chrono::milliseconds(1));
  options.max_redirects = 0;
  options.threads = 1;
  options.unix_socket = socket_path(dir).string();
  auto built = http::Client::create(options);
  if (!built) {
    return std::unexpected(Error::invalid("无法连接 Vexo Bot 连接器"));
  }
  return std::move(*built);
}

// The parameters are taken by value so that they live in the coroutine's frame across the
// co_await.
boost::asio::awaitable<std::expected<std::string, Error>> run(fs::path dir,
                                                              parlox_proto::json::Value request,
                                                              std::chrono::milliseconds limit) {
  if (auto* members = request.if_object()) {
    // Appending does not replace a key, so every "timeout_s" the caller gave goes first and
    // exactly one remains. A request that is not an object is sent without it.
    std::erase_if(*members, [](const auto& m) { return m.key == "timeout_s"; });
    members->push_back({"timeout_s", parlox_proto::json::Value(timeout_s(limit))});
  }
  auto http = client(dir, limit);
  if (!http) {
    co_return std::unexpected(http.error());
  }
  http::Request req;
  req.method = "POST";
  req.url = "http://localhost/run";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = node::write_body(request);
  req.max_reply = kMaxReply;
  auto reply = co_await http->send(std::move(req));
  if (!reply) {
    if (reply.error().kind == http::Failure::Kind::kTooLarge) {
      co_return std::unexpected(Error::invalid("Bot 结果超过限制"));
    }
    // A failure after the status line came is one of reading the body, unless it was the
    // time limit, which counts as the connection's.
    const bool reading =
        reply.error().status != 0 && reply.error().message.find("timed out") == std::string::npos;
    co_return std::unexpected(reading ? Error::network("无法读取 Bot 结果") : lost());
  }
  // The lossy conversion changes only invalid UTF-8, so any difference means the body is not text.
  // This comes before the status check: a 500 with bad bytes is reported as not text.
  if (platform::utf8_lossy(reply->body) != reply->body) {
    co_return std::unexpected(Error::invalid("Bot 结果不是文本"));
  }
  if (reply->status == 200 && !blank(reply->body)) {
    co_return std::move(reply->body);
  }
  co_return std::unexpected(Error::invalid(
      fmt::format("Vexo Bot 未完成任务 ({}) {}", http::status_text(reply->status), reply->body)));
}

boost::asio::awaitable<bool> ready(fs::path dir) {
  auto http = client(dir, kReadyLimit);
  if (!http) {
    co_return false;
  }
  http::Request req;
  req.method = "GET";
  req.url = "http://localhost/ready";
  req.max_reply = kMaxReply;
  auto reply = co_await http->send(std::move(req));
  // No client, a failed transfer and another status such as 503 all give false, and the caller
  // cannot tell them apart.
  co_return reply && reply->status == 200;
}

}  // namespace parlox_client::vexo_bot
