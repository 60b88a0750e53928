/*
 * Promotes a pending key to the trusted one in a single UPDATE, whose RETURNING rows name the
 * Agents it changed.
 */
#include "client/link/peers.hpp"

#include "proto/time.hpp"

namespace parlox_client::peers {

namespace {
// SQL reads the right-hand sides from the old row, so kid gets the pending value although the same
// statement clears it. Repeating the call matches no row and gives an empty list.
constexpr std::string_view kTrustPending =
    "UPDATE peers SET kid = pending_kid, pubkey = pending_pubkey, trusted_at = ?, "
    "pending_kid = NULL, pending_pubkey = NULL, pending_since = NULL "
    "WHERE peer = ? AND pending_kid = ? RETURNING agent";
}  // namespace

store::Async<std::vector<std::string>> trust_pending(store::Store& store, const std::string& peer,
                                                     const std::string& kid) {
  const auto now = static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis());
  // The order follows the placeholders: trusted_at, peer, pending_kid.
  store::Params params{now, peer, kid};
  auto rows = co_await store.query(kTrustPending, std::move(params));
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  std::vector<std::string> agents;
  for (const auto& row : *rows) {
    auto agent = row.get<std::string>("agent");
    if (!agent) {
      co_return std::unexpected(agent.error());
    }
    agents.push_back(std::move(*agent));
  }
  co_return agents;
}

}  // namespace parlox_client::peers
