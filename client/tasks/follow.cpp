// The end of a follow-up run: recorded for the owner, never sent to the peer.

#include <spdlog/spdlog.h>

#include "client/state/platform.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/jcs.hpp"

namespace parlox_client::tasks {

namespace json = parlox_proto::json;

namespace {

// Only an unfinished row: a follow row that already ended keeps its state and gets no second
// notice.
constexpr std::string_view kEnd =
    "UPDATE tasks SET state = ?, reason = ?, ended_at = ?, usage = ?, envelope = NULL "
    "WHERE task_id = ? AND agent = ? AND direction = 'in' "
    "AND state IN ('received','queued','working','input_required')";
// The conflict key is agent, peer, thread and role, so a later follow-up run in the same thread
// overwrites the session id, time and directory in place. The fixed role 'follow' keeps this row
// apart from sessions of other roles in that thread.
constexpr std::string_view kSession =
    "INSERT INTO sessions (agent, peer, thread, role, runtime_session_id, last_used_at, run_dir) "
    "VALUES (?, ?, ?, 'follow', ?, ?, ?) ON CONFLICT (agent, peer, thread, role) DO UPDATE SET "
    "runtime_session_id = excluded.runtime_session_id, last_used_at = excluded.last_used_at, "
    "run_dir = excluded.run_dir";
// Looked up by the watched task; the root found here names the row that kRounds reads next.
constexpr std::string_view kAgreement =
    "SELECT root, title, max_rounds FROM follow_ups WHERE agent = ? AND task_id = ?";
constexpr std::string_view kRounds =
    "SELECT rounds FROM follow_ups WHERE agent = ? AND task_id = ?";
// Needs an ended_at on the watched outgoing task. While that task still runs, the update matches
// no row and the agreement stays open, which is not an error.
constexpr std::string_view kClose =
    "UPDATE follow_ups SET state = 'done' WHERE agent = ? AND task_id = ? AND EXISTS (SELECT 1 "
    "FROM tasks t WHERE t.agent = follow_ups.agent AND t.task_id = follow_ups.task_id AND "
    "t.direction = 'out' AND t.ended_at IS NOT NULL)";
// The first id is the follow row's own task_id used as a message id, the second is the watched
// task. Either match is enough.
constexpr std::string_view kMarkRead =
    "UPDATE archive_index SET unread = 0 WHERE agent = ? AND direction = 'in' AND (id = ? OR "
    "task_id = ?)";
// Numbers count down from zero. An agent without notices gets -1, one whose only number is 7 also
// gets -1, and one that has reached -3 gets -4, so positive numbers do not affect the result.
constexpr std::string_view kNextSeq =
    "SELECT min(coalesce(min(seq), 0), 0) - 1 AS seq FROM notices WHERE agent = ?";
constexpr std::string_view kNotice =
    "INSERT INTO notices (agent, seq, kind, peer, detail, at) VALUES (?, ?, 'follow_up', ?, ?, ?)";
constexpr std::string_view kUnfinishedReport =
    "后台的跟进会话没有完成，对方的回音还在收件箱里，请直接查看。";
// A limit in bytes, not characters; the end of a longer answer is kept.
constexpr std::size_t kReportBytes = 16'000;

// The defaults stand when no agreement row is found, so a notice can still be built.
struct Agreement {
  std::string root;
  std::string title;
  std::int64_t max_rounds = 0;
  // Taken from the root's row, not from the row of the watched task.
  std::int64_t rounds_used = 0;
};

// The verdict word and summary of the notice.
std::pair<std::string, std::string> verdict_of(const Outcome& outcome) {
  // Tested before the verdict, so a run that is still in progress hides any verdict it recorded,
  // along with its summary.
  if (outcome.state == "completed" && outcome.in_progress) {
    return {"in_progress", ""};
  }
  if (outcome.state == "completed" && outcome.verdict) {
    return *outcome.verdict;
  }
  // Covers both a run that did not complete and a completed one that left no verdict.
  return {"needs_owner", ""};
}

std::expected<std::string, Error> detail_of(const TaskRow& row, const Outcome& outcome,
                                            const std::string& origin, const Agreement& agreement) {
  auto [verdict, summary] = verdict_of(outcome);
  // Text from a run that did not complete is not passed on; the owner gets the fixed sentence
  // instead.
  const std::string report = outcome.state == "completed"
                                 ? std::string(tail(outcome.text, kReportBytes))
                                 : std::string(kUnfinishedReport);
  json::Value detail(json::Object{
      {"max_rounds", json::Value(agreement.max_rounds)},
      {"report", json::Value(report)},
      {"root", json::Value(agreement.root)},
      {"rounds_used", json::Value(agreement.rounds_used)},
      {"summary", json::Value(std::move(summary))},
      {"task_id", json::Value(origin)},
      {"thread", json::Value(row.thread)},
      {"title", json::Value(agreement.title)},
      {"verdict", json::Value(std::move(verdict))},
  });
  auto text = parlox_proto::jcs::canonicalize(detail);
  if (!text) {
    return std::unexpected(Error::invalid(std::string(text.error().display())));
  }
  return std::move(*text);
}

// Takes two lookups: the watched task's row gives root, title and limit, then the root's row gives
// the rounds used. If the first finds nothing, the second runs with an empty root; finding no row
// there either leaves the count at 0.
store::Async<Agreement> agreement_of(store::Transaction& tx, const std::string& agent,
                                     const std::string& origin) {
  Agreement out;
  auto row = co_await tx.query_optional(kAgreement, {agent, origin});
  if (!row) {
    co_return std::unexpected(row.error());
  }
  if (*row) {
    auto root = (*row)->get<std::string>("root");
    auto title = (*row)->get<std::string>("title");
    auto max_rounds = (*row)->get<std::int64_t>("max_rounds");
    if (!root || !title || !max_rounds) {
      co_return std::unexpected(!root ? root.error() : !title ? title.error() : max_rounds.error());
    }
    out.root = std::move(*root);
    out.title = std::move(*title);
    out.max_rounds = *max_rounds;
  }
  auto rounds = co_await tx.query_optional(kRounds, {agent, out.root});
  if (!rounds) {
    co_return std::unexpected(rounds.error());
  }
  if (*rounds) {
    auto used = (*rounds)->get<std::int64_t>("rounds");
    if (!used) {
      co_return std::unexpected(used.error());
    }
    out.rounds_used = *used;
  }
  co_return out;
}

}  // namespace

// The directory and the usage text are prepared first, then every database change is made in one
// transaction. An error on the way returns before the commit, so the row does not end without its
// notice.
store::Async<void> Inner::finish_follow(const TaskRow& row, const Outcome& outcome) {
  // One reading of the clock serves the row's end, the session's last use and the notice.
  const std::int64_t at = now();
  const std::string origin = row.origin.value_or("");
  std::optional<std::string> session_dir;
  if (outcome.runtime_session_id) {
    auto dir = run_dir(row);
    if (!dir) {
      co_return std::unexpected(dir.error());
    }
    session_dir = platform::utf8_lossy(dir->native());
  }
  // Usage that cannot be written as canonical JSON is stored as NULL; it does not stop the run
  // from ending.
  store::SqlValue usage_text = nullptr;
  if (outcome.usage) {
    if (auto text = parlox_proto::jcs::canonicalize(*outcome.usage)) {
      usage_text = std::move(*text);
    }
  }

  auto tx = co_await pool.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  // Must come first: its row count tells whether this call is the one that ends the run, and
  // everything below depends on that.
  auto changed = co_await tx->execute(
      kEnd, {outcome.state, outcome.reason, at, std::move(usage_text), row.task_id, agent});
  if (!changed) {
    co_return std::unexpected(changed.error());
  }
  if (*changed == 0) {
    spdlog::info("the follow-up had already ended; its late outcome is dropped agent={} task={}",
                 agent, row.task_id);
    co_return co_await tx->rollback();
  }
  // In a group the session is kept under the group's address, otherwise under the peer's.
  if (outcome.runtime_session_id) {
    auto kept =
        co_await tx->execute(kSession, {agent, row.group_addr.value_or(row.peer), row.thread,
                                        *outcome.runtime_session_id, at, session_dir});
    if (!kept) {
      co_return std::unexpected(kept.error());
    }
  }
  auto agreement = co_await agreement_of(*tx, agent, origin);
  if (!agreement) {
    co_return std::unexpected(agreement.error());
  }
  if (auto closed = co_await tx->execute(kClose, {agent, origin}); !closed) {
    co_return std::unexpected(closed.error());
  }
  // Without a wake the messages stay unread, which fits the fixed report that sends the owner to
  // the inbox.
  if (outcome.woke) {
    if (auto read = co_await tx->execute(kMarkRead, {agent, row.task_id, origin}); !read) {
      co_return std::unexpected(read.error());
    }
  }
  auto detail = detail_of(row, outcome, origin, *agreement);
  if (!detail) {
    co_return std::unexpected(detail.error());
  }
  // Read after the first write: the transaction already holds the write lock, so two
  // follow-ups of one Agent cannot take the same number.
  auto seq = co_await tx->query_optional(kNextSeq, {agent});
  if (!seq) {
    co_return std::unexpected(seq.error());
  }
  auto number = *seq ? (*seq)->get<std::int64_t>("seq") : std::expected<std::int64_t, Error>(-1);
  if (!number) {
    co_return std::unexpected(number.error());
  }
  auto noticed = co_await tx->execute(kNotice, {agent, *number, row.peer, std::move(*detail), at});
  if (!noticed) {
    co_return std::unexpected(noticed.error());
  }
  // Row, session, agreement, read marks and notice become visible together here.
  co_return co_await tx->commit();
}

}  // namespace parlox_client::tasks
