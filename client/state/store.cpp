#include "client/state/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "client/async/hand_over.hpp"
#include "client/async/spinning_worker.hpp"
#include "client/async/strand.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "client/state/store_migrations.hpp"

namespace parlox_client::store {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

Error closed_error() { return Error::store("the store is closed"); }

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
// queue of acquirers, which is touched only on `strand`.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(asio::any_io_executor ex, std::filesystem::path path, ConnectionOptions connection,
       StoreOptions options)
      : strand(async::new_strand(ex)),
        worker(std::make_unique<async::SpinningWorker>()),
        path(std::move(path)),
        connection_options(std::move(connection)),
        options(options) {}

  ~Pool() {
    if (on_worker()) {
      // The last reference went away on the worker itself; it cannot join itself. Let the
      // thread finish on its own.
      worker->stop_from_inside();
      (void)worker.release();
      (void)conn.release();
      return;
    }
    worker->join();  // runs what is still queued (a dropped transaction's rollback)
    conn.reset();
  }

  bool on_worker() const { return worker->running_in_this_thread(); }

  // Runs `job` on the worker thread; at once when the caller already runs there (a step of
  // `Lease::in_one_hop`, which holds the lease, so nobody else's statements can interleave).
  Async<void> run(Job job) {
    if (on_worker()) {
      if (!conn) {
        co_return std::unexpected(closed_error());
      }
      co_return job(*conn);
    }
    co_return co_await async::spawn_held(shared_from_this(), worker->get_executor(),
                                         run_job(this, std::move(job)));
  }

  // (Re)opens the connection on the worker thread.
  Async<void> connect() {
    return run_unchecked([this]() -> std::expected<void, Error> {
      conn.reset();
      auto c = Connection::open(path, connection_options);
      if (!c) {
        return std::unexpected(c.error());
      }
      conn = std::move(*c);
      opened_at = Clock::now();
      return {};
    });
  }

  Async<void> run_unchecked(std::move_only_function<std::expected<void, Error>()> f) {
    co_return co_await async::spawn_held(shared_from_this(), worker->get_executor(),
                                         call(std::move(f)));
  }

  // What runs on the worker (arguments, not captures, so that they live in the frame). The
  // handing-over thread keeps the pool alive until the hand-over has returned: the caller may
  // resume on another thread at once and drop the last reference.
  static Async<void> run_job(Pool* pool, Job job) {
    if (!pool->conn) {
      co_return std::unexpected(closed_error());
    }
    co_return job(*pool->conn);
  }
  static Async<void> call(std::move_only_function<std::expected<void, Error>()> f) {
    co_return f();
  }

  // The connection at once, without a hop, when nobody holds or awaits it (the usual case):
  // false when the caller must queue on the strand.
  bool try_take();
  // Makes sure the connection just taken is open and young enough, reopening it if not.
  Async<void> freshen();
  Async<Lease> acquire_on_strand();
  void release();
  asio::awaitable<void> close_on_strand();

  // A caller in line. Shared, because the grant's cancel of its timer runs on the strand after
  // the grant, when the waiter may already have gone its way.
  struct Waiter {
    explicit Waiter(async::Strand& s) : timer(s) {}
    asio::steady_timer timer;
    bool granted = false;  // under `mutex`
  };

  async::Strand strand;
  std::unique_ptr<async::SpinningWorker> worker;
  std::unique_ptr<Connection> conn;  // used on the worker thread only
  Clock::time_point opened_at;       // written on the worker, read while holding the lease
  const std::filesystem::path path;
  const ConnectionOptions connection_options;
  const StoreOptions options;

  // Who holds the connection and who waits for it, held only to look or change; the waiters'
  // timers are touched only on `strand`.
  std::mutex mutex;
  bool busy = false;
  bool closed = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
  Clock::time_point released_at = Clock::now();
  // Whether `conn` holds an open connection; touched only by the lease's holder.
  bool connected = false;
};

bool Pool::try_take() {
  std::lock_guard held(mutex);
  if (closed || busy || !waiters.empty()) {
    return false;
  }
  busy = true;
  return true;
}

// The connection is checked before it is handed out: one that is missing (an earlier reopen
// failed) or past its idle or lifetime limit is opened anew, and a failed open is tried again
// at the next acquire.
Async<void> Pool::freshen() {
  Clock::time_point released;
  {
    std::lock_guard held(mutex);
    released = released_at;
  }
  const auto now = Clock::now();
  if (!connected || now - released >= options.idle_timeout ||
      now - opened_at >= options.max_lifetime) {
    connected = false;
    if (auto r = co_await connect(); !r) {
      co_return std::unexpected(r.error());
    }
    connected = true;
  }
  co_return std::expected<void, Error>{};
}

Async<Lease> Pool::acquire_on_strand() {
  const auto started = Clock::now();
  auto w = std::make_shared<Waiter>(strand);
  {
    std::lock_guard held(mutex);
    if (closed) {
      co_return std::unexpected(closed_error());
    }
    if (!busy && waiters.empty()) {
      busy = true;
      w.reset();
    } else {
      w->timer.expires_after(options.acquire_timeout);
      waiters.push_back(w);
    }
  }
  if (w) {
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::unique_lock held(mutex);
    if (!w->granted) {
      std::erase(waiters, w);
      if (closed) {
        co_return std::unexpected(closed_error());
      }
      held.unlock();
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
  }
  Lease lease(shared_from_this());
  const auto waited = Clock::now() - started;
  if (waited >= options.slow_acquire_warning) {
    log::event(spdlog::level::warn, "parlox_client::store",
               "slow acquire of the state store connection",
               {log::field("waited_ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())});
  }
  if (auto r = co_await freshen(); !r) {
    co_return std::unexpected(r.error());  // the lease goes back as it is dropped
  }
  co_return lease;
}

void Pool::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard held(mutex);
    released_at = Clock::now();
    if (waiters.empty()) {
      busy = false;
      return;
    }
    next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
  }
  asio::post(strand, [next = std::move(next)] { next->timer.cancel(); });
}

asio::awaitable<void> Pool::close_on_strand() {
  auto w = std::make_shared<Waiter>(strand);
  {
    std::lock_guard held(mutex);
    if (closed) {
      co_return;
    }
    closed = true;
    for (const auto& waiting : waiters) {
      waiting->timer.cancel();
    }
    waiters.clear();
    // Wait, in line with everyone else, for the connection to come back.
    if (busy) {
      w->timer.expires_at(Clock::time_point::max());
      waiters.push_back(w);
    } else {
      busy = true;  // never handed out again
      w.reset();
    }
  }
  if (w) {
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  (void)co_await run_unchecked([this]() -> std::expected<void, Error> {
    conn.reset();
    return {};
  });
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
  pool->release();
}

Async<void> Lease::run(Job job) {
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

namespace {
// The steps own the lease; it goes back before the caller hears of the outcome, so that its
// next acquire finds the connection free.
asio::awaitable<void> run_started(Lease lease, LeaseSteps steps,
                                  async::Oneshot<std::expected<void, Error>>::Sender answer) {
  auto outcome = co_await steps(lease);
  lease = Lease();
  std::move(answer).send(std::move(outcome));
}
}  // namespace

Started Lease::start(Lease lease, LeaseSteps steps) {
  auto [answer, started] = async::Oneshot<std::expected<void, Error>>::channel();
  if (!lease.pool_) {
    std::move(answer).send(std::unexpected(closed_error()));
    return std::move(started);
  }
  auto worker = lease.pool_->worker->get_executor();
  asio::co_spawn(worker, run_started(std::move(lease), std::move(steps), std::move(answer)),
                 asio::detached);
  return std::move(started);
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
  auto ex = co_await asio::this_coro::executor;
  auto pool = std::make_shared<Pool>(ex, std::move(path), std::move(c), options);
  if (auto r = co_await pool->connect(); !r) {
    co_return std::unexpected(r.error());
  }
  pool->connected = true;  // nobody else holds the pool yet
  if (!read_only) {
    auto r =
        co_await pool->run([](Connection& conn) { return run_migrations(conn, migrations()); });
    if (!r) {
      co_return std::unexpected(r.error());
    }
  }
  co_return Store(std::move(pool));
}

asio::awaitable<void> Store::close() {
  if (!pool_) {
    co_return;
  }
  auto pool = pool_;
  co_await async::spawn_held(pool, pool->strand, pool->close_on_strand());
}

Async<Lease> Store::acquire() {
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  auto pool = pool_;
  if (pool->try_take()) {
    Lease lease(pool);
    if (auto r = co_await pool->freshen(); !r) {
      co_return std::unexpected(r.error());
    }
    co_return lease;
  }
  co_return co_await async::spawn_held(pool, pool->strand, pool->acquire_on_strand());
}

Async<Transaction> Store::begin() {
  auto lease = co_await acquire();
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  Transaction tx(std::move(*lease));
  if (auto r = co_await tx.execute("BEGIN"); !r) {
    co_return std::unexpected(r.error());
  }
  co_return tx;
}

Async<void> Store::transact(std::move_only_function<Async<void>(Transaction&)> body) {
  auto lease = co_await acquire();
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  Transaction tx(std::move(*lease));
  co_return co_await tx.in_one_hop([&tx, &body]() -> Async<void> {
    if (auto begun = co_await tx.execute("BEGIN"); !begun) {
      co_return std::unexpected(begun.error());
    }
    auto done = co_await body(tx);
    if (!done) {
      (void)co_await tx.rollback();
      co_return done;
    }
    co_return co_await tx.commit();
  });
}

Async<std::int64_t> Store::execute(std::string_view sql, Params params) {
  auto lease = co_await acquire();
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  co_return co_await lease->execute(sql, std::move(params));
}

Async<std::vector<Row>> Store::query(std::string_view sql, Params params) {
  auto lease = co_await acquire();
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  co_return co_await lease->query(sql, std::move(params));
}

}  // namespace parlox_client::store
