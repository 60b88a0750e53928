/*
 * Turns stored rows of received work into typed values and recovers the message behind each. A
 * read goes from tasks_where, which borrows the lease's connection, to tasks_on, which selects by
 * the caller's condition, converts each record with task_row and sorts the result. parsed then
 * works on one such row: it reads the kept envelope text and lets the row's kind decide which body
 * is acceptable. The last two helpers look at the parts of the task that parsed yields. Failures
 * come back as error values.
 */
#include "client/tasks/task_row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <variant>

namespace parlox_client::tasks {

namespace message = parlox_proto::message;

namespace {

// The level of a text wake from its row's level column.
std::uint8_t text_level(const std::optional<std::int64_t>& level) {
  // A text row without a level counts as level 1, the same default Parsed has.
  if (!level) {
    return 1;
  }
  // Zero and negative values both become 0.
  if (*level < 1) {
    return 0;
  }
  if (*level > 4) {
    return 3;
  }
  return static_cast<std::uint8_t>(*level);
}

}  // namespace

std::expected<TaskRow, Error> task_row(const store::Row& row) {
  TaskRow out;
  // The list is built in full before the loop starts, so every column is read even after one
  // fails; the loop then returns the first error in list order and the partly filled row is
  // dropped. A new field needs an entry here and in kTaskColumns.
  for (auto step : {
           read_column(row, "task_id", out.task_id),
           read_column(row, "peer", out.peer),
           read_column(row, "thread", out.thread),
           read_column(row, "envelope", out.envelope),
           read_column(row, "hop", out.hop),
           read_column(row, "sender_kind", out.sender_kind),
           read_column(row, "peer_key", out.peer_key),
           read_column(row, "level", out.level),
           read_column(row, "workspace", out.workspace),
           read_column(row, "usage", out.usage),
           read_column(row, "question", out.question),
           read_column(row, "input_deadline", out.input_deadline),
           read_column(row, "input", out.input),
           read_column(row, "kind", out.kind),
           read_column(row, "origin", out.origin),
           read_column(row, "group_addr", out.group_addr),
           read_column(row, "created_at", out.created_at),
       }) {
    if (!step) {
      return std::unexpected(step.error());
    }
  }
  return out;
}

std::expected<std::vector<TaskRow>, Error> tasks_on(store::Connection& c, const std::string& agent,
                                                    std::string_view condition) {
  // Put in order here rather than by SQLite, whose sorter would hold every column of each row,
  // a task's envelope of megabytes among them, twice over while it sorts.
  const std::string sql = fmt::format(
      "SELECT {} FROM tasks WHERE agent = ? AND direction = 'in' AND {}", kTaskColumns, condition);
  // Only the agent is bound; the condition is part of the SQL text. AND binds tighter than OR, so
  // a condition such as "a OR b" needs its own parentheses, or b would match rows of other agents.
  auto rows = c.query(sql, {agent});
  if (!rows) {
    return std::unexpected(rows.error());
  }
  std::vector<TaskRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto read_row = task_row(row);
    // One unreadable row fails the whole read, so the caller never gets a list with a task
    // silently left out.
    if (!read_row) {
      return std::unexpected(read_row.error());
    }
    out.push_back(std::move(*read_row));
  }
  // As SQLite orders them: created_at, then the task id's bytes.
  std::ranges::sort(out, [](const TaskRow& a, const TaskRow& b) {
    // The id settles equal times: (5, "b") comes before (6, "a"), but after (5, "a").
    return std::tie(a.created_at, a.task_id) < std::tie(b.created_at, b.task_id);
  });
  return out;
}

store::Async<std::vector<TaskRow>> tasks_where(store::Lease& connection, std::string agent,
                                               std::string_view condition) {
  // The job borrows agent and condition by reference. agent lives in this coroutine's frame until
  // the await ends, but the text behind condition belongs to the caller and must last as long.
  co_return co_await connection.call(
      [&](store::Connection& c) { return tasks_on(c, agent, condition); });
}

std::expected<Parsed, Error> parsed(const TaskRow& row) {
  if (!row.envelope) {
    return std::unexpected(Error::invalid(fmt::format("task {} has no content left", row.task_id)));
  }
  auto envelope = parlox_proto::envelope::parse(*row.envelope);
  if (!envelope) {
    return std::unexpected(Error::invalid(envelope.error().display()));
  }
  Parsed out{.envelope = std::move(*envelope), .task = {}, .level = 1};
  const auto& body = out.envelope.body.value;
  // The level comes from the carried task here, not from the row's column. A task body on a "text"
  // row is not accepted and ends in the error at the bottom.
  if (const auto* task = std::get_if<message::Task>(&body); task != nullptr && row.kind != "text") {
    out.task = *task;
    out.level = static_cast<std::uint8_t>(task->required_level);
    return out;
  }
  if (const auto* text = std::get_if<message::Text>(&body); text != nullptr && row.kind == "text") {
    // A text wake takes its level and workspace from the row, not from the message.
    out.level = text_level(row.level);
    out.task.parts = text->parts;
    out.task.workspace = row.workspace;
    out.task.required_level = static_cast<message::Level>(out.level);
    return out;
  }
  // Only the parts are taken over, so the level stays at the 1 set above.
  if (row.kind == "follow") {
    if (const auto* update = std::get_if<message::TaskUpdate>(&body)) {
      out.task.parts = update->parts;
      return out;
    }
    if (const auto* result = std::get_if<message::TaskResult>(&body)) {
      out.task.parts = result->parts;
      return out;
    }
  }
  // Reached when kind and body disagree, for example a "follow" row whose envelope holds a text.
  return std::unexpected(
      Error::invalid(fmt::format("{} is not what its record says", row.task_id)));
}

bool text_only(const parlox_proto::message::Task& task) {
  return std::ranges::all_of(task.parts, [](const parlox_proto::message::Part& part) {
    return std::holds_alternative<parlox_proto::message::TextContent>(part.content);
  });
}

std::vector<std::string> part_texts(const parlox_proto::message::Task& task) {
  std::vector<std::string> out;
  for (const auto& part : task.parts) {
    // Other parts are skipped, so positions shift: text, file, text gives two entries.
    if (const auto* t = std::get_if<parlox_proto::message::TextContent>(&part.content)) {
      out.push_back(t->text);
    }
  }
  return out;
}

}  // namespace parlox_client::tasks
