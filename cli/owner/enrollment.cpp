/*
 * Gets the token in one round trip: build an owner client from the saved state, post, then pick
 * one field from the reply. A failed step ends the coroutine with an error text. The shorter
 * overload only supplies the App cells recorded for the process.
 */
#include "cli/owner/enrollment.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "cli/app_mode.hpp"
#include "cli/explain.hpp"
#include "cli/owner/endpoints.hpp"

namespace parlox::owner {

boost::asio::awaitable<std::expected<std::string, std::string>> enrollment_token(
    std::filesystem::path home, parlox_client::config::Settings settings, AppCells app) {
  auto client = api(home, settings, true, app);
  if (!client) {
    co_return std::unexpected(fmt::format("{}\n{}", client.error(), kTokenHint));
  }
  auto reply =
      co_await client->call("POST", std::string(endpoints::kEnrollmentTokens), std::nullopt);
  if (!reply) {
    co_return std::unexpected(explain(std::move(reply.error())));
  }
  // A missing field gives a null pointer here and a value of another type, such as 42, gives one
  // from if_string; both end in the same error.
  const auto* token = reply->get("token");
  if (token == nullptr || token->if_string() == nullptr) {
    co_return std::unexpected(std::string("节点没有给出注册令牌"));
  }
  co_return *token->if_string();
}

boost::asio::awaitable<std::expected<std::string, std::string>> enrollment_token(
    std::filesystem::path home, parlox_client::config::Settings settings) {
  co_return co_await enrollment_token(std::move(home), std::move(settings),
                                      AppCells{DESKTOP_ROOT.get(), DESKTOP_ACTIVE.get()});
}

}  // namespace parlox::owner
