// One scheduling pass. Each step re-reads the rows it works on and commits on its own, since
// the intake and live runs change rows meanwhile.

#include <spdlog/spdlog.h>

#include "client/link/compose.hpp"
#include "client/state/update_gate.hpp"
#include "client/tasks/admission.hpp"
#include "client/tasks/grant_cache.hpp"
#include "client/tasks/health.hpp"
#include "client/tasks/scheduling.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/envelope.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;
namespace json = parlox_proto::json;

namespace {

constexpr std::string_view kCancellations =
    "cancel_requested = 1 AND state IN ('received', 'queued', 'working', 'input_required')";
constexpr std::string_view kWaitingForInput =
    "state = 'input_required' AND input IS NULL AND cancel_requested = 0";
constexpr std::string_view kReceived = "state = 'received' AND cancel_requested = 0";
constexpr std::string_view kAnswered =
    "state = 'input_required' AND input IS NOT NULL AND cancel_requested = 0";
constexpr std::string_view kQueuedRows = "state = 'queued' AND cancel_requested = 0";
constexpr std::string_view kProbes =
    "SELECT probe_id, peer, thread, hop, required_level, workspace FROM probes WHERE agent = ? "
    "ORDER BY created_at, probe_id";
constexpr std::string_view kPausedFlag = "SELECT paused FROM agents WHERE address = ?";
constexpr std::string_view kDeleteProbe = "DELETE FROM probes WHERE probe_id = ?";
// The claim of the row: it starts only from the state the pass read it in, as another daemon
// serving the same home may have started it meanwhile.
constexpr std::string_view kStart =
    "UPDATE tasks SET state = 'working', started_at = coalesce(started_at, ?), hop = ?, "
    "input = NULL, input_deadline = NULL WHERE task_id = ? AND agent = ? AND direction = 'in' "
    "AND state = ?";
constexpr std::string_view kNoAnswer = "一直没有等到请求方对提问的答复，任务已结束。";
constexpr std::string_view kNoLongerAllowed = "本机不再允许继续执行这个任务。";
constexpr std::string_view kQuotaUsed = "今天给你的额度已经用完，不能继续执行这个任务。";
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDefaultWakesPerHour = 10;

store::Async<void> cancellations(Inner& engine, const std::vector<TaskRow>& rows) {
  for (const auto& row : rows) {
    std::shared_ptr<async::Notify> live;
    {
      std::lock_guard held(engine.running_mutex);
      if (auto it = engine.running.find(row.task_id); it != engine.running.end()) {
        live = it->second.cancel;
      }
    }
    if (live) {
      live->notify();
      continue;
    }
    Outcome canceled;
    canceled.state = "canceled";
    if (auto done = co_await engine.finish(row, canceled); !done) {
      co_return done;
    }
  }
  co_return std::expected<void, Error>();
}

struct Probe {
  std::string id;
  std::string peer;
  std::string thread;
  std::int64_t hop = 0;
  std::int64_t level = 1;
  std::optional<std::string> workspace;
};

std::expected<Probe, Error> probe_of(const store::Row& row) {
  auto id = row.get<std::string>("probe_id");
  auto peer = row.get<std::string>("peer");
  auto thread = row.get<std::string>("thread");
  auto hop = row.get<std::int64_t>("hop");
  auto level = row.get<std::int64_t>("required_level");
  auto workspace = row.get<std::optional<std::string>>("workspace");
  for (const Error* e :
       {id ? nullptr : &id.error(), peer ? nullptr : &peer.error(),
        thread ? nullptr : &thread.error(), hop ? nullptr : &hop.error(),
        level ? nullptr : &level.error(), workspace ? nullptr : &workspace.error()}) {
    if (e != nullptr) {
      return std::unexpected(*e);
    }
  }
  return Probe{*id, *peer, *thread, *hop, *level, *workspace};
}

// Answers one probe; one whose peer's grant waits for a refresh is left for a later pass.
store::Async<void> answer_probe(Inner& engine, const Probe& probe) {
  auto known = co_await known_grant(engine, probe.peer);
  if (!known) {
    co_return std::unexpected(known.error());
  }
  if (known->pending) {
    co_return std::expected<void, Error>();
  }
  std::optional<std::string> blocker;
  auto is_paused = co_await paused(engine);
  if (!is_paused) {
    co_return std::unexpected(is_paused.error());
  }
  if (*is_paused) {
    blocker = "paused";
  } else if (co_await unhealthy(engine)) {
    blocker = "runtime_unavailable";
  }
  const std::int64_t now = engine.now();
  auto tx = co_await engine.pool.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  auto lacks =
      co_await missing(engine, *tx, probe.peer, std::nullopt, probe.level, probe.workspace, now);
  if (!lacks) {
    co_return std::unexpected(lacks.error());
  }
  if (blocker) {
    lacks->push_back(*blocker);
  }
  json::Array codes;
  for (auto& code : *lacks) {
    codes.emplace_back(std::move(code));
  }
  const bool ready = codes.empty();
  compose::Draft draft(probe.peer, "probe.result",
                       json::Value(json::Object{{"missing", json::Value(std::move(codes))},
                                                {"probe_id", json::Value(probe.id)},
                                                {"ready", json::Value(ready)}}));
  draft.in_thread(probe.thread);
  draft.hop = static_cast<std::uint8_t>(next_hop(probe.hop));
  if (auto queued = co_await engine.outbox.queue(*tx, std::move(draft)); !queued) {
    co_return std::unexpected(queued.error());
  }
  auto deleted = co_await tx->execute(kDeleteProbe, {probe.id});
  if (!deleted) {
    co_return std::unexpected(deleted.error());
  }
  if (*deleted == 0) {
    // Another daemon serving the home answered it: the answer queued here is rolled back.
    co_return std::expected<void, Error>();
  }
  if (auto committed = co_await tx->commit(); !committed) {
    co_return committed;
  }
  engine.outbox.wake();
  co_return std::expected<void, Error>();
}

// The stored probes, oldest first, on `c` (inside the caller's job).
std::expected<void, Error> read_probes(store::Connection& c, const std::string& agent,
                                       std::vector<Probe>& out) {
  auto rows = c.query(kProbes, {agent});
  if (!rows) {
    return std::unexpected(rows.error());
  }
  out.clear();
  for (const auto& row : *rows) {
    auto probe = probe_of(row);
    if (!probe) {
      return std::unexpected(probe.error());
    }
    out.push_back(std::move(*probe));
  }
  return {};
}

store::Async<void> answer_each(Inner& engine, const std::vector<Probe>& probes) {
  for (const auto& probe : probes) {
    if (auto done = co_await answer_probe(engine, probe); !done) {
      co_return done;
    }
  }
  co_return std::expected<void, Error>();
}

// The rows the steps of one pass work on, in the order of the steps.
struct PassRows {
  std::vector<TaskRow> cancellations;
  std::vector<Probe> probes;
  std::vector<TaskRow> waiting;  // for an answer
  std::vector<TaskRow> received;
  std::vector<TaskRow> startable;  // answered, then queued
};

enum class From { kCancellations, kProbes, kWaiting, kReceived, kStartable };

struct TaskSet {
  From step;
  std::string_view condition;
  std::vector<TaskRow> PassRows::* rows;
};

constexpr TaskSet kTaskSets[] = {
    {From::kCancellations, kCancellations, &PassRows::cancellations},
    {From::kWaiting, kWaitingForInput, &PassRows::waiting},
    {From::kReceived, kReceived, &PassRows::received},
    {From::kStartable, kAnswered, &PassRows::startable},
    {From::kStartable, kQueuedRows, &PassRows::startable},
};

// Reads the rows of the steps from `from` on into `rows`, in one read of the store.
store::Async<void> read_rows(Inner& engine, From from, PassRows& rows) {
  co_return co_await engine.pool.read([&](store::Connection& c) -> std::expected<void, Error> {
    for (const TaskSet& set : kTaskSets) {
      if (set.step >= from) {
        (rows.*set.rows).clear();
      }
    }
    if (From::kProbes >= from) {
      if (auto read = read_probes(c, engine.agent, rows.probes); !read) {
        return read;
      }
    }
    if (from == From::kCancellations) {
      // The status published after the pass shows the pause: read with the rest.
      auto row = c.query_optional(kPausedFlag, {engine.agent});
      if (!row) {
        return std::unexpected(row.error());
      }
      if (*row) {
        auto flag = (*row)->get<bool>("paused");
        if (!flag) {
          return std::unexpected(flag.error());
        }
        engine.paused_in_pass = *flag;
      }
    }
    for (const TaskSet& set : kTaskSets) {
      if (set.step < from) {
        continue;
      }
      auto read = tasks_on(c, engine.agent, set.condition);
      if (!read) {
        return std::unexpected(read.error());
      }
      auto& into = rows.*set.rows;
      into.insert(into.end(), std::make_move_iterator(read->begin()),
                  std::make_move_iterator(read->end()));
    }
    return {};
  });
}

// Runs `step` (which works on rows) and then reads the rows of the steps from `next` on again.
store::Async<void> then_read(Inner& engine, store::Async<void> step, From next, PassRows& rows) {
  if (auto done = co_await std::move(step); !done) {
    co_return done;
  }
  co_return co_await read_rows(engine, next, rows);
}

// Ends the questions whose answer did not come in time; whether it ended any.
store::Async<bool> input_timeouts(Inner& engine, const std::vector<TaskRow>& rows,
                                  std::int64_t now) {
  bool ended = false;
  for (const auto& row : rows) {
    if (row.input_deadline && *row.input_deadline <= now) {
      auto done =
          co_await engine.finish(row, Outcome::failed("input_timeout", std::string(kNoAnswer)));
      if (!done) {
        co_return std::unexpected(done.error());
      }
      ended = true;
    }
  }
  co_return ended;
}

// Whether it moved any row.
store::Async<bool> admissions(Inner& engine, const std::vector<TaskRow>& rows) {
  bool moved = false;
  for (const auto& row : rows) {
    auto done = co_await evaluate(engine, row);
    if (!done) {
      co_return std::unexpected(done.error());
    }
    moved = moved || *done;
  }
  co_return moved;
}

// The reason a startable row may not start now, or nothing; every read on `connection`.
store::Async<std::optional<std::string>> blocked_on(Inner& engine, store::Lease& connection,
                                                    const TaskRow& row, std::int64_t now) {
  auto is_paused = co_await paused(engine, connection);
  if (!is_paused) {
    co_return std::unexpected(is_paused.error());
  }
  if (*is_paused) {
    co_return std::optional<std::string>("paused");
  }
  if (row.kind == "follow") {
    co_return std::optional<std::string>();
  }
  auto lacks = co_await missing(engine, connection, row.peer, row.group_addr, row.level.value_or(1),
                                row.workspace, now);
  if (!lacks) {
    co_return std::unexpected(lacks.error());
  }
  if (!lacks->empty()) {
    co_return std::optional<std::string>(lacks->front());
  }
  auto cached = co_await grant_with(connection, engine.agent, row.peer);
  if (!cached) {
    co_return std::unexpected(cached.error());
  }
  if (held_for_peer_change(engine, row, *cached)) {
    co_return std::optional<std::string>("policy");
  }
  if (!*cached) {
    co_return std::optional<std::string>();
  }
  auto spent = co_await out_of_budget(engine, connection, row.peer, **cached, now);
  if (!spent) {
    co_return std::unexpected(spent.error());
  }
  co_return *spent ? std::optional<std::string>("quota_exceeded") : std::nullopt;
}

// `blocked_on` with one lease, its reads as one job on the store's worker: the pass re-checks
// every startable row, and a hop per read adds up over a long queue.
store::Async<std::optional<std::string>> blocked(Inner& engine, const TaskRow& row,
                                                 std::int64_t now) {
  std::expected<std::optional<std::string>, Error> out;
  auto ran = co_await engine.pool.in_one_hop([&](store::Lease& lease) -> store::Async<void> {
    out = co_await blocked_on(engine, lease, row, now);
    co_return std::expected<void, Error>();
  });
  if (!ran) {
    co_return std::unexpected(ran.error());
  }
  co_return out;
}

// Whether a live run keeps `row` from starting: one run per peer when the runtime keeps
// per-peer files in a private home, else one per peer and thread.
bool conflicts(const Inner& engine, const TaskRow& row) {
  const auto& tmpl = engine.tmpl;
  const bool per_peer =
      tmpl.config_home_env && (tmpl.home_config || tmpl.env_file || tmpl.include_config);
  for (const auto& [id, live] : engine.running) {
    if (live.peer == row.peer && (per_peer || live.thread == row.thread)) {
      return true;
    }
  }
  return false;
}

// Moves the row to working and, for a task, tells its sender; one transaction. False when the
// row was no longer in the state read: someone else has it, and nothing was written.
store::Async<bool> begin_run(Inner& engine, const TaskRow& row, std::int64_t now) {
  std::int64_t hop = row.hop;
  if (row.envelope) {
    if (auto envelope = parlox_proto::envelope::parse(*row.envelope)) {
      hop = std::max<std::int64_t>(hop, envelope->hop);
    }
  }
  bool claimed = false;
  auto committed = co_await engine.pool.transact([&](store::Transaction& tx) -> store::Async<void> {
    // The pass read a resumed row (one with its answer) as waiting for input, any other as
    // queued.
    const std::string_view from = row.input ? "input_required" : "queued";
    auto done =
        co_await tx.execute(kStart, {now, hop, row.task_id, engine.agent, std::string(from)});
    if (!done) {
      co_return std::unexpected(done.error());
    }
    claimed = *done == 1;
    if (claimed && row.kind == "task") {
      TaskRow moved = row;
      moved.hop = hop;
      auto sent =
          co_await engine.reply(tx, moved, "task.update",
                                json::Value(json::Object{{"state", json::Value("working")},
                                                         {"task_id", json::Value(row.task_id)}}));
      if (!sent) {
        co_return std::unexpected(sent.error());
      }
    }
    co_return std::expected<void, Error>();
  });
  if (!committed) {
    co_return std::unexpected(committed.error());
  }
  if (claimed) {
    engine.outbox.wake();
  }
  co_return claimed;
}

enum class Step { kNext, kStarted };

store::Async<Step> try_start(const std::shared_ptr<Inner>& shared,
                             const asio::any_io_executor& runs_on, const TaskRow& row,
                             std::int64_t now) {
  Inner& engine = *shared;
  const bool resumed = row.input.has_value();
  auto gate = update_gate::lock(engine.home, false);
  if (!gate) {
    co_return std::unexpected(
        Error::store("cannot try the update gate: " + gate.error().message()));
  }
  if (!*gate) {
    co_return Step::kNext;  // the desktop App is updating
  }
  if (engine.outbound_only) {
    auto done = co_await reject(engine, row, "policy");
    if (!done) {
      co_return std::unexpected(done.error());
    }
    co_return Step::kNext;
  }
  auto why = co_await blocked(engine, row, now);
  if (!why) {
    co_return std::unexpected(why.error());
  }
  if (*why) {
    auto done =
        resumed
            ? co_await engine.finish(
                  row, Outcome::failed(
                           "precondition_failed",
                           std::string(*why == "quota_exceeded" ? kQuotaUsed : kNoLongerAllowed)))
            : co_await reject(engine, row, **why);
    if (!done) {
      co_return std::unexpected(done.error());
    }
    co_return Step::kNext;
  }
  if (resumed) {
    auto wakes = co_await wakes_since(engine, row.peer, now - kHourMs);
    if (!wakes) {
      co_return std::unexpected(wakes.error());
    }
    auto cached = co_await grant(engine, row.peer);
    if (!cached) {
      co_return std::unexpected(cached.error());
    }
    const std::int64_t limit = *cached && (*cached)->max_wakes_per_hour
                                   ? *(*cached)->max_wakes_per_hour
                                   : kDefaultWakesPerHour;
    if (*wakes > limit) {
      co_return Step::kNext;
    }
  }
  auto cancel = std::make_shared<async::Notify>();
  {
    std::lock_guard held(engine.running_mutex);
    if (engine.running.size() >=
            std::max<std::uint64_t>(engine.agent_settings.max_concurrency, 1) ||
        conflicts(engine, row)) {
      co_return Step::kNext;
    }
    engine.running.emplace(row.task_id, Running{std::nullopt, row.peer, row.thread, cancel});
  }
  auto begun = co_await begin_run(engine, row, now);
  if (!begun || !*begun) {
    std::lock_guard held(engine.running_mutex);
    engine.running.erase(row.task_id);
  }
  if (!begun) {
    co_return std::unexpected(begun.error());
  }
  if (!*begun) {
    co_return Step::kNext;  // started by another daemon on this home, or changed meanwhile
  }
  spawn_driver(shared, runs_on, row, std::move(**gate), std::move(cancel));
  co_return Step::kStarted;
}

}  // namespace

store::Async<void> answer_probes(Inner& engine) {
  auto probes = co_await engine.pool.read(
      [&engine](store::Connection& c) -> std::expected<std::vector<Probe>, Error> {
        std::vector<Probe> out;
        if (auto read = read_probes(c, engine.agent, out); !read) {
          return std::unexpected(read.error());
        }
        return out;
      });
  if (!probes) {
    co_return std::unexpected(probes.error());
  }
  co_return co_await answer_each(engine, *probes);
}

store::Async<void> tick(const std::shared_ptr<Inner>& shared,
                        const asio::any_io_executor& runs_on) {
  Inner& engine = *shared;
  engine.grant_sync.begin_pass();
  // The whole pass is read at once, in one read of the store; a step that works on rows may
  // change what the later steps find, so after one has, the rest is read again.
  PassRows rows;
  engine.paused_in_pass.reset();
  if (auto read = co_await read_rows(engine, From::kCancellations, rows); !read) {
    co_return read;
  }
  if (!rows.cancellations.empty()) {
    auto done =
        co_await then_read(engine, cancellations(engine, rows.cancellations), From::kProbes, rows);
    if (!done) {
      co_return done;
    }
  }
  if (!rows.probes.empty()) {
    auto done = co_await then_read(engine, answer_each(engine, rows.probes), From::kWaiting, rows);
    if (!done) {
      co_return done;
    }
  }
  const std::int64_t now = engine.now();
  auto timed_out = co_await input_timeouts(engine, rows.waiting, now);
  if (!timed_out) {
    co_return std::unexpected(timed_out.error());
  }
  if (*timed_out) {
    if (auto read = co_await read_rows(engine, From::kReceived, rows); !read) {
      co_return read;
    }
  }
  if (!rows.received.empty()) {
    auto moved = co_await admissions(engine, rows.received);
    if (!moved) {
      co_return std::unexpected(moved.error());
    }
    // Rows all left as they were (a follow row too young, a grant that waits for a refresh)
    // change nothing the later steps would find.
    if (*moved) {
      if (auto read = co_await read_rows(engine, From::kStartable, rows); !read) {
        co_return read;
      }
    }
  }
  for (const auto& row : rows.startable) {
    if (auto step = co_await try_start(shared, runs_on, row, now); !step) {
      co_return std::unexpected(step.error());
    }
  }
  co_return std::expected<void, Error>();
}

}  // namespace parlox_client::tasks
