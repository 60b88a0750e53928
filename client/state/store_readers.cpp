#include "client/state/store_readers.hpp"

#include <sqlite3.h>

#include <utility>

namespace parlox_client::store {

namespace {

// SQLITE_BUSY and SQLITE_LOCKED, with their extended codes: the file is locked for now.
bool locked_for_now(const Error& e) {
  const error::SqlError* sql = e.sql_error();
  return sql != nullptr &&
         ((sql->code & 0xff) == SQLITE_BUSY || (sql->code & 0xff) == SQLITE_LOCKED);
}

}  // namespace

Readers::Readers(std::filesystem::path path, std::size_t limit,
                 std::chrono::milliseconds idle_timeout, std::chrono::milliseconds max_lifetime)
    : path_(std::move(path)),
      limit_(limit),
      idle_timeout_(idle_timeout),
      max_lifetime_(max_lifetime) {}

std::optional<Readers::Free> Readers::take() {
  std::optional<Free> out;
  std::vector<Free> stale;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    while (!closed_ && !free_.empty()) {
      Free f = std::move(free_.back());
      free_.pop_back();
      if (now - f.released_at >= idle_timeout_ || now - f.opened_at >= max_lifetime_) {
        --open_;
        stale.push_back(std::move(f));
        continue;
      }
      out = std::move(f);
      break;
    }
  }
  return out;  // the stale ones close here, outside the lock
}

void Readers::give_back(Free reader) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    --open_;
    return;  // closed as `reader` goes
  }
  reader.released_at = Clock::now();
  free_.push_back(std::move(reader));
}

void Readers::discard(Free reader) {
  std::lock_guard lock(mutex_);
  --open_;
  (void)reader;
}

std::optional<std::expected<void, Error>> Readers::read(ReadJob& job) {
  auto reader = take();
  if (!reader) {
    return std::nullopt;
  }
  Connection& c = *reader->connection;
  if (auto begun = c.execute("BEGIN"); !begun) {
    discard(std::move(*reader));
    return std::nullopt;
  }
  // BEGIN takes no lock: reading the header does, and is where a commit under way (in a
  // rollback journal) shows, before the job has run.
  if (auto touched = c.query_optional("PRAGMA schema_version"); !touched) {
    (void)c.execute("ROLLBACK");
    if (locked_for_now(touched.error())) {
      give_back(std::move(*reader));
    } else {
      discard(std::move(*reader));
    }
    return std::nullopt;
  }
  std::expected<void, Error> done = job(c);
  if (done) {
    if (auto committed = c.execute("COMMIT"); !committed) {
      done = std::unexpected(committed.error());
    }
  }
  if (c.in_transaction()) {
    (void)c.execute("ROLLBACK");
  }
  give_back(std::move(*reader));
  return done;
}

bool Readers::wanted() {
  std::lock_guard lock(mutex_);
  return !closed_ && !broken_ && open_ < limit_;
}

void Readers::open_one() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || broken_ || open_ >= limit_) {
      return;
    }
    ++open_;  // the place is held while the file is opened, outside the lock
  }
  ConnectionOptions options;
  options.read_only = true;
  // A reader never waits for a lock: the worker does the waiting.
  options.busy_timeout = std::chrono::milliseconds(0);
  auto opened = Connection::open(path_, options);
  if (opened) {
    // Readers see few pages each; their caches stay small.
    if (auto sized = (*opened)->execute_script("PRAGMA cache_size = -256"); !sized) {
      opened = std::unexpected(sized.error());
    }
  }
  std::lock_guard lock(mutex_);
  if (!opened) {
    // A commit under way can hold the file as it is first read: try again at a later read.
    broken_ = !locked_for_now(opened.error());
    --open_;
    return;
  }
  if (closed_) {
    --open_;
    return;  // closed as `opened` goes, after the lock
  }
  const auto now = Clock::now();
  free_.push_back(Free{std::move(*opened), now, now});
}

void Readers::close() {
  std::vector<Free> closing;
  std::lock_guard lock(mutex_);
  closed_ = true;
  open_ -= free_.size();
  closing.swap(free_);
}

}  // namespace parlox_client::store
