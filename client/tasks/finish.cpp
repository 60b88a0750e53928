// Finishing: the end of a run recorded in one transaction together with the reply's outbox row.
//
// Every row update here carries a state condition. A cancellation or time-out can race the end
// of a run (the scheduling pass and the run driver finish the same row), and without it the
// second finish would overwrite a final row and send the sender a second result. When the row
// is already final nothing is recorded and nothing is queued.

#include <spdlog/spdlog.h>

#include <atomic>
#include <optional>
#include <utility>

#include "client/link/compose.hpp"
#include "client/state/platform.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/jcs.hpp"

namespace parlox_client::tasks {

namespace json = parlox_proto::json;

namespace {

constexpr std::string_view kAsk =
    "UPDATE tasks SET state = 'input_required', question = ?, input_deadline = ?, usage = ? "
    "WHERE task_id = ? AND agent = ? AND direction = 'in' "
    "AND state IN ('received','queued','working','input_required')";
constexpr std::string_view kEnd =
    "UPDATE tasks SET state = ?, reason = ?, ended_at = ?, usage = ?, envelope = NULL, "
    "input = NULL, input_deadline = NULL WHERE task_id = ? AND agent = ? AND direction = 'in' "
    "AND state IN ('received','queued','working','input_required')";
constexpr std::string_view kSession =
    "INSERT INTO sessions (agent, peer, thread, role, runtime_session_id, last_used_at, run_dir) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (agent, peer, thread, role) DO UPDATE SET "
    "runtime_session_id = excluded.runtime_session_id, last_used_at = excluded.last_used_at, "
    "run_dir = excluded.run_dir";
constexpr std::string_view kUsage =
    "INSERT INTO usage_daily (agent, peer, day, tasks, wakes, tokens, millis) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (agent, peer, day) DO UPDATE SET "
    "tasks = tasks + excluded.tasks, wakes = wakes + excluded.wakes, "
    "tokens = tokens + excluded.tokens, millis = millis + excluded.millis";
constexpr std::string_view kMarkRead =
    "UPDATE archive_index SET unread = 0 WHERE agent = ? AND id = ?";
constexpr std::string_view kFallbackText =
    "结果无法编码为协议消息（可能超过大小上限），没有发出；原始输出保留在本机任务目录中。";

json::Value text_part(const std::string& text) {
  return json::Value(json::Object{{"kind", json::Value("text")}, {"text", json::Value(text)}});
}

// The text part (when there is text), then the outcome's own parts.
json::Array parts_of(const Outcome& outcome) {
  json::Array parts;
  if (!outcome.text.empty()) {
    parts.push_back(text_part(outcome.text));
  }
  parts.insert(parts.end(), outcome.parts.begin(), outcome.parts.end());
  return parts;
}

json::Value result_body(const TaskRow& row, const Outcome& outcome, json::Array parts,
                        const std::optional<json::Value>& usage) {
  json::Object body;
  body.push_back({"parts", json::Value(std::move(parts))});
  if (outcome.reason) {
    body.push_back({"reason", json::Value(*outcome.reason)});
  }
  body.push_back({"state", json::Value(outcome.state)});
  body.push_back({"task_id", json::Value(row.task_id)});
  if (usage) {
    body.push_back({"usage", *usage});
  }
  return json::Value(std::move(body));
}

json::Value question_body(const TaskRow& row, json::Array parts) {
  return json::Value(json::Object{{"parts", json::Value(std::move(parts))},
                                  {"state", json::Value("input_required")},
                                  {"task_id", json::Value(row.task_id)}});
}

// The usage as stored: compact JSON text, or NULL.
store::SqlValue usage_column(const std::optional<json::Value>& usage) {
  if (!usage) {
    return nullptr;
  }
  auto text = parlox_proto::jcs::canonicalize(*usage);
  return text ? store::SqlValue(std::move(*text)) : store::SqlValue(nullptr);
}

// `finish_once`, telling the caller through `unsendable` that it failed because the reply
// could not be queued as an envelope.
store::Async<void> record(Inner& engine, const TaskRow& row, const Outcome& outcome,
                          bool& unsendable);

}  // namespace

compose::Draft Inner::reply_draft(const TaskRow& row, std::string type, json::Value body) const {
  compose::Draft draft(row.group_addr.value_or(row.peer), std::move(type), std::move(body));
  draft.in_thread(row.thread);
  draft.cause = row.task_id;
  draft.hop = static_cast<std::uint8_t>(next_hop(row.hop));
  return draft;
}

store::Async<void> Inner::reply(store::Transaction& tx, const TaskRow& row, std::string type,
                                json::Value body) {
  auto queued = co_await outbox.queue(tx, reply_draft(row, std::move(type), std::move(body)));
  if (!queued) {
    co_return std::unexpected(queued.error());
  }
  co_return std::expected<void, Error>();
}

store::Async<void> Inner::finish_once(const TaskRow& row, const Outcome& outcome) {
  bool unsendable = false;
  co_return co_await record(*this, row, outcome, unsendable);
}

namespace {

store::Async<void> record(Inner& engine, const TaskRow& row, const Outcome& outcome,
                          bool& unsendable) {
  if (row.kind == "follow") {
    co_return co_await engine.finish_follow(row, outcome);
  }
  const std::string& agent = engine.agent;
  const std::int64_t at = engine.now();
  const bool asking = outcome.state == "input_required";
  const auto usage = total_usage(row.usage, outcome.usage);
  // Worked out before the transaction, so that re-reading config.toml holds no lease.
  std::optional<std::string> session_dir;
  if (outcome.runtime_session_id) {
    auto dir = engine.run_dir(row);
    if (!dir) {
      co_return std::unexpected(dir.error());
    }
    session_dir = platform::utf8_lossy(dir->native());
  }

  bool dropped = false;
  const store::Params row_params = asking
                                       ? store::Params{outcome.text, engine.input_deadline(row, at),
                                                       usage_column(usage), row.task_id, agent}
                                       : store::Params{outcome.state,       outcome.reason, at,
                                                       usage_column(usage), row.task_id,    agent};
  const store::Params usage_params{
      agent,          row.peer,      day_of(at), asking ? 0 : 1, outcome.woke ? 1 : 0,
      outcome.tokens, outcome.millis};
  std::optional<store::Params> session_params;
  if (outcome.runtime_session_id) {
    session_params = store::Params{agent,      row.group_addr.value_or(row.peer), row.thread,
                                   "exec",     *outcome.runtime_session_id,       at,
                                   session_dir};
  }
  // The whole transaction is one job on the store's worker: on a WAL database each trip to
  // that thread costs about as much as the commit itself. The reply, which follows from the
  // outcome alone, is composed and sealed on this thread meanwhile, while the worker records
  // the run; the worker waits for it only before its outbox row. A text row that completed
  // without parts gets none.
  std::optional<std::expected<connection::Outbox::Sealed, Error>> sealed;
  std::atomic<bool> sealed_ready{false};
  auto seal_meanwhile = [&]() noexcept {
    std::optional<compose::Draft> draft;
    json::Array parts = parts_of(outcome);
    if (row.kind == "text") {
      if (outcome.state == "completed" && !parts.empty()) {
        draft = engine.reply_draft(
            row, "text", json::Value(json::Object{{"parts", json::Value(std::move(parts))}}));
        draft->reply_to = row.task_id;
      }
    } else if (asking) {
      draft = engine.reply_draft(row, "task.update", question_body(row, std::move(parts)));
    } else {
      draft = engine.reply_draft(row, "task.result",
                                 result_body(row, outcome, std::move(parts), usage));
    }
    if (draft) {
      sealed.emplace(engine.outbox.seal(std::move(*draft)));
    }
    sealed_ready.store(true, std::memory_order_release);
    sealed_ready.notify_one();
  };
  auto committed = co_await engine.pool.transact_direct(
      [&](store::Transaction& tx) -> store::Async<void> {
        auto recorded = co_await tx.call([&](store::Connection& c) -> std::expected<bool, Error> {
          auto changed = c.execute(asking ? kAsk : kEnd, row_params);
          if (!changed) {
            return std::unexpected(changed.error());
          }
          if (*changed == 0) {
            return false;
          }
          if (session_params) {
            if (auto kept = c.execute(kSession, *session_params); !kept) {
              return std::unexpected(kept.error());
            }
          }
          if (auto counted = c.execute(kUsage, usage_params); !counted) {
            return std::unexpected(counted.error());
          }
          return true;
        });
        if (!recorded) {
          co_return std::unexpected(recorded.error());
        }
        if (!*recorded) {
          // Rolled back by the error; `dropped` tells it from a failure.
          dropped = true;
          co_return std::unexpected(Error::invalid("the task had already ended"));
        }
        sealed_ready.wait(false, std::memory_order_acquire);
        if (!sealed) {
          spdlog::warn(
              "a session woken by a text message produced no reply peer={} state={} reason={}",
              row.peer, outcome.state, outcome.reason.value_or(""));
          co_return std::expected<void, Error>();
        }
        if (!*sealed) {
          unsendable = sealed->error().kind() == Error::Kind::kInvalid;
          co_return std::unexpected(sealed->error());
        }
        auto queued = co_await engine.outbox.queue_sealed(tx, std::move(**sealed));
        if (!queued) {
          co_return std::unexpected(queued.error());
        }
        if (row.kind == "text") {
          auto read = co_await tx.execute(kMarkRead, {agent, row.task_id});
          if (!read) {
            co_return std::unexpected(read.error());
          }
        }
        co_return std::expected<void, Error>();
      },
      seal_meanwhile);
  if (dropped) {
    spdlog::info("the task had already ended; its late outcome is dropped agent={} task={}", agent,
                 row.task_id);
    co_return std::expected<void, Error>();
  }
  if (!committed) {
    co_return std::unexpected(committed.error());
  }
  engine.outbox.wake();
  co_return std::expected<void, Error>();
}

}  // namespace

store::Async<void> Inner::finish(const TaskRow& row, const Outcome& outcome) {
  bool unsendable = false;
  auto first = co_await record(*this, row, outcome, unsendable);
  if (first || !unsendable || row.kind == "follow") {
    co_return first;
  }
  spdlog::warn("task output cannot be sent as an envelope task={} error={}", row.task_id,
               first.error().display());
  Outcome replacement = outcome;
  replacement.text = std::string(kFallbackText);
  replacement.parts.clear();
  replacement.state = "failed";
  replacement.reason = "runtime_error";
  co_return co_await finish_once(row, replacement);
}

}  // namespace parlox_client::tasks
