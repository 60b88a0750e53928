// The baseline shared by the benchmarks of committed transactions: single-row inserts on a bare
// SQLite connection with the pragmas the Store uses, each in a transaction of its own, in a
// fresh directory on the working directory's disk (or under a root of the caller's).
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlox_bench {

// A fresh directory under `root`, by default the working directory (not a tmpfs: commits are
// fsynced there).
inline std::filesystem::path bench_dir(const std::string& prefix,
                                       const std::filesystem::path& root = {}) {
  auto dir = (root.empty() ? std::filesystem::current_path() : root) /
             (prefix + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The archive's durable work on its own: `line` appended to `file` and flushed, as the mailbox
// does before it indexes a line. The offset the line starts at, or nothing when a step failed.
inline std::optional<std::int64_t> append_flushed(const std::filesystem::path& file,
                                                  std::string_view line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct stat st{};
  const bool appended =
      fd >= 0 && ::fstat(fd, &st) == 0 &&
      ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
      ::fdatasync(fd) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return appended ? std::optional<std::int64_t>(st.st_size) : std::nullopt;
}

// Opens `path` with the pragmas the Store uses on a new database.
inline sqlite3* open_bare(const std::filesystem::path& path, const char* journal_mode) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  const std::string pragmas = std::string("PRAGMA journal_mode = ") + journal_mode +
                              "; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;";
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  return db;
}

// Runs the benchmark loop: one iteration is BEGIN, one INSERT, COMMIT. Transactions are
// counted as "bytes" so the ratio reporter can read the rate. `journal_mode` is the one the
// compared path's database uses.
// One statement in a transaction of its own on a bare connection, prepared once.
class OneRowTransaction {
 public:
  OneRowTransaction(sqlite3* db, const char* sql) {
    sqlite3_prepare_v2(db, "BEGIN", -1, &begin_, nullptr);
    sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit_, nullptr);
  }
  ~OneRowTransaction() {
    for (sqlite3_stmt* s : {begin_, statement_, commit_}) {
      sqlite3_finalize(s);
    }
  }
  OneRowTransaction(const OneRowTransaction&) = delete;
  OneRowTransaction& operator=(const OneRowTransaction&) = delete;

  // BEGIN, the statement with `text` bound to its one parameter, COMMIT. False when the
  // statement changed no row or the commit failed.
  bool run(std::string_view text) {
    sqlite3_step(begin_);
    sqlite3_reset(begin_);
    sqlite3_bind_text(statement_, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    const bool changed = sqlite3_step(statement_) == SQLITE_DONE &&
                         sqlite3_changes(sqlite3_db_handle(statement_)) == 1;
    sqlite3_reset(statement_);
    const bool committed = sqlite3_step(commit_) == SQLITE_DONE;
    sqlite3_reset(commit_);
    return changed && committed;
  }

 private:
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

inline void bare_sqlite_commits(benchmark::State& state, const char* journal_mode = "PERSIST",
                                const std::filesystem::path& root = {}) {
  constexpr const char* kCreate =
      "CREATE TABLE IF NOT EXISTS bench (id INTEGER PRIMARY KEY, v TEXT NOT NULL)";
  const auto dir = bench_dir("bench-bare", root);
  sqlite3* db = open_bare(dir / "bare.db", journal_mode);
  sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  {
    OneRowTransaction insert(db, "INSERT INTO bench (v) VALUES (?)");
    for (auto _ : state) {
      if (!insert.run("row")) {
        state.SkipWithError("commit failed");
        break;
      }
    }
  }
  sqlite3_close(db);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}

}  // namespace parlox_bench
