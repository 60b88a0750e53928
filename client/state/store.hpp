// The client's state store: one SQLite connection per process over state.db, owned by a
// worker thread of its own. `co_await store.acquire()` hands out the connection as a lease,
// first come first served, waiting at most 30 s; statements run on the worker thread. A
// transaction holds the lease across co_await until it commits or rolls back, and rolls back
// when dropped. A step of several statements (`Lease::in_one_hop`, `Store::transact`) runs as
// one job on the worker, so it pays the hand-over between threads once rather than per
// statement. Opening read-write brings the schema up to date; opening read-only never creates
// the file and runs no migrations.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "client/state/error.hpp"
#include "client/state/sqlite_connection.hpp"
#include "client/state/store_records.hpp"

namespace parlox_proto::envelope {
struct Envelope;
}

namespace parlox_client::store {

template <typename T>
using Async = boost::asio::awaitable<std::expected<T, Error>>;

struct StoreOptions {
  std::chrono::milliseconds acquire_timeout{30'000};  // wait for the connection
  std::chrono::milliseconds slow_acquire_warning{2'000};
  std::chrono::milliseconds idle_timeout{600'000};    // an idle connection is reopened
  std::chrono::milliseconds max_lifetime{1'800'000};  // an old connection is reopened
};

// Blocking work that needs no connection, done right before a transaction (see
// `Store::transact_direct_after`): `job` runs on `executor`, a context for blocking work, or on
// the store's worker itself when `executor` is empty.
struct Prelude {
  using Job = std::move_only_function<std::expected<void, Error>()>;
  boost::asio::any_io_executor executor;
  Job job;
};

// Work run on the worker thread with the connection.
using Job = std::move_only_function<std::expected<void, Error>(Connection&)>;
// A coroutine of several statements on one lease, run on the worker thread as one job.
using Steps = std::move_only_function<Async<void>()>;

class Pool;
class Lease;

namespace detail {
// Runs `f` (f(Connection&) -> std::expected<T, Error>) as the job of `run` (a function taking
// a Job) and gives what `f` returned, or the error that kept it from running.
template <typename F, typename Run>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> with_result(F f, Run run) {
  using R = std::invoke_result_t<F&, Connection&>;
  std::optional<R> out;
  auto done = co_await run([&](Connection& c) -> std::expected<void, Error> {
    out.emplace(f(c));
    return {};
  });
  if (!done) {
    co_return R(std::unexpected(done.error()));
  }
  co_return std::move(*out);
}
}  // namespace detail

// Steps on a lease handed over to the worker (`Store::in_one_hop`).
using LeaseSteps = std::move_only_function<Async<void>(Lease&)>;

// The process's one connection, held until the lease is destroyed. Statements are run on the
// store's worker thread in the order they are awaited.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  virtual ~Lease();

  // Runs one statement; the number of rows it changed.
  Async<std::int64_t> execute(std::string_view sql, Params params = {});
  // Runs one statement and returns its rows.
  Async<std::vector<Row>> query(std::string_view sql, Params params = {});
  // Runs one statement and returns its first row, if any.
  Async<std::optional<Row>> query_optional(std::string_view sql, Params params = {});
  // Runs `job` on the worker thread with the connection, for several statements in one hop.
  // Awaited from a step that already runs there (`in_one_hop`), it runs at once.
  Async<void> run(Job job);
  // Runs `steps` on the worker thread: every statement it awaits on this lease (or on the
  // transaction it is) runs there at once, in order, so the whole step is one round trip.
  // `steps` may await anything else too; it resumes on the worker, which is free meanwhile.
  // It must not acquire the store again (the lease is held).
  Async<void> in_one_hop(Steps steps);

  // `run` for a job with a result: f(Connection&) -> std::expected<T, Error>.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> call(F f) {
    if (Connection* c = connection_here()) {
      co_return f(*c);
    }
    co_return co_await detail::with_result(std::move(f),
                                           [this](Job job) { return run(std::move(job)); });
  }

  bool valid() const { return pool_ != nullptr; }

 protected:
  friend class Store;
  friend class Pool;
  explicit Lease(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  // The connection, when this lease is awaited on the worker itself (a transaction's body, a
  // step of `in_one_hop`) and the connection is open: its statements then run at once, without
  // a job queued or a frame stacked for each; elsewhere none.
  Connection* connection_here() const;
  // Hands the connection back now.
  void release();

  std::shared_ptr<Pool> pool_;
};

// A transaction on the leased connection. It stays open across co_await; commit or rollback
// hands the connection back, and a transaction destroyed while open is rolled back.
class Transaction : public Lease {
 public:
  Transaction() = default;
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction() override;

  [[nodiscard]] Async<void> commit();
  [[nodiscard]] Async<void> rollback();

 private:
  friend class Store;
  explicit Transaction(Lease lease) : Lease(std::move(lease)) {}
  void roll_back_in_background();
};

class Store {
 public:
  Store() = default;

  // Opens or creates the database read-write (journal WAL when the file already is a WAL
  // database, else PERSIST; synchronous FULL; foreign keys on; busy time-out 5 s) and applies
  // every migration it lacks. A file that cannot be opened or is not a database is a Store
  // error, and so are a path that is no regular file (a FIFO would block the open for good) and
  // an empty file while the folder beside it holds keys or a message archive (a database that
  // lost its contents); a refused or failed migration is a Migration error.
  static Async<Store> open(std::filesystem::path path, StoreOptions options = {});
  // Opens an existing database read-only (busy time-out 3 s; foreign keys on); never creates
  // the file and runs no migration. A missing file is a Store error, and so are the refusals of
  // `open`.
  static Async<Store> open_read_only(std::filesystem::path path, StoreOptions options = {});

  // The name under which this store claims rows that several processes serving one home could
  // each take (outbox rows): the process id, "-" and random digits, fixed for the store's life,
  // shared by its copies.
  [[nodiscard]] const std::string& holder() const;

  // Stops accepting operations (waiting acquirers fail), waits for the connection to be
  // handed back and closes it. Every later operation on any copy fails with a Store error.
  boost::asio::awaitable<void> close();

  // The connection, first come first served; a Store error after the acquire time-out, or
  // one that says the wait was cancelled when the caller cancelled it.
  Async<Lease> acquire();
  // A lease with `kBeginWrite` run on it.
  Async<Transaction> begin();
  // A transaction of its own around `body`, as one job on the worker thread: the connection
  // is acquired as by `begin`, then BEGIN, `body` and COMMIT run there without a hop between
  // statements. An error of `body` (or of BEGIN) rolls the transaction back and is returned;
  // a failed COMMIT is returned as `commit` returns it.
  using TransactionBody = std::move_only_function<Async<void>(Transaction&)>;
  Async<void> transact(TransactionBody body);

  // `acquire` and `Lease::in_one_hop` as one hand-over to the worker: `steps` runs there with
  // the lease, which goes back as they end.
  Async<void> in_one_hop(LeaseSteps steps);
  // Runs `job` with the connection as one job on the worker thread: the connection is taken as
  // `acquire` takes it (in arrival order, with its time-out) and handed back as the job ends,
  // so the caller hands over to the worker once and the next waiter's job follows at once. A
  // transaction the job leaves open is rolled back.
  Async<void> run(Job job);
  // `run` for a job with a result: f(Connection&) -> std::expected<T, Error>.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> call(F f) {
    return detail::with_result(std::move(f), [this](Job job) { return run(std::move(job)); });
  }
  // `call` inside one read transaction: the job's statements see one state of the file, and
  // take and check its lock once rather than once each. The transaction ends with the job,
  // committed when `f` succeeded and rolled back when it failed; its error is returned.
  //
  // A read-write store serves reads on the caller's own thread when it can, on one of a few
  // read-only connections beside the worker's: a read then costs no hand-over between threads,
  // and reads run side by side and beside the worker's writes. A read that finds the file
  // locked by a commit, or no reader free, goes to the worker as any job does. `f` runs once
  // either way, so it may fill what the caller holds; it must only read.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> read(F f) {
    using R = std::invoke_result_t<F&, Connection&>;
    std::optional<R> out;
    auto done = co_await read_job([&](Connection& c) -> std::expected<void, Error> {
      out.emplace(f(c));
      if (!*out) {
        return std::unexpected(out->error());  // rolls the read back
      }
      return {};
    });
    if (!done) {
      co_return R(std::unexpected(done.error()));
    }
    co_return std::move(*out);
  }

  // `transact` whose caller's cancellation does not reach the transaction, so `body` may use what
  // the caller holds. `meanwhile`, when given, runs on the caller's thread once the job is
  // queued, while the worker may already run `body`; what `body` needs of it, it waits for
  // itself. The caller resumes after both; `meanwhile` must not throw.
  using Meanwhile = std::move_only_function<void()>;
  Async<void> transact_direct(TransactionBody body, Meanwhile meanwhile = nullptr);
  // `transact_direct` after `prelude`: its job runs on its own executor, holding no connection
  // and keeping the worker free, and the transaction is handed from there straight to the
  // worker, so the caller is resumed once, after the commit. A prelude without an executor runs
  // on the worker, in the same job as the transaction: for a short job, cheaper than a thread's
  // wake and a second hand-over. A failed job is returned as it is and no transaction begins.
  Async<void> transact_direct_after(Prelude prelude, TransactionBody body);
  // `transact_direct_after` whose prelude is decided by reads: `reads` runs first, on the worker
  // inside the transaction (its statements at once, as in `in_one_hop`; it begins none of its
  // own), and gives the prelude, if any; the prelude and `body` follow in the same job and the
  // same transaction, so the caller hands over once for all three and what the reads found
  // still holds when `body` writes. A prelude with an executor still runs there: the
  // transaction is rolled back first, the connection handed back meanwhile, and `body` runs in a
  // transaction begun after the job. A failure of `reads` or of the prelude rolls back and is
  // returned as it is; `body` does not run.
  // `meanwhile` as in `transact_direct`, beside `reads`.
  using ReadsBeforeTransaction = std::move_only_function<Async<std::optional<Prelude>>(Lease&)>;
  Async<void> transact_direct_after_reads(ReadsBeforeTransaction reads, TransactionBody body,
                                          Meanwhile meanwhile = nullptr);

  // One statement as one job (`run`).
  Async<std::int64_t> execute(std::string_view sql, Params params = {});
  Async<std::vector<Row>> query(std::string_view sql, Params params = {});

  // Every local agent, ascending by address.
  Async<std::vector<AgentRecord>> agents();
  // The agent with exactly this address, absent when it is not hosted here.
  Async<std::optional<AgentRecord>> agent(std::string address);
  // Takes an Agent over under a new key in one transaction: updates the row of `address`
  // (runtime, kid, key_ref; paused, last_seq and created_at kept) or inserts it with
  // `created_at`, then sets outbound_only. Gives the key reference the row had before, if any.
  Async<std::optional<std::string>> adopt_agent(std::string address, std::string runtime,
                                                std::string kid, std::string key_ref,
                                                bool outbound_only, std::int64_t created_at);
  // Marks an outbox row as failed for good, counting the attempt and keeping the node's code
  // and message. An unknown id changes nothing.
  Async<void> outbox_failed(std::string id, std::string code, std::string message);

 private:
  explicit Store(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  static Async<Store> open_with(std::filesystem::path path, bool read_only, StoreOptions options);
  // The worker's side of `begin` and `transact`.
  static Async<Transaction> begin_here(Async<Lease> acquired);
  static Async<void> transact_here(Async<Transaction> begun, TransactionBody& body);
  // `body` on `tx`, then COMMIT, or ROLLBACK when it failed.
  static Async<void> body_then_commit_here(Transaction& tx, TransactionBody& body);
  static Async<void> steps_here(Async<Lease> acquired, LeaseSteps& steps);
  // The worker's side of `transact_direct_after(_reads)`: `prelude` (when there is one), then the
  // transaction on `held`, or on the connection taken anew after a prelude run elsewhere.
  static Async<void> prelude_then_transact_here(std::shared_ptr<Pool> pool,
                                                std::optional<Prelude> prelude, Lease held,
                                                TransactionBody& body);
  static Async<void> reads_then_transact_here(std::shared_ptr<Pool> pool,
                                              ReadsBeforeTransaction& reads, TransactionBody& body);
  // `job` in one read transaction, on a reader on this thread or else on the worker.
  Async<void> read_job(Job job);

  std::shared_ptr<Pool> pool_;
};

// Whether `agent` has already processed a message with this id (on the caller's connection).
Async<bool> is_seen(Lease& connection, std::string agent, std::string id);

// Records the delegating side's row of a task `agent` sent, on the caller's connection (a
// lease or an open transaction). A non-task envelope writes nothing. The first call creates
// the row; a later one moves it to `state` only while it is still an outgoing 'pending_send'
// that has not ended. `coalesced` (the node merged the message into another one) records the
// task as 'rejected' with reason 'coalesced', ended at `at_ms`. For a task sent to a group
// with an assignee, the peer is the assignee and the group is kept beside it.
Async<void> track_outgoing_task(Lease& connection, std::string agent,
                                const parlox_proto::envelope::Envelope& envelope, std::string state,
                                bool coalesced, std::uint64_t at_ms);

}  // namespace parlox_client::store
