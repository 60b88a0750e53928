// Finishing throughput: one run outcome per iteration through `finish_once` (the row update,
// the session upsert, the day's usage, the sealed task.result written to the outbox, one
// commit) on a WAL database with synchronous FULL, against the same statements in one
// transaction on a bare connection with the same pragmas on the same disk, and both against a
// bare single-row transaction. The three alternate in rounds (ABC CBA); the median ratios of the
// rounds (finish / statements, finish / single-row, statements / single-row) are printed, on
// disk and on tmpfs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bare_sqlite.hpp"
#include "bench/bare_statements.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/runtime_threads.hpp"
#include "client/link/compose.hpp"
#include "client/state/mailbox.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/jcs.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/recording_launcher.hpp"

namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
namespace store = parlox_client::store;
namespace tasks = parlox_client::tasks;
using parlox_proto::keys::Seed;
using parlox_proto::keys::SigningKey;

constexpr const char* kAgent = "alice.ann@node.example";
constexpr const char* kPeer = "bob.ben@node.example";
constexpr std::size_t kBatch = 256;
constexpr std::string_view kInsertRow =
    "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, envelope, hop, "
    "created_at) VALUES (?, ?, ?, ?, 'in', 'working', ?, 0, 1)";

// An empty database file already in WAL mode: the store keeps the mode it finds.
bool create_wal_database(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const bool ok =
      sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// A task the peer sent: its id, thread and stored envelope text.
struct Received {
  std::string id;
  std::string thread;
  std::string envelope;
};

Received received_task() {
  const json::Value body =
      json::Object{{"title", "t"},
                   {"required_level", "L1"},
                   {"parts", json::Array{json::Object{{"kind", "text"}, {"text", "go"}}}}};
  auto u =
      parlox_client::compose::prepare(kPeer, parlox_client::compose::Draft(kAgent, "task", body));
  u->value.if_object()->push_back({"created_at", parlox_proto::time::Timestamp::now().to_string()});
  return {u->id, u->thread, *parlox_proto::jcs::canonicalize(u->value)};
}

// `count` received tasks in state working, inserted in one transaction.
store::Async<std::vector<std::string>> working_rows(store::Store& pool, std::size_t count) {
  auto tx = co_await pool.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    Received task = received_task();
    auto inserted = co_await tx->execute(
        kInsertRow, {task.id, kAgent, kPeer, task.thread, std::move(task.envelope)});
    if (!inserted) {
      co_return std::unexpected(inserted.error());
    }
    ids.push_back(std::move(task.id));
  }
  auto committed = co_await tx->commit();
  if (!committed) {
    co_return std::unexpected(committed.error());
  }
  co_return ids;
}

// Outcomes recorded are counted as "bytes" so the shared ratio reporter can read the rate.
void BM_FinishOnce(benchmark::State& state, const std::filesystem::path& root) {
  const auto dir = parlox_bench::bench_dir("bench-finish", root);
  const SigningKey agent_key = SigningKey::from_seed(Seed{1});
  if (!create_wal_database(dir / "state.db")) {
    state.SkipWithError("cannot create the WAL database");
    return;
  }
  asio::io_context io{1};  // hinted as the daemon's runtime is
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto pool = co_await store::Store::open(dir / "state.db");
        if (!pool || !co_await parlox_testkit::add_agent(*pool, kAgent, agent_key)) {
          state.SkipWithError("cannot prepare the store");
          co_return;
        }
        auto node = parlox_client::node::Node::create(parlox_client::config::NodeEndpoint{});
        parlox_runtime::template_::Template tmpl;
        tmpl.name = "codex";
        tmpl.program = "codex";
        auto manager = tasks::TaskManager::create(
            tasks::ClientParts{dir, std::move(*node), *pool},
            parlox_client::connection::Outbox(parlox_testkit::identity_of(kAgent, agent_key),
                                              *pool),
            std::make_shared<parlox_client::mailbox::Mailbox>(dir / "archive", *pool),
            parlox_testkit::identity_of(kAgent, agent_key), parlox_client::config::Settings{},
            std::move(tmpl), std::make_unique<parlox_testkit::RecordingLauncher>());
        tasks::Inner& engine = *manager.inner();
        tasks::Outcome outcome;
        outcome.text = "done";
        outcome.runtime_session_id = "session";
        outcome.usage = json::Object{{"runtime", "codex"}, {"turns", 1}, {"duration_ms", 900}};
        outcome.tokens = 120;
        outcome.millis = 900;
        outcome.woke = true;
        std::vector<std::string> ids;
        std::size_t next = 0;
        std::int64_t finished = 0;
        for (auto _ : state) {
          if (next == ids.size()) {
            state.PauseTiming();
            auto made = co_await working_rows(*pool, kBatch);
            if (!made) {
              state.SkipWithError("cannot insert rows");
              break;
            }
            ids = std::move(*made);
            next = 0;
            state.ResumeTiming();
          }
          tasks::TaskRow row;
          row.task_id = ids[next++];
          row.peer = kPeer;
          row.thread = "thr_01ARZ3NDEKTSV4RRFFQ69G5FAV";
          auto done = co_await engine.finish_once(row, outcome);
          if (!done) {
            state.SkipWithError("finishing failed");
            break;
          }
          ++finished;
        }
        // Every outcome must have queued exactly one reply.
        auto queued = co_await pool->query("SELECT count(*) AS n FROM outbox");
        if (!queued || queued->empty() || (*queued)[0].get<std::int64_t>("n") != finished) {
          state.SkipWithError("queued replies do not match the outcomes");
        }
        co_await pool->close();
      },
      asio::detached);
  // Outcomes come often: the daemon's loop would have seen that long before.
  parlox_bench::RuntimeThreads(io, /*busy_at_first=*/true).join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}

// The floor: the statements of a finishing transaction (the row's end, the session, the day's
// usage, the reply's outbox row) with texts of the same size, on a bare connection to a
// database of the same schema, prepared once, with no thread between the caller and SQLite.
void BM_FinishStatements(benchmark::State& state, const std::filesystem::path& root) {
  const auto dir = parlox_bench::bench_dir("bench-finish-floor", root);
  const SigningKey agent_key = SigningKey::from_seed(Seed{1});
  if (!create_wal_database(dir / "state.db") ||
      !parlox_bench::migrated(dir / "state.db", [&](store::Store& db) -> store::Async<void> {
        co_return co_await parlox_testkit::add_agent(db, kAgent, agent_key);
      })) {
    state.SkipWithError("cannot prepare the database");
    std::filesystem::remove_all(dir);
    return;
  }
  auto sql_owner = std::make_unique<parlox_bench::Statements>(dir / "state.db", "WAL");
  parlox_bench::Statements& sql = *sql_owner;
  sqlite3_stmt* insert = sql.prepare(std::string(kInsertRow));
  sqlite3_stmt* end = sql.prepare(
      "UPDATE tasks SET state = ?, reason = ?, ended_at = ?, usage = ?, envelope = NULL, "
      "input = NULL, input_deadline = NULL WHERE task_id = ? AND agent = ? AND direction = 'in' "
      "AND state IN ('received','queued','working','input_required')");
  sqlite3_stmt* session = sql.prepare(
      "INSERT INTO sessions (agent, peer, thread, role, runtime_session_id, last_used_at, "
      "run_dir) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (agent, peer, thread, role) DO UPDATE "
      "SET runtime_session_id = excluded.runtime_session_id, last_used_at = "
      "excluded.last_used_at, run_dir = excluded.run_dir");
  sqlite3_stmt* usage = sql.prepare(
      "INSERT INTO usage_daily (agent, peer, day, tasks, wakes, tokens, millis) VALUES (?, ?, ?, "
      "?, ?, ?, ?) ON CONFLICT (agent, peer, day) DO UPDATE SET tasks = tasks + excluded.tasks, "
      "wakes = wakes + excluded.wakes, tokens = tokens + excluded.tokens, millis = millis + "
      "excluded.millis");
  sqlite3_stmt* queue =
      sql.prepare("INSERT INTO outbox (id, agent, envelope, created_at) VALUES (?, ?, ?, ?)");
  if (!sql.ok()) {
    state.SkipWithError("cannot prepare the statements");
    sql_owner.reset();
    std::filesystem::remove_all(dir);
    return;
  }
  // A reply of the size the engine queues.
  const std::string reply = *parlox_proto::jcs::canonicalize(
      parlox_client::compose::prepare(
          kPeer, parlox_client::compose::Draft(
                     kAgent, "task.result",
                     json::Object{
                         {"parts", json::Array{json::Object{{"kind", "text"}, {"text", "done"}}}},
                         {"state", "completed"},
                         {"task_id", std::string(40, 't')},
                         {"usage",
                          json::Object{{"duration_ms", 900}, {"runtime", "codex"}, {"turns", 1}}}}))
          ->value);
  const std::string run_dir = (dir / "runs" / kPeer / "thr_01ARZ3NDEKTSV4RRFFQ69G5FAV").string();
  std::vector<std::string> ids;
  std::size_t next = 0;
  std::int64_t at = 1;
  for (auto _ : state) {
    if (next == ids.size()) {
      state.PauseTiming();
      sql.run_text("BEGIN");
      for (std::size_t i = 0; i < kBatch; ++i) {
        Received task = received_task();
        sql.run(insert, {task.id, kAgent, kPeer, task.thread, task.envelope});
        ids.push_back(std::move(task.id));
      }
      sql.run_text("COMMIT");
      state.ResumeTiming();
    }
    const std::string& id = ids[next++];
    ++at;
    sql.run_text("BEGIN");
    const bool ended =
        sql.run(end, {"completed", nullptr, at,
                      R"({"duration_ms":900,"runtime":"codex","turns":1})", id, kAgent}) == 1;
    sql.run(session,
            {kAgent, kPeer, "thr_01ARZ3NDEKTSV4RRFFQ69G5FAV", "exec", "session", at, run_dir});
    sql.run(usage, {kAgent, kPeer, "2026-12-15", 1, 1, 120, 900});
    sql.run(queue, {"msg_" + id, kAgent, reply, at});
    if (!ended || !sql.run_text("COMMIT") || !sql.ok()) {
      state.SkipWithError("a statement failed");
      break;
    }
  }
  sql_owner.reset();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  parlox_bench::run_alternated(
      argc, argv, "outcomes finished / the same statements on a bare connection", "BM_FinishOnce",
      BM_FinishOnce, "BM_FinishStatements", BM_FinishStatements, /*pairs=*/6, /*min_time=*/1.0,
      /*target=*/0.90,
      parlox_bench::Reference{"BM_BareSqlite",
                              [](benchmark::State& state, const std::filesystem::path& root) {
                                parlox_bench::bare_sqlite_commits(state, "WAL", root);
                              },
                              "outcomes finished / bare single-row transactions",
                              "the same statements / bare single-row transactions"});
  return EXIT_SUCCESS;
}
