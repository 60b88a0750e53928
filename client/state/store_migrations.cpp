/*
 * Brings a database's schema up to the list of SQL migrations built in here, and refuses one whose
 * history does not match that list. `run_migrations` creates the bookkeeping table, checks the
 * rows in it, then walks the list in order: a recorded migration has its digest compared, an
 * absent one goes to `apply`. `apply` runs the SQL and records its SHA-384 digest in one
 * transaction, after asking `applied_meanwhile` whether another process got there first. The state
 * shared between runs is the `schema_migrations` table in the database itself. The first failure
 * ends the run, while migrations committed before it stay in place.
 */
#include "client/state/store_migrations.hpp"

// The digest functions of OpenSSL's own SHA-2 code, which OpenSSL 3 lists as deprecated in
// favour of EVP: EVP's first digest in a process sets up the library's providers and algorithm
// tables, 1.5 to 2.5 ms of every command that opens the store (most never use OpenSSL again),
// against 0.1 ms here for the same digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fmt/format.h>
#include <openssl/sha.h>

#include <chrono>

namespace parlox_client::store {
namespace {

// The texts below are part of every database's identity: their digests are recorded when they
// are applied, so an edit of an applied migration (even of whitespace) makes old databases
// unopenable. Add new migrations at the end; never change one that has shipped.
constexpr std::array<Migration, 25> kMigrations = {{
    {1, "initial", R"sql(CREATE TABLE agents (
    address TEXT PRIMARY KEY,
    runtime TEXT NOT NULL,
    kid TEXT NOT NULL,
    key_ref TEXT NOT NULL,
    paused INTEGER NOT NULL DEFAULT 0,
    last_seq INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE TABLE outbox (
    id TEXT PRIMARY KEY,
    agent TEXT NOT NULL REFERENCES agents(address),
    envelope TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'failed')),
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER NOT NULL DEFAULT 0,
    error_code TEXT,
    error_message TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX outbox_pending ON outbox (agent, created_at) WHERE status = 'pending';
CREATE TABLE seen_ids (
    agent TEXT NOT NULL REFERENCES agents(address),
    id TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    PRIMARY KEY (agent, id)
);
CREATE INDEX seen_ids_expiry ON seen_ids (expires_at);
CREATE TABLE peers (
    agent TEXT NOT NULL REFERENCES agents(address),
    peer TEXT NOT NULL,
    kind TEXT NOT NULL,
    kid TEXT NOT NULL,
    pubkey BLOB NOT NULL,
    first_seen_at INTEGER NOT NULL,
    trusted_at INTEGER NOT NULL,
    pending_kid TEXT,
    pending_pubkey BLOB,
    pending_since INTEGER,
    PRIMARY KEY (agent, peer)
);
)sql"},
    {2, "mailbox", R"sql(CREATE TABLE threads (
    agent TEXT NOT NULL REFERENCES agents(address),
    thread TEXT NOT NULL,
    peer TEXT NOT NULL,
    title TEXT,
    created_at INTEGER NOT NULL,
    last_activity_at INTEGER NOT NULL,
    PRIMARY KEY (agent, thread)
);
CREATE INDEX threads_recent ON threads (agent, last_activity_at);
CREATE TABLE archive_index (
    agent TEXT NOT NULL REFERENCES agents(address),
    id TEXT NOT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('in', 'out')),
    peer TEXT NOT NULL,
    thread TEXT NOT NULL,
    type TEXT NOT NULL,
    task_id TEXT,
    at INTEGER NOT NULL,
    file TEXT NOT NULL,
    offset INTEGER NOT NULL,
    length INTEGER NOT NULL,
    unread INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (agent, id)
);
CREATE INDEX archive_thread ON archive_index (agent, thread, at);
CREATE INDEX archive_unread ON archive_index (agent, at) WHERE unread = 1;
CREATE TABLE notices (
    agent TEXT NOT NULL REFERENCES agents(address),
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL,
    peer TEXT NOT NULL,
    detail TEXT NOT NULL,
    at INTEGER NOT NULL,
    unread INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (agent, seq)
);
)sql"},
    {3, "tasks", R"sql(CREATE TABLE tasks (
    task_id TEXT PRIMARY KEY,
    agent TEXT NOT NULL REFERENCES agents(address),
    peer TEXT NOT NULL,
    thread TEXT NOT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('in', 'out')),
    state TEXT NOT NULL,
    reason TEXT,
    envelope TEXT,
    hop INTEGER NOT NULL DEFAULT 0,
    sender_kind TEXT,
    peer_key TEXT,
    level INTEGER,
    workspace TEXT,
    collapse_key TEXT,
    cancel_requested INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    ended_at INTEGER,
    usage TEXT
);
CREATE INDEX tasks_open ON tasks (agent, direction, state, created_at);
CREATE INDEX tasks_peer ON tasks (agent, peer, created_at);
CREATE TABLE probes (
    probe_id TEXT PRIMARY KEY,
    agent TEXT NOT NULL REFERENCES agents(address),
    peer TEXT NOT NULL,
    thread TEXT NOT NULL,
    hop INTEGER NOT NULL DEFAULT 0,
    required_level INTEGER NOT NULL,
    workspace TEXT,
    created_at INTEGER NOT NULL
);
CREATE TABLE sessions (
    agent TEXT NOT NULL REFERENCES agents(address),
    peer TEXT NOT NULL,
    thread TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'exec',
    runtime_session_id TEXT NOT NULL,
    last_used_at INTEGER NOT NULL,
    PRIMARY KEY (agent, peer, thread, role)
);
CREATE TABLE grants_cache (
    agent TEXT NOT NULL REFERENCES agents(address),
    peer TEXT NOT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('by_me', 'to_me')),
    level INTEGER NOT NULL,
    active INTEGER NOT NULL,
    not_before INTEGER,
    expires_at INTEGER,
    max_wakes_per_hour INTEGER,
    max_tasks_per_day INTEGER,
    max_tokens_per_day INTEGER,
    max_minutes_per_day INTEGER,
    workspaces TEXT,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (agent, peer, direction)
);
CREATE TABLE usage_daily (
    agent TEXT NOT NULL REFERENCES agents(address),
    peer TEXT NOT NULL,
    day TEXT NOT NULL,
    tasks INTEGER NOT NULL DEFAULT 0,
    wakes INTEGER NOT NULL DEFAULT 0,
    tokens INTEGER NOT NULL DEFAULT 0,
    millis INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (agent, peer, day)
);
)sql"},
    {4, "task input", R"sql(ALTER TABLE tasks ADD COLUMN question TEXT;
ALTER TABLE tasks ADD COLUMN input_deadline INTEGER;
ALTER TABLE tasks ADD COLUMN input TEXT;
)sql"},
    {5, "text wake", R"sql(ALTER TABLE tasks ADD COLUMN kind TEXT NOT NULL DEFAULT 'task';
)sql"},
    {6, "tasks per agent", R"sql(CREATE TABLE tasks_new (
    task_id TEXT NOT NULL,
    agent TEXT NOT NULL REFERENCES agents(address),
    peer TEXT NOT NULL,
    thread TEXT NOT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('in', 'out')),
    state TEXT NOT NULL,
    reason TEXT,
    envelope TEXT,
    hop INTEGER NOT NULL DEFAULT 0,
    sender_kind TEXT,
    peer_key TEXT,
    level INTEGER,
    workspace TEXT,
    collapse_key TEXT,
    cancel_requested INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    ended_at INTEGER,
    usage TEXT,
    question TEXT,
    input_deadline INTEGER,
    input TEXT,
    kind TEXT NOT NULL DEFAULT 'task',
    PRIMARY KEY (agent, task_id)
);
INSERT INTO tasks_new (task_id, agent, peer, thread, direction, state, reason, envelope, hop,
    sender_kind, peer_key, level, workspace, collapse_key, cancel_requested, created_at,
    started_at, ended_at, usage, question, input_deadline, input, kind)
SELECT task_id, agent, peer, thread, direction, state, reason, envelope, hop,
    sender_kind, peer_key, level, workspace, collapse_key, cancel_requested, created_at,
    started_at, ended_at, usage, question, input_deadline, input, kind
FROM tasks;
DROP TABLE tasks;
ALTER TABLE tasks_new RENAME TO tasks;
CREATE INDEX tasks_open ON tasks (agent, direction, state, created_at);
CREATE INDEX tasks_peer ON tasks (agent, peer, created_at);
)sql"},
    {7, "follow up", R"sql(CREATE TABLE follow_ups (
    agent TEXT NOT NULL REFERENCES agents(address),
    task_id TEXT NOT NULL,
    root TEXT NOT NULL,
    peer TEXT NOT NULL,
    thread TEXT NOT NULL,
    instruction TEXT NOT NULL,
    max_rounds INTEGER NOT NULL,
    rounds INTEGER NOT NULL DEFAULT 0,
    level TEXT NOT NULL,
    workspace TEXT,
    title TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'watching',
    created_at INTEGER NOT NULL,
    PRIMARY KEY (agent, task_id)
);
ALTER TABLE tasks ADD COLUMN origin TEXT;
)sql"},
    {8, "groups", R"sql(ALTER TABLE tasks ADD COLUMN group_addr TEXT;
ALTER TABLE follow_ups ADD COLUMN collaborators TEXT;
)sql"},
    {9, "session dir", R"sql(ALTER TABLE sessions ADD COLUMN run_dir TEXT;
)sql"},
    {10, "outbound only",
     R"sql(ALTER TABLE agents ADD COLUMN outbound_only INTEGER NOT NULL DEFAULT 0;
CREATE TABLE pending_outbound (
    registration_id TEXT PRIMARY KEY,
    challenge_id TEXT NOT NULL,
    runtime TEXT NOT NULL,
    key_ref TEXT NOT NULL,
    domain TEXT NOT NULL,
    no_setup INTEGER NOT NULL DEFAULT 0,
    submitted INTEGER NOT NULL DEFAULT 0
);
)sql"},
    {11, "completed outbound", R"sql(CREATE TABLE completed_outbound (
    registration_id TEXT PRIMARY KEY,
    address TEXT NOT NULL REFERENCES agents(address) ON DELETE CASCADE,
    domain TEXT NOT NULL,
    answer_hash BLOB NOT NULL,
    no_setup INTEGER NOT NULL
);
)sql"},
    {12, "reliable inbox", R"sql(CREATE TABLE reliable_batches (
    agent TEXT NOT NULL REFERENCES agents(address),
    receipt_id TEXT NOT NULL,
    owner_epoch INTEGER NOT NULL,
    generation INTEGER NOT NULL,
    raw TEXT NOT NULL,
    acked INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (agent, receipt_id)
);
CREATE TABLE reliable_gaps (
    agent TEXT NOT NULL REFERENCES agents(address),
    seq INTEGER NOT NULL,
    reason TEXT NOT NULL,
    PRIMARY KEY (agent, seq)
);
CREATE TABLE reliable_notice_seen (
    agent TEXT NOT NULL,
    seq INTEGER NOT NULL,
    PRIMARY KEY (agent, seq)
);
CREATE TABLE reliable_failed_batches (
    id TEXT PRIMARY KEY,
    agent TEXT NOT NULL,
    raw TEXT NOT NULL
);
CREATE TABLE reliable_items (
    node TEXT NOT NULL,
    principal_id INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    agent TEXT NOT NULL,
    owner_epoch INTEGER NOT NULL,
    raw TEXT NOT NULL,
    PRIMARY KEY (node, principal_id, seq)
);
)sql"},
    {13, "receipt reconciliation", R"sql(CREATE TABLE reliable_receipt_states (
    agent TEXT NOT NULL,
    receipt_id TEXT NOT NULL,
    state TEXT NOT NULL,
    PRIMARY KEY (agent, receipt_id)
);
CREATE INDEX reliable_unconfirmed ON reliable_batches (agent) WHERE acked=0;
)sql"},
    {14, "pending outgoing tasks", R"sql(INSERT OR IGNORE INTO tasks (task_id, agent, peer, thread,
    direction, state, hop, collapse_key, group_addr, created_at)
SELECT id, agent,
    coalesce(json_extract(envelope, '$.body.assignee'), json_extract(envelope, '$.to')),
    json_extract(envelope, '$.thread'),
    'out', 'pending_send',
    coalesce(json_extract(envelope, '$.hop'), 0),
    json_extract(envelope, '$.body.collapse_key'),
    CASE WHEN json_extract(envelope, '$.body.assignee') IS NOT NULL
        THEN json_extract(envelope, '$.to') ELSE NULL END,
    created_at
FROM outbox
WHERE status='pending' AND json_extract(envelope, '$.type')='task';
)sql"},
    {15, "reliable outbox attempts", R"sql(CREATE TABLE reliable_outbox_attempts (
    message_id TEXT PRIMARY KEY REFERENCES outbox(id) ON DELETE CASCADE,
    raw TEXT NOT NULL
);
)sql"},
    {16, "owner friend authorization",
     R"sql(ALTER TABLE grants_cache ADD COLUMN owner_friend_v2 INTEGER NOT NULL DEFAULT 0;
)sql"},
    {17, "usage validation", R"sql(CREATE TABLE usage_validation_runs (
    agent TEXT NOT NULL,
    task_id TEXT NOT NULL,
    model TEXT NOT NULL,
    adapter TEXT NOT NULL,
    policy TEXT NOT NULL,
    status TEXT NOT NULL,
    observed_microcredits INTEGER NOT NULL DEFAULT 0,
    last_hash TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    PRIMARY KEY (agent, task_id)
);
CREATE TABLE usage_validation_events (
    agent TEXT NOT NULL,
    task_id TEXT NOT NULL,
    event_id TEXT NOT NULL,
    ordinal INTEGER NOT NULL,
    normalized TEXT NOT NULL,
    digest TEXT NOT NULL,
    signature TEXT NOT NULL,
    public_key TEXT NOT NULL,
    PRIMARY KEY (agent, task_id, event_id),
    UNIQUE (agent, task_id, ordinal),
    FOREIGN KEY (agent, task_id) REFERENCES usage_validation_runs (agent, task_id)
);
)sql"},
    {18, "usage validation sessions", R"sql(CREATE TABLE usage_validation_sessions (
    agent TEXT NOT NULL,
    session_id TEXT NOT NULL,
    counts TEXT NOT NULL,
    PRIMARY KEY (agent, session_id)
);
)sql"},
    {19, "model call budgets", R"sql(CREATE TABLE model_budget_runs (
    agent TEXT NOT NULL,
    task_id TEXT NOT NULL,
    policy TEXT NOT NULL,
    cap INTEGER NOT NULL CHECK (cap>=0 AND cap<=1000000000),
    spent_numerator INTEGER NOT NULL DEFAULT 0 CHECK (spent_numerator>=0),
    held INTEGER NOT NULL DEFAULT 0 CHECK (held>=0),
    status TEXT NOT NULL,
    failure TEXT,
    CHECK (held+(spent_numerator+999999)/1000000<=cap),
    PRIMARY KEY (agent, task_id)
);
CREATE TABLE model_budget_calls (
    agent TEXT NOT NULL,
    task_id TEXT NOT NULL,
    call_id TEXT NOT NULL,
    status TEXT NOT NULL,
    reserved INTEGER NOT NULL,
    provider_id TEXT,
    evidence TEXT NOT NULL,
    signature TEXT NOT NULL,
    public_key TEXT NOT NULL,
    PRIMARY KEY (agent, task_id, call_id),
    UNIQUE (agent, provider_id),
    FOREIGN KEY (agent, task_id) REFERENCES model_budget_runs (agent, task_id)
);
)sql"},
    {20, "market deliveries", R"sql(CREATE TABLE market_deliveries (
    agent TEXT NOT NULL,
    run_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending','acknowledged','rejected')),
    PRIMARY KEY (agent, run_id)
);
)sql"},
    {21, "discovery", R"sql(CREATE TABLE discovery_outputs (
    agent TEXT NOT NULL,
    session TEXT NOT NULL,
    seq INTEGER NOT NULL,
    completion TEXT NOT NULL,
    PRIMARY KEY (agent, session, seq)
);
)sql"},
    {22, "discovery inbox", R"sql(CREATE TABLE discovery_inbox (
    agent TEXT NOT NULL,
    session TEXT NOT NULL,
    seq INTEGER NOT NULL,
    cause TEXT,
    hop INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'pending',
    PRIMARY KEY (agent, session, seq)
);
)sql"},
    {23, "discovery execution", R"sql(CREATE TABLE discovery_execution (
    agent TEXT NOT NULL,
    session TEXT NOT NULL,
    seq INTEGER NOT NULL,
    attempt_id TEXT NOT NULL,
    phase TEXT NOT NULL DEFAULT 'claiming',
    claim TEXT,
    failure TEXT,
    PRIMARY KEY (agent, session, seq)
);
)sql"},
    // The discovery worker looks for the first pending turn after every turn; answered and
    // closed turns pile up and must not be walked.
    {24, "discovery inbox pending", R"sql(CREATE INDEX discovery_inbox_pending
    ON discovery_inbox (agent, session, seq) WHERE state = 'pending';
)sql"},
    // Several processes may serve one home (a service and a daemon started by hand): a row is
    // sent by the one that holds its claim, which lapses at `until` should that one die.
    {25, "outbox claims", R"sql(CREATE TABLE outbox_claims (
    message_id TEXT PRIMARY KEY REFERENCES outbox(id) ON DELETE CASCADE,
    holder TEXT NOT NULL,
    until INTEGER NOT NULL
);
)sql"},
}};

// This text is not digested, unlike the migrations above. IF NOT EXISTS leaves a table that is
// already there as it stands, so a column added here would not reach older databases. The default
// of `installed_on` is milliseconds since the Unix epoch: 2440587.5 is the Julian day of
// 1970-01-01 00:00 UTC and a day has 86400000 ms, so one day later the value is (2440588.5 -
// 2440587.5) * 86400000 = 86400000.
constexpr std::string_view kCreateTable = R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on INTEGER NOT NULL DEFAULT (CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)),
    success INTEGER NOT NULL,
    checksum BLOB NOT NULL,
    execution_time INTEGER NOT NULL
))sql";

Error migration_error(std::string text) { return Error::migration(std::move(text)); }

// For a row whose `success` is 0. The runner inserts rows with `success` 1 only, in the same
// transaction as the SQL they describe, so it cannot tell how much of such a migration took effect
// and neither reruns nor skips it.
Error partially_applied(std::int64_t version) {
  return migration_error(fmt::format(
      "migration {} is recorded as partially applied; the database must be repaired by hand",
      version));
}

// Both digest comparisons end here, the one on rows read at the start and the one made inside the
// transaction, so the message is the same whichever finds the difference. Version and description
// come from this build's list; the description stored in the database is not compared, so only the
// version and the SQL text decide.
Error applied_from_other_sql(const Migration& m) {
  return migration_error(
      fmt::format("migration {} ({}) was applied from different SQL than this build's", m.version,
                  m.description));
}

// A Store error met while checking or recording becomes a Migration error: the open fails
// because the runner could not do its job.
Error as_migration(const Error& e) {
  // Only text is carried over: the SQL error's own message when there is one, else the displayed
  // form of the error. A caller that needs more than the text, such as an error code, has to look
  // at it before this conversion.
  return migration_error(e.sql_error() ? e.sql_error()->message : e.display());
}

// Whether `m` was applied from this build's SQL after all: another process opening the same
// fresh home may have applied it between our reading of the bookkeeping table and our write
// lock. Its row is then checked as a recorded one is.
std::expected<bool, Error> applied_meanwhile(Connection& c, const Migration& m) {
  // Must run inside the transaction that `apply` has opened. Asked before it, the answer could be
  // out of date by the time of the INSERT, and two processes could both run the same SQL.
  auto row = c.query_optional("SELECT success, checksum FROM schema_migrations WHERE version = ?",
                              {m.version});
  if (!row) {
    return std::unexpected(as_migration(row.error()));
  }
  // Two layers are unwrapped here: the query itself worked, and it found no row. That is the
  // ordinary case, and it tells `apply` to go ahead.
  if (!*row) {
    return false;
  }
  auto success = (*row)->get<std::int64_t>("success");
  auto checksum = (*row)->get<Blob>("checksum");
  // If both columns fail to read, the error of `success` is the one reported. A row that cannot be
  // read counts as a failure, not as an absent migration, since running the SQL again would meet
  // tables that exist already.
  if (!success || !checksum) {
    return std::unexpected(as_migration(!success ? success.error() : checksum.error()));
  }
  // Tested before the digest, so a partially applied migration is reported as such even when its
  // SQL differs too.
  if (*success == 0) {
    return std::unexpected(partially_applied(m.version));
  }
  if (*checksum != sha384(m.sql)) {
    return std::unexpected(applied_from_other_sql(m));
  }
  // The row exists, is marked successful and has the digest of this build's SQL, so the schema
  // change is already in the file and must not be repeated.
  return true;
}

// Runs one migration that had no row when `run_migrations` read the table. Success means that the
// migration is in the database, whether this call or another process put it there. Each migration
// has a transaction of its own: should the 20th fail on a fresh database, the first 19 stay
// committed and the next open starts again at the 20th.
std::expected<void, Error> apply(Connection& c, const Migration& m) {
  // A steady clock, so a change of the system time cannot make the duration negative. The measure
  // starts before the transaction begins and therefore includes any wait for the lock.
  const auto started = std::chrono::steady_clock::now();
  {
    // The inner block ends the life of `tx` before the duration is written, which makes that later
    // UPDATE a statement outside this transaction.
    auto tx = SyncTransaction::begin(c);
    if (!tx) {
      return std::unexpected(as_migration(tx.error()));
    }
    auto meanwhile = applied_meanwhile(c, m);
    if (!meanwhile) {
      return std::unexpected(meanwhile.error());
    }
    // Leaves without a commit, as nothing has been written here. It also skips the UPDATE below,
    // so the duration recorded by the process that did the work is kept.
    if (*meanwhile) {
      return {};
    }
    // `execute_script` rather than `execute`, because a migration's text may hold several
    // statements: the first one alone creates four tables. On failure the function returns before
    // the INSERT and the commit, so no row claims the migration was applied. The message names
    // version and description, as SQLite's text alone would not tell which migration it came from.
    if (auto r = c.execute_script(m.sql); !r) {
      return std::unexpected(migration_error(
          fmt::format("migration {} ({}) failed: {}", m.version, m.description, r.error().text())));
    }
    // The duration is not known until after the commit, so `execution_time` starts as -1 and is
    // replaced below; a process that stops in between leaves the -1, which no check here looks at.
    // `installed_on` is not listed and takes the table's default.
    auto rec = c.execute(
        "INSERT INTO schema_migrations (version, description, success, checksum, "
        "execution_time) VALUES (?, ?, 1, ?, -1)",
        {m.version, m.description, sha384(m.sql)});
    if (!rec) {
      return std::unexpected(as_migration(rec.error()));
    }
    // Schema change and row become permanent together. With separate commits, a stop between them
    // would leave tables without a row, and the next open would run CREATE TABLE again and fail
    // because the table exists.
    if (auto r = tx->commit(); !r) {
      return std::unexpected(as_migration(r.error()));
    }
  }
  // Nanoseconds, not the milliseconds used for `installed_on`: a migration that took 2 ms is
  // recorded as 2000000.
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  if (auto r = c.execute("UPDATE schema_migrations SET execution_time = ? WHERE version = ?",
                         {static_cast<std::int64_t>(took.count()), m.version});
      !r) {
    // The migration is already committed at this point. The error still ends this run, but the
    // next one finds the row with `success` 1 and a matching digest and carries on from there.
    return std::unexpected(as_migration(r.error()));
  }
  return {};
}

}  // namespace

// The span points at an array with static storage, so it stays valid for the life of the process
// and owns nothing.
std::span<const Migration> migrations() { return kMigrations; }

// Digests the exact bytes of `text`, with no trimming or change of line ends, and returns 48 of
// them. The same function serves recording and checking; a change to what it hashes would make
// every digest already recorded differ and so refuse existing databases.
Blob sha384(std::string_view text) {
  Blob out(SHA384_DIGEST_LENGTH);
  // SHA-384 is a variant of SHA-512 with other starting values and a shortened result, so
  // OpenSSL's SHA-384 calls work on the SHA-512 context.
  SHA512_CTX ctx;
  // Each of these calls returns 1 on success, and the chain stops at the first that does not.
  // `out` must already have its full length, since the final call writes straight into its buffer.
  if (SHA384_Init(&ctx) != 1 || SHA384_Update(&ctx, text.data(), text.size()) != 1 ||
      SHA384_Final(out.data(), &ctx) != 1) {
    // An empty digest never equals a recorded one, so the caller refuses the database rather
    // than trusting it.
    return {};
  }
  return out;
}

// Safe to repeat: with everything recorded and matching, it applies nothing. The list is taken in
// the order given and is not sorted, so the caller must pass it with the migrations others depend
// on first.
std::expected<void, Error> run_migrations(Connection& c, std::span<const Migration> list) {
  if (auto r = c.execute_script(kCreateTable); !r) {
    return std::unexpected(as_migration(r.error()));
  }
  // Looked for before anything is applied, so a database marked as partially applied gets no
  // further schema changes. With versions 7 and 9 both marked, the message names 7, the lowest.
  auto failed = c.query_optional(
      "SELECT version FROM schema_migrations WHERE success = 0 ORDER BY version LIMIT 1");
  if (!failed) {
    return std::unexpected(as_migration(failed.error()));
  }
  if (*failed) {
    // The -1 only fills the message when the version cannot be read; the database is refused
    // either way.
    return std::unexpected(partially_applied((*failed)->get<std::int64_t>("version").value_or(-1)));
  }
  // This is a snapshot read outside the transactions of `apply`. Another process may add rows
  // after it, which is why `apply` looks again for its own version before running any SQL.
  auto recorded = c.query("SELECT version, checksum FROM schema_migrations ORDER BY version");
  if (!recorded) {
    return std::unexpected(as_migration(recorded.error()));
  }
  std::vector<std::pair<std::int64_t, Blob>> applied;
  for (const Row& row : *recorded) {
    auto version = row.get<std::int64_t>("version");
    auto checksum = row.get<Blob>("checksum");
    if (!version || !checksum) {
      return std::unexpected(as_migration(!version ? version.error() : checksum.error()));
    }
    // Matches by version number alone; the digest is compared in the loop further down.
    bool known = false;
    for (const Migration& m : list) {
      known = known || m.version == *version;
    }
    // A database that a newer build has migrated is refused here: with 26 recorded and a list
    // ending at 25, the run stops before any migration is applied. Carrying on would mean working
    // with a schema this build does not know.
    if (!known) {
      return std::unexpected(migration_error(fmt::format(
          "migration {} is recorded in the database but unknown to this build", *version)));
    }
    applied.emplace_back(*version, std::move(*checksum));
  }
  // Absence is judged for each version, not by the highest one recorded. With 1 and 3 recorded and
  // a list of 1 to 4, the loop checks 1, applies 2, checks 3 and applies 4. A digest that differs
  // is found only when the loop reaches it, so in this example 2 is already committed if 3 is then
  // refused.
  for (const Migration& m : list) {
    // Points into `applied`, which must not grow or change during this loop or the pointer would
    // dangle. Null means that the snapshot has no row for this version.
    const Blob* recorded_sum = nullptr;
    for (const auto& [v, sum] : applied) {
      if (v == m.version) {
        recorded_sum = &sum;
      }
    }
    if (recorded_sum == nullptr) {
      if (auto r = apply(c, m); !r) {
        return r;
      }
    } else if (*recorded_sum != sha384(m.sql)) {
      return std::unexpected(applied_from_other_sql(m));
    }
  }
  return {};
}

}  // namespace parlox_client::store
