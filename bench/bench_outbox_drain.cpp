// Outbox drain over loopback WebSocket: batches of queued text messages sent by a real link
// (session, supervisor, shared link state) to the fake node, each sealed again on sending,
// sent as a "send" frame, answered with "send.ok" and its row deleted in a committed
// transaction; against sealing the same message alone. Prints messages per second and the
// ratio (drain / seal).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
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
void BM_OutboxDrain(benchmark::State& state) {
  parlox_testkit::FakeNodeWs node{parlox_testkit::FakeNodeWs::Options{}};
  const auto dir = parlox_bench::bench_dir("bench-drain");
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
      parlox_client::node::Endpoint{node.domain(), "http://unused", node.url()},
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
        node.wait_for([&] { return handler->sent.load() + handler->failed.load() >= target; },
                      std::chrono::seconds(60));
    while (drained) {
      on_runtime([&]() -> asio::awaitable<void> {
        remaining =
            (co_await parlox_testkit::scalar(pool, "SELECT count(*) FROM outbox")).value_or(-1);
      });
      if (remaining == 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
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

// The same kind of message sealed (stamped, signed, checked) with nothing else around it.
void BM_SealAlone(benchmark::State& state) {
  const SigningKey key = SigningKey::from_seed(Seed{1});
  const auto u = parlox_client::compose::prepare(
      kAgent, parlox_client::compose::Draft(kPeer, "text", text_body()));
  if (!u) {
    state.SkipWithError("cannot prepare the message");
    return;
  }
  for (auto _ : state) {
    auto sealed = parlox_client::compose::seal(u->value, key, parlox_proto::time::Timestamp::now());
    if (!sealed) {
      state.SkipWithError("cannot seal");
      break;
    }
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_OutboxDrain)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SealAlone)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const auto [drain, seal] =
      parlox_bench::run_pair(argc, argv, "BM_OutboxDrain/min_time:2.000/real_time",
                             "BM_SealAlone/min_time:2.000/real_time");
  if (drain > 0 && seal > 0) {
    std::printf(
        "outbox drained over loopback WebSocket: %.0f messages/s, sealing alone %.0f/s, ratio "
        "%.4f\n",
        drain, seal, drain / seal);
  }
  return EXIT_SUCCESS;
}
