// Outbox drain over loopback WebSocket: batches of queued text messages sent by a real link
// (session, supervisor, shared link state) to the fake node, each sealed again on sending,
// sent as a "send" frame, answered with "send.ok", and recorded by the task engine's own
// `on_sent` (the archive append with its flush, the thread and index rows) in the committed
// transaction that deletes its row; against the same durable work on a bare SQLite connection
// with the Store's pragmas: per message the archive line appended and flushed, then the thread
// upsert, the index row and the row's deletion in one committed transaction; and both against
// a bare single-row transaction. The three alternate in rounds (ABC CBA) and the median ratios
// of the rounds (drain / bare, drain / single-row, bare / single-row) are printed, on disk and
// on tmpfs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "bench/bare_sqlite.hpp"
#include "bench/bare_statements.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/runtime_threads.hpp"
#include "client/link/compose.hpp"
#include "client/link/outbox.hpp"
#include "client/link/shared_link.hpp"
#include "client/state/mailbox.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/time.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/recording_launcher.hpp"

namespace {

namespace asio = boost::asio;
namespace connection = parlox_client::connection;
namespace store = parlox_client::store;
namespace json = parlox_proto::json;
using parlox_proto::keys::Seed;
using parlox_proto::keys::SigningKey;

constexpr const char* kAgent = "alice.owner@node.test";
constexpr const char* kPeer = "bob.other@node.test";
constexpr int kBatch = 64;

json::Value text_body() {
  return json::Object{{"parts", json::Array{json::Object{{"kind", "text"}, {"text", "hi"}}}}};
}

// The task engine as the link's handler, counting the messages it has recorded as sent.
class CountingHandler final : public connection::Handler {
 public:
  explicit CountingHandler(std::shared_ptr<parlox_client::tasks::TaskManager> engine)
      : engine_(std::move(engine)) {}

  store::Async<void> on_message(store::Transaction& tx,
                                const parlox_client::inbound::Incoming& message) override {
    co_return co_await engine_->on_message(tx, message);
  }
  store::Async<void> on_notice(store::Transaction& tx,
                               const parlox_client::inbound::Notice& notice) override {
    co_return co_await engine_->on_notice(tx, notice);
  }
  store::Async<void> on_online() override { co_return co_await engine_->on_online(); }
  store::Async<void> on_sent(store::Transaction& tx, std::string_view envelope,
                             const connection::Accepted& accepted) override {
    auto recorded = co_await engine_->on_sent(tx, envelope, accepted);
    if (recorded) {
      sent.fetch_add(1);
    }
    co_return recorded;
  }
  asio::awaitable<void> on_send_failed(std::string id,
                                       parlox_client::error::NodeError error) override {
    failed.fetch_add(1);
    co_await engine_->on_send_failed(std::move(id), std::move(error));
  }
  std::atomic<int> sent{0};
  std::atomic<int> failed{0};

 private:
  std::shared_ptr<parlox_client::tasks::TaskManager> engine_;
};

// The engine of `kAgent` on `pool`, with its archive under `dir`; only its handler is used.
std::shared_ptr<parlox_client::tasks::TaskManager> engine_of(const std::filesystem::path& dir,
                                                             store::Store pool,
                                                             const connection::Outbox& outbox,
                                                             const SigningKey& key) {
  auto node = parlox_client::node::Node::create(parlox_client::config::NodeEndpoint{});
  parlox_runtime::template_::Template tmpl;
  tmpl.name = "codex";
  tmpl.program = "codex";
  return std::make_shared<parlox_client::tasks::TaskManager>(
      parlox_client::tasks::TaskManager::create(
          parlox_client::tasks::ClientParts{dir, std::move(*node), pool}, outbox,
          std::make_shared<parlox_client::mailbox::Mailbox>(dir / "archive", pool),
          parlox_testkit::identity_of(kAgent, key), parlox_client::config::Settings{},
          std::move(tmpl), std::make_unique<parlox_testkit::RecordingLauncher>()));
}

// Messages from queue to deleted row are counted as "bytes" for the shared ratio reporter.
// Polls `done` every 50 microseconds (a coarser poll would add its slack to every batch).
template <class F>
bool poll_until(F done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return done();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

void BM_OutboxDrain(benchmark::State& state, const std::filesystem::path& root) {
  parlox_testkit::FakeNodeWs node{parlox_testkit::FakeNodeWs::Options{}};
  const auto dir = parlox_bench::bench_dir("bench-drain", root);
  asio::io_context io{1};  // hinted as the daemon's runtime is
  auto work = asio::make_work_guard(io);
  parlox_bench::RuntimeThreads runtime(io, /*busy_at_first=*/false);
  auto on_runtime = [&](auto body) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await body(); }, asio::use_future).get();
  };
  const SigningKey key = SigningKey::from_seed(Seed{1});
  node.add_agent(kAgent, key.public_key().bytes());
  store::Store pool;
  bool ready = false;
  on_runtime([&]() -> asio::awaitable<void> {
    auto opened = co_await store::Store::open(dir / "state.db");
    ready = opened && co_await parlox_testkit::add_agent(*opened, kAgent, key);
    if (opened) {
      pool = *opened;
    }
  });
  connection::Outbox outbox(parlox_testkit::identity_of(kAgent, key), pool);
  // As the daemon runs it when it holds the home and the MCP host's lock: the only sender.
  connection::LinkSettings alone;
  alone.shared_outbox = false;
  auto shared = std::make_shared<connection::Shared>(
      parlox_client::config::NodeEndpoint{node.domain(), "http://unused", node.url()}, alone,
      outbox.inner());
  auto handler = std::make_shared<CountingHandler>(engine_of(dir, pool, outbox, key));
  std::optional<connection::AgentHandle> handle;
  if (ready) {
    on_runtime([&]() -> asio::awaitable<void> {
      handle.emplace(connection::AgentHandle::start(io.get_executor(), shared,
                                                    connection::websocket_supervisor(handler)));
      co_return;
    });
    ready = node.wait_for([&] { return node.authenticated() == 1; });
  }
  if (!ready) {
    state.SkipWithError("the link did not come online");
  }

  std::int64_t remaining = 0;
  int target = 0;
  for (auto _ : state) {
    if (!ready) {
      break;
    }
    state.PauseTiming();
    bool queued = true;
    on_runtime([&]() -> asio::awaitable<void> {
      auto tx = co_await pool.begin();
      for (int i = 0; tx && queued && i < kBatch; ++i) {
        auto ids =
            co_await outbox.queue(*tx, parlox_client::compose::Draft(kPeer, "text", text_body()));
        queued = ids.has_value();
      }
      queued = tx && queued && (co_await tx->commit()).has_value();
    });
    target += kBatch;
    state.ResumeTiming();
    if (!queued) {
      state.SkipWithError("cannot queue the batch");
      break;
    }
    outbox.wake();
    // The handler hears of each message inside the transaction that deletes its row; the
    // batch is drained once the table is empty as well.
    bool drained =
        poll_until([&] { return handler->sent.load() + handler->failed.load() >= target; });
    while (drained) {
      on_runtime([&]() -> asio::awaitable<void> {
        remaining =
            (co_await parlox_testkit::scalar(pool, "SELECT count(*) FROM outbox")).value_or(-1);
      });
      if (remaining == 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!drained || remaining != 0 || handler->failed.load() != 0) {
      state.SkipWithError("the batch was not sent");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  state.counters["frames_seen"] = static_cast<double>(node.sends().size());
  // Every message sent must have been archived by the engine.
  std::int64_t archived = -1;
  on_runtime([&]() -> asio::awaitable<void> {
    archived = (co_await parlox_testkit::scalar(
                    pool, "SELECT count(*) FROM archive_index WHERE direction = 'out'"))
                   .value_or(-1);
  });
  if (ready && archived != target) {
    state.SkipWithError("not every sent message was archived");
  }

  on_runtime([&]() -> asio::awaitable<void> {
    if (handle) {
      co_await std::move(*handle).shutdown();
    }
    co_await pool.close();
  });
  work.reset();
  runtime.join();
  std::filesystem::remove_all(dir);
}

// The same durable work per message on a bare connection: the archive line (as the engine
// writes it, around the queued envelope) appended to the month's file and flushed, then the
// thread upsert, the index row and the outbox row's deletion in one committed transaction. The
// batch is put back and its index rows removed, untimed, between iterations.
void BM_BareArchiveDelete(benchmark::State& state, const std::filesystem::path& root) {
  const auto dir = parlox_bench::bench_dir("bench-delete", root);
  const SigningKey key = SigningKey::from_seed(Seed{1});
  const bool ready =
      parlox_bench::migrated(dir / "state.db", [&](store::Store& pool) -> store::Async<void> {
        if (auto added = co_await parlox_testkit::add_agent(pool, kAgent, key); !added) {
          co_return added;
        }
        connection::Outbox outbox(parlox_testkit::identity_of(kAgent, key), pool);
        auto tx = co_await pool.begin();
        if (!tx) {
          co_return std::unexpected(tx.error());
        }
        for (int i = 0; i < kBatch; ++i) {
          auto queued =
              co_await outbox.queue(*tx, parlox_client::compose::Draft(kPeer, "text", text_body()));
          if (!queued) {
            co_return std::unexpected(queued.error());
          }
        }
        if (auto committed = co_await tx->commit(); !committed) {
          co_return committed;
        }
        auto copied = co_await pool.execute("CREATE TABLE batch AS SELECT * FROM outbox");
        if (!copied) {
          co_return std::unexpected(copied.error());
        }
        co_return std::expected<void, parlox_client::error::Error>{};
      });
  if (!ready) {
    state.SkipWithError("cannot prepare the outbox");
    std::filesystem::remove_all(dir);
    return;
  }
  struct Message {
    std::string id, envelope, thread;
  };
  std::vector<Message> batch;
  {
    sqlite3* db = parlox_bench::open_bare(dir / "state.db", "PERSIST");
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT id, envelope, json_extract(envelope, '$.thread') FROM batch ORDER BY "
        "created_at, id",
        -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) {
      const auto text = [&](int i) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, i)));
      };
      batch.push_back({text(0), text(1), text(2)});
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  auto sql = std::make_unique<parlox_bench::Statements>(dir / "state.db", "PERSIST");
  sqlite3_stmt* thread = sql->prepare(
      "INSERT INTO threads (agent, thread, peer, title, created_at, last_activity_at) VALUES (?, "
      "?, ?, ?, ?, ?) ON CONFLICT (agent, thread) DO UPDATE SET last_activity_at = "
      "max(last_activity_at, excluded.last_activity_at)");
  sqlite3_stmt* index = sql->prepare(
      "INSERT OR REPLACE INTO archive_index (agent, id, direction, peer, thread, type, task_id, "
      "at, file, offset, length, unread) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  sqlite3_stmt* remove = sql->prepare("DELETE FROM outbox WHERE id = ?");
  const auto archive = dir / "archive" / kAgent;
  std::filesystem::create_directories(archive);
  bool refill = false;  // the first batch is in place already
  for (auto _ : state) {
    if (refill) {
      state.PauseTiming();
      sql->run_text("INSERT INTO outbox SELECT * FROM batch");
      sql->run_text("DELETE FROM archive_index");
      state.ResumeTiming();
    }
    refill = true;
    for (const Message& m : batch) {
      const auto at = parlox_proto::time::Timestamp::now();
      const std::string at_text = at.to_string();
      const std::string file = at_text.substr(0, 7) + ".jsonl";
      const std::string line =
          R"({"direction":"out","at":")" + at_text + R"(","envelope":)" + m.envelope + "}\n";
      const auto offset = parlox_bench::append_flushed(archive / file, line);
      const auto ms = static_cast<std::int64_t>(at.millis());
      sql->run_text("BEGIN");
      sql->run(thread, {kAgent, m.thread, kPeer, nullptr, ms, ms});
      sql->run(index,
               {kAgent, m.id, "out", kPeer, m.thread, "text", nullptr, ms, file, offset.value_or(0),
                static_cast<std::int64_t>(line.size() - 1), std::int64_t{0}});
      const bool deleted = sql->run(remove, {m.id}) == 1;
      if (!offset || !deleted || !sql->run_text("COMMIT") || !sql->ok()) {
        state.SkipWithError("the bare work failed");
        break;
      }
    }
  }
  sql.reset();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  parlox_bench::run_alternated(
      argc, argv,
      "outbox drained over loopback WebSocket, archived by the engine / the same archive append "
      "and commit per message on a bare connection",
      "BM_OutboxDrain", BM_OutboxDrain, "BM_BareArchiveDelete", BM_BareArchiveDelete, /*pairs=*/6,
      /*min_time=*/1.0, /*target=*/0,
      parlox_bench::Reference{"BM_BareSqlite",
                              [](benchmark::State& state, const std::filesystem::path& root) {
                                parlox_bench::bare_sqlite_commits(state, "PERSIST", root);
                              },
                              "messages drained / bare single-row transactions",
                              "the same archive append and commit / bare single-row transactions"});
  return EXIT_SUCCESS;
}
