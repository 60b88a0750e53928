/*
 * Answers the pending turns of one inbox, one after another, on a strand. `run` loops over `pass`,
 * which picks a row, lets the responder work on it against a deadline and the closing of its
 * session, and then either queues the reply or parks the row. The row's `state` column in the
 * store carries the progress between these steps, so a turn counts as open for as long as it reads
 * 'pending'. When none is left, the loop settles replies that can no longer be sent and sleeps
 * until the inbox wakes it. WorkerHandle owns the means to cancel that loop and to learn that it
 * has ended.
 */
#include "client/discovery/worker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>

#include "client/async/oneshot.hpp"
#include "client/async/race.hpp"
#include "client/async/strand.hpp"
#include "client/discovery/execution.hpp"
#include "client/link/compose.hpp"
#include "client/state/log.hpp"
#include "proto/json.hpp"
#include "proto/time.hpp"

namespace parlox_client::discovery_channel {

namespace asio = boost::asio;
using discovery_agent::invalid;
using error::Error;
using nlohmann::json;

const std::string_view kReplied = "代表 Agent 已通过 L0 消息回复";
const std::string_view kNotFinished = "代表 Agent 暂未完成交流：";

namespace {

constexpr std::string_view kModule = "parlox_client::discovery_channel";

// The reply's JSON member as a wire value; a member the strict reader refuses (it came from
// our own store) becomes null, which the outbox then refuses to seal.
parlox_proto::json::Value as_wire(const json& value) {
  // The `replace` handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw out of the worker instead.
  auto parsed =
      parlox_proto::json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
  return parsed ? std::move(*parsed) : parlox_proto::json::Value();
}

// nlohmann's `value` throws on anything but an object, hence the check. A missing member, a
// non-object and a discarded parse all come back as null, so callers test just the type they need.
json member(const json& object, const char* name) {
  return object.is_object() ? object.value(name, json()) : json();
}

// The file is truncated each time, so it tells of the last turn alone. Callers write it after they
// have tried to move the row, so a reader who sees the new status can expect the row's new state
// too.
void write_status(const std::filesystem::path& dir, const Inbox& inbox, const Turn& turn,
                  const std::optional<Error>& error) {
  const json status{
      {"address", inbox.agent()},
      {"seq", turn.seq},
      {"session", turn.session},
      {"status", error ? std::string(kNotFinished) + error->display() : std::string(kReplied)},
      {"updated_ms", parlox_proto::time::Timestamp::now().millis()}};
  // A few hundred bytes written in one go; a failed write only loses the owner's hint.
  std::ofstream out(status_path(dir, inbox.identity), std::ios::binary | std::ios::trunc);
  out << status.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Completes once `session` is closed (a later closure than the one marked seen).
asio::awaitable<void> closed_for(async::Watch<std::optional<std::string>>::Receiver& closed,
                                 const std::string& session) {
  // The cell is shared by all sessions of the inbox, so a closure of another session wakes this
  // loop as well. With `session` "A", a closure of "B" is marked as seen and the wait starts
  // again.
  for (;;) {
    if (!co_await closed.changed()) {
      // The cell is gone only when the channel is: wait for the cancellation.
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 std::chrono::steady_clock::time_point::max());
      // The deadline is the clock's maximum, so this wait ends through cancellation, which arrives
      // as an exception and leaves the loop. Looping here without it would spin on a `changed`
      // that keeps returning false.
      co_await forever.async_wait(asio::use_awaitable);
    }
    if (closed.get_and_mark() == session) {
      co_return;
    }
  }
}

// `responder` is not owned: in `start` the task's coroutine frame keeps it alive, in `work_once`
// the caller must.
struct Worker {
  std::shared_ptr<Inbox> inbox;
  discovery_agent::Responder* responder;
  connection::Outbox outbox;
  std::filesystem::path dir;
  WorkerOptions options;

  // The next pending turn; none when there is none.
  store::Async<std::optional<Turn>> pick() {
    // Ordering by session and then seq keeps the turns of one session in sequence; between
    // sessions it is the name that decides, not the time of arrival. The pick changes nothing in
    // the row, so the same turn is found again until `queue`, `failed_turn` or a closure moves it
    // out of 'pending'.
    auto row = co_await inbox->pool.query(
        "SELECT session,seq,cause,hop FROM discovery_inbox WHERE agent=? AND state='pending' "
        "ORDER BY session,seq LIMIT 1",
        {inbox->agent()});
    if (!row) {
      co_return std::unexpected(row.error());
    }
    if (row->empty()) {
      co_return std::optional<Turn>();
    }
    const store::Row& r = row->front();
    auto session = r.get<std::string>("session");
    auto seq = r.get<std::int64_t>("seq");
    auto cause = r.get<std::optional<std::string>>("cause");
    auto hop = r.get<std::int64_t>("hop");
    // `cause` is an optional inside an expected: a NULL column passes this test as an empty cause,
    // and just a failed read is refused.
    if (!session || !seq || !cause || !hop) {
      co_return std::unexpected(Error::store("unreadable discovery inbox row"));
    }
    // The mask keeps the low byte of the stored hop: 3 stays 3, 258 would become 2.
    co_return Turn{*session, static_cast<std::int32_t>(*seq), *cause,
                   static_cast<std::uint8_t>(*hop & 0xFF)};
  }

  // The turn's outcome within the limit and before its session closes.
  asio::awaitable<std::expected<json, Error>> run_turn(
      const Turn& turn, async::Watch<std::optional<std::string>>::Receiver& closed) {
    // The timer starts before `prepare`, so the limit covers everything `prepare` does for the
    // turn, its calls to the node included, not the model's run alone.
    asio::steady_timer limit(co_await asio::this_coro::executor, options.turn_limit);
    auto outcome = co_await async::race(
        discovery_agent::prepare(inbox->link(), *responder, turn.session, turn.seq),
        limit.async_wait(asio::as_tuple(asio::use_awaitable)), closed_for(closed, turn.session));
    // The index is the position of the argument that finished first: 0 the reply, 1 the timer, 2
    // the closure. Reordering the arguments of `race` means reordering these cases. Case 0 may
    // itself carry an error from `prepare`.
    switch (outcome.index()) {
      case 0:
        co_return std::move(std::get<0>(outcome));
      case 1:
        co_return std::unexpected(invalid("Agent reply deadline reached"));
      default:
        co_return std::unexpected(invalid("encounter closed; Agent execution canceled"));
    }
  }

  // The cached reply's attempt id, when the turn has one.
  asio::awaitable<std::optional<std::string>> cached_attempt(const Turn& turn) {
    // A run that failed early has no row here. Every failure on this path gives none as well, and
    // the caller then has no reply to settle.
    auto row = co_await inbox->pool.query(
        "SELECT completion FROM discovery_outputs WHERE agent=? AND session=? AND seq=?",
        {inbox->agent(), turn.session, turn.seq});
    if (!row || row->empty()) {
      co_return std::nullopt;
    }
    auto text = row->front().get<std::string>("completion");
    // With exceptions off, text that does not parse becomes a discarded value, for which `member`
    // returns null.
    const json attempt = member(json::parse(text ? *text : "", nullptr, false), "attempt_id");
    co_return attempt.is_string() ? std::optional(attempt.get<std::string>()) : std::nullopt;
  }

  // Parks the turn ('waiting' on a network error, else 'stopped') and, unless it now waits
  // for the next connection to send its cached reply, settles that reply as failed.
  asio::awaitable<void> failed_turn(const Turn& turn, const Error& e,
                                    std::optional<std::string> attempt) {
    log::event(spdlog::level::warn, kModule, "L0 discovery stopped",
               {log::field("agent", inbox->agent()), log::field("session", turn.session),
                log::field("e", e.display())});
    // A network error is the one kind worth another try on the next connection. A deadline, a
    // closed session or a missing peer would end the same way again, so these stop the turn.
    const bool network = e.kind() == Error::Kind::kNetwork;
    // The condition on 'pending' keeps a closure that arrived during the run: the row stays
    // 'closed' and the count is 0. A network error then does not make the turn wait, and its
    // cached reply is settled below.
    auto parked = co_await inbox->pool.execute(
        "UPDATE discovery_inbox SET state=? WHERE agent=? AND session=? AND seq=? AND "
        "state='pending'",
        {network ? "waiting" : "stopped", inbox->agent(), turn.session, turn.seq});
    // A reply kept for the next connection must not be reported as failed first: the node
    // would hear that it failed and then receive it.
    const bool waits = network && parked && *parked == 1;
    if (attempt && !waits) {
      (void)co_await discovery_agent::settle_cached_failure(inbox->link(), turn.session, turn.seq,
                                                            *attempt);
    }
  }

  // The closure now in the cell is marked as seen before the run, or one left over from an earlier
  // turn could cancel this one. A closure that slips in ahead of the mark is still caught later,
  // because `queue` insists on a 'pending' row.
  asio::awaitable<void> answer(const Turn& turn,
                               async::Watch<std::optional<std::string>>::Receiver& closed) {
    (void)closed.get_and_mark();
    auto reply = co_await run_turn(turn, closed);
    if (!reply) {
      (void)co_await discovery_agent::recover_executions(inbox->link());
      // There is no reply in hand on this path, yet one may be in the store: `prepare` can cache
      // it and then fail on a later call, as with a 503 on the note. The attempt id is therefore
      // read back from the store.
      co_await failed_turn(turn, reply.error(), co_await cached_attempt(turn));
      write_status(dir, *inbox, turn, reply.error());
      co_return;
    }
    const json attempt = member(*reply, "attempt_id");
    // The reply exists here, so its own attempt id serves for settling. When `queue` refuses
    // because the row is no longer 'pending', `failed_turn` leaves the row as it is and just
    // settles the reply.
    if (auto queued = co_await queue(*inbox, outbox, turn, *reply); !queued) {
      co_await failed_turn(
          turn, queued.error(),
          attempt.is_string() ? std::optional(attempt.get<std::string>()) : std::nullopt);
      write_status(dir, *inbox, turn, queued.error());
      co_return;
    }
    write_status(dir, *inbox, turn, std::nullopt);
  }

  // Settles the cached replies that can no longer be sent: of turns stopped, or closed while
  // they waited for the network or their turn. Each is reported once as failed with its usage.
  asio::awaitable<void> settle_unsendable() {
    // A turn closed while it was 'waiting' does not pass through `failed_turn` again, so this
    // sweep is what finds it. The joins demand a cached output, and phase 'running' leaves out
    // attempts already settled as 'failed', which keeps a repeated sweep from picking them up
    // again.
    auto rows = co_await inbox->pool.query(
        "SELECT i.session AS session,i.seq AS seq,e.attempt_id AS attempt_id FROM discovery_inbox "
        "i JOIN discovery_outputs o ON "
        "o.agent=i.agent AND o.session=i.session AND o.seq=i.seq JOIN discovery_execution e ON "
        "e.agent=i.agent AND e.session=i.session AND e.seq=i.seq WHERE i.agent=? AND i.state IN "
        "('stopped','closed') AND e.phase='running'",
        {inbox->agent()});
    // A failed read is dropped quietly; the sweep runs again the next time the worker falls idle.
    if (!rows) {
      co_return;
    }
    for (const store::Row& row : *rows) {
      auto session = row.get<std::string>("session");
      auto seq = row.get<std::int64_t>("seq");
      auto attempt = row.get<std::string>("attempt_id");
      // An unreadable row is skipped so that it does not hold up the others.
      if (session && seq && attempt) {
        (void)co_await discovery_agent::settle_cached_failure(
            inbox->link(), *session, static_cast<std::int32_t>(*seq), *attempt);
      }
    }
  }

  // Answers the next pending turn; false when there is none.
  store::Async<bool> pass(async::Watch<std::optional<std::string>>::Receiver& closed) {
    // The error channel is for an inbox that cannot be read. A turn that fails is recorded in its
    // row and in the status file, and still counts as answered, so the loop goes on to the next
    // one.
    auto turn = co_await pick();
    if (!turn) {
      co_return std::unexpected(turn.error());
    }
    if (!*turn) {
      co_return false;
    }
    co_await answer(**turn, closed);
    co_return true;
  }

  asio::awaitable<void> run() {
    // Subscribing comes before the first pick, so closures during recovery or a run are noticed.
    // Executions and failure reports left from before are dealt with before any new turn starts.
    auto closed = inbox->closed.subscribe();
    (void)co_await discovery_agent::recover_executions(inbox->link());
    (void)co_await discovery_agent::retry_failure_reports(inbox->link());
    for (;;) {
      auto answered = co_await pass(closed);
      // An unreadable inbox ends the task; the rows keep their states for the next start.
      if (!answered) {
        log::event(spdlog::level::err, kModule, "discovery inbox failed",
                   {log::field("e", answered.error().display())});
        co_return;
      }
      if (!*answered) {
        // One wake may stand for several notices, so the loop sleeps only after a pass that found
        // nothing. The sweep comes first because a closure brings no pending turn, just a reply to
        // settle.
        co_await settle_unsendable();
        co_await inbox->wake.wait();
      }
    }
  }
};

}  // namespace

// The key id in the name lets several identities share one directory.
std::filesystem::path status_path(const std::filesystem::path& dir,
                                  const node::Identity& identity) {
  return dir / ("discovery-agent-" + identity.key->kid() + ".json");
}

store::Async<void> queue(const Inbox& inbox, const connection::Outbox& outbox, const Turn& turn,
                         const json& reply) {
  // Checked before the transaction opens, so a reply without a peer gives this error whatever
  // state the row is in.
  const json peer = member(reply, "peer");
  if (!peer.is_string()) {
    co_return std::unexpected(invalid("missing encounter peer"));
  }
  using parlox_proto::json::Member;
  using parlox_proto::json::Object;
  const Object discovery{{"seq", as_wire(turn.seq)},
                         {"input_tokens", as_wire(member(reply, "input_tokens"))},
                         {"output_tokens", as_wire(member(reply, "output_tokens"))},
                         {"attempt_id", as_wire(member(reply, "attempt_id"))}};
  const Object part{{"kind", "text"}, {"text", as_wire(member(reply, "text"))}};
  compose::Draft draft(
      peer.get<std::string>(), "text",
      Object{{"parts", parlox_proto::json::Array{part}}, {"discovery", discovery}});
  draft.in_thread(turn.session);
  // The reply answers the message that caused the turn, so both links point to it. A turn without
  // a cause leaves them empty, and the thread alone ties the message to its session.
  draft.reply_to = turn.cause;
  draft.cause = turn.cause;
  draft.hop = turn.hop;

  // The checks, the outbox row and the move to 'queued' share one transaction, and every early
  // return below leaves it uncommitted. Split apart, a crash between them could leave a sent
  // message on a 'pending' turn, which would be answered twice.
  auto tx = co_await inbox.pool.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  // A reply settled as failed was reported to the node with its usage: sending it as well would
  // tell the node two stories about one attempt.
  auto pending = co_await tx->query(
      "SELECT state='pending',EXISTS(SELECT 1 FROM discovery_execution e WHERE e.agent=i.agent "
      "AND e.session=i.session AND e.seq=i.seq AND e.phase='failed') FROM discovery_inbox i "
      "WHERE agent=? AND session=? AND seq=?",
      {inbox.agent(), turn.session, turn.seq});
  if (!pending) {
    co_return std::unexpected(pending.error());
  }
  // Column 0 tells whether the turn is pending, column 1 whether its attempt was settled as
  // failed; the store gives 1 for true. A missing row counts as false, so it ends in the
  // "encounter closed" error just below.
  const auto flag = [&](std::size_t column) {
    const auto* v =
        pending->empty()
            ? nullptr
            : std::get_if<std::int64_t>(&pending->front().values().at(column).variant());
    return v != nullptr && *v == 1;
  };
  if (!flag(0)) {
    co_return std::unexpected(invalid("encounter closed before reply"));
  }
  // The phase is tested apart from the state, since a row can read 'pending' while its execution
  // is already 'failed'.
  if (flag(1)) {
    co_return std::unexpected(invalid("the turn's reply was settled as failed; it is not sent"));
  }
  if (auto queued = co_await outbox.queue(*tx, std::move(draft)); !queued) {
    co_return std::unexpected(queued.error());
  }
  if (auto moved = co_await tx->execute(
          "UPDATE discovery_inbox SET state='queued' WHERE agent=? AND session=? AND seq=?",
          {inbox.agent(), turn.session, turn.seq});
      !moved) {
    co_return std::unexpected(moved.error());
  }
  if (auto committed = co_await tx->commit(); !committed) {
    co_return std::unexpected(committed.error());
  }
  // The wake must follow the commit, or the outbox could look before the new row is visible and go
  // back to sleep.
  outbox.wake();
  co_return std::expected<void, Error>{};
}

store::Async<bool> work_once(std::shared_ptr<Inbox> inbox, discovery_agent::Responder& responder,
                             connection::Outbox outbox, std::filesystem::path status_dir,
                             WorkerOptions options) {
  // The subscription is taken before `inbox` is moved into the worker on the next line.
  auto closed = inbox->closed.subscribe();
  Worker worker{std::move(inbox), &responder, std::move(outbox), std::move(status_dir), options};
  co_return co_await worker.pass(closed);
}

// Shared by the handle, the completion handler and the cancel request posted by `stop`, so the
// signal stays valid whichever of them goes last.
struct WorkerHandle::State {
  explicit State(const asio::any_io_executor& executor) : strand(async::new_strand(executor)) {}
  async::Strand strand;
  asio::cancellation_signal signal;
  std::optional<async::Oneshot<bool>::Receiver> done;
};

std::unique_ptr<WorkerHandle> WorkerHandle::start(
    asio::any_io_executor executor, std::shared_ptr<Inbox> inbox,
    std::unique_ptr<discovery_agent::Responder> responder, connection::Outbox outbox,
    std::filesystem::path status_dir, WorkerOptions options) {
  auto state = std::make_shared<State>(executor);
  auto [tx, rx] = async::Oneshot<bool>::channel();
  state->done.emplace(std::move(rx));
  // The lambda captures nothing: its closure dies when `start` returns, while the coroutine runs
  // on. What the task needs travels as parameters, which live in the coroutine frame.
  auto body = [](Worker worker,
                 std::unique_ptr<discovery_agent::Responder> owned) -> asio::awaitable<void> {
    (void)owned;  // lives as long as the task
    co_await worker.run();
  };
  // Taken before the call below, whose arguments are evaluated in no fixed order: `responder` may
  // be moved from before the Worker is built.
  discovery_agent::Responder* used = responder.get();
  // The completion handler holds the state (and with it the cancellation signal the task is
  // bound to) and tells `stop` only once the task has completed for good.
  asio::co_spawn(
      state->strand,
      body(Worker{std::move(inbox), used, std::move(outbox), std::move(status_dir), options},
           std::move(responder)),
      asio::bind_cancellation_slot(
          state->signal.slot(), [keep = state, done = std::move(tx)](std::exception_ptr e) mutable {
            if (e) {
              try {
                std::rethrow_exception(e);
              } catch (const boost::system::system_error& s) {
                // An aborted operation is how a requested stop looks from here, so it is not
                // logged. Whatever the outcome, `done` is sent afterwards, or `stop` would wait
                // forever.
                if (s.code() != asio::error::operation_aborted) {
                  log::event(spdlog::level::err, kModule, "the discovery worker failed",
                             {log::field("e", std::string(s.what()))});
                }
              } catch (const std::exception& x) {
                log::event(spdlog::level::err, kModule, "the discovery worker failed",
                           {log::field("e", std::string(x.what()))});
              }
            }
            (void)std::move(done).send(true);
          }));
  return std::unique_ptr<WorkerHandle>(new WorkerHandle(std::move(state)));
}

// Destroying the handle does not cancel the task: the completion handler still holds the state.
// Call `stop` first when the worker has to be gone.
WorkerHandle::~WorkerHandle() = default;

// A cancellation signal is not thread-safe, so it is emitted on the strand the task runs on. The
// type is `terminal` because a coroutine started by `co_spawn` reacts to that type alone by
// default. If the task has already ended, `done` was sent then and there is nothing left to
// cancel.
asio::awaitable<void> WorkerHandle::stop() {
  asio::post(state_->strand,
             [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
  co_await state_->done->ready();
}

}  // namespace parlox_client::discovery_channel
