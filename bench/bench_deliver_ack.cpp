// Deliver to ack: one signed message per "deliver" frame through `connection::deliver`
// (inspection with the signature check, then acceptance and commit in a transaction of its
// own, the handler writing a row on that transaction) against bare single-row transactions
// with the same SQLite pragmas on the same disk. The two alternate in pairs (ABBA) and the
// median ratio of the pairs (deliver / bare) is printed, on disk, where the commit's fsync
// dominates both, and on tmpfs, where the ratio shows our own overhead.
#include <benchmark/benchmark.h>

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
#include "client/link/compose.hpp"
#include "client/link/inbound.hpp"
#include "client/link/outbox.hpp"
#include "client/state/store_records.hpp"
#include "proto/base64url.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/recording_handler.hpp"

namespace {

namespace asio = boost::asio;
namespace connection = parlox_client::connection;
namespace json = parlox_proto::json;
using parlox_client::store::Store;
using parlox_proto::keys::Seed;
using parlox_proto::keys::SigningKey;

constexpr const char* kAgent = "alice.ann@node.example";
constexpr const char* kPeer = "bob.ben@node.example";
constexpr std::size_t kBatch = 256;

// `count` delivered items from the peer, each a fresh signed text message, seqs from `first`.
std::vector<std::vector<json::Value>> signed_frames(const SigningKey& peer, std::int64_t first,
                                                    std::size_t count) {
  const json::Value sender =
      json::Object{{"kind", "agent"},
                   {"kid", peer.kid()},
                   {"pubkey", parlox_proto::base64url::encode(peer.public_key().bytes())}};
  const json::Value body =
      json::Object{{"parts", json::Array{json::Object{{"kind", "text"}, {"text", "hi"}}}}};
  const auto created = parlox_proto::time::Timestamp::now();
  std::vector<std::vector<json::Value>> frames;
  for (std::size_t i = 0; i < count; ++i) {
    auto u =
        parlox_client::compose::prepare(kPeer, parlox_client::compose::Draft(kAgent, "text", body));
    auto sealed = parlox_client::compose::seal(u->value, peer, created);
    json::Value item = json::Object{{"seq", first + static_cast<std::int64_t>(i)},
                                    {"envelope", *json::parse(*sealed)},
                                    {"sender", sender}};
    frames.push_back({std::move(item)});
  }
  return frames;
}

// Items committed are counted as "bytes" so the shared ratio reporter can read the rate.
void BM_DeliverToAck(benchmark::State& state, const std::filesystem::path& root) {
  const auto dir = parlox_bench::bench_dir("bench-deliver", root);
  const SigningKey agent_key = SigningKey::from_seed(Seed{1});
  const SigningKey peer_key = SigningKey::from_seed(Seed{2});
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto store = co_await Store::open(dir / "state.db");
        if (!store || !co_await parlox_testkit::add_agent(*store, kAgent, agent_key) ||
            !co_await parlox_testkit::RecordingHandler::install(*store)) {
          state.SkipWithError("cannot prepare the store");
          co_return;
        }
        parlox_testkit::RecordingHandler handler;
        connection::Outbox outbox(parlox_testkit::identity_of(kAgent, agent_key), *store);
        connection::Shared shared(parlox_client::config::NodeEndpoint{}, connection::LinkSettings{},
                                  outbox.inner());
        std::int64_t seq = 1;
        std::vector<std::vector<json::Value>> frames;
        std::size_t next = 0;
        for (auto _ : state) {
          if (next == frames.size()) {
            state.PauseTiming();
            frames = signed_frames(peer_key, seq, kBatch);
            next = 0;
            state.ResumeTiming();
          }
          auto acked = co_await connection::deliver(shared, handler, frames[next++]);
          if (!acked || *acked != seq) {
            state.SkipWithError("the item was not committed");
            break;
          }
          ++seq;
        }
        // Every delivered item must have reached the handler inside its committed transaction.
        auto committed = co_await parlox_testkit::RecordingHandler::committed(*store);
        if (!committed || static_cast<std::int64_t>(committed->size()) != seq - 1) {
          state.SkipWithError("committed handler rows do not match the items");
        }
        co_await store->close();
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}

// The floor: the statements of one item (inspection's two reads in a read transaction, then
// the peer's key read again, the handler's row, the seen id and the last seq in a transaction
// of their own) on a bare connection to a database of the same schema, prepared once, with no
// signature check and no thread between the loop and SQLite.
void BM_DeliverStatements(benchmark::State& state, const std::filesystem::path& root) {
  const auto dir = parlox_bench::bench_dir("bench-deliver-floor", root);
  const SigningKey agent_key = SigningKey::from_seed(Seed{1});
  const bool prepared =
      parlox_bench::migrated(dir / "state.db", [&](Store& db) -> parlox_client::store::Async<void> {
        if (auto added = co_await parlox_testkit::add_agent(db, kAgent, agent_key); !added) {
          co_return added;
        }
        co_return co_await parlox_testkit::RecordingHandler::install(db);
      });
  if (!prepared) {
    state.SkipWithError("cannot prepare the database");
    std::filesystem::remove_all(dir);
    return;
  }
  auto sql_owner = std::make_unique<parlox_bench::Statements>(dir / "state.db", "PERSIST");
  parlox_bench::Statements& sql = *sql_owner;
  sqlite3_stmt* seen = sql.prepare("SELECT 1 FROM seen_ids WHERE agent = ? AND id = ?");
  sqlite3_stmt* peer = sql.prepare(std::string(parlox_client::store::kSelectPeer));
  sqlite3_stmt* call = sql.prepare("INSERT INTO handler_calls (what) VALUES (?)");
  sqlite3_stmt* remember =
      sql.prepare("INSERT OR IGNORE INTO seen_ids (agent, id, expires_at) VALUES (?, ?, ?)");
  sqlite3_stmt* advance =
      sql.prepare("UPDATE agents SET last_seq = max(last_seq, ?) WHERE address = ?");
  if (!sql.ok()) {
    state.SkipWithError("cannot prepare the statements");
    sql_owner.reset();
    std::filesystem::remove_all(dir);
    return;
  }
  std::int64_t seq = 1;
  for (auto _ : state) {
    const std::string id = "msg_01ARZ3NDEKTSV4RRFF" + std::to_string(1'000'000 + seq);
    sql.run_text("BEGIN");
    sql.run(seen, {kAgent, id});
    sql.run(peer, {kAgent, kPeer});
    sql.run_text("COMMIT");
    sql.run_text("BEGIN");
    sql.run(peer, {kAgent, kPeer});
    sql.run(call, {"message " + id});
    sql.run(remember, {kAgent, id, 1'800'000'000'000 + seq});
    sql.run(advance, {seq, kAgent});
    if (!sql.run_text("COMMIT") || !sql.ok()) {
      state.SkipWithError("a statement failed");
      break;
    }
    ++seq;
  }
  sql_owner.reset();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}

void BM_BareSqlite(benchmark::State& state, const std::filesystem::path& root) {
  parlox_bench::bare_sqlite_commits(state, "PERSIST", root);
}

}  // namespace

int main(int argc, char** argv) {
  parlox_bench::run_alternated(argc, argv, "items delivered to ack / bare single-row transactions",
                               "BM_DeliverToAck", BM_DeliverToAck, "BM_BareSqlite", BM_BareSqlite,
                               /*pairs=*/6, /*min_time=*/1.0, /*target=*/0.80,
                               parlox_bench::Floor{"the same statements on a bare connection / "
                                                   "bare single-row transactions",
                                                   "BM_DeliverStatements", BM_DeliverStatements});
  return EXIT_SUCCESS;
}
