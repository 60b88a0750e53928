/*
 * Decides what becomes of an incoming row: queue it, reject it with a one-word reason, or leave it
 * `received` for a later look. `evaluate` picks a check by the row's kind; each check yields a
 * refusal word, an `Admitted` with level and workspace, or nothing. An `Error` is kept apart from
 * a refusal: it ends the evaluation and no state is changed. The resulting move is a guarded
 * UPDATE, and for a task the reply to the sender is made in the same transaction, with the outbox
 * woken after the commit.
 */
#include "client/tasks/admission.hpp"

#include <spdlog/spdlog.h>

#include "client/state/workspaces.hpp"
#include "client/tasks/health.hpp"
#include "client/tasks/task_manager.hpp"

namespace parlox_client::tasks {

namespace json = parlox_proto::json;
using parlox_proto::message::Level;

namespace {

// Each move names the states it moves from: another daemon serving the same home may have
// moved the row meanwhile (a row it already started must not be queued again), and then the
// move changes nothing and tells the sender nothing.
constexpr std::string_view kAccept =
    "UPDATE tasks SET state = 'queued', level = ?, workspace = ? WHERE task_id = ? AND "
    "agent = ? AND direction = 'in' AND state = 'received'";
// A follow row has no choice of level or workspace: it runs at level 1 without one, under the same
// `received` guard.
constexpr std::string_view kAcceptFollow =
    "UPDATE tasks SET state = 'queued', level = 1, workspace = NULL WHERE task_id = ? AND "
    "agent = ? AND direction = 'in' AND state = 'received'";
// Unlike the accepting moves, this one also takes rows already `queued`. It drops the stored
// envelope, so a rejected row cannot be parsed again afterwards.
constexpr std::string_view kReject =
    "UPDATE tasks SET state = 'rejected', reason = ?, ended_at = ?, envelope = NULL WHERE "
    "task_id = ? AND agent = ? AND direction = 'in' AND state IN ('received', 'queued')";
// Finds the oldest task still queued from the same peer under the same key. The row being
// evaluated is excluded so that it can never be merged into itself.
constexpr std::string_view kCollapsed =
    "SELECT task_id FROM tasks WHERE agent = ? AND direction = 'in' AND peer = ? AND "
    "collapse_key = ? AND state = 'queued' AND task_id <> ? ORDER BY created_at LIMIT 1";
constexpr std::string_view kQueued =
    "SELECT count(*) AS n FROM tasks WHERE agent = ? AND direction = 'in' AND state = 'queued'";
constexpr std::string_view kUnread = "SELECT unread FROM archive_index WHERE agent = ? AND id = ?";
// 7 × 24 × 60 × 60 × 1000 milliseconds.
constexpr std::int64_t kWeekMs = 604'800'000;
constexpr std::int64_t kFollowSettleMs = 3'000;

// A refusal reason, or nothing when the check passed; errors end the evaluation.
using Verdict = std::expected<std::optional<std::string>, Error>;

std::optional<std::string> reason(std::string_view word) { return std::string(word); }

// The envelope's own end: `expires_at`, else seven days after it was created.
bool expired(const Parsed& read, std::int64_t now) {
  // The deadline itself counts as expired. Without `expires_at`, an envelope created at 1'000 is
  // accepted up to 604'800'999 and expired from 604'801'000 on.
  const auto& envelope = read.envelope;
  const auto deadline = envelope.expires_at
                            ? static_cast<std::int64_t>(envelope.expires_at->millis())
                            : static_cast<std::int64_t>(envelope.created_at.millis()) + kWeekMs;
  return now >= deadline;
}

// paused, then an unhealthy runtime.
boost::asio::awaitable<Verdict> readiness(Inner& engine) {
  // The order decides the reported word: an agent that is both paused and unhealthy answers
  // `paused`, and its health is not asked for.
  auto is_paused = co_await paused(engine);
  if (!is_paused) {
    co_return std::unexpected(is_paused.error());
  }
  if (*is_paused) {
    co_return reason("paused");
  }
  if (co_await unhealthy(engine)) {
    co_return reason("runtime_unavailable");
  }
  co_return std::nullopt;
}

// Quota and the queue limit, shared by tasks and text wakes.
boost::asio::awaitable<Verdict> limits(Inner& engine, const TaskRow& row,
                                       const std::optional<CachedGrant>& grant, std::int64_t now) {
  // Without a grant there is no quota to measure against, so just the queue limit applies.
  if (grant) {
    auto over = co_await over_quota(engine, row.peer, *grant, now);
    if (!over) {
      co_return std::unexpected(over.error());
    }
    if (*over) {
      co_return reason("quota_exceeded");
    }
  }
  auto count = co_await queued_count(engine);
  if (!count) {
    co_return std::unexpected(count.error());
  }
  // A row still `received` is not part of the count. With a limit of 5, a fifth row is admitted
  // when 4 are queued and the next is `busy`; a limit of 0 refuses everything.
  if (static_cast<std::uint64_t>(*count) >= engine.agent_settings.queue_limit) {
    co_return reason("busy");
  }
  co_return std::nullopt;
}

// The first checks of tasks and text wakes: the stored envelope (kept in `read`), its expiry,
// the pause and the runtime's health.
boost::asio::awaitable<Verdict> entry_checks(Inner& engine, const TaskRow& row,
                                             std::optional<Parsed>& read, std::int64_t now) {
  // An envelope that cannot be recovered is a refusal, not an error, so the row gets rejected
  // instead of failing again at every evaluation.
  auto recovered = parsed(row);
  if (!recovered) {
    co_return reason("policy");
  }
  // `read` is filled from here on. Callers may dereference it only after a verdict without a
  // reason, since the `policy` exit above leaves it empty.
  read = std::move(*recovered);
  if (expired(*read, now)) {
    co_return reason("expired");
  }
  co_return co_await readiness(engine);
}

// What `kAccept` writes into the row: the level to run at and the workspace, NULL when there is
// none.
struct Admitted {
  std::int64_t level = 1;
  std::optional<std::string> workspace;
  std::optional<std::string> coalesced_into;
};

// Declared ahead because `check_task` calls it from inside its pool job, before the definition
// below.
boost::asio::awaitable<std::expected<std::variant<std::string, Admitted>, Error>>
stored_task_checks(Inner& engine, store::Lease& connection, const TaskRow& row, const Parsed& read,
                   std::int64_t now, std::optional<std::string>& coalesced_into);

// The checks of a peer's task; the refusal, or the level and workspace to queue it at;
// nothing while the peer's grant waits for a refresh.
boost::asio::awaitable<std::expected<std::optional<std::variant<std::string, Admitted>>, Error>>
check_task(Inner& engine, const TaskRow& row, std::optional<std::string>& coalesced_into) {
  using Out = std::variant<std::string, Admitted>;
  std::optional<Parsed> read;
  // Read once and passed on, so expiry, grant and quota are all judged at the same moment.
  const std::int64_t now = engine.now();
  auto entry = co_await entry_checks(engine, row, read, now);
  if (!entry) {
    co_return std::unexpected(entry.error());
  }
  if (*entry) {
    co_return Out(**entry);
  }
  auto known = co_await known_grant(engine, row.peer);
  if (!known) {
    co_return std::unexpected(known.error());
  }
  // No verdict yet: `evaluate` returns false and the row stays `received`.
  if (known->pending) {
    co_return std::nullopt;
  }
  // The remaining checks only read the store: one lease, one job on its worker.
  std::expected<Out, Error> out = Out(std::string());
  // The lambda captures this frame by reference, which holds because the frame is suspended here
  // until the job ends.
  auto ran = co_await engine.pool.in_one_hop([&](store::Lease& lease) -> store::Async<void> {
    // The outcome travels through `out` while the job itself reports success. `ran` therefore
    // carries failures of the pool, and `out` carries those of the checks; both have to be tested.
    out = co_await stored_task_checks(engine, lease, row, *read, now, coalesced_into);
    co_return std::expected<void, Error>();
  });
  if (!ran) {
    co_return std::unexpected(ran.error());
  }
  if (!out) {
    co_return std::unexpected(out.error());
  }
  co_return std::move(*out);
}

// The checks of a peer's task after its grant is known, in their order, on `connection`.
boost::asio::awaitable<std::expected<std::variant<std::string, Admitted>, Error>>
stored_task_checks(Inner& engine, store::Lease& connection, const TaskRow& row, const Parsed& read,
                   std::int64_t now, std::optional<std::string>& coalesced_into) {
  using Out = std::variant<std::string, Admitted>;
  const auto level = static_cast<std::int64_t>(read.task.required_level);
  // `missing` can return two words, but the sender gets one. `grant_insufficient` is added first,
  // so it hides `workspace_denied` when both apply.
  auto lacks = co_await missing(engine, connection, row.peer, row.group_addr, level,
                                read.task.workspace, now);
  if (!lacks) {
    co_return std::unexpected(lacks.error());
  }
  if (!lacks->empty()) {
    co_return Out(lacks->front());
  }
  auto cached = co_await grant_with(connection, engine.agent, row.peer);
  if (!cached) {
    co_return std::unexpected(cached.error());
  }
  if (held_for_peer_change(engine, row, *cached)) {
    co_return Out(std::string("policy"));
  }
  if (*cached) {
    auto over = co_await over_quota(engine, connection, row.peer, **cached, now);
    if (!over) {
      co_return std::unexpected(over.error());
    }
    if (*over) {
      co_return Out(std::string("quota_exceeded"));
    }
  }
  // Comes before the queue limit: with a full queue, a task that matches a queued one is answered
  // `coalesced` rather than `busy`.
  if (read.task.collapse_key) {
    auto found = co_await connection.query(
        kCollapsed, {engine.agent, row.peer, *read.task.collapse_key, row.task_id});
    if (!found) {
      co_return std::unexpected(found.error());
    }
    if (!found->empty()) {
      auto into = found->front().get<std::string>("task_id");
      if (!into) {
        co_return std::unexpected(into.error());
      }
      // The new row is the one rejected, and the queued one keeps its place. This id reaches the
      // sender through `reject`.
      coalesced_into = std::move(*into);
      co_return Out(std::string("coalesced"));
    }
  }
  // The grant's quota was checked above; only the queue limit remains.
  auto queued = co_await queued_count(engine, connection);
  if (!queued) {
    co_return std::unexpected(queued.error());
  }
  if (static_cast<std::uint64_t>(*queued) >= engine.agent_settings.queue_limit) {
    co_return Out(std::string("busy"));
  }
  // A task is queued at exactly the level it asked for; it is never lowered to fit, as a text wake
  // may be.
  co_return Out(Admitted{level, read.task.workspace, std::nullopt});
}

// Whether the rule's workspace is open to a text wake at `run_level`.
std::expected<bool, Error> text_workspace_allowed(Inner& engine, const TaskRow& row,
                                                  const std::string& name,
                                                  const std::optional<CachedGrant>& grant,
                                                  std::int64_t run_level) {
  // Asked for at each check, with the engine's settings as the fallback when the home has no
  // config file.
  auto current = workspaces::current(engine.home, engine.settings);
  if (!current) {
    return std::unexpected(current.error());
  }
  const bool v2 = grant && grant->owner_friend_v2;
  const auto* found = current->workspace_for_authorization(
      engine.agent, row.peer,
      row.group_addr ? std::optional<std::string_view>(*row.group_addr) : std::nullopt, name, v2);
  if (found == nullptr) {
    return false;
  }
  // An owner-friend v2 grant overrides the workspace's own `max_level`, yet must still list the
  // workspace. Without a grant `max_level` alone decides: with a limit of 2, a run at level 3 is
  // refused.
  const bool level_ok = v2 || !found->max_level || *found->max_level >= run_level;
  return level_ok && (!grant || grant->allows_workspace(name));
}

// The checks of a text wake; nothing while the peer's grant waits for a refresh.
boost::asio::awaitable<std::expected<std::optional<std::variant<std::string, Admitted>>, Error>>
check_text(Inner& engine, const TaskRow& row) {
  using Out = std::variant<std::string, Admitted>;
  // Text wakes the runtime only for peers with a rule of their own; everyone else is refused
  // before the envelope is even parsed.
  const auto rule = engine.agent_settings.wake_on_text.find(row.peer);
  if (rule == engine.agent_settings.wake_on_text.end()) {
    co_return Out(std::string("policy"));
  }
  std::optional<Parsed> read;
  const std::int64_t now = engine.now();
  auto entry = co_await entry_checks(engine, row, read, now);
  if (!entry) {
    co_return std::unexpected(entry.error());
  }
  if (*entry) {
    co_return Out(**entry);
  }
  auto known = co_await known_grant(engine, row.peer);
  if (!known) {
    co_return std::unexpected(known.error());
  }
  if (known->pending) {
    co_return std::nullopt;
  }
  const auto& grant = known->grant;
  const bool v2 = grant && grant->owner_friend_v2;
  // The lowest limit wins, and a missing effective level counts as 0. With a rule level of 3, an
  // effective level of 2 and an agent maximum of 1, the wake level is 1; under a v2 grant the
  // agent maximum is left out and it is 2.
  std::int64_t wake =
      std::min<std::int64_t>(rule->second.level, effective_level(grant, now).value_or(0));
  if (!v2) {
    wake = std::min<std::int64_t>(wake, engine.agent_settings.max_level);
  }
  // The lower bound of 0 keeps a negative configured level from being cast to `Level`.
  const auto run =
      engine.tmpl.highest_supported(static_cast<Level>(std::max<std::int64_t>(wake, 0)));
  if (!run || !engine.launcher->available()) {
    co_return Out(std::string("grant_insufficient"));
  }
  const auto run_level = static_cast<std::int64_t>(*run);
  // The workspace comes from the local rule, never from the message, so a sender cannot choose it.
  if (rule->second.workspace) {
    auto allowed = text_workspace_allowed(engine, row, *rule->second.workspace, grant, run_level);
    if (!allowed) {
      co_return std::unexpected(allowed.error());
    }
    if (!*allowed) {
      co_return Out(std::string("workspace_denied"));
    }
  }
  if (held_for_peer_change(engine, row, grant)) {
    co_return Out(std::string("policy"));
  }
  auto limited = co_await limits(engine, row, grant, now);
  if (!limited) {
    co_return std::unexpected(limited.error());
  }
  if (*limited) {
    co_return Out(**limited);
  }
  co_return Out(Admitted{run_level, rule->second.workspace, std::nullopt});
}

// A follow row: nothing when it stays received for now.
boost::asio::awaitable<std::expected<std::optional<std::variant<std::string, Admitted>>, Error>>
check_follow(Inner& engine, const TaskRow& row) {
  using Out = std::optional<std::variant<std::string, Admitted>>;
  const std::int64_t now = engine.now();
  // Subtracting a negative `created_at` can overflow, so the age is capped at the maximum. With
  // `created_at` -10 and `now` at the maximum minus 5, the true age would be the maximum plus 5. A
  // creation time ahead of `now` gives a negative age, and the row simply waits.
  const std::int64_t age =
      row.created_at < 0 && now > std::numeric_limits<std::int64_t>::max() + row.created_at
          ? std::numeric_limits<std::int64_t>::max()
          : now - row.created_at;
  // At an age of 2'999 ms the row is left alone; from 3'000 ms on it is judged. This leaves time
  // for the message to be read by other means first.
  if (age < kFollowSettleMs) {
    co_return Out();
  }
  auto unread = co_await engine.pool.query(kUnread, {engine.agent, row.task_id});
  if (!unread) {
    co_return std::unexpected(unread.error());
  }
  // A message absent from the archive index is treated like one already read: both end as
  // `handled`, and no run is started.
  bool waiting = false;
  if (!unread->empty()) {
    auto flag = unread->front().get<std::int64_t>("unread");
    if (!flag) {
      co_return std::unexpected(flag.error());
    }
    waiting = *flag == 1;
  }
  if (!waiting) {
    co_return Out(std::string("handled"));
  }
  auto ready = co_await readiness(engine);
  if (!ready) {
    co_return std::unexpected(ready.error());
  }
  if (*ready) {
    co_return Out(**ready);
  }
  // A follow row always runs at level 1. Grants, quotas and the queue limit are not consulted on
  // this path.
  if (!engine.launcher->available() || !engine.tmpl.highest_supported(Level::kL1)) {
    co_return Out(std::string("runtime_unavailable"));
  }
  co_return Out(Admitted{1, std::nullopt, std::nullopt});
}

}  // namespace

namespace {

std::expected<std::int64_t, Error> queued_on(store::Connection& c, const std::string& agent) {
  auto queued = c.query(kQueued, {agent});
  if (!queued) {
    return std::unexpected(queued.error());
  }
  // `count(*)` without grouping yields exactly one row even when nothing matches, so `front()`
  // needs no check for an empty result.
  return queued->front().get<std::int64_t>("n");
}

}  // namespace

store::Async<std::int64_t> queued_count(Inner& engine) {
  co_return co_await engine.pool.read(
      [&engine](store::Connection& c) { return queued_on(c, engine.agent); });
}

// For callers that already hold a lease, such as `stored_task_checks`: the count runs on their
// connection instead of asking the pool again.
store::Async<std::int64_t> queued_count(Inner& engine, store::Lease& connection) {
  co_return co_await connection.call(
      [&engine](store::Connection& c) { return queued_on(c, engine.agent); });
}

store::Async<void> reject(Inner& engine, const TaskRow& row, std::string why,
                          std::optional<std::string> coalesced_into) {
  const std::int64_t at = engine.now();
  auto committed = co_await engine.pool.transact([&](store::Transaction& tx) -> store::Async<void> {
    auto done = co_await tx.execute(kReject, {why, at, row.task_id, engine.agent});
    if (!done) {
      co_return std::unexpected(done.error());
    }
    // The row was moved by someone else in the meantime. That counts as success, but the sender
    // must not be told of a rejection that did not happen.
    if (*done == 0) {
      co_return std::expected<void, Error>();
    }
    // Only a task's sender gets an answer; a text or follow row that starts nothing leaves just a
    // log line.
    if (row.kind == "task") {
      json::Object body;
      if (coalesced_into) {
        body.push_back({"coalesced_into", json::Value(*coalesced_into)});
      }
      body.push_back({"reason", json::Value(why)});
      body.push_back({"state", json::Value("rejected")});
      body.push_back({"task_id", json::Value(row.task_id)});
      co_return co_await engine.reply(tx, row, "task.update", json::Value(std::move(body)));
    }
    spdlog::info("a message did not wake the runtime peer={} reason={} kind={}", row.peer, why,
                 row.kind);
    co_return std::expected<void, Error>();
  });
  if (!committed) {
    co_return committed;
  }
  // Woken after the commit, because a reply made inside the transaction is not visible to others
  // before it.
  engine.outbox.wake();
  co_return std::expected<void, Error>();
}

// Returns the reasons that stand in the way; an empty list means the level and workspace are open
// to the peer. An outbound-only agent answers `policy` without looking at the grant.
store::Async<std::vector<std::string>> missing(Inner& engine, store::Lease& connection,
                                               std::string peer, std::optional<std::string> group,
                                               std::int64_t level,
                                               std::optional<std::string> workspace,
                                               std::int64_t now) {
  if (engine.outbound_only) {
    co_return std::vector<std::string>{"policy"};
  }
  auto cached = co_await grant_with(connection, engine.agent, peer);
  if (!cached) {
    co_return std::unexpected(cached.error());
  }
  const auto& grant = *cached;
  const bool v2 = grant && grant->owner_friend_v2;
  const auto effective = effective_level(grant, now);
  std::vector<std::string> out;
  // The range test comes before the cast to `Level`. At level 3, with an effective level of 3 and
  // an agent maximum of 2, the task is refused unless the grant is v2. A template or launcher that
  // cannot run the level is reported with the same word.
  const bool granted = level >= 1 && level <= 4 && effective && *effective >= level &&
                       (v2 || engine.agent_settings.max_level >= level) &&
                       engine.tmpl.supports(static_cast<Level>(level)) &&
                       engine.launcher->available();
  if (!granted) {
    out.emplace_back("grant_insufficient");
  }
  if (workspace) {
    auto current = workspaces::current(engine.home, engine.settings);
    if (!current) {
      co_return std::unexpected(current.error());
    }
    const auto* found = current->workspace_for_authorization(
        engine.agent, peer, group ? std::optional<std::string_view>(*group) : std::nullopt,
        *workspace, v2);
    bool allowed = false;
    if (found != nullptr) {
      const bool level_ok = !found->max_level || *found->max_level >= level;
      // With a grant, the grant must list the workspace, and its `max_level` counts unless the
      // grant is v2. Without one, `max_level` is the only test.
      allowed = grant ? ((v2 || level_ok) && grant->allows_workspace(*workspace)) : level_ok;
    }
    if (!allowed) {
      out.emplace_back("workspace_denied");
    }
  }
  co_return out;
}

// An entry configured for the peer decides alone: `Pause` holds the row, and any other value lets
// it through even under a high grant. Without an entry, a grant of level 2 or more holds it, while
// a lower one or none lets it pass with a warning.
bool held_for_peer_change(const Inner& engine, const TaskRow& row,
                          const std::optional<CachedGrant>& grant) {
  if (row.peer_key != "changed") {
    return false;
  }
  const auto& settings = engine.agent_settings.on_peer_change;
  if (auto entry = settings.find(row.peer); entry != settings.end()) {
    if (entry->second == config::OnPeerChange::Pause) {
      return true;
    }
  } else if (grant && grant->level >= 2) {
    return true;
  }
  spdlog::warn("a contact's key changed; accepting its task as configured peer={}", row.peer);
  return false;
}

// True means the row has been dealt with, false that it should be looked at again later.
store::Async<bool> evaluate(Inner& engine, const TaskRow& row) {
  // Every way out that moved the row.
  const auto moved = [](const auto& done) -> std::expected<bool, Error> {
    // Only errors are looked at here, so true also covers a guarded UPDATE that matched no row
    // because another daemon had moved it first.
    if (!done) {
      return std::unexpected(done.error());
    }
    return true;
  };
  if (engine.outbound_only) {
    co_return moved(co_await reject(engine, row, "policy"));
  }
  std::optional<std::string> coalesced_into;
  // Any kind other than `follow` and `text` is judged as a task. Only that path can fill
  // `coalesced_into`.
  auto checked = row.kind == "follow" ? co_await check_follow(engine, row)
                 : row.kind == "text" ? co_await check_text(engine, row)
                                      : co_await check_task(engine, row, coalesced_into);
  if (!checked) {
    co_return std::unexpected(checked.error());
  }
  if (!*checked) {
    // A follow row too young, or a grant a refresh has yet to bring: looked at again later.
    co_return false;
  }
  std::optional<std::variant<std::string, Admitted>> decided = std::move(**checked);
  if (auto* refused = std::get_if<std::string>(&*decided)) {
    co_return moved(co_await reject(engine, row, *refused, coalesced_into));
  }
  const auto& admitted = std::get<Admitted>(*decided);
  // Follow and text rows are accepted by a single statement, with no transaction, because no reply
  // has to go out along with the move.
  if (row.kind == "follow") {
    co_return moved(co_await engine.pool.execute(kAcceptFollow, {row.task_id, engine.agent}));
  }
  if (row.kind == "text") {
    co_return moved(co_await engine.pool.execute(
        kAccept, {admitted.level, admitted.workspace, row.task_id, engine.agent}));
  }
  // State and reply commit together: the sender never hears `submitted` for a row that was not
  // queued, and a failed reply undoes the move.
  auto committed = co_await engine.pool.transact([&](store::Transaction& tx) -> store::Async<void> {
    auto done = co_await tx.execute(
        kAccept, {admitted.level, admitted.workspace, row.task_id, engine.agent});
    if (!done) {
      co_return std::unexpected(done.error());
    }
    // No longer `received`, so no `submitted` is sent for it.
    if (*done == 0) {
      co_return std::expected<void, Error>();
    }
    co_return co_await engine.reply(
        tx, row, "task.update",
        json::Value(json::Object{{"state", json::Value("submitted")},
                                 {"task_id", json::Value(row.task_id)}}));
  });
  if (!committed) {
    co_return std::unexpected(committed.error());
  }
  engine.outbox.wake();
  co_return true;
}

}  // namespace parlox_client::tasks
