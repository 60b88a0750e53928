// The task engine's rows: `TaskRow`, one received row of the `tasks` table as the engine reads
// it (tasks, text wakes and follow-up rows of direction 'in'), the query that reads rows by a
// condition, and `parsed`, which recovers the envelope and the task a row stands for.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/state/error.hpp"
#include "client/state/store.hpp"
#include "proto/envelope.hpp"
#include "proto/message.hpp"

namespace parlox_client::tasks {

using error::Error;

// The column list every read of rows uses, in `TaskRow` order.
inline constexpr std::string_view kTaskColumns =
    "task_id, peer, thread, envelope, hop, sender_kind, peer_key, level, workspace, usage, "
    "question, input_deadline, input, kind, origin, group_addr, created_at";

// The states in which a received row is still unfinished; every other state is final.
inline constexpr std::string_view kUnfinishedStates =
    "state IN ('received','queued','working','input_required')";

struct TaskRow {
  std::string task_id;
  std::string peer;
  std::string thread;
  std::optional<std::string> envelope;
  std::int64_t hop = 0;
  std::optional<std::string> sender_kind;
  std::optional<std::string> peer_key;
  std::optional<std::int64_t> level;
  std::optional<std::string> workspace;
  std::optional<std::string> usage;
  std::optional<std::string> question;
  std::optional<std::int64_t> input_deadline;
  std::optional<std::string> input;
  std::string kind = "task";
  std::optional<std::string> origin;
  std::optional<std::string> group_addr;
  std::int64_t created_at = 0;
  friend bool operator==(const TaskRow&, const TaskRow&) = default;
};

// Reads column `name` of `row` into `out`; the store's error when it is missing or mistyped.
template <typename T>
std::expected<void, Error> read_column(const store::Row& row, std::string_view name, T& out) {
  auto value = row.template get<T>(name);
  if (!value) {
    return std::unexpected(value.error());
  }
  out = std::move(*value);
  return {};
}

// One row read with `kTaskColumns`; a Store error when a column is missing or mistyped.
[[nodiscard]] std::expected<TaskRow, Error> task_row(const store::Row& row);

// The received rows of `agent` that satisfy `condition` (a fixed SQL text), oldest first
// (created_at, then task_id): on `c` inside the caller's job, or on a lease.
[[nodiscard]] std::expected<std::vector<TaskRow>, Error> tasks_on(store::Connection& c,
                                                                  const std::string& agent,
                                                                  std::string_view condition);
store::Async<std::vector<TaskRow>> tasks_where(store::Lease& connection, std::string agent,
                                               std::string_view condition);

// What a row stands for. `level` is the row's level column read as a grant level 0 to 4 for
// text wakes (the task's `required_level` cannot express L0, so a text row below level 1
// carries L1 there and 0 here); for other rows it is the task's required level.
struct Parsed {
  parlox_proto::envelope::Envelope envelope;
  parlox_proto::message::Task task;
  std::uint8_t level = 1;
};

// Recovers the envelope and task of `row`: a task body as carried (any kind but "text"); a
// text body for kind "text" as an untitled task at the row's level and workspace; a task.update
// or task.result for kind "follow" as an untitled L1 task of its parts. Errors (Invalid):
// "task {} has no content left", the envelope reader's text, "{} is not what its record says".
[[nodiscard]] std::expected<Parsed, Error> parsed(const TaskRow& row);

// Whether every part of `task` is a text part (also when it has none).
bool text_only(const parlox_proto::message::Task& task);
// The texts of the text parts of `task`, in order.
std::vector<std::string> part_texts(const parlox_proto::message::Task& task);

}  // namespace parlox_client::tasks
