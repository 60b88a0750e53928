// One discovery worker pass (a turn picked, claimed from the fake node, written and reviewed by
// a fake responder, queued with its row marked) over a table holding 100,000 answered turns in
// 10,000 sessions, against the same pass over an empty table. The pick reads the pending turn
// of the first session, so the answered rows must not be walked. Prints passes per second and
// the time ratio (full / empty), target 1.1 or less.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/ratio_reporter.hpp"
#include "client/discovery/worker.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_discovery.hpp"
#include "testkit/fake_responder.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using parlox_testkit::EngineHome;
using parlox_testkit::FakeResponder;

// `?` rows, ten per session (in sessions that sort before every new one): the Agent's eight
// answered turns and the closed marker, and a turn another Agent answered.
constexpr const char* kAnsweredRows =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
    "INSERT INTO discovery_inbox (agent, session, seq, state) SELECT "
    "CASE WHEN i % 10 = 9 THEN 'carol.x@node.test' ELSE ? END, printf('thr_0%025d', i / 10), "
    "CASE WHEN i % 10 < 8 THEN i % 10 WHEN i % 10 = 8 THEN -1 ELSE 0 END, "
    "CASE WHEN i % 10 = 8 THEN 'closed' ELSE 'queued' END FROM n";

// Passes are counted as "bytes" so the shared ratio reporter can read the rate.
void BM_Pass(benchmark::State& state) {
  parlox_testkit::FakeNode node;
  parlox_testkit::FakeDiscovery discovery(node);
  EngineHome home("", 2, node.api());
  node.add_agent(parlox_testkit::kEngineAgent, home.key().public_key().bytes());
  if (state.range(0) > 0) {
    home.execute(kAnsweredRows, {std::int64_t{state.range(0)}, parlox_testkit::kEngineAgent});
  }
  const auto identity = parlox_testkit::identity_of(parlox_testkit::kEngineAgent, home.key());
  auto inbox = std::make_shared<parlox_client::discovery_channel::Inbox>(
      parlox_client::node::Node::create({node.domain(), node.api(), ""}).value(), identity,
      home.store(), true);
  const parlox_client::connection::Outbox outbox(identity, home.store());
  FakeResponder responder;
  std::int64_t n = 0;
  for (auto _ : state) {
    char session[40];
    std::snprintf(session, sizeof session, "thr_7%025lld", static_cast<long long>(n++));
    discovery.set_claim(
        session, 0,
        json{
            {"execute", true}, {"messages", json::array()}, {"peer", parlox_testkit::kEnginePeer}});
    responder.script({FakeResponder::text("你好呀", 10, 4),
                      FakeResponder::text(R"({"action":"keep","text":""})", 5, 1)});
    home.execute("INSERT INTO discovery_inbox (agent, session, seq) VALUES (?, ?, 0)",
                 {parlox_testkit::kEngineAgent, std::string(session)});
    home.run([&]() -> asio::awaitable<void> {
      auto answered = co_await parlox_client::discovery_channel::work_once(inbox, responder, outbox,
                                                                           home.home(), {});
      if (!answered || !*answered) {
        std::fprintf(stderr, "pass failed\n");
        std::abort();
      }
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Pass)->Arg(100'000)->Arg(0)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto [full, empty] = parlox_bench::run_pair(
      argc, argv, "BM_Pass/100000/min_time:1.000/real_time", "BM_Pass/0/min_time:1.000/real_time");
  if (full > 0 && empty > 0) {
    std::printf(
        "discovery worker pass: %.0f passes/s over 100,000 answered turns, %.0f over none; "
        "time ratio %.2f (target 1.1 or less)\n",
        full, empty, empty / full);
  }
  return 0;
}
