// The earlier messages of a task's thread that a run's prompt shows: the newest archived
// messages with the task's peer (or group), oldest first, cut before the message being
// answered, limited to what a runtime should see and to a text budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/state/mailbox.hpp"
#include "client/state/store.hpp"
#include "client/tasks/task_row.hpp"

namespace parlox_client::tasks {

class Inner;

inline constexpr std::int64_t kHistoryRows = 51;
inline constexpr std::size_t kHistoryBudget = 20'000;

struct History {
  std::vector<std::string> entries;  // presented message contents, oldest first
  bool truncated = false;            // older messages exist, or the budget cut the entries
  friend bool operator==(const History&, const History&) = default;
};

// The history of `row` from `loaded` (the thread's newest archived messages, oldest first, as
// many as were asked for: `full` says the limit was reached). Entries from the one with the
// row's task id on are left out; kept are messages with the row's group (else its peer), of the
// types task, text, task.input, task.result and task.update asking for input, and with `since`
// only incoming ones after it. Contents are taken newest first until more than 20,000 bytes
// would be taken.
History select_history(const std::string& own_address, const TaskRow& row,
                       const std::vector<mailbox::Entry>& loaded, bool full,
                       std::optional<std::int64_t> since);

// The history of `row` read from the Agent's mailbox (at most 51 messages). The store's error
// or the mailbox's error for an unreadable archive record.
store::Async<History> history(Inner& engine, const TaskRow& row, std::optional<std::int64_t> since);

}  // namespace parlox_client::tasks
