/*
 * Gathers the earlier messages that go with one task. `history` reads the thread's newest rows
 * from the mailbox and hands them to `select_history`, which does no I/O. That walks forward to
 * filter, stopping at the row's own message, then backward to spend the byte budget, and finally
 * restores the oldest-first order.
 */
#include "client/tasks/history.hpp"

#include <algorithm>

#include "client/tasks/task_manager.hpp"
#include "client/tools/present.hpp"

namespace parlox_client::tasks {

namespace {

bool shown_type(const mailbox::Entry& entry) {
  const std::string& type = entry.row.type;
  if (type == "task" || type == "text" || type == "task.input" || type == "task.result") {
    return true;
  }
  if (type != "task.update") {
    return false;
  }
  const auto* body = entry.envelope().get("body");
  const auto* state = body != nullptr ? body->get("state") : nullptr;
  const auto* word = state != nullptr ? state->if_string() : nullptr;
  return word != nullptr && *word == "input_required";
}

}  // namespace

History select_history(const std::string& own_address, const TaskRow& row,
                       const std::vector<mailbox::Entry>& loaded, bool full,
                       std::optional<std::int64_t> since) {
  History out;
  out.truncated = full;
  const std::string& peer = row.group_addr.value_or(row.peer);
  std::vector<const mailbox::Entry*> kept;
  for (const auto& entry : loaded) {
    // Stops rather than skips, since everything after this entry is later than the message being
    // answered. If the id is not among the entries, the whole list is considered.
    if (entry.row.id == row.task_id) {
      break;
    }
    if (entry.row.peer != peer) {
      continue;
    }
    if (since && (entry.row.at <= *since || entry.row.direction != "in")) {
      continue;
    }
    if (shown_type(entry)) {
      kept.push_back(&entry);
    }
  }
  std::size_t total = 0;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    auto presented = tools::present(own_address, **it);
    const auto* content = presented.get("content");
    const std::string* text = content != nullptr ? content->if_string() : nullptr;
    const std::size_t size = text != nullptr ? text->size() : 0;
    // A message is taken whole or not at all, and the first that does not fit ends the walk, so
    // the result has no gap even if an older, shorter one would fit.
    if (total + size > kHistoryBudget) {
      out.truncated = true;
      break;
    }
    total += size;
    out.entries.push_back(text != nullptr ? *text : std::string());
  }
  std::reverse(out.entries.begin(), out.entries.end());
  return out;
}

store::Async<History> history(Inner& engine, const TaskRow& row,
                              std::optional<std::int64_t> since) {
  auto loaded = co_await engine.mailbox->read_thread(engine.agent, row.thread, kHistoryRows);
  if (!loaded) {
    co_return std::unexpected(loaded.error());
  }
  // Counted before filtering, so `truncated` can be set even when few entries are kept.
  const bool full = static_cast<std::int64_t>(loaded->size()) == kHistoryRows;
  co_return select_history(engine.agent, row, *loaded, full, since);
}

}  // namespace parlox_client::tasks
