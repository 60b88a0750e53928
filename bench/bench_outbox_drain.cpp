// Outbox drain over loopback WebSocket: batches of queued text messages sent by a real link
// (session, supervisor, shared link state) to the fake node, each sealed again on sending,
// sent as a "send" frame, answered with "send.ok" and its row deleted in a committed
// transaction of its own; against deleting the same rows on a bare SQLite connection with the
// Store's pragmas, one committed transaction per row. The two alternate in pairs (ABBA) and the
// median ratio of the pairs (drain / bare delete) is printed, on disk and on tmpfs.
#include <benchmark/benchmark.h>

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

#include "bench/bare_sqlite.hpp"
#include "bench/ratio_reporter.hpp"
#include "client/link/compose.hpp"
#include "client/link/outbox.hpp"
#include "client/link/shared_link.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/fake_node_ws.hpp"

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

// Counts the messages the link reports sent (inside the transaction that deletes the row).
class CountingHandler final : public connection::Handler {
 public:
  store::Async<void> on_message(store::Transaction&,
                                const parlox_client::inbound::Incoming&) override {
    co_return std::expected<void, parlox_client::error::Error>{};
  }
  store::Async<void> on_notice(store::Transaction&,
                               const parlox_client::inbound::Notice&) override {
    co_return std::expected<void, parlox_client::error::Error>{};
  }
  store::Async<void> on_online() override {
    co_return std::expected<void, parlox_client::error::Error>{};
  }
  store::Async<void> on_sent(store::Transaction&, std::string_view,
                             const connection::Accepted&) override {
    sent.fetch_add(1);
    co_return std::expected<void, parlox_client::error::Error>{};
  }
  asio::awaitable<void> on_send_failed(std::string, parlox_client::error::NodeError) override {
    failed.fetch_add(1);
    co_return;
  }
  std::atomic<int> sent{0};
  std::atomic<int> failed{0};
};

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
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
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
  auto shared = std::make_shared<connection::Shared>(
      parlox_client::config::NodeEndpoint{node.domain(), "http://unused", node.url()},
      connection::LinkSettings{}, outbox.inner());
  auto handler = std::make_shared<CountingHandler>();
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

  on_runtime([&]() -> asio::awaitable<void> {
    if (handle) {
      co_await std::move(*handle).shutdown();
    }
    co_await pool.close();
  });
  work.reset();
  runner.join();
  std::filesystem::remove_all(dir);
}

// The rows of one batch as the outbox holds them, deleted one committed transaction each on a
// bare connection with the Store's pragmas; the batch is put back, untimed, from a copy.
void BM_BareDelete(benchmark::State& state, const std::filesystem::path& root) {
  const auto dir = parlox_bench::bench_dir("bench-delete", root);
  const SigningKey key = SigningKey::from_seed(Seed{1});
  bool ready = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto pool = co_await store::Store::open(dir / "state.db");
          if (!pool || !co_await parlox_testkit::add_agent(*pool, kAgent, key)) {
            co_return;
          }
          {
            connection::Outbox outbox(parlox_testkit::identity_of(kAgent, key), *pool);
            auto tx = co_await pool->begin();
            bool queued = tx.has_value();
            for (int i = 0; queued && i < kBatch; ++i) {
              queued = (co_await outbox.queue(
                            *tx, parlox_client::compose::Draft(kPeer, "text", text_body())))
                           .has_value();
            }
            ready =
                queued && (co_await tx->commit()).has_value() &&
                (co_await pool->execute("CREATE TABLE batch AS SELECT * FROM outbox")).has_value();
          }
          co_await pool->close();
        },
        asio::detached);
    io.run();
  }
  if (!ready) {
    state.SkipWithError("cannot prepare the outbox");
    std::filesystem::remove_all(dir);
    return;
  }
  sqlite3* db = parlox_bench::open_bare(dir / "state.db", "PERSIST");
  std::vector<std::string> ids;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM batch ORDER BY created_at, id", -1, &select, nullptr);
  while (sqlite3_step(select) == SQLITE_ROW) {
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
  }
  sqlite3_finalize(select);
  {
    parlox_bench::OneRowTransaction remove(db, "DELETE FROM outbox WHERE id = ?");
    bool refill = false;  // the first batch is in place already
    for (auto _ : state) {
      if (refill) {
        state.PauseTiming();
        sqlite3_exec(db, "INSERT INTO outbox SELECT * FROM batch", nullptr, nullptr, nullptr);
        state.ResumeTiming();
      }
      refill = true;
      for (const std::string& id : ids) {
        if (!remove.run(id)) {
          state.SkipWithError("the delete failed");
          break;
        }
      }
    }
  }
  sqlite3_close(db);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  parlox_bench::run_alternated(
      argc, argv, "outbox drained over loopback WebSocket / bare delete-and-commit per message",
      "BM_OutboxDrain", BM_OutboxDrain, "BM_BareDelete", BM_BareDelete, /*pairs=*/6,
      /*min_time=*/1.0, /*target=*/0.80);
  return EXIT_SUCCESS;
}
