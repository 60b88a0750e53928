// Deliver to ack through the daemon's own path: one signed task per "deliver" frame handed to
// `connection::deliver` with the task engine as the link's handler, so each item is inspected
// (its signature checked, the store read), archived in the mailbox (the append and its flush)
// and taken in (the archive index, the task row, the peer, the seen id and the last seq) in a
// committed transaction of its own before the next one starts, as the ack waits for it.
// Three bodies alternate in one run, on disk and on tmpfs:
//   A  the daemon's path;
//   B  the same durable work on a bare SQLite connection: the same statements, prepared once,
//      and the same archive append with its flush, with no thread, coroutine or JSON around it;
//   C  a bare single-row transaction.
// The median ratios of the rates A / B, A / C and B / C are printed per home. Then the daemon's
// path with 100 hosted Agents (items round-robin, every engine's scheduler running) against one
// Agent, whose per-item cost should stay within 1.5 times: first up to each ack, then up to each
// engine's decision on every item it was delivered as well. One Agent's engine takes many items
// in a pass and leaves most of its decisions for after the last ack; 100 Agents' engines each
// take a few and decide them on the way, so only the second pair does the same work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_sqlite.hpp"
#include "bench/bare_statements.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/runtime_threads.hpp"
#include "client/link/compose.hpp"
#include "client/link/inbound.hpp"
#include "client/link/outbox.hpp"
#include "client/state/mailbox.hpp"
#include "client/state/store_records.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/base64url.hpp"
#include "proto/jcs.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/fake_probes.hpp"
#include "testkit/recording_launcher.hpp"

namespace {

namespace asio = boost::asio;
namespace connection = parlox_client::connection;
namespace json = parlox_proto::json;
namespace store = parlox_client::store;
namespace tasks = parlox_client::tasks;
using parlox_proto::keys::Seed;
using parlox_proto::keys::SigningKey;

constexpr const char* kPeer = "bob.ben@node.example";
constexpr std::size_t kBatch = 256;

std::string agent_address(std::size_t i) {
  return "agent" + std::to_string(i) + ".ann@node.example";
}

json::Value task_body() {
  return *json::parse(
      R"({"title":"look at this","required_level":"L1","parts":[{"kind":"text","text":"hi"}]})");
}

// One delivered item from the peer: a fresh signed task to `to` under `seq`.
json::Value signed_item(const SigningKey& peer, const std::string& to, std::int64_t seq) {
  static const json::Value body = task_body();
  const json::Value sender =
      json::Object{{"kind", "agent"},
                   {"kid", peer.kid()},
                   {"pubkey", parlox_proto::base64url::encode(peer.public_key().bytes())}};
  auto u = parlox_client::compose::prepare(kPeer, parlox_client::compose::Draft(to, "task", body));
  auto sealed = parlox_client::compose::seal(u->value, peer, parlox_proto::time::Timestamp::now());
  return json::Object{{"seq", seq}, {"envelope", *json::parse(*sealed)}, {"sender", sender}};
}

// A daemon's hosting of some Agents in a fresh home under `root`: one store, one mailbox, and
// per Agent its task engine (the link's handler) and its link's shared state; the runtime runs
// on as many threads as the daemon's.
class Host {
 public:
  Host(const std::filesystem::path& root, std::size_t agents, bool schedulers)
      : dir_(parlox_bench::bench_dir("bench-deliver", root)) {
    ok_ = on_runtime([&]() -> asio::awaitable<bool> { co_return co_await open(agents); });
    if (ok_ && schedulers) {
      for (auto& agent : agents_) {
        loops_.push_back(agent.manager->start(io_.get_executor()));
      }
      // The daemon's start (each engine's recovery and first pass) is not what is measured:
      // every scheduler has finished its first pass before the first item.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (auto& agent : agents_) {
        while (agent.manager->inner()->pass.load() < 2 &&
               std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
  }
  ~Host() {
    on_runtime([&]() -> asio::awaitable<bool> {
      for (auto& agent : agents_) {
        agent.manager->request_stop();
      }
      for (auto& loop : loops_) {
        co_await loop.join();
      }
      for (auto& agent : agents_) {
        co_await agent.manager->stop();
      }
      agents_.clear();
      mailbox_.reset();
      co_await store_.close();
      co_return true;
    });
    work_.reset();
    runtime_.join();
    std::filesystem::remove_all(dir_);
  }

  bool ok() const { return ok_; }
  // Scheduling passes the engines have begun, their start's included.
  std::uint64_t passes() const {
    std::uint64_t n = 0;
    for (const auto& agent : agents_) {
      n += agent.manager->inner()->pass.load();
    }
    return n;
  }
  std::size_t agents() const { return agents_.size(); }
  const std::string& address(std::size_t i) const { return agents_[i].address; }

  // Runs `body` (a coroutine) on a strand of the runtime, as a link runs, and waits for it.
  template <class F>
  void run(F body) {
    asio::co_spawn(asio::make_strand(io_), body(), asio::use_future).get();
  }

  // Waits until every delivered task has been decided by its engine (taken or turned away).
  asio::awaitable<bool> all_decided() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      auto rows = co_await store_.query(
          "SELECT count(*) AS n FROM tasks WHERE direction = 'in' AND state = 'received'");
      if (!rows || rows->empty()) {
        co_return false;
      }
      if (rows->front().get<std::int64_t>("n").value_or(-1) == 0) {
        co_return true;
      }
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Delivers one frame to Agent `i`, handing it over as the session does; the acked seq.
  asio::awaitable<std::optional<std::int64_t>> deliver(std::size_t i,
                                                       std::vector<json::Value> frame) {
    Agent& agent = agents_[i];
    auto got = co_await connection::deliver(*agent.shared, *agent.manager, std::move(frame));
    co_return got ? *got : std::nullopt;
  }

 private:
  struct Agent {
    std::string address;
    std::shared_ptr<tasks::TaskManager> manager;
    std::shared_ptr<connection::Shared> shared;
  };

  template <class F>
  bool on_runtime(F body) {
    return asio::co_spawn(io_, body(), asio::use_future).get();
  }

  asio::awaitable<bool> open(std::size_t agents) {
    auto opened = co_await store::Store::open(dir_ / "state.db");
    if (!opened) {
      co_return false;
    }
    store_ = *opened;
    mailbox_ = std::make_shared<parlox_client::mailbox::Mailbox>(dir_ / "archive", store_);
    auto settings = parlox_client::config::Settings::parse("", dir_);
    if (!settings) {
      co_return false;
    }
    for (std::size_t i = 0; i < agents; ++i) {
      const std::string address = agent_address(i);
      const SigningKey key = SigningKey::from_seed(Seed{static_cast<std::uint8_t>(10 + i % 200)});
      if (!co_await parlox_testkit::add_agent(store_, address, key)) {
        co_return false;
      }
      auto node = parlox_client::node::Node::create(parlox_client::config::NodeEndpoint{
          "node.example", "http://127.0.0.1:9", "ws://127.0.0.1:9/v0/ws"});
      if (!node) {
        co_return false;
      }
      parlox_runtime::template_::Template tmpl;
      tmpl.name = "codex";
      tmpl.program = "codex";
      tasks::EngineOptions options;
      options.probes = std::make_shared<parlox_testkit::FakeProbes>();
      connection::Outbox outbox(parlox_testkit::identity_of(address, key), store_);
      auto shared = std::make_shared<connection::Shared>(
          parlox_client::config::NodeEndpoint{}, connection::LinkSettings{}, outbox.inner());
      auto manager = std::make_shared<tasks::TaskManager>(tasks::TaskManager::create(
          tasks::ClientParts{dir_, std::move(*node), store_}, std::move(outbox), mailbox_,
          parlox_testkit::identity_of(address, key), *settings, std::move(tmpl),
          std::make_unique<parlox_testkit::RecordingLauncher>(), options));
      agents_.push_back(Agent{address, std::move(manager), std::move(shared)});
    }
    co_return true;
  }

  std::filesystem::path dir_;
  asio::io_context io_{1};  // hinted as the daemon's runtime is
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  // Items come in a stream: the daemon's loop would have seen that long before.
  parlox_bench::RuntimeThreads runtime_{io_, /*busy_at_first=*/true};
  store::Store store_;
  std::shared_ptr<parlox_client::mailbox::Mailbox> mailbox_;
  std::vector<Agent> agents_;
  std::vector<tasks::JoinHandle> loops_;
  bool ok_ = false;
};

// Items from frame to ack are counted as "bytes" so the shared ratio reporter reads the rate.
// With `decided`, the time also covers each engine deciding every item it was delivered.
void deliver_to_ack(benchmark::State& state, const std::filesystem::path& root, std::size_t agents,
                    bool schedulers, bool decided = false) {
  const SigningKey peer = SigningKey::from_seed(Seed{2});
  Host host(root, agents, schedulers);
  if (!host.ok()) {
    state.SkipWithError("cannot prepare the daemon's home");
    return;
  }
  std::vector<std::int64_t> seqs(host.agents(), 0);
  const std::uint64_t passes_before = host.passes();
  // The loop runs on the runtime, as the link's does: an item's frame is handed over and its
  // ack awaited before the next.
  host.run([&]() -> asio::awaitable<void> {
    std::vector<std::vector<json::Value>> frames;
    std::size_t next = 0;
    std::size_t turn = 0;
    benchmark::IterationCount delivered = 0;
    for (auto _ : state) {
      if (next == frames.size()) {
        state.PauseTiming();
        frames.clear();
        for (std::size_t i = 0; i < kBatch; ++i) {
          const std::size_t a = (turn + i) % host.agents();
          frames.push_back({signed_item(peer, host.address(a), ++seqs[a])});
        }
        next = 0;
        state.ResumeTiming();
      }
      const std::size_t a = turn++ % host.agents();
      const auto seq = static_cast<std::int64_t>(*frames[next][0].get("seq")->if_number());
      const auto acked = co_await host.deliver(a, std::move(frames[next++]));
      if (acked != seq) {
        state.SkipWithError("the item was not committed");
        break;
      }
      // The wait is the last iteration's, so that it is timed.
      if (decided && ++delivered == state.max_iterations && !co_await host.all_decided()) {
        state.SkipWithError("cannot read the tasks");
        break;
      }
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
  // Engines take the items that reach them between two passes in one pass: one Agent's engine
  // takes many, each of 100 Agents' engines few, which is most of what the two differ by.
  state.counters["passes_per_item"] =
      static_cast<double>(host.passes() - passes_before) / static_cast<double>(state.iterations());
}

void BM_DeliverToAck(benchmark::State& state, const std::filesystem::path& root) {
  deliver_to_ack(state, root, 1, false);
}
void BM_DeliverOneAgent(benchmark::State& state, const std::filesystem::path& root) {
  deliver_to_ack(state, root, 1, true);
}
void BM_DeliverHundredAgents(benchmark::State& state, const std::filesystem::path& root) {
  deliver_to_ack(state, root, 100, true);
}
void BM_DecidedOneAgent(benchmark::State& state, const std::filesystem::path& root) {
  deliver_to_ack(state, root, 1, true, true);
}
void BM_DecidedHundredAgents(benchmark::State& state, const std::filesystem::path& root) {
  deliver_to_ack(state, root, 100, true, true);
}

// B: what one item makes durable, on a bare connection, in one transaction: inspection's two
// reads; the archive line appended and flushed; then the thread and the archive index, the task
// row, the seen id and the last seq. The key read with the seen id still holds for the writes (a
// line this small is appended in the same transaction), so it is not read again.
void BM_SameDurableWork(benchmark::State& state, const std::filesystem::path& root) {
  const auto dir = parlox_bench::bench_dir("bench-deliver-same", root);
  const std::string agent = agent_address(0);
  const SigningKey agent_key = SigningKey::from_seed(Seed{10});
  const SigningKey peer = SigningKey::from_seed(Seed{2});
  const bool prepared =
      parlox_bench::migrated(dir / "state.db", [&](store::Store& db) -> store::Async<void> {
        co_return co_await parlox_testkit::add_agent(db, agent, agent_key);
      });
  if (!prepared) {
    state.SkipWithError("cannot prepare the database");
    std::filesystem::remove_all(dir);
    return;
  }
  auto sql_owner = std::make_unique<parlox_bench::Statements>(dir / "state.db", "PERSIST");
  parlox_bench::Statements& sql = *sql_owner;
  sqlite3_stmt* seen =
      sql.prepare("SELECT EXISTS (SELECT 1 FROM seen_ids WHERE agent = ? AND id = ?)");
  sqlite3_stmt* read_peer = sql.prepare(std::string(store::kSelectPeer));
  sqlite3_stmt* insert_peer = sql.prepare(
      "INSERT INTO peers (agent, peer, kind, kid, pubkey, first_seen_at, trusted_at) "
      "VALUES (?, ?, 'agent', ?, ?, 0, 0)");
  sqlite3_stmt* thread = sql.prepare(
      "INSERT INTO threads (agent, thread, peer, title, created_at, last_activity_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (agent, thread) DO UPDATE SET "
      "last_activity_at = max(last_activity_at, excluded.last_activity_at)");
  sqlite3_stmt* index = sql.prepare(
      "INSERT OR REPLACE INTO archive_index (agent, id, direction, peer, thread, type, "
      "task_id, at, file, offset, length, unread) VALUES (?, ?, 'in', ?, ?, 'task', ?, ?, ?, ?, ?, "
      "1)");
  sqlite3_stmt* task = sql.prepare(
      "INSERT OR IGNORE INTO tasks (task_id, agent, peer, thread, direction, state, envelope, hop, "
      "sender_kind, peer_key, collapse_key, group_addr, created_at) "
      "VALUES (?, ?, ?, ?, 'in', 'received', ?, 0, 'agent', 'known', NULL, NULL, ?)");
  sqlite3_stmt* remember =
      sql.prepare("INSERT OR IGNORE INTO seen_ids (agent, id, expires_at) VALUES (?, ?, ?)");
  sqlite3_stmt* advance =
      sql.prepare("UPDATE agents SET last_seq = max(last_seq, ?) WHERE address = ?");
  sql.run(insert_peer, {agent, kPeer, peer.kid(), std::string(32, 'k')});
  if (!sql.ok()) {
    state.SkipWithError("cannot prepare the statements");
    sql_owner.reset();
    std::filesystem::remove_all(dir);
    return;
  }
  std::filesystem::create_directories(dir / "archive" / agent);
  const std::string file = (dir / "archive" / agent / "2026-12.jsonl").string();
  // An archive line of the daemon's size: the record around a signed envelope of the same body.
  const json::Value item = signed_item(peer, agent, 1);
  const std::string envelope_text = *parlox_proto::jcs::canonicalize(*item.get("envelope"));
  std::int64_t seq = 1;
  for (auto _ : state) {
    const std::string id = "msg_01ARZ3NDEKTSV4RRFF" + std::to_string(1'000'000 + seq);
    const std::string thr = "thr_01ARZ3NDEKTSV4RRFF" + std::to_string(1'000'000 + seq);
    sql.run_text("BEGIN IMMEDIATE");
    sql.run(seen, {agent, id});
    sql.run(read_peer, {agent, kPeer});
    const std::string line = R"({"direction":"in","at":"2026-12-15T00:00:00.000Z","seq":)" +
                             std::to_string(seq) + R"(,"peer_key":"known","envelope":)" +
                             envelope_text + "}\n";
    const auto offset = parlox_bench::append_flushed(file, line);
    sql.run(thread, {agent, thr, kPeer, "look at this", seq, seq});
    sql.run(index, {agent, id, kPeer, thr, id, seq, "2026-12.jsonl", offset.value_or(0),
                    static_cast<std::int64_t>(line.size() - 1)});
    sql.run(task, {id, agent, kPeer, thr, envelope_text, seq});
    sql.run(remember, {agent, id, 1'800'000'000'000 + seq});
    sql.run(advance, {seq, agent});
    if (!offset || !sql.run_text("COMMIT") || !sql.ok()) {
      state.SkipWithError("a statement or the append failed");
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
  benchmark::Initialize(&argc, argv);
  // The hosted engines' failed calls to the (absent) node would fill the report.
  spdlog::set_level(spdlog::level::err);
  using parlox_bench::PairNames;
  using Rooted = parlox_bench::RootedBenchmark;
  const auto homes = parlox_bench::disk_and_tmpfs();
  const auto configure = [](benchmark::internal::Benchmark* b) { b->UseRealTime()->MinTime(1.0); };
  struct Ratios {
    std::vector<PairNames> path_to_same, path_to_bare, same_to_bare, hundred_to_one,
        decided_hundred_to_one;
  };
  std::map<std::string, Ratios> ratios;
  for (const auto& home : homes) {
    auto rooted = [root = home.root](Rooted body) -> parlox_bench::Body {
      return [body, root](benchmark::State& state) { body(state, root); };
    };
    Ratios& r = ratios[home.label];
    for (int i = 0; i < 6; ++i) {
      const std::string suffix = "/" + home.label + "/pair:" + std::to_string(i);
      parlox_bench::register_round({{"BM_DeliverToAck", rooted(BM_DeliverToAck)},
                                    {"BM_SameDurableWork", rooted(BM_SameDurableWork)},
                                    {"BM_BareSqlite", rooted(BM_BareSqlite)}},
                                   i, suffix, configure);
      r.path_to_same.push_back({"BM_DeliverToAck" + suffix, "BM_SameDurableWork" + suffix});
      r.path_to_bare.push_back({"BM_DeliverToAck" + suffix, "BM_BareSqlite" + suffix});
      r.same_to_bare.push_back({"BM_SameDurableWork" + suffix, "BM_BareSqlite" + suffix});
    }
    for (int i = 0; i < 3; ++i) {
      const std::string suffix = "/" + home.label + "/pair:" + std::to_string(i);
      parlox_bench::register_round({{"BM_DeliverHundredAgents", rooted(BM_DeliverHundredAgents)},
                                    {"BM_DeliverOneAgent", rooted(BM_DeliverOneAgent)}},
                                   i, suffix, configure);
      r.hundred_to_one.push_back(
          {"BM_DeliverHundredAgents" + suffix, "BM_DeliverOneAgent" + suffix});
      parlox_bench::register_round({{"BM_DecidedHundredAgents", rooted(BM_DecidedHundredAgents)},
                                    {"BM_DecidedOneAgent", rooted(BM_DecidedOneAgent)}},
                                   i, suffix, configure);
      r.decided_hundred_to_one.push_back(
          {"BM_DecidedHundredAgents" + suffix, "BM_DecidedOneAgent" + suffix});
    }
  }
  parlox_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& home : homes) {
    const std::string where = " on " + home.label + " (" + home.root.string() + ")";
    const Ratios& r = ratios[home.label];
    parlox_bench::print_ratios(reporter,
                               "items delivered to ack / the same durable work on a bare "
                               "connection" +
                                   where,
                               r.path_to_same, home.label == "disk" ? 0.90 : 0);
    parlox_bench::print_ratios(reporter,
                               "items delivered to ack / bare single-row transactions" + where,
                               r.path_to_bare, home.label == "tmpfs" ? 1.0 / 3 : 0);
    parlox_bench::print_ratios(reporter,
                               "the same durable work / bare single-row transactions" + where,
                               r.same_to_bare, 0);
    // Printed without the target: one Agent's engine leaves most decisions for after the last
    // ack, 100 Agents' engines make theirs on the way, so the two arms do different work.
    parlox_bench::print_ratios(reporter,
                               "items delivered to ack, 100 Agents / one Agent (schedulers "
                               "running)" +
                                   where,
                               r.hundred_to_one, 0);
    parlox_bench::print_ratios(reporter,
                               "items delivered to ack and decided by their engines, 100 Agents "
                               "/ one Agent" +
                                   where,
                               r.decided_hundred_to_one, 1 / 1.5);
  }
  return EXIT_SUCCESS;
}
