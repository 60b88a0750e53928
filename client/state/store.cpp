#include "client/state/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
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

  Async<Lease> acquire_on_strand();
  void release_on_strand();
  asio::awaitable<void> close_on_strand();

  struct Waiter {
    explicit Waiter(async::Strand& s) : timer(s) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  async::Strand strand;
  std::unique_ptr<async::SpinningWorker> worker;
  std::unique_ptr<Connection> conn;  // used on the worker thread only
  Clock::time_point opened_at;       // written on the worker, read while holding the lease
  const std::filesystem::path path;
  const ConnectionOptions connection_options;
  const StoreOptions options;

  // Strand-only state.
  bool busy = false;
  bool closed = false;
  bool connected = false;  // whether `conn` holds an open connection
  std::deque<Waiter*> waiters;
  Clock::time_point released_at = Clock::now();
};

Async<Lease> Pool::acquire_on_strand() {
  if (closed) {
    co_return std::unexpected(closed_error());
  }
  const auto started = Clock::now();
  if (busy || !waiters.empty()) {
    Waiter w(strand);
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
    if (auto r = co_await connect(); !r) {
      co_return std::unexpected(r.error());  // the lease goes back as it is dropped
    }
    connected = true;
  }
  co_return lease;
}

void Pool::release_on_strand() {
  released_at = Clock::now();
  while (!waiters.empty()) {
    Waiter* w = waiters.front();
    waiters.pop_front();
    w->granted = true;
    w->timer.cancel();
    return;
  }
  busy = false;
}

asio::awaitable<void> Pool::close_on_strand() {
  if (closed) {
    co_return;
  }
  closed = true;
  for (Waiter* w : waiters) {
    w->timer.cancel();
  }
  waiters.clear();
  // Wait, in line with everyone else, for the connection to come back.
  Waiter w(strand);
  if (busy) {
    w.timer.expires_at(Clock::time_point::max());
    waiters.push_back(&w);
    boost::system::error_code ec;
    co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  busy = true;  // never handed out again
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
  asio::post(pool->strand, [pool] { pool->release_on_strand(); });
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

namespace {

// A lease taken on the pool's strand, its steps then started on the worker.
asio::awaitable<void> start_on_strand(std::shared_ptr<Pool> pool, LeaseSteps steps,
                                      async::Oneshot<std::expected<void, Error>>::Sender answer) {
  auto lease = co_await pool->acquire_on_strand();
  if (!lease) {
    std::move(answer).send(std::unexpected(lease.error()));
    co_return;
  }
  auto worker = pool->worker->get_executor();
  asio::co_spawn(worker, run_started(std::move(*lease), std::move(steps), std::move(answer)),
                 asio::detached);
}

// BEGIN, `body` and COMMIT on the worker, which holds the transaction's lease.
Async<void> run_transaction(Transaction tx,
                            std::move_only_function<Async<void>(Transaction&)> body) {
  if (auto begun = co_await tx.execute("BEGIN"); !begun) {
    co_return std::unexpected(begun.error());
  }
  auto done = co_await body(tx);
  if (!done) {
    (void)co_await tx.rollback();
    co_return done;
  }
  co_return co_await tx.commit();
}

}  // namespace

Started Store::start(LeaseSteps steps) {
  auto [answer, started] = async::Oneshot<std::expected<void, Error>>::channel();
  if (!pool_) {
    std::move(answer).send(std::unexpected(closed_error()));
    return std::move(started);
  }
  asio::co_spawn(pool_->strand, start_on_strand(pool_, std::move(steps), std::move(answer)),
                 asio::detached);
  return std::move(started);
}

Async<void> Store::transact_direct(std::move_only_function<Async<void>(Transaction&)> body) {
  if (!pool_) {
    co_return std::unexpected(closed_error());
  }
  using Body = std::move_only_function<Async<void>(Transaction&)>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, std::expected<void, Error>)>(
      [](auto handler, std::shared_ptr<Pool> pool, Body body) {
        // The pool is held until the hand-over to the worker has returned (see spawn_held).
        auto on_strand = [pool, body = std::move(body),
                          handler = asio::bind_cancellation_slot(
                              asio::cancellation_slot(),
                              std::move(handler))]() mutable -> asio::awaitable<void> {
          auto lease = co_await pool->acquire_on_strand();
          if (!lease) {
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), error = lease.error()]() mutable {
              std::move(handler)(nullptr, std::expected<void, Error>(std::unexpected(error)));
            });
            co_return;
          }
          asio::co_spawn(pool->worker->get_executor(),
                         run_transaction(Transaction(std::move(*lease)), std::move(body)),
                         std::move(handler));
        };
        asio::co_spawn(pool->strand, std::move(on_strand), asio::detached);
      },
      asio::use_awaitable, pool_, std::move(body));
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
