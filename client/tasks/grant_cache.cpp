/*
 * Keeps a local copy of the grants in the contact list and decides from it what a peer may still
 * do. refresh_grants fetches the contacts and replaces the agent's rows in one transaction,
 * writing them through cache_grant. known_grant answers from those rows and turns to the outcome
 * of the grant sync when it finds no current one. effective_level checks a grant's state and time
 * window, while over_quota and out_of_budget compare its limits with local task, message and usage
 * records. Several checks exist in two forms, one using a connection the caller holds and one
 * using the pool.
 */
#include "client/tasks/grant_cache.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <optional>
#include <string_view>

#include "client/tasks/outcome.hpp"
#include "client/tasks/task_manager.hpp"
#include "client/tasks/task_row.hpp"
#include "proto/jcs.hpp"
#include "proto/time.hpp"

namespace parlox_client::tasks {

namespace json = parlox_proto::json;
using error::Error;

namespace {

// Replaces the whole row on a key conflict, so a limit absent from the new grant becomes NULL
// instead of keeping its old value. The column order must match the parameter list in cache_grant.
constexpr std::string_view kInsertGrant =
    "INSERT OR REPLACE INTO grants_cache (agent, peer, direction, level, active, not_before, "
    "expires_at, max_wakes_per_hour, max_tasks_per_day, max_tokens_per_day, "
    "max_minutes_per_day, workspaces, updated_at, owner_friend_v2) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Reads just the 'by_me' direction, the grants given to the peer; 'to_me' rows are stored but not
// used for the checks here.
constexpr std::string_view kSelectGrant =
    "SELECT level, active, not_before, expires_at, max_wakes_per_hour, max_tasks_per_day, "
    "max_tokens_per_day, max_minutes_per_day, workspaces, owner_friend_v2 FROM grants_cache "
    "WHERE agent = ? AND peer = ? AND direction = 'by_me'";
constexpr std::string_view kClearCache = "DELETE FROM grants_cache WHERE agent = ?";
// The owner_friend_v2 condition is part of the delete itself, so a current row written since the
// caller's read is left alone.
constexpr std::string_view kDropLegacy =
    "DELETE FROM grants_cache WHERE agent = ? AND peer = ? AND direction = 'by_me' AND "
    "owner_friend_v2 = 0";
// Tasks not yet decided on or turned down do not count against the peer. The time bound is strict:
// a task created exactly at the bound is outside the window.
constexpr std::string_view kAccepted =
    "SELECT count(*) AS n FROM tasks WHERE agent = ? AND direction = 'in' AND peer = ? AND "
    "created_at > ? AND state NOT IN ('received', 'rejected')";
// Further input to a task makes no new task row, so it is counted from the archived messages.
constexpr std::string_view kAnswers =
    "SELECT count(*) AS n FROM archive_index WHERE agent = ? AND peer = ? AND direction = 'in' "
    "AND type = 'task.input' AND at > ?";
constexpr std::string_view kUsed =
    "SELECT tokens, millis FROM usage_daily WHERE agent = ? AND peer = ? AND day = ?";
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;
// Applies when a grant names no hourly limit. The daily limits have no such default: when absent,
// they are not checked.
constexpr std::int64_t kDefaultWakesPerHour = 10;

// Accepts exactly "L0" to "L4" and gives the digit, so "L3" becomes 3. "L5", "l3" and "L10" give
// no level, and cache_grant then writes nothing.
std::optional<std::int64_t> level_of(const json::Value* level) {
  const std::string* text = level == nullptr ? nullptr : level->if_string();
  if (text == nullptr || text->size() != 2 || (*text)[0] != 'L' || (*text)[1] < '0' ||
      (*text)[1] > '4') {
    return std::nullopt;
  }
  return (*text)[1] - '0';
}

store::SqlValue time_of(const json::Value* value) {
  const std::string* text = value == nullptr ? nullptr : value->if_string();
  if (text == nullptr) {
    return nullptr;
  }
  auto stamp = parlox_proto::time::Timestamp::parse(*text);
  if (!stamp) {
    return nullptr;
  }
  return static_cast<std::int64_t>(stamp->millis());
}

// A JSON integer within the signed 64-bit range; NULL for anything else.
store::SqlValue limit_of(const json::Value* value) {
  // Numbers arrive as doubles, so the whole-number and range tests must come before the cast;
  // casting an out-of-range double is undefined behaviour. 10.0 gives 10, while 2.5 and 1e300 give
  // NULL.
  const double* number = value == nullptr ? nullptr : value->if_number();
  // 2^63 is the first double beyond the range; every double below it converts exactly.
  if (number == nullptr || !std::isfinite(*number) || std::trunc(*number) != *number ||
      *number < -9'223'372'036'854'775'808.0 || *number >= 9'223'372'036'854'775'808.0) {
    return nullptr;
  }
  return static_cast<std::int64_t>(*number);
}

// A status that is absent or not a string counts as active; any string other than "active" does
// not.
bool active_of(const json::Value* status) {
  const std::string* text = status == nullptr ? nullptr : status->if_string();
  return text == nullptr || *text == "active";
}

// An absent list becomes NULL, which allows_workspace reads as no restriction. An empty array is
// different: it is stored as "[]" and matches no name.
store::SqlValue workspaces_of(const json::Value* value) {
  if (value == nullptr || value->if_array() == nullptr) {
    return nullptr;
  }
  auto text = parlox_proto::jcs::canonicalize(*value);
  return text ? store::SqlValue(std::move(*text)) : store::SqlValue(nullptr);
}

std::expected<CachedGrant, Error> grant_of(const store::Row& row) {
  CachedGrant out;
  // The braces run all ten reads before the loop looks at a result; the first failure in list
  // order is the one returned.
  for (auto step : {
           read_column(row, "level", out.level),
           read_column(row, "active", out.active),
           read_column(row, "not_before", out.not_before),
           read_column(row, "expires_at", out.expires_at),
           read_column(row, "max_wakes_per_hour", out.max_wakes_per_hour),
           read_column(row, "max_tasks_per_day", out.max_tasks_per_day),
           read_column(row, "max_tokens_per_day", out.max_tokens_per_day),
           read_column(row, "max_minutes_per_day", out.max_minutes_per_day),
           read_column(row, "workspaces", out.workspaces),
           read_column(row, "owner_friend_v2", out.owner_friend_v2),
       }) {
    if (!step) {
      return std::unexpected(step.error());
    }
  }
  return out;
}

// The one count a statement selects as "n", on `connection` when one is given, else on one of
// the store's read connections.
std::expected<std::int64_t, Error> count_on(store::Connection& c, std::string_view sql,
                                            const store::Params& params) {
  auto rows = c.query(sql, params);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  if (rows->empty()) {
    return 0;
  }
  return rows->front().get<std::int64_t>("n");
}

// Lets one query serve both callers that hold a connection and callers that do not; a null
// connection means a read through the pool.
store::Async<std::int64_t> count(Inner& engine, store::Lease* connection, std::string_view sql,
                                 store::Params params) {
  // Holds params by reference, which works because the coroutine keeps them alive until the
  // awaited call is done.
  const auto on = [sql, &params](store::Connection& c) { return count_on(c, sql, params); };
  if (connection != nullptr) {
    co_return co_await connection->call(on);
  }
  co_return co_await engine.pool.read(on);
}

// The one-permit guard of grant refreshes, returned when dropped.
class RefreshPermit {
 public:
  // Waits until the gate is ready and then tries to take the permit, looping because readiness
  // alone does not reserve it.
  static boost::asio::awaitable<RefreshPermit> take(async::Notify& gate) {
    for (;;) {
      // Racing callers all see the permit; only one takes it, the others wait again.
      co_await gate.ready();
      if (gate.try_acquire()) {
        co_return RefreshPermit(gate);
      }
    }
  }
  // Clears the source, so that one permit is given back once. Otherwise both objects would notify
  // the gate and two refreshes could run together.
  RefreshPermit(RefreshPermit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  RefreshPermit& operator=(RefreshPermit&&) = delete;
  // Runs on each way out of refresh_grants, including the error returns, so a failed refresh does
  // not block the next. The gate must outlive the permit.
  ~RefreshPermit() {
    if (gate_ != nullptr) {
      gate_->notify();
    }
  }

 private:
  explicit RefreshPermit(async::Notify& gate) : gate_(&gate) {}
  async::Notify* gate_;
};

}  // namespace

// No list means every workspace is allowed, but a stored text that is not a JSON array allows
// none.
bool CachedGrant::allows_workspace(std::string_view name) const {
  if (!workspaces) {
    return true;
  }
  auto list = json::parse(*workspaces);
  if (!list || list->if_array() == nullptr) {
    return false;
  }
  bool found = false;
  for (const auto& entry : *list->if_array()) {
    const std::string* text = entry.if_string();
    // One entry that is not a string voids the whole list: with ["a", 5], even "a" is refused.
    // That is why the loop goes on after a match instead of returning early.
    if (text == nullptr) {
      return false;
    }
    found = found || *text == name;
  }
  return found;
}

// The grant holds from not_before up to but not including expires_at: with 100 and 200 it applies
// at 100 and at 199, but not at 200. An absent bound is open, and no result means there is no
// usable grant.
std::optional<std::int64_t> effective_level(const std::optional<CachedGrant>& grant,
                                            std::int64_t now) {
  if (!grant || !grant->active || (grant->not_before && now < *grant->not_before) ||
      (grant->expires_at && now >= *grant->expires_at)) {
    return std::nullopt;
  }
  // A negative stored level is raised to 0.
  return std::max<std::int64_t>(grant->level, 0);
}

namespace {

// Keeps three results apart: a database error, no row, and a grant. Callers must test the outer
// value before the optional inside it.
std::expected<std::optional<CachedGrant>, Error> grant_on(store::Connection& c,
                                                          const std::string& agent,
                                                          const std::string& peer) {
  auto row = c.query_optional(kSelectGrant, {agent, peer});
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return std::optional<CachedGrant>();
  }
  auto read = grant_of(**row);
  if (!read) {
    return std::unexpected(read.error());
  }
  return std::optional<CachedGrant>(std::move(*read));
}

}  // namespace

// Reads on the caller's connection, so the lookup takes part in a transaction open there.
store::Async<std::optional<CachedGrant>> grant_with(store::Lease& connection, std::string agent,
                                                    std::string peer) {
  co_return co_await connection.call(
      [&agent, &peer](store::Connection& c) { return grant_on(c, agent, peer); });
}

store::Async<std::optional<CachedGrant>> grant(Inner& engine, std::string peer) {
  co_return co_await engine.pool.read(
      [&engine, &peer](store::Connection& c) { return grant_on(c, engine.agent, peer); });
}

// Fetches before it opens the transaction, so a failed request leaves the cache as it was and no
// write lock is held during network traffic.
store::Async<void> refresh_grants(Inner& engine) {
  // Held until the function returns, so a second refresh starts its request after the first has
  // committed or failed.
  auto permit = co_await RefreshPermit::take(engine.grant_refresh);
  auto reply = co_await engine.node.get(engine.identity, "/v0/contacts");
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  auto tx = co_await engine.pool.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  // Clearing first removes contacts and grants that the new reply no longer lists. Readers do not
  // see the gap, as the new rows are committed in the same transaction.
  if (auto cleared = co_await tx->execute(kClearCache, {engine.agent}); !cleared) {
    co_return std::unexpected(cleared.error());
  }
  const std::int64_t now = engine.now();
  const json::Value* contacts = reply->get("contacts");
  if (contacts != nullptr && contacts->if_array() != nullptr) {
    for (const auto& contact : *contacts->if_array()) {
      const json::Value* address = contact.get("address");
      // A contact without a text address has no key to store under and is skipped; the others are
      // still cached.
      if (address == nullptr || address->if_string() == nullptr) {
        continue;
      }
      // A contact yields up to two rows, one for each direction in which a grant object is
      // present.
      for (auto [direction, member] :
           {std::pair{"by_me", "granted_by_me"}, std::pair{"to_me", "granted_to_me"}}) {
        const json::Value* given = contact.get(member);
        if (given == nullptr || given->if_object() == nullptr) {
          continue;
        }
        auto cached =
            co_await cache_grant(*tx, engine.agent, *address->if_string(), direction, *given, now);
        // Returns before the commit, so a partly written list does not become the cache.
        if (!cached) {
          co_return std::unexpected(cached.error());
        }
      }
    }
  }
  co_return co_await tx->commit();
}

// Tries the cache first, then the result of the grant sync. The first field of the answer is true
// just while that sync has no outcome; the caller then gets no grant yet, even if a legacy row was
// found.
store::Async<KnownGrant> known_grant(Inner& engine, std::string peer) {
  auto cached = co_await grant(engine, peer);
  if (!cached) {
    co_return std::unexpected(cached.error());
  }
  // A current row is enough by itself. Without a row, or with a legacy one, the sync outcome
  // decides.
  if (*cached && (*cached)->owner_friend_v2) {
    co_return KnownGrant{false, std::move(*cached)};
  }
  const auto refreshed = engine.grant_sync.outcome();
  // Asks for a refresh and answers at once instead of waiting for it.
  if (!refreshed) {
    ask_refresh(engine.shared_from_this(), co_await boost::asio::this_coro::executor,
                GrantSync::kGrant);
    co_return KnownGrant{true, std::nullopt};
  }
  if (*refreshed) {
    // The row read above may predate the sync, so the cache is read again. Whatever is there now
    // is final, including no row at all.
    auto read = co_await grant(engine, std::move(peer));
    if (!read) {
      co_return std::unexpected(read.error());
    }
    co_return KnownGrant{false, std::move(*read)};
  }
  if (engine.grant_sync.first_note()) {
    spdlog::warn("could not sync current owner authorization error={}",
                 refreshed->error().display());
  }
  // Only a legacy row read above is left to drop; with none, the write would change nothing.
  if (*cached) {
    auto dropped = co_await engine.pool.execute(kDropLegacy, {engine.agent, std::move(peer)});
    if (!dropped) {
      co_return std::unexpected(dropped.error());
    }
  }
  // After a failed sync no grant is reported, even if a legacy row was found at the start.
  co_return KnownGrant{false, std::nullopt};
}

namespace {

store::Async<std::int64_t> accepted_since_on(Inner& engine, store::Lease* connection,
                                             std::string peer, std::int64_t since) {
  co_return co_await count(engine, connection, kAccepted, {engine.agent, std::move(peer), since});
}

// Wakes are messages of type 'task.input' plus accepted tasks: 2 messages and 3 tasks since the
// given time make 5. An error in either count ends the sum.
store::Async<std::int64_t> wakes_since_on(Inner& engine, store::Lease* connection, std::string peer,
                                          std::int64_t since) {
  auto answers = co_await count(engine, connection, kAnswers, {engine.agent, peer, since});
  if (!answers) {
    co_return answers;
  }
  auto accepted = co_await accepted_since_on(engine, connection, std::move(peer), since);
  if (!accepted) {
    co_return accepted;
  }
  co_return *answers + *accepted;
}

// Checks the hourly wakes, then the daily tasks, then the usage budget, and stops at the first
// limit reached. The first two use windows sliding back from now, while the budget goes by the day
// that day_of gives.
store::Async<bool> over_quota_on(Inner& engine, store::Lease* connection, std::string peer,
                                 const CachedGrant& grant, std::int64_t now) {
  auto wakes = co_await wakes_since_on(engine, connection, peer, now - kHourMs);
  if (!wakes) {
    co_return std::unexpected(wakes.error());
  }
  // Reaching the limit is already over: with the default of 10, ten wakes in the past hour give
  // true and nine go on to the next check.
  if (*wakes >= grant.max_wakes_per_hour.value_or(kDefaultWakesPerHour)) {
    co_return true;
  }
  if (grant.max_tasks_per_day) {
    auto tasks = co_await accepted_since_on(engine, connection, peer, now - kDayMs);
    if (!tasks) {
      co_return std::unexpected(tasks.error());
    }
    if (*tasks >= *grant.max_tasks_per_day) {
      co_return true;
    }
  }
  // Picks the overload that stays on the caller's connection, so all three checks read through the
  // same one.
  if (connection != nullptr) {
    co_return co_await out_of_budget(engine, *connection, std::move(peer), grant, now);
  }
  co_return co_await out_of_budget(engine, std::move(peer), grant, now);
}

}  // namespace

store::Async<std::int64_t> accepted_since(Inner& engine, std::string peer, std::int64_t since) {
  co_return co_await accepted_since_on(engine, nullptr, std::move(peer), since);
}

store::Async<std::int64_t> wakes_since(Inner& engine, std::string peer, std::int64_t since) {
  co_return co_await wakes_since_on(engine, nullptr, std::move(peer), since);
}

namespace {

std::expected<bool, Error> out_of_budget_on(store::Connection& c, const std::string& agent,
                                            const std::string& peer, const CachedGrant& grant,
                                            std::int64_t now) {
  auto used = c.query(kUsed, {agent, peer, day_of(now)});
  if (!used) {
    return std::unexpected(used.error());
  }
  std::int64_t tokens = 0;
  std::int64_t millis = 0;
  // No row for the day means nothing has been used yet, and both totals stay 0.
  if (!used->empty()) {
    for (auto step : {read_column(used->front(), "tokens", tokens),
                      read_column(used->front(), "millis", millis)}) {
      if (!step) {
        return std::unexpected(step.error());
      }
    }
  }
  // A limit of 0 is used up from the start, since 0 tokens already reach it.
  if (grant.max_tokens_per_day && tokens >= *grant.max_tokens_per_day) {
    return true;
  }
  if (grant.max_minutes_per_day) {
    // Saturating: a limit too large to count in milliseconds is never reached.
    const std::int64_t minutes = *grant.max_minutes_per_day;
    // Tested before multiplying, because signed overflow is undefined. A limit of 30 minutes
    // becomes 1,800,000 ms; the largest that still fits is 153,722,867,280,912 minutes.
    const bool reachable = minutes <= std::numeric_limits<std::int64_t>::max() / 60'000;
    if (!reachable ? false : millis >= minutes * 60'000) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The grant is taken by reference and used after the coroutine may have been suspended, so the
// caller must keep it alive until the result is awaited.
store::Async<bool> out_of_budget(Inner& engine, std::string peer, const CachedGrant& grant,
                                 std::int64_t now) {
  co_return co_await engine.pool.read(
      [&](store::Connection& c) { return out_of_budget_on(c, engine.agent, peer, grant, now); });
}

store::Async<bool> out_of_budget(Inner& engine, store::Lease& connection, std::string peer,
                                 const CachedGrant& grant, std::int64_t now) {
  co_return co_await connection.call(
      [&](store::Connection& c) { return out_of_budget_on(c, engine.agent, peer, grant, now); });
}

store::Async<bool> over_quota(Inner& engine, std::string peer, const CachedGrant& grant,
                              std::int64_t now) {
  co_return co_await over_quota_on(engine, nullptr, std::move(peer), grant, now);
}

store::Async<bool> over_quota(Inner& engine, store::Lease& connection, std::string peer,
                              const CachedGrant& grant, std::int64_t now) {
  co_return co_await over_quota_on(engine, &connection, std::move(peer), grant, now);
}

// Writes one grant on the given connection and leaves any commit to the caller, which lets
// refresh_grants store many in one transaction.
store::Async<void> cache_grant(store::Lease& connection, std::string agent, std::string peer,
                               std::string direction, const json::Value& grant, std::int64_t now) {
  const auto level = level_of(grant.get("level"));
  // A grant without a known level is passed over and reported as success, so one such entry does
  // not abort a refresh. Nothing is written, and a row already stored under the same key stays.
  if (!level) {
    co_return std::expected<void, Error>();
  }
  const json::Value* model = grant.get("authorization_model");
  // Needs exactly this string; any other model, or none, is stored as a legacy row that
  // known_grant does not accept without a sync.
  const bool v2 =
      model != nullptr && model->if_string() != nullptr && *model->if_string() == "owner_friend_v2";
  // Values are bound by position, so this order has to follow the columns of kInsertGrant.
  store::Params params{std::move(agent),
                       std::move(peer),
                       std::move(direction),
                       *level,
                       active_of(grant.get("status")),
                       time_of(grant.get("not_before")),
                       time_of(grant.get("expires_at")),
                       limit_of(grant.get("max_wakes_per_hour")),
                       limit_of(grant.get("max_tasks_per_day")),
                       limit_of(grant.get("max_tokens_per_day")),
                       limit_of(grant.get("max_minutes_per_day")),
                       workspaces_of(grant.get("workspaces")),
                       now,
                       v2};
  auto written = co_await connection.execute(kInsertGrant, std::move(params));
  if (!written) {
    co_return std::unexpected(written.error());
  }
  co_return std::expected<void, Error>();
}

}  // namespace parlox_client::tasks
