/*
 * Lets several processes share one outbox by leasing pending rows to a holder through
 * `outbox_claims`. `claim` runs `claim_on` in one transaction and returns the ids won, which may
 * be fewer than asked for. A lease ends by lapsing, by `release` for one agent's rows, or by
 * `release_dead` when the holder's process is gone.
 */
#include "client/link/outbox_claims.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>

namespace parlox_client::connection {

namespace {

// A conflicting claim is taken over only when it is this holder's or has lapsed; the changed
// row count says whether the claim was won.
constexpr std::string_view kClaim =
    "INSERT INTO outbox_claims (message_id, holder, until) SELECT id, ?, ? FROM outbox WHERE id = "
    "? AND status = 'pending' ON CONFLICT (message_id) DO UPDATE SET holder = excluded.holder, "
    "until = excluded.until WHERE outbox_claims.holder = excluded.holder OR outbox_claims.until "
    "<= ?";
// Claims are written without an agent, so the agent's rows are found through `outbox`.
constexpr std::string_view kRelease =
    "DELETE FROM outbox_claims WHERE holder = ? AND message_id IN (SELECT id FROM outbox WHERE "
    "agent = ?)";

// Whether the process named by a holder's leading id may still run: a holder of another form,
// or a process another user runs, counts as alive (its claims then lapse in time).
bool alive(const std::string& holder) {
  const auto dash = holder.find('-');
  int pid = 0;
  const auto* end = holder.data() + (dash == std::string::npos ? 0 : dash);
  // The digits must reach exactly to the dash: "4711-x" gives 4711, while "47a-x" counts as alive.
  // An empty or overflowing number leaves `pid` at 0, which must not reach `kill`, where 0 means
  // the caller's own process group.
  if (dash == std::string::npos || std::from_chars(holder.data(), end, pid).ptr != end ||
      pid <= 0) {
    return true;
  }
  // Signal 0 delivers nothing and only tests for existence. ESRCH alone proves the process gone;
  // EPERM means it exists.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

// Needs an enclosing transaction, because an error midway leaves earlier claims written. Claiming
// an id this holder already has renews the lease and counts as won.
std::expected<std::vector<std::string>, error::Error> claim_on(store::Connection& c,
                                                               const std::string& holder,
                                                               const std::vector<std::string>& ids,
                                                               std::int64_t now,
                                                               std::chrono::milliseconds lease) {
  std::vector<std::string> won;
  const std::int64_t until = now + lease.count();
  for (const auto& id : ids) {
    // With `now` 1000 and a lease of 30000 ms, `until` is 31000: another holder loses at 30999 and
    // wins at 31000.
    auto changed = c.execute(kClaim, store::Params{holder, until, id, now});
    if (!changed) {
      return std::unexpected(changed.error());
    }
    // Zero means the row is absent, no longer pending or held by another; that is not an error.
    if (*changed == 1) {
      won.push_back(id);
    }
  }
  return won;
}

store::Async<std::vector<std::string>> claim(store::Store& store, std::vector<std::string> ids,
                                             std::int64_t now, std::chrono::milliseconds lease) {
  std::vector<std::string> won;
  if (ids.empty()) {
    co_return won;
  }
  auto done = co_await store.transact([&](store::Transaction& tx) -> store::Async<void> {
    co_return co_await tx.run([&](store::Connection& c) -> std::expected<void, error::Error> {
      auto claimed = claim_on(c, store.holder(), ids, now, lease);
      if (!claimed) {
        return std::unexpected(claimed.error());
      }
      // Filled before the commit, so the list counts only once `transact` has succeeded.
      won = std::move(*claimed);
      return {};
    });
  });
  if (!done) {
    co_return std::unexpected(done.error());
  }
  co_return won;
}

store::Async<void> release_dead(store::Store& store) {
  // This store's own claims are left out, since its process is plainly running.
  auto holders = co_await store.query("SELECT DISTINCT holder FROM outbox_claims WHERE holder <> ?",
                                      store::Params{store.holder()});
  if (!holders) {
    co_return std::unexpected(holders.error());
  }
  for (const auto& row : *holders) {
    auto holder = row.get<std::string>("holder");
    if (!holder) {
      co_return std::unexpected(holder.error());
    }
    if (alive(*holder)) {
      continue;
    }
    auto done = co_await store.execute("DELETE FROM outbox_claims WHERE holder = ?",
                                       store::Params{*holder});
    if (!done) {
      co_return std::unexpected(done.error());
    }
  }
  co_return std::expected<void, error::Error>{};
}

// Frees the rows at once, so other holders need not wait for the lease to lapse.
store::Async<void> release(store::Store& store, std::string agent) {
  auto done = co_await store.execute(kRelease, store::Params{store.holder(), std::move(agent)});
  if (!done) {
    co_return std::unexpected(done.error());
  }
  co_return std::expected<void, error::Error>{};
}

}  // namespace parlox_client::connection
