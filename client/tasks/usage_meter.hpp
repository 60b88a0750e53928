// The task attempt's side of usage validation: an Agent with a `usage_validation` policy runs
// only the `codex` runtime with a pinned model, under a signed journal that meters the tokens
// it reports and can stop it; the task is charged the journal's sums, not the runtime's claim.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "client/async/watch.hpp"
#include "client/market/journal.hpp"
#include "client/state/store.hpp"
#include "client/tasks/outcome.hpp"

namespace parlox_client::tasks {

class Inner;

// The refusal of an Agent whose policy cannot be metered: a runtime other than "codex", no
// pinned model, or a zero budget. Nothing without a policy or when the run may go ahead.
std::optional<Outcome> usage_gate(const Inner& engine);

// Starts the journal of the task's run: the policy checked, the run row inserted 'active'.
store::Async<metering::Journal> start_journal(Inner& engine, const std::string& task_id);

// The input and output tokens the journal recorded for the task.
struct JournalSums {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};
store::Async<JournalSums> journal_sums(Inner& engine, const std::string& task_id);

// Completes once the meter asks for a stop; never, once the meter's signal has gone without
// asking. Without a meter (`signal` null) it never completes either. Cancellable.
boost::asio::awaitable<void> meter_stop(async::Watch<bool>::Receiver* signal);

}  // namespace parlox_client::tasks
