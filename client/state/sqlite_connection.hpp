// A synchronous SQLite connection: RAII over the handle, statements prepared once and cached
// by their text, positional "?" parameters and rows mapped by column name. Every call runs on
// the thread that owns the connection (the store's worker thread); it is not thread-safe.
#pragma once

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
#include <unordered_map>
#include <variant>
#include <vector>

#include "client/state/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace parlox_client::store {

using error::Error;
using Blob = std::vector<std::uint8_t>;

// A TEXT parameter bound where it lies rather than copied into the parameters, for a text of
// megabytes (a message's envelope). The text must outlive the statement's run; a row never
// holds one.
struct BorrowedText {
  std::string_view text;
  friend bool operator==(const BorrowedText&, const BorrowedText&) = default;
};

// One SQL value: NULL, INTEGER, REAL, TEXT or BLOB. Booleans bind as INTEGER 0/1.
class SqlValue {
 public:
  using Variant =
      std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob, BorrowedText>;

  SqlValue() : v_(nullptr) {}
  SqlValue(std::nullptr_t) : v_(nullptr) {}          // NOLINT: implicit
  SqlValue(bool b) : v_(std::int64_t{b ? 1 : 0}) {}  // NOLINT
  SqlValue(std::int64_t i) : v_(i) {}                // NOLINT
  SqlValue(int i) : v_(std::int64_t{i}) {}           // NOLINT
  // Values above INT64_MAX cannot be stored as SQLite integers; callers keep within range.
  SqlValue(std::uint64_t u) : v_(static_cast<std::int64_t>(u)) {}  // NOLINT
  SqlValue(double d) : v_(d) {}                                    // NOLINT
  SqlValue(std::string s) : v_(std::move(s)) {}                    // NOLINT
  SqlValue(std::string_view s) : v_(std::string(s)) {}             // NOLINT
  SqlValue(const char* s) : v_(std::string(s)) {}                  // NOLINT
  SqlValue(Blob b) : v_(std::move(b)) {}                           // NOLINT
  SqlValue(BorrowedText t) : v_(t) {}                              // NOLINT
  template <typename T>
  SqlValue(const std::optional<T>& o) : SqlValue() {  // NOLINT: absent binds NULL
    if (o) {
      *this = SqlValue(*o);
    }
  }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const Variant& variant() const { return v_; }
  friend bool operator==(const SqlValue&, const SqlValue&) = default;

 private:
  Variant v_;
};

using Params = std::vector<SqlValue>;

// One result row. Fields are read by column name; a missing column, a NULL where a value is
// required or a value of another type is a Store error.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  // The column's value, or nullptr when the row has no column of that name.
  const SqlValue* find(std::string_view name) const;

  // T is std::string, std::int64_t, bool, double, Blob or std::optional of one of them.
  template <typename T>
  [[nodiscard]] std::expected<T, Error> get(std::string_view name) const;

  const std::vector<SqlValue>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

struct ConnectionOptions {
  bool read_only = false;
  bool create = true;        // ignored when read_only: a read-only open never creates
  std::string journal_mode;  // empty: leave the file's journal mode alone
  bool synchronous_full = false;
  std::chrono::milliseconds busy_timeout{5000};
};

class Connection {
 public:
  // Opens the file with the options; foreign-key enforcement is always switched on.
  [[nodiscard]] static std::expected<std::unique_ptr<Connection>, Error> open(
      const std::filesystem::path& path, const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement; the number of rows it changed.
  [[nodiscard]] std::expected<std::int64_t, Error> execute(std::string_view sql,
                                                           const Params& params = {});
  // Runs one statement and returns every row.
  [[nodiscard]] std::expected<std::vector<Row>, Error> query(std::string_view sql,
                                                             const Params& params = {});
  // Runs one statement and returns its first row, if any.
  [[nodiscard]] std::expected<std::optional<Row>, Error> query_optional(std::string_view sql,
                                                                        const Params& params = {});
  // Runs a script of several statements without parameters (not cached).
  [[nodiscard]] std::expected<void, Error> execute_script(std::string_view sql);

  bool in_transaction() const;
  sqlite3* handle() const { return db_; }
  // How long a statement waits for another connection's lock before it fails as busy.
  std::chrono::milliseconds busy_timeout() const { return busy_timeout_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  std::expected<sqlite3_stmt*, Error> prepare(std::string_view sql, const Params& params);
  Error last_error() const;
  static int wait_while_busy(void* connection, int tries);

  // Looked up by the caller's view of the text: no copy of it per statement run.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
  std::chrono::milliseconds busy_timeout_{0};
  std::chrono::steady_clock::time_point busy_since_;
};

// How a transaction that may write begins: with the write lock taken, or waited for, at once. A
// deferred transaction that reads first holds a read lock when its first write asks for the
// write lock; if a command of another process holds that lock meanwhile, SQLite fails the write
// at once, without calling the busy handler, as waiting could deadlock.
inline constexpr std::string_view kBeginWrite = "BEGIN IMMEDIATE";

// Rolls back in its destructor unless committed.
class SyncTransaction {
 public:
  // A transaction that may write (`kBeginWrite`).
  [[nodiscard]] static std::expected<SyncTransaction, Error> begin(Connection& c);
  // A transaction that only reads: it takes the read lock at its first statement.
  [[nodiscard]] static std::expected<SyncTransaction, Error> begin_read(Connection& c);
  SyncTransaction(SyncTransaction&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  SyncTransaction& operator=(SyncTransaction&&) = delete;
  ~SyncTransaction();
  [[nodiscard]] std::expected<void, Error> commit();

 private:
  explicit SyncTransaction(Connection& c) : c_(&c) {}
  Connection* c_;
};

namespace detail {
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

std::expected<std::string, Error> as_text(const SqlValue* v, std::string_view name);
std::expected<std::int64_t, Error> as_integer(const SqlValue* v, std::string_view name);
std::expected<double, Error> as_real(const SqlValue* v, std::string_view name);
std::expected<Blob, Error> as_blob(const SqlValue* v, std::string_view name);
Error missing_column(std::string_view name);
}  // namespace detail

template <typename T>
std::expected<T, Error> Row::get(std::string_view name) const {
  const SqlValue* v = find(name);
  if (v == nullptr) {
    return std::unexpected(detail::missing_column(name));
  }
  if constexpr (detail::kIsOptional<T>) {
    if (v->is_null()) {
      return T{};
    }
    auto inner = get<typename T::value_type>(name);
    if (!inner) {
      return std::unexpected(inner.error());
    }
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::as_text(v, name);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return detail::as_integer(v, name);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto i = detail::as_integer(v, name);
    if (!i) {
      return std::unexpected(i.error());
    }
    return *i != 0;
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::as_real(v, name);
  } else {
    static_assert(std::is_same_v<T, Blob>, "unsupported column type");
    return detail::as_blob(v, name);
  }
}

}  // namespace parlox_client::store
