/*
 * Runs the new machine's side of a pairing as one coroutine. It posts the runtime and name, shows
 * the returned code to the person, and then polls with the device_code until the node reports an
 * outcome. Network failures while polling are waited out up to a limit, while other errors end the
 * pairing at once. Replies are checked field by field, since a missing or mistyped field must
 * become an error text or a default, not a null access.
 */
#include "cli/join/pair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "cli/explain.hpp"
#include "cli/helpers.hpp"
#include "cli/join/name.hpp"
#include "cli/owner/endpoints.hpp"
#include "client/link/owner_api.hpp"
#include "proto/address.hpp"
#include "proto/brand.hpp"

namespace parlox::join {
namespace {

namespace json = parlox_proto::json;
using parlox_client::error::Error;

// Node failures in a row that are only waited out.
constexpr int kTransportRetries = 10;

// The timer lives in the coroutine frame, so it stays alive until the wait is over.
boost::asio::awaitable<void> timer_sleep(std::chrono::seconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::expected<std::string, std::string> required_text(const json::Value& reply,
                                                      std::string_view field) {
  const json::Value* member = reply.get(field);
  // A missing field and one of another type both end as null here and give the same error.
  const std::string* text = member == nullptr ? nullptr : member->if_string();
  if (text == nullptr) {
    return std::unexpected(fmt::format("节点的答复里没有 {}", field));
  }
  return *text;
}

}  // namespace

std::chrono::seconds poll_interval(const json::Value& reply) {
  double seconds = 2;
  if (const json::Value* member = reply.get("interval")) {
    // Text, fractions, negatives and non-finite numbers leave the default of 2 in place.
    if (const double* n = member->if_number();
        n != nullptr && std::isfinite(*n) && *n >= 0 && std::floor(*n) == *n) {
      seconds = *n;
    }
  }
  // The clamp works on the double, before the cast, so a huge number is already down to 30 when it
  // becomes a long. An interval of 0 becomes 1, which keeps the loop from polling without a pause.
  return std::chrono::seconds(static_cast<long>(std::clamp(seconds, 1.0, 30.0)));
}

// The arguments are taken by value because they must outlast each suspension; references could
// dangle once the caller's temporaries are gone.
boost::asio::awaitable<std::expected<Paired, std::string>> pair(
    parlox_client::config::Settings settings, std::string runtime, std::string name,
    std::string machine, PairOptions options) {
  if (!settings.node) {
    co_return std::unexpected(std::string("配置里没有要连接的节点"));
  }
  // No session is handed over: the device_code is what ties the later polls to this pairing.
  auto client = parlox_client::owner_api::OwnerApi::create(*settings.node, std::nullopt);
  if (!client) {
    co_return std::unexpected(owner::explain(std::move(client.error())));
  }
  json::Object body{{"runtime", json::Value(runtime)}, {"name", json::Value(name)}};
  // An empty machine name is left out of the request, not sent as "".
  if (!machine.empty()) {
    body.emplace_back("machine", json::Value(machine));
  }
  auto started =
      co_await client->post(std::string(owner::endpoints::kPairings), json::Value(std::move(body)));
  if (!started) {
    co_return std::unexpected(owner::explain(std::move(started.error())));
  }
  // Both codes are required before anything is printed. The person sees `code` alone;
  // `device_code` is used for polling and is not shown.
  auto device_code = required_text(*started, "device_code");
  if (!device_code) {
    co_return std::unexpected(std::move(device_code.error()));
  }
  auto code = required_text(*started, "code");
  if (!code) {
    co_return std::unexpected(std::move(code.error()));
  }
  const std::chrono::seconds interval = poll_interval(*started);
  fmt::print(options.out,
             "配对码：{}\n在一台已经登录的机器上执行（10 分钟内有效）：\n    {} approve {}\n",
             owner::plain(*code), parlox_proto::brand::current().cli, owner::plain(*code));
  // The wait that follows can be long, and a redirected stdout is usually buffered, so the code is
  // pushed out now.
  std::fflush(options.out);
  std::fputs("等待批准……\n", options.err);
  std::fflush(options.err);

  auto sleep = options.sleep;
  if (!sleep) {
    sleep = timer_sleep;
  }
  int failures = 0;
  for (;;) {
    // The wait comes before the first poll too.
    co_await sleep(interval);
    auto polled = co_await client->post(std::string(owner::endpoints::kPairingsPoll),
                                        json::Value(json::Object{{"device_code", *device_code}}));
    if (!polled) {
      // The counter goes up for network errors alone, because && stops early for other kinds.
      // Failures 1 to 10 continue; the eleventh makes the comparison false and falls through to
      // the error.
      if (polled.error().kind() == Error::Kind::kNetwork && ++failures <= kTransportRetries) {
        continue;
      }
      co_return std::unexpected(owner::explain(std::move(polled.error())));
    }
    // One answered poll starts the count again, so the limit applies to failures in a row.
    failures = 0;
    const std::string_view status = owner::text(*polled, "status");
    if (status == "pending") {
      continue;
    }
    if (status == "expired") {
      co_return std::unexpected(std::string("配对码过期了，没有人批准。重新执行一次。"));
    }
    if (status == "denied") {
      co_return std::unexpected(std::string("这次配对被拒绝了。"));
    }
    // A missing status also lands here and is reported like a used-up request.
    if (status != "approved") {
      co_return std::unexpected(std::string("这个配对请求已经用过了。重新执行一次。"));
    }
    // An approval is worthless without its token, so this is an error, while a missing name or
    // owner has a fallback below.
    const json::Value* token = polled->get("token");
    if (token == nullptr || token->if_string() == nullptr) {
      co_return std::unexpected(std::string("节点批准了，却没有给注册令牌"));
    }
    const json::Value* approved_name = polled->get("name");
    const json::Value* approver = polled->get("owner");
    // The name becomes part of the Agent's address, which names its folders: the node's
    // choice passes the same check as a typed one before anything is registered or stored.
    if (approved_name != nullptr && approved_name->if_string() != nullptr &&
        !parlox_proto::address::is_name(*approved_name->if_string())) {
      co_return std::unexpected(std::string(kBadName));
    }
    // Without a name in the approval, the requested one stands.
    Paired paired{*token->if_string(),
                  approved_name != nullptr && approved_name->if_string() != nullptr
                      ? *approved_name->if_string()
                      : name};
    const std::string who = approver != nullptr && approver->if_string() != nullptr
                                ? *approver->if_string()
                                : std::string("Owner");
    // The approver's name comes from the node, so it goes through plain before it reaches the
    // terminal.
    fmt::print(options.out, "{} 批准了：这个 Agent 叫 {}。\n", owner::plain(who),
               owner::plain(paired.name));
    std::fflush(options.out);
    co_return paired;
  }
}

}  // namespace parlox::join
