// The baseline shared by the benchmarks of committed transactions: single-row inserts on a bare
// SQLite connection with the pragmas the Store uses, each in a transaction of its own, in a
// fresh directory on the working directory's disk.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace parlox_bench {

// A fresh directory under the working directory (not a tmpfs: commits are fsynced).
inline std::filesystem::path bench_dir(const std::string& prefix) {
  auto dir = std::filesystem::current_path() / (prefix + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs the benchmark loop: one iteration is BEGIN, one INSERT, COMMIT. Transactions are
// counted as "bytes" so the ratio reporter can read the rate. `journal_mode` is the one the
// compared path's database uses.
inline void bare_sqlite_commits(benchmark::State& state, const char* journal_mode = "PERSIST") {
  constexpr const char* kCreate =
      "CREATE TABLE IF NOT EXISTS bench (id INTEGER PRIMARY KEY, v TEXT NOT NULL)";
  const auto dir = bench_dir("bench-bare");
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "bare.db").c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  const std::string pragmas = std::string("PRAGMA journal_mode = ") + journal_mode +
                              "; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;";
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO bench (v) VALUES (?)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  for (auto _ : state) {
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, "row", 3, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    if (sqlite3_step(commit) != SQLITE_DONE) {
      state.SkipWithError("commit failed");
      break;
    }
    sqlite3_reset(commit);
  }
  for (sqlite3_stmt* s : {begin, insert, commit}) {
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}

}  // namespace parlox_bench
