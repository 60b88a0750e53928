#include "client/state/sqlite_connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace parlox_client::store {
namespace {

Error sql_error(int code, std::string message) {
  return Error::store(error::SqlError{code, std::move(message)});
}

const char* type_name(const SqlValue& v) {
  switch (v.variant().index()) {
    case 0:
      return "NULL";
    case 1:
      return "INTEGER";
    case 2:
      return "REAL";
    case 3:
    case 5:
      return "TEXT";
    default:
      return "BLOB";
  }
}

Error wrong_type(const SqlValue& v, std::string_view name, const char* wanted) {
  if (v.is_null()) {
    return sql_error(-1, fmt::format("column {} is NULL", name));
  }
  return sql_error(
      -1, fmt::format("column {} holds {} where {} was expected", name, type_name(v), wanted));
}

SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return SqlValue(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return SqlValue(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      return SqlValue(Blob(p, p + sqlite3_column_bytes(stmt, i)));
    }
    default:
      return SqlValue();
  }
}

// Resets the statement and clears its bindings when it goes out of scope, so a cached
// statement never holds a read lock or a bound value past its use.
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

namespace detail {

Error missing_column(std::string_view name) {
  return sql_error(-1, fmt::format("no column named {}", name));
}

std::expected<std::string, Error> as_text(const SqlValue* v, std::string_view name) {
  if (const auto* s = std::get_if<std::string>(&v->variant())) {
    return *s;
  }
  return std::unexpected(wrong_type(*v, name, "TEXT"));
}

std::expected<std::int64_t, Error> as_integer(const SqlValue* v, std::string_view name) {
  if (const auto* i = std::get_if<std::int64_t>(&v->variant())) {
    return *i;
  }
  return std::unexpected(wrong_type(*v, name, "INTEGER"));
}

std::expected<double, Error> as_real(const SqlValue* v, std::string_view name) {
  if (const auto* d = std::get_if<double>(&v->variant())) {
    return *d;
  }
  if (const auto* i = std::get_if<std::int64_t>(&v->variant())) {
    return static_cast<double>(*i);
  }
  return std::unexpected(wrong_type(*v, name, "REAL"));
}

std::expected<Blob, Error> as_blob(const SqlValue* v, std::string_view name) {
  if (const auto* b = std::get_if<Blob>(&v->variant())) {
    return *b;
  }
  return std::unexpected(wrong_type(*v, name, "BLOB"));
}

}  // namespace detail

const SqlValue* Row::find(std::string_view name) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) {
      return &values_[i];
    }
  }
  return nullptr;
}

std::expected<std::unique_ptr<Connection>, Error> Connection::open(
    const std::filesystem::path& path, const ConnectionOptions& options) {
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) {
      flags |= SQLITE_OPEN_CREATE;
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return std::unexpected(sql_error(code, std::move(msg)));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> c(new Connection(db));
  c->busy_timeout_ = options.busy_timeout;
  if (options.busy_timeout.count() > 0) {
    sqlite3_busy_handler(db, &Connection::wait_while_busy, c.get());
  }

  std::vector<std::string> pragmas;
  if (!options.journal_mode.empty()) {
    pragmas.push_back(fmt::format("PRAGMA journal_mode = {}", options.journal_mode));
  }
  if (options.synchronous_full) {
    pragmas.emplace_back("PRAGMA synchronous = FULL");
  }
  pragmas.emplace_back("PRAGMA foreign_keys = ON");
  for (const std::string& p : pragmas) {
    // journal_mode answers with a row; run each pragma to completion either way. The first
    // statement is also where a file that is not a database is noticed.
    if (auto r = c->execute_script(p); !r) {
      return std::unexpected(r.error());
    }
  }
  // SQLite opens lazily and none of the pragmas above need read the file (a read-only
  // connection sets only foreign_keys): reading the schema cookie from the header makes a file
  // that is not a database fail here rather than at its first query.
  if (auto r = c->execute_script("PRAGMA schema_version"); !r) {
    return std::unexpected(r.error());
  }
  return c;
}

// SQLite's own waiting sleeps a whole millisecond at first, then longer. The lock this
// process's own connections meet is mostly a reader's, held for the few statements of one read:
// a commit that waited for it a millisecond took several times as long as the commit itself.
// The first retries come after tens of microseconds; the wait then grows, as SQLite's does, for
// a lock that another process holds for long, and ends after the busy time-out all the same.
int Connection::wait_while_busy(void* connection, int tries) {
  auto& c = *static_cast<Connection*>(connection);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) {
    c.busy_since_ = now;
  }
  const auto waited = now - c.busy_since_;
  if (waited >= c.busy_timeout_) {
    return 0;
  }
  constexpr std::chrono::microseconds kFirst{20};
  constexpr std::chrono::microseconds kLongest{10'000};
  auto pause = tries < 10 ? kFirst * (1 << tries) : kLongest;
  pause = std::min<std::chrono::microseconds>(
      {pause, kLongest, std::chrono::ceil<std::chrono::microseconds>(c.busy_timeout_ - waited)});
  std::this_thread::sleep_for(pause);
  return 1;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) {
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db_);
}

Error Connection::last_error() const {
  return sql_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

std::expected<sqlite3_stmt*, Error> Connection::prepare(std::string_view sql,
                                                        const Params& params) {
  sqlite3_stmt* stmt = nullptr;
  auto it = statements_.find(sql);
  if (it != statements_.end()) {
    stmt = it->second;
  } else {
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, &tail) != SQLITE_OK) {
      return std::unexpected(last_error());
    }
    if (stmt == nullptr) {
      return std::unexpected(sql_error(SQLITE_MISUSE, "empty statement"));
    }
    statements_.emplace(std::string(sql), stmt);
  }
  if (static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) != params.size()) {
    return std::unexpected(
        sql_error(SQLITE_RANGE, fmt::format("statement takes {} parameters, {} given",
                                            sqlite3_bind_parameter_count(stmt), params.size())));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    const auto& v = params[i].variant();
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // Bound where they are, not copied (a message's text may be megabytes): `params` outlives
      // the run, whose ResetGuard clears the bindings before the caller gets its answer.
      rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (const auto* t = std::get_if<BorrowedText>(&v)) {
      // A null pointer would bind NULL: an empty view binds the empty text.
      rc = sqlite3_bind_text64(stmt, idx, t->text.empty() ? "" : t->text.data(), t->text.size(),
                               SQLITE_STATIC, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt, idx, b->data(), b->size(), SQLITE_STATIC);
    } else {
      rc = sqlite3_bind_null(stmt, idx);
    }
    if (rc != SQLITE_OK) {
      sqlite3_clear_bindings(stmt);
      return std::unexpected(last_error());
    }
  }
  return stmt;
}

std::expected<std::int64_t, Error> Connection::execute(std::string_view sql, const Params& params) {
  auto stmt = prepare(sql, params);
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  ResetGuard guard{*stmt};
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    return std::unexpected(last_error());
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

std::expected<std::vector<Row>, Error> Connection::query(std::string_view sql,
                                                         const Params& params) {
  auto stmt = prepare(sql, params);
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  ResetGuard guard{*stmt};
  const int n = sqlite3_column_count(*stmt);
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < n; ++i) {
    names->emplace_back(sqlite3_column_name(*stmt, i));
  }
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    std::vector<SqlValue> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      values.push_back(column_value(*stmt, i));
    }
    rows.emplace_back(names, std::move(values));
  }
  if (rc != SQLITE_DONE) {
    return std::unexpected(last_error());
  }
  return rows;
}

std::expected<std::optional<Row>, Error> Connection::query_optional(std::string_view sql,
                                                                    const Params& params) {
  auto rows = query(sql, params);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  if (rows->empty()) {
    return std::nullopt;
  }
  return std::move(rows->front());
}

std::expected<void, Error> Connection::execute_script(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return std::unexpected(sql_error(sqlite3_extended_errcode(db_), std::move(m)));
  }
  return {};
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::expected<SyncTransaction, Error> SyncTransaction::begin(Connection& c) {
  if (auto r = c.execute(kBeginWrite); !r) {
    return std::unexpected(r.error());
  }
  return SyncTransaction(c);
}

std::expected<SyncTransaction, Error> SyncTransaction::begin_read(Connection& c) {
  if (auto r = c.execute("BEGIN"); !r) {
    return std::unexpected(r.error());
  }
  return SyncTransaction(c);
}

SyncTransaction::~SyncTransaction() {
  if (c_ != nullptr && c_->in_transaction()) {
    (void)c_->execute("ROLLBACK");
  }
}

std::expected<void, Error> SyncTransaction::commit() {
  Connection* c = c_;
  c_ = nullptr;
  if (auto r = c->execute("COMMIT"); !r) {
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY); never leave it behind.
    if (c->in_transaction()) {
      (void)c->execute("ROLLBACK");
    }
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace parlox_client::store
