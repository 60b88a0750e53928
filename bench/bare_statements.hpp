// The "floor" of a benchmark of committed work: the same statements our path runs, on a bare
// SQLite connection to a database of the same schema, prepared once, with no thread, coroutine
// or JSON between the loop and SQLite.
#pragma once

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "bench/bare_sqlite.hpp"
#include "client/state/store.hpp"

namespace parlox_bench {

// Brings the database at `path` to the Store's schema and runs `setup` on it (an Agent, a
// handler's table), then closes it; false when any of it failed.
inline bool migrated(
    const std::filesystem::path& path,
    std::function<parlox_client::store::Async<void>(parlox_client::store::Store&)> setup) {
  bool ok = false;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto store = co_await parlox_client::store::Store::open(path);
        if (!store) {
          co_return;
        }
        ok = static_cast<bool>(co_await setup(*store));
        co_await store->close();
      },
      boost::asio::detached);
  io.run();
  return ok;
}

// A bare connection to `path` with the Store's pragmas and statements prepared once on it;
// any failure is remembered in `ok`.
class Statements {
 public:
  using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

  Statements(const std::filesystem::path& path, const char* journal_mode)
      : db_(open_bare(path, journal_mode)) {}
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;
  ~Statements() {
    for (sqlite3_stmt* s : prepared_) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }

  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
      ok_ = false;
      return nullptr;
    }
    prepared_.push_back(statement);
    return statement;
  }

  // Binds `values`, steps through every row and resets; the rows changed, or -1 on failure.
  std::int64_t run(sqlite3_stmt* statement, std::initializer_list<Value> values) {
    if (statement == nullptr) {
      ok_ = false;
      return -1;
    }
    int i = 0;
    for (const Value& v : values) {
      ++i;
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        sqlite3_bind_int64(statement, i, *n);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        sqlite3_bind_text(statement, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(statement, i);
      }
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) {
      ok_ = false;
      return -1;
    }
    return sqlite3_changes(db_);
  }

  // BEGIN, COMMIT and the like, prepared once.
  bool run_text(const std::string& sql) {
    auto& statement = plain_[sql];
    if (statement == nullptr) {
      statement = prepare(sql);
    }
    return run(statement, {}) >= 0;
  }

  bool ok() const { return ok_; }

 private:
  sqlite3* db_;
  bool ok_ = true;
  std::vector<sqlite3_stmt*> prepared_;
  std::map<std::string, sqlite3_stmt*> plain_;
};

}  // namespace parlox_bench
