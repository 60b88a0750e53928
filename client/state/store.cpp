#include "client/state/store.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "client/async/hand_over.hpp"
#include "client/async/spinning_worker.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "client/state/store_migrations.hpp"
#include "client/state/store_readers.hpp"

namespace parlox_client::store {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

Error closed_error() { return Error::store("the store is closed"); }

// Readers beside the worker's connection: as many as the daemon's runtime has threads, so
// each of them can read at once.
constexpr std::size_t kReaders = 4;

// WAL when the file already is a WAL database (SQLite header bytes 18 and 19 both 2), else
// PERSIST; a file that cannot be read, or reads short, is a new database.
std::string choose_journal_mode(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "PERSIST";
  }
  std::array<char, 20> head{};
  in.read(head.data(), head.size());
  if (in.gcount() != static_cast<std::streamsize>(head.size())) {
    return "PERSIST";
  }
  static constexpr char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                      'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  if (std::memcmp(head.data(), kMagic, sizeof kMagic) == 0 && head[18] == 2 && head[19] == 2) {
    return "WAL";
  }
  return "PERSIST";
}

}  // namespace

// The shared state behind every copy of a Store: the worker thread and its connection, and the
// queue of acquirers. The queue lives on the worker too, so that taking the connection, running
// a job with it and handing it back is one hand-over to the worker and one back, and a job that
// waits for the connection starts as the one before it ends, on the same thread.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // The process id, then 128 random bits: the name this store claims shared rows under,
  // unlike any other store's; the id tells others whether the holder still lives.
  static std::string new_holder() {
    std::random_device random;
    std::string out = fmt::format("{}-", ::getpid());
    for (int i = 0; i < 4; ++i) {
      out += fmt::format("{:08x}", static_cast<std::uint32_t>(random()));
    }
    return out;
  }

  Pool(std::filesystem::path path, ConnectionOptions connection, StoreOptions options)
      : worker(std::make_unique<async::SpinningWorker>()),
        path(std::move(path)),
        connection_options(std::move(connection)),
        options(options) {
    // A read-only store (a command's) makes a read or two: a reader would not pay for itself.
    if (!connection_options.read_only) {
      readers = std::make_unique<Readers>(this->path, kReaders, options.idle_timeout,
                                          options.max_lifetime);
    }
  }

  ~Pool() {
    if (on_worker()) {
      // The last reference went away on the worker itself, which cannot join itself: a thread
      // of its own joins it once this job is over and the queue has run empty, then closes the
      // connection and frees both.
      std::thread([worker = std::move(worker), conn = std::move(conn)]() mutable {
        worker->join();
        conn.reset();
      }).detach();
      return;
    }
    worker->join();  // runs what is still queued (a dropped transaction's rollback)
    conn.reset();
  }

  bool on_worker() const { return worker->running_in_this_thread(); }

  const std::string holder = new_holder();

  // Runs `work` on the worker; the caller resumes on its own executor with the outcome.
  template <class T>
  asio::awaitable<T> hand_over(asio::awaitable<T> work,
                               async::Cancellation cancellation = async::Cancellation::forwarded) {
    return async::spawn_held(shared_from_this(), worker->get_executor(), std::move(work),
                             cancellation);
  }

  // Runs `job` on the worker thread; at once when the caller already runs there (a step of
  // `Lease::in_one_hop`, which holds the lease, so nobody else's statements can interleave).
  Async<void> run(Job job) {
    if (on_worker()) {
      co_return with_connection(job);
    }
    co_return co_await hand_over(run_job(this, std::move(job)));
  }

  // What runs on the worker (arguments, not captures, so that they live in the frame).
  static Async<void> run_job(Pool* pool, Job job) { co_return pool->with_connection(job); }

  std::expected<void, Error> with_connection(Job& job) {
    if (!conn) {
      return std::unexpected(closed_error());
    }
    return job(*conn);
  }

  // (Re)opens the connection; on the worker.
  std::expected<void, Error> connect_here() {
    conn.reset();
    auto c = Connection::open(path, connection_options);
    if (!c) {
      return std::unexpected(c.error());
    }
    conn = std::move(*c);
    opened_at = Clock::now();
    return {};
  }

  // The worker's side of `Store::acquire`, `Store::run` and `Store::close`.
  Async<Lease> acquire_here();
  void release_here();
  Async<void> run_alone_here(Job job);
  asio::awaitable<void> close_here();

  struct Waiter {
    explicit Waiter(const async::SpinningWorker::executor_type& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  std::unique_ptr<async::SpinningWorker> worker;
  // Everything below is used on the worker thread only.
  std::unique_ptr<Connection> conn;
  Clock::time_point opened_at;
  const std::filesystem::path path;
  const ConnectionOptions connection_options;
  const StoreOptions options;
  // Used from any thread (the readers guard themselves); none for a read-only store.
  std::unique_ptr<Readers> readers;

  bool busy = false;
  bool closed = false;
  bool connected = false;  // whether `conn` holds an open connection
  std::deque<Waiter*> waiters;
  Clock::time_point released_at = Clock::now();
};

Async<Lease> Pool::acquire_here() {
  if (closed) {
    co_return std::unexpected(closed_error());
  }
  const auto started = Clock::now();
  if (busy || !waiters.empty()) {
    Waiter w(worker->get_executor());
    w.timer.expires_after(options.acquire_timeout);
    waiters.push_back(&w);
    boost::system::error_code ec;
    co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!w.granted) {
      std::erase(waiters, &w);
      if (closed) {
        co_return std::unexpected(closed_error());
      }
      // Only the caller's cancellation ends the wait early without a grant: it is told so,
      // not that the time ran out.
      if (ec == asio::error::operation_aborted) {
        co_return std::unexpected(
            Error::store(std::string("the wait for the database connection was cancelled")));
      }
      co_return std::unexpected(
          Error::store(fmt::format("timed out after {} ms waiting for the database connection",
                                   options.acquire_timeout.count())));
    }
  } else {
    busy = true;
  }
  Lease lease(shared_from_this());
  const auto waited = Clock::now() - started;
  if (waited >= options.slow_acquire_warning) {
    log::event(spdlog::level::warn, "parlox_client::store",
               "slow acquire of the state store connection",
               {log::field("waited_ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())});
  }
  // The connection is checked before it is handed out: one that is missing (an earlier reopen
  // failed) or past its idle or lifetime limit is opened anew, and a failed open is tried again
  // at the next acquire.
  const auto now = Clock::now();
  if (!connected || now - released_at >= options.idle_timeout ||
      now - opened_at >= options.max_lifetime) {
    connected = false;
    if (auto r = connect_here(); !r) {
      co_return std::unexpected(r.error());  // the lease goes back as it is dropped
    }
    connected = true;
  }
  co_return lease;
}

void Pool::release_here() {
  released_at = Clock::now();
  if (!waiters.empty()) {
    Waiter* w = waiters.front();
    waiters.pop_front();
    w->granted = true;
    w->timer.cancel();
    return;
  }
  busy = false;
}

Async<void> Pool::run_alone_here(Job job) {
  auto lease = co_await acquire_here();
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  auto done = with_connection(job);
  if (conn && conn->in_transaction()) {
    (void)conn->execute("ROLLBACK");  // a job never leaves a transaction to the next holder
  }
  // Handed back here and now: the next waiter's job runs right after this one.
  lease->pool_.reset();
  release_here();
  co_return done;
}

asio::awaitable<void> Pool::close_here() {
  if (closed) {
    co_return;
  }
  closed = true;
  if (readers) {
    readers->close();
  }
  for (Waiter* w : waiters) {
    w->timer.cancel();
  }
  waiters.clear();
  // Wait, in line with everyone else, for the connection to come back.
  Waiter w(worker->get_executor());
  if (busy) {
    w.timer.expires_at(Clock::time_point::max());
    waiters.push_back(&w);
    boost::system::error_code ec;
    co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  busy = true;  // never handed out again
  conn.reset();
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (!pool_) {
    return;
  }
  auto pool = std::move(pool_);
  asio::post(pool->worker->get_executor(), [pool] { pool->release_here(); });
}

Connection* Lease::connection_here() const {
  return pool_ && pool_->on_worker() ? pool_->conn.get() : nullptr;
}

Async<void> Lease::run(Job job) {
  if (Connection* c = connection_here()) {
    co_return job(*c);
  }
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  auto pool = pool_;
  co_return co_await pool->run(std::move(job));
}

namespace {
// A coroutine of its own so that `steps` lives in its frame until it has finished.
Async<void> run_steps(Steps steps) { co_return co_await steps(); }
}  // namespace

Async<void> Lease::in_one_hop(Steps steps) {
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  auto pool = pool_;
  if (pool->on_worker()) {
    co_return co_await steps();
  }
  auto worker = pool->worker->get_executor();
  co_return co_await async::spawn_held(std::move(pool), worker, run_steps(std::move(steps)));
}

Async<std::int64_t> Lease::execute(std::string_view sql, Params params) {
  co_return co_await call([sql, &params](Connection& c) { return c.execute(sql, params); });
}

Async<std::vector<Row>> Lease::query(std::string_view sql, Params params) {
  co_return co_await call([sql, &params](Connection& c) { return c.query(sql, params); });
}

Async<std::optional<Row>> Lease::query_optional(std::string_view sql, Params params) {
  co_return co_await call([sql, &params](Connection& c) { return c.query_optional(sql, params); });
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    roll_back_in_background();
    Lease::operator=(std::move(other));
  }
  return *this;
}

Transaction::~Transaction() { roll_back_in_background(); }

void Transaction::roll_back_in_background() {
  if (!pool_) {
    return;
  }
  // Queued on the worker before the lease goes back, so the next holder's statements run
  // after it. The worker runs whatever is queued before the pool can go away.
  Pool* pool = pool_.get();
  asio::post(pool->worker->get_executor(), [pool] {
    if (pool->conn && pool->conn->in_transaction()) {
      (void)pool->conn->execute("ROLLBACK");
    }
  });
  release();
}

Async<void> Transaction::commit() {
  auto r = co_await run([](Connection& c) -> std::expected<void, Error> {
    if (auto done = c.execute("COMMIT"); !done) {
      // A COMMIT that failed (busy, full disk) may leave the transaction open.
      if (c.in_transaction()) {
        (void)c.execute("ROLLBACK");
      }
      return std::unexpected(done.error());
    }
    return {};
  });
  release();
  co_return r;
}

Async<void> Transaction::rollback() {
  auto r = co_await run([](Connection& c) -> std::expected<void, Error> {
    if (!c.in_transaction()) {
      return {};
    }
    auto done = c.execute("ROLLBACK");
    if (!done) {
      return std::unexpected(done.error());
    }
    return {};
  });
  release();
  co_return r;
}

Async<Store> Store::open(std::filesystem::path path, StoreOptions options) {
  co_return co_await open_with(std::move(path), false, options);
}

Async<Store> Store::open_read_only(std::filesystem::path path, StoreOptions options) {
  co_return co_await open_with(std::move(path), true, options);
}

namespace {

bool has_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

// An empty state.db beside keys or a message archive (the home's "keys" and "archive") is a
// database that lost its contents (a full disk, a bad copy), not a new home: opened, it would
// become an empty store, and the Agents, their delivery positions and the ids already seen
// would be gone without a word.
std::expected<void, Error> truncated(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) != 0 || ec) {
    return {};
  }
  const std::filesystem::path home = path.parent_path();
  if (!has_entries(home / "keys") && !has_entries(home / "archive")) {
    return {};
  }
  return std::unexpected(Error::store(fmt::format(
      "{} is empty, yet this home holds keys or a message archive: the database has lost its "
      "contents; restore it from a backup, or move it aside to start with an empty one",
      platform::utf8_lossy(path.string()))));
}

}  // namespace

Async<Store> Store::open_with(std::filesystem::path path, bool read_only, StoreOptions options) {
  // Anything but a file (a FIFO, a device) would block the probe below or the first read for
  // good; a missing file is created by the read-write open.
  std::error_code ec;
  const auto kind = std::filesystem::status(path, ec).type();
  if (!ec && kind != std::filesystem::file_type::regular) {
    co_return std::unexpected(
        Error::store(fmt::format("{} is not a regular file", platform::utf8_lossy(path.string()))));
  }
  if (auto kept = truncated(path); !ec && !kept) {
    co_return std::unexpected(kept.error());
  }
  ConnectionOptions c;
  c.read_only = read_only;
  if (read_only) {
    c.busy_timeout = std::chrono::milliseconds(3000);
  } else {
    c.journal_mode = choose_journal_mode(path);
    c.synchronous_full = true;
    c.busy_timeout = std::chrono::milliseconds(5000);
  }
  auto pool = std::make_shared<Pool>(std::move(path), std::move(c), options);
  auto opened = co_await pool->hand_over([](Pool* p, bool migrate) -> Async<void> {
    if (auto r = p->connect_here(); !r) {
      co_return std::unexpected(r.error());
    }
    p->connected = true;  // nobody else holds the pool yet
    if (migrate) {
      co_return run_migrations(*p->conn, migrations());
    }
    co_return std::expected<void, Error>();
  }(pool.get(), !read_only));
  if (!opened) {
    co_return std::unexpected(opened.error());
  }
  co_return Store(std::move(pool));
}

const std::string& Store::holder() const { return pool_->holder; }

asio::awaitable<void> Store::close() {
  if (!pool_) {
    co_return;
  }
  auto pool = pool_;
  co_await pool->hand_over(pool->close_here());
}

Async<Lease> Store::acquire() {
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  auto pool = pool_;
  co_return co_await pool->hand_over(pool->acquire_here());
}

Async<Transaction> Store::begin_here(Async<Lease> acquired) {
  auto lease = co_await std::move(acquired);
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  Transaction tx(std::move(*lease));
  if (auto r = co_await tx.execute(kBeginWrite); !r) {
    co_return std::unexpected(r.error());
  }
  co_return tx;
}

Async<Transaction> Store::begin() {
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  auto pool = pool_;
  co_return co_await pool->hand_over(begin_here(pool->acquire_here()));
}

Async<void> Store::transact_here(Async<Transaction> begun, TransactionBody& body) {
  auto tx = co_await std::move(begun);
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  co_return co_await body_then_commit_here(*tx, body);
}

Async<void> Store::body_then_commit_here(Transaction& tx, TransactionBody& body) {
  auto done = co_await body(tx);
  if (!done) {
    (void)co_await tx.rollback();
    co_return done;
  }
  co_return co_await tx.commit();
}

Async<void> Store::transact(TransactionBody body) {
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  auto pool = pool_;
  co_return co_await pool->hand_over(transact_here(begin_here(pool->acquire_here()), body));
}

Async<void> Store::steps_here(Async<Lease> acquired, LeaseSteps& steps) {
  auto lease = co_await std::move(acquired);
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  co_return co_await steps(*lease);
}

Async<void> Store::in_one_hop(LeaseSteps steps) {
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  auto pool = pool_;
  co_return co_await pool->hand_over(steps_here(pool->acquire_here(), steps));
}

Async<void> Store::run(Job job) {
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  auto pool = pool_;
  co_return co_await pool->hand_over(pool->run_alone_here(std::move(job)));
}

namespace {
// `meanwhile` as `spawn_held_meanwhile` takes it: a no-op when there is none.
auto meanwhile_or_nothing(Store::Meanwhile meanwhile) {
  return [also = std::move(meanwhile)]() mutable noexcept {
    if (also) {
      also();
    }
  };
}
}  // namespace

Async<void> Store::transact_direct(TransactionBody body, Meanwhile meanwhile) {
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  auto pool = pool_;
  co_return co_await async::spawn_held_meanwhile(
      pool, pool->worker->get_executor(), transact_here(begin_here(pool->acquire_here()), body),
      meanwhile_or_nothing(std::move(meanwhile)));
}

Async<void> Store::transact_direct_after(Prelude prelude, TransactionBody body) {
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  if (!prelude.executor) {
    // A short job costs the worker less than the hand-over from another thread would.
    auto pool = pool_;
    co_return co_await pool->hand_over(
        prelude_then_transact_here(pool, std::move(prelude), Lease(), body),
        async::Cancellation::kept_out);
  }
  Pool* pool = pool_.get();
  co_return co_await async::spawn_held_after<std::expected<void, Error>>(
      pool_, std::move(prelude.executor), std::move(prelude.job), pool->worker->get_executor(),
      [pool, &body] { return transact_here(begin_here(pool->acquire_here()), body); });
}

Async<void> Store::transact_direct_after_reads(ReadsBeforeTransaction reads, TransactionBody body,
                                               Meanwhile meanwhile) {
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  auto pool = pool_;
  co_return co_await async::spawn_held_meanwhile(pool, pool->worker->get_executor(),
                                                 reads_then_transact_here(pool, reads, body),
                                                 meanwhile_or_nothing(std::move(meanwhile)));
}

namespace {
Async<Lease> already_held(Lease lease) { co_return lease; }
// A coroutine of its own so that `job` lives in its frame while it runs on another executor.
Async<void> run_prelude(Prelude::Job job) { co_return job(); }
}  // namespace

Async<void> Store::prelude_then_transact_here(std::shared_ptr<Pool> pool,
                                              std::optional<Prelude> prelude, Lease held,
                                              TransactionBody& body) {
  if (prelude && prelude->executor) {
    // A long job: the store serves others meanwhile, and the transaction takes its turn after.
    held = Lease();
    auto done = co_await async::spawn_held(pool, std::move(prelude->executor),
                                           run_prelude(std::move(prelude->job)),
                                           async::Cancellation::kept_out);
    if (!done) {
      co_return done;
    }
  } else if (prelude) {
    if (auto done = prelude->job(); !done) {
      co_return std::unexpected(done.error());
    }
  }
  if (held.valid()) {
    co_return co_await transact_here(begin_here(already_held(std::move(held))), body);
  }
  co_return co_await transact_here(begin_here(pool->acquire_here()), body);
}

Async<void> Store::reads_then_transact_here(std::shared_ptr<Pool> pool,
                                            ReadsBeforeTransaction& reads, TransactionBody& body) {
  // The reads open the transaction: SQLite takes and checks its locks once for the whole item,
  // which, on a rollback journal, spares a look at the journal file and a read of the header.
  auto begun = co_await begin_here(pool->acquire_here());
  if (!begun) {
    co_return std::unexpected(begun.error());
  }
  auto prelude = co_await reads(*begun);
  if (!prelude) {
    (void)co_await begun->rollback();
    co_return std::unexpected(prelude.error());
  }
  if (*prelude && (*prelude)->executor) {
    // The store serves others while the long job runs: the transaction, which has written
    // nothing yet, ends, and one begins anew after the job.
    (void)co_await begun->rollback();
    co_return co_await prelude_then_transact_here(std::move(pool), std::move(*prelude), Lease(),
                                                  body);
  }
  if (*prelude) {
    if (auto done = (*prelude)->job(); !done) {
      (void)co_await begun->rollback();
      co_return std::unexpected(done.error());
    }
  }
  co_return co_await body_then_commit_here(*begun, body);
}

namespace {

// `job` in one read transaction on the worker's connection.
std::expected<void, Error> in_read_transaction(Connection& c, Job& job) {
  auto tx = SyncTransaction::begin_read(c);
  if (!tx) {
    return std::unexpected(tx.error());
  }
  auto done = job(c);
  if (!done) {
    return done;  // rolled back as `tx` goes
  }
  return tx->commit();
}

}  // namespace

Async<void> Store::read_job(Job job) {
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  auto pool = pool_;
  // On the worker itself the read is the worker's, as any job there is.
  if (pool->readers && !pool->on_worker()) {
    if (auto done = pool->readers->read(job)) {
      co_return std::move(*done);
    }
  }
  const bool open_reader = pool->readers && pool->readers->wanted();
  co_return co_await pool->hand_over([](Pool* p, Job job, bool open_reader) -> Async<void> {
    auto done =
        co_await p->run_alone_here([&job](Connection& c) { return in_read_transaction(c, job); });
    // Opened here, once per reader, so that no caller's thread waits for a file to open.
    if (open_reader) {
      p->readers->open_one();
    }
    co_return done;
  }(pool.get(), std::move(job), open_reader));
}

Async<std::int64_t> Store::execute(std::string_view sql, Params params) {
  co_return co_await call([sql, &params](Connection& c) { return c.execute(sql, params); });
}

Async<std::vector<Row>> Store::query(std::string_view sql, Params params) {
  co_return co_await call([sql, &params](Connection& c) { return c.query(sql, params); });
}

}  // namespace parlox_client::store
