// The scheduling pass and the run driver. A pass cancels what was asked to be cancelled, answers
// stored probes, ends questions whose answer did not come in time, admits received rows and
// starts what may start (shared update gate, concurrency, one run per peer or per thread),
// handing each started row to a run driver, which attempts it, records its outcome and gives
// its place back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "client/async/notify.hpp"
#include "client/state/file_lock.hpp"
#include "client/state/store.hpp"
#include "client/tasks/outcome.hpp"
#include "client/tasks/task_row.hpp"

namespace parlox_client::tasks {

class Inner;

// One pass; run drivers are spawned on strands of `runs_on`. The first error ends the pass;
// what was committed before stays.
store::Async<void> tick(const std::shared_ptr<Inner>& engine,
                        const boost::asio::any_io_executor& runs_on);

// Answers every stored probe with a "probe.result" and deletes it, each in its own
// transaction.
store::Async<void> answer_probes(Inner& engine);

// The attempt phase of a run: the deadline from the Agent's and the task's timeouts, the
// attempt, and a second attempt in a fresh session when the stored one could not be resumed.
// Never fails: every problem becomes a failed outcome.
boost::asio::awaitable<Outcome> run(Inner& engine, const TaskRow& row,
                                    std::shared_ptr<async::Notify> cancel);

// Spawns the run driver of a started row: `run`, then the outcome recorded (retried every
// `record_retry` until it succeeds or the engine stops), the row's live entry removed, the
// scheduler woken and the gate hold released.
void spawn_driver(std::shared_ptr<Inner> engine, const boost::asio::any_io_executor& runs_on,
                  TaskRow row, FileLock gate, std::shared_ptr<async::Notify> cancel);

}  // namespace parlox_client::tasks
