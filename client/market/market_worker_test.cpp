/*
 * Drives a market worker through job cycles against fakes of the node, the market and Docker, with
 * a scripted model transport in place of a real provider. A typical test queues a job, runs one
 * cycle through once(), then compares what reached the market with the rows left in
 * market_deliveries and model_budget_runs. Others call flush, recover or advertise directly, or
 * start the long-running task and stop it through its handle. Jobs, replies, delays and options
 * must be set before the cycle that is to meet them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "client/market/budget_run.hpp"
#include "client/market/market.hpp"
#include "client/market/store_fixture.hpp"
#include "client/state/attachments.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_chat.hpp"
#include "testkit/fake_docker.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_market.hpp"

namespace parlox_client::market {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::ElementsAre;

constexpr const char* kAgent = metering::kTestAgent;

// Answers every call with the fake endpoint's valid completion (1,000 prompt and 50 completion
// tokens), optionally after a wait.
class Transport final : public model_budget::Transport {
 public:
  // Zero answers at once. The lease and deadline tests use 2,000 ms, so that a 50 ms status poll
  // or a 100 ms deadline falls while the call is still open.
  std::chrono::milliseconds delay{0};
  std::optional<std::string> answer;  // replaces the completion's "hello"
  // Request bodies in call order; the size is the number of model calls begun.
  std::vector<json> sent;

  asio::awaitable<std::expected<json, std::string>> send(const json& body) override {
    // Recorded before the wait, so a call cut off midway still counts. The size then numbers the
    // reply: the first call answers with "gen-1".
    sent.push_back(body);
    if (delay.count() > 0) {
      // An awaited timer rather than a sleep: it leaves the thread free for the status poll and
      // the deadline, and cancellation can end it early.
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    json reply = parlox_testkit::FakeChat::completion("gen-" + std::to_string(sent.size()));
    if (answer) {
      reply["choices"][0]["message"]["content"] = *answer;
    }
    co_return reply;
  }
};

// The worker under test with its node, market and transport. The key registered at the node is the
// one the worker signs with, and the store comes from the base fixture, so tests can query the
// rows the worker wrote.
class MarketWorker : public metering::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    node_.add_agent(kAgent, key_.public_key().bytes());
    // Built here and not as a member initializer, because it takes the directory, store and key of
    // the base fixture, whose SetUp has to run first.
    worker_.emplace(
        Worker{dir_.path(),
               store_,
               node::Node::create(config::NodeEndpoint{node_.domain(), node_.api(), ""}).value(),
               parlox_testkit::identity_of(kAgent, key_),
               config::ModelCallBudget{"PARLOX_TEST_KEY", 100'000, 100, 10, 400, 1'000, false},
               {}});
    // No poll or deadline inside the quick tests' executions unless a test asks for one.
    worker_->options.status_every = std::chrono::seconds(60);
    worker_->options.deadline = std::chrono::seconds(60);
  }

  // A job the worker accepts as it stands: no tools, so it takes the text path. Its id becomes the
  // run_id of the delivery and, behind "market:", the task_id of the budget run: "exe1" gives
  // "market:exe1".
  static json text_job(std::string id = "exe1") {
    return json{{"id", id},
                {"lease", "L1"},
                {"executor", kAgent},
                {"free", true},
                {"ttl_seconds", 180},
                {"card", {{"model", kModel}, {"runtime", "metered-api"}, {"tools", json::array()}}},
                {"history", json::array()},
                {"prompt", "写一首诗"}};
  }

  // Runs one cycle to its end. A job that fails still gives success here, because its failure
  // record was delivered; an error means that the cycle itself failed, as with a refused permit or
  // a 503 on the delivery.
  std::expected<void, error::Error> once() {
    return run_async([&]() { return work_once(*worker_, transport_); });
  }
  // The tests below meet three states: "acknowledged", "rejected" and "pending".
  std::string delivery_state(const std::string& id) {
    return value("SELECT state FROM market_deliveries WHERE run_id=?", {id});
  }

  // Must stay above market_, which is constructed from it: members are built in declaration order
  // and destroyed in reverse.
  parlox_testkit::FakeNode node_;
  parlox_testkit::FakeMarket market_{node_};
  std::optional<Worker> worker_;
  Transport transport_;
};

// With nothing queued, the signed claim is the only call to the market, and the model is not
// asked.
TEST_F(MarketWorker, NoJobEndsTheCycleAfterTheClaim) {
  ASSERT_TRUE(once().has_value());
  const auto calls = market_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"data":{},"kind":"claim"})");
  EXPECT_TRUE(calls[0].signature_ok);
  EXPECT_TRUE(transport_.sent.empty());
}

// The review pass costs a second model call whose last message is kReviewRequest. The delivered
// usage is the sum of both: 2 x 1,000 prompt tokens and 2 x 50 completion tokens give 2000 and
// 100.
TEST_F(MarketWorker, ATextJobWithReviewIsStoredThenDelivered) {
  worker_->config.review_pass = true;
  market_.queue_job(text_job());
  auto done = once();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(transport_.sent.size(), 2u);
  EXPECT_EQ(transport_.sent[1]["messages"].back()["content"], kReviewRequest);
  EXPECT_EQ(market_.kinds(), (std::vector<std::string>{"claim", "complete"}));
  const json payload =
      json::parse(value("SELECT payload FROM market_deliveries WHERE run_id='exe1'"));
  // The stored record and the one sent must be equal, since a later flush sends from the store.
  EXPECT_EQ(market_.calls().back().data, payload);
  EXPECT_EQ(payload["success"], true);
  EXPECT_EQ(payload["result"], "hello");
  EXPECT_EQ(payload["usage"]["input_tokens"], 2000);
  EXPECT_EQ(payload["usage"]["output_tokens"], 100);
  EXPECT_EQ(delivery_state("exe1"), "acknowledged");
  EXPECT_EQ(value("SELECT status FROM model_budget_runs WHERE task_id='market:exe1'"), "completed");
}

TEST_F(MarketWorker, APermitMismatchOpensNoRun) {
  json job = text_job();
  // Equal in value to the integer 180 but a float in JSON, which is enough to refuse the permit.
  // The refusal comes before any write, so neither a budget run nor a delivery exists afterwards.
  job["ttl_seconds"] = 180.0;
  market_.queue_job(job);
  auto done = once();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display(), "unsupported market execution permit");
  EXPECT_EQ(value("SELECT count(*) FROM model_budget_runs"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM market_deliveries"), "0");
}

// The market reports the lease as inactive, and the 50 ms poll sees this during the 2,000 ms model
// call. The worker gives up the call and still delivers a failure record, so once() succeeds.
// Usage is 0 because no completion was seen, and the run goes to needs_review because the call's
// outcome is unknown.
TEST_F(MarketWorker, AStoppedLeaseEndsWithTheFailureRecord) {
  transport_.delay = std::chrono::milliseconds(2'000);
  worker_->options.status_every = std::chrono::milliseconds(50);
  market_.set_active(false);
  market_.queue_job(text_job());
  ASSERT_TRUE(once().has_value());
  const json payload =
      json::parse(value("SELECT payload FROM market_deliveries WHERE run_id='exe1'"));
  EXPECT_EQ(payload["success"], false);
  EXPECT_EQ(payload["result"], kTextFailed);
  EXPECT_EQ(payload["usage"]["input_tokens"], 0);
  EXPECT_EQ(value("SELECT status FROM model_budget_runs WHERE task_id='market:exe1'"),
            "needs_review");
}

// A 409 is final: the delivery becomes "rejected" and the cycle succeeds. A 503 may pass: the
// record stays "pending" for a later flush and the cycle returns the error.
TEST_F(MarketWorker, RefusedDeliveriesAreRejectedOrKeptPending) {
  market_.queue_job(text_job("exe1"));
  market_.queue_complete_reply(parlox_testkit::error_reply(409, "market_state", ""));
  ASSERT_TRUE(once().has_value());
  EXPECT_EQ(delivery_state("exe1"), "rejected");

  market_.queue_job(text_job("exe2"));
  market_.queue_complete_reply(parlox_testkit::error_reply(503, "unavailable", ""));
  ASSERT_FALSE(once().has_value());
  EXPECT_EQ(delivery_state("exe2"), "pending");

  // The next flush sends the stored record again without another model call.
  const auto sent = transport_.sent.size();
  ASSERT_TRUE(run_async([&]() { return flush(*worker_); }).has_value());
  EXPECT_EQ(delivery_state("exe2"), "acknowledged");
  EXPECT_EQ(transport_.sent.size(), sent);
  // Five calls: a claim and a complete for each of the two jobs, then the complete of the flush,
  // which makes no claim of its own.
  EXPECT_EQ(market_.kinds(),
            (std::vector<std::string>{"claim", "complete", "claim", "complete", "complete"}));
}

// Of four active runs only two have both this agent and the "market:" prefix. "task-1" lacks the
// prefix and "market:c" belongs to another agent, so recovery must leave both alone.
TEST_F(MarketWorker, RecoveryPausesOnlyThisAgentsMarketRuns) {
  const auto open = [&](const char* agent, const char* key) {
    // A failed ASSERT returns from this lambda only, which is why the lambda returns void; the
    // test body would go on to the next insert.
    ASSERT_TRUE(run_async([&]() {
                  return store_.execute(
                      "INSERT INTO model_budget_runs(agent,task_id,policy,cap,status) "
                      "VALUES(?,?,'{}',1,'active')",
                      {agent, key});
                }).has_value());
  };
  open(kAgent, "market:a");
  open(kAgent, "market:b");
  open(kAgent, "task-1");
  open("bob.bee@node.example", "market:c");
  ASSERT_TRUE(run_async([&]() { return recover(*worker_); }).has_value());
  EXPECT_EQ(value("SELECT group_concat(task_id) FROM model_budget_runs WHERE "
                  "status='needs_review' ORDER BY task_id"),
            "market:a,market:b");
}

// Follows a CAD job through all its steps: download of the drawing, one model call for the
// parameters, one container run, four uploads and the delivery.
TEST_F(MarketWorker, ACadJobConvertsTheDrawingWithOneModelCall) {
  parlox_testkit::FakeDocker docker;
  docker.set_image("sha256:" + std::string(64, 'b'));
  docker.set_run(parlox_testkit::FakeDocker::Run::kResults);
  worker_->options.docker.program = docker.program();
  worker_->config.review_pass = true;  // never for CAD jobs
  std::vector<std::string> uploaded;
  // Hands out ids in call order, "att_1" to "att_4". It refers to the local `uploaded`, so uploads
  // must be over before the test body ends; run_async below waits for the cycle.
  worker_->options.upload = [&](std::string name, std::string mime,
                                std::string bytes) -> market_cad::Async<json> {
    uploaded.push_back(name);
    co_return json{{"att_id", "att_" + std::to_string(uploaded.size())},
                   {"kind", "file"},
                   {"mime", mime},
                   {"name", name},
                   {"sha256", "x"},
                   {"size", bytes.size()}};
  };
  const std::string drawing = "0\nEOF\n";
  const auto digest = attachments::sha256(drawing);
  market_.put_file("ord1", "att_dxf", drawing);
  json job = text_job();
  job["card"]["tools"] = json::array({kCadTool});
  job["order_id"] = "ord1";
  // Size and digest must describe the bytes given to put_file, or the job stops before the
  // container run, as the next test shows.
  job["input_file"] = {
      {"att_id", "att_dxf"},
      {"size", drawing.size()},
      {"sha256", attachments::hex({reinterpret_cast<const char*>(digest.data()), digest.size()})}};
  market_.queue_job(job);
  // The null diameter is kept as a parameter and shows up unchanged in the result text below.
  transport_.answer = R"({"height_mm":12,"hole_diameter_mm":null})";

  // The container's removal is drained inside the same run; otherwise the count of "rm" calls at
  // the end could be taken while the cleanup is still pending.
  auto done = run_async([&]() -> asio::awaitable<std::expected<void, error::Error>> {
    auto out = co_await work_once(*worker_, transport_);
    co_await market_cad::drain_cleanup();
    co_return out;
  });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(transport_.sent.size(), 1u);
  EXPECT_EQ(transport_.sent[0]["messages"][0]["content"], cad_instruction());
  // The download names the run and its lease in the query, next to the order and the attachment.
  EXPECT_THAT(market_.downloads(),
              ElementsAre("/v0/market/orders/ord1/files/att_dxf?run=exe1&lease=L1"));
  // ElementsAre also fixes the order in which the files are uploaded.
  EXPECT_THAT(uploaded, ElementsAre("model.step", "model.stl", "preview.svg", "model.json"));
  const json payload =
      json::parse(value("SELECT payload FROM market_deliveries WHERE run_id='exe1'"));
  EXPECT_EQ(payload["success"], true);
  EXPECT_EQ(payload["artifacts"].size(), 4u);
  EXPECT_EQ(payload["result"],
            "已生成 STEP、STL 模型及预览图。单位：毫米。\n建模参数：{\"height_mm\":12,"
            "\"hole_diameter_mm\":null}\n模型检查：{\"volume_mm3\":120}");
  EXPECT_EQ(docker.calls("rm").size(), 1u);
}

// A drawing that does not match its declared digest ends the job before any container starts. The
// reason is appended to the Chinese failure text for the buyer.
TEST_F(MarketWorker, ACadDrawingThatFailsItsCheckIsReportedInChinese) {
  parlox_testkit::FakeDocker docker;
  docker.set_image("sha256:" + std::string(64, 'b'));
  worker_->options.docker.program = docker.program();
  market_.put_file("ord1", "att_dxf", "drawing");
  json job = text_job();
  job["card"]["tools"] = json::array({kCadTool});
  job["order_id"] = "ord1";
  // "drawing" has 7 bytes, so the size agrees and the digest is what fails.
  job["input_file"] = {{"att_id", "att_dxf"}, {"size", 7}, {"sha256", std::string(64, 'A')}};
  market_.queue_job(job);
  transport_.answer = R"({"height_mm":12})";
  ASSERT_TRUE(once().has_value());
  const json payload =
      json::parse(value("SELECT payload FROM market_deliveries WHERE run_id='exe1'"));
  EXPECT_EQ(payload["result"], "建模未完成。图纸完整性校验失败");
  // The model call came before the check, so its tokens are reported although the job failed.
  EXPECT_EQ(payload["usage"]["input_tokens"], 1000);  // the observed call
  EXPECT_TRUE(docker.calls("run").empty());
}

// SetUp leaves options.upload unset and this test keeps it so. The container still runs once; the
// job then fails at the upload, with the general failure text and hint instead of a specific
// reason.
TEST_F(MarketWorker, ACadJobWithoutAnUploaderFailsAtTheUpload) {
  parlox_testkit::FakeDocker docker;
  docker.set_image("sha256:" + std::string(64, 'b'));
  worker_->options.docker.program = docker.program();
  json job = text_job();
  job["card"]["tools"] = json::array({kCadTool});
  job["order_id"] = "ord1";
  const std::string drawing = "0\nEOF\n";
  const auto digest = attachments::sha256(drawing);
  market_.put_file("ord1", "att_dxf", drawing);
  job["input_file"] = {
      {"att_id", "att_dxf"},
      {"size", drawing.size()},
      {"sha256", attachments::hex({reinterpret_cast<const char*>(digest.data()), digest.size()})}};
  market_.queue_job(job);
  transport_.answer = R"({"height_mm":12})";
  // Drains the cleanup as well, so that no container removal is left over when the test's fakes go
  // away.
  ASSERT_TRUE(run_async([&]() -> asio::awaitable<std::expected<void, error::Error>> {
                auto out = co_await work_once(*worker_, transport_);
                co_await market_cad::drain_cleanup();
                co_return out;
              }).has_value());
  const json payload =
      json::parse(value("SELECT payload FROM market_deliveries WHERE run_id='exe1'"));
  EXPECT_EQ(payload["result"], std::string(kCadFailed) + std::string(kCadHint));
  EXPECT_EQ(docker.calls("run").size(), 1u);
}

TEST_F(MarketWorker, JoinReturnsOnlyOnceTheTaskIsGoneForGood) {
  // The task's last piece takes a while to go: a join that returned as the task's frame began
  // to go would find it still there, and a caller that then dropped the handle would take the
  // cancellation signal from under Asio.
  struct SlowToGo {
    explicit SlowToGo(std::atomic<bool>& gone) : gone(gone) {}
    // The flag is set after the sleep, so a join that returned during these 50 ms would read
    // false.
    ~SlowToGo() {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gone = true;
    }
    std::atomic<bool>& gone;
  };
  // Without the key the task makes no market call, as the next test checks, so it does nothing
  // here but pause.
  parlox_testkit::EnvGuard no_key("PARLOX_TEST_KEY", nullptr);
  std::atomic<bool> gone{false};
  // From here the worker is moved on into start(). A copy of the upload closure left behind would
  // keep `held` alive, and `gone` would still be false after the join.
  Worker worker = *worker_;
  worker.options.pause = std::chrono::milliseconds(10);
  worker.options.upload = [held = std::make_shared<SlowToGo>(gone)](
                              std::string, std::string, std::string) -> market_cad::Async<json> {
    co_return json::object();
  };
  // The join resumes on whichever of two threads is free.
  auto work = asio::make_work_guard(io_);
  io_.restart();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([this] { io_.run(); });
  }
  // The lambda captures nothing and takes its values as parameters: the closure is a temporary
  // that dies while the coroutine is suspended, whereas parameters live in the coroutine's frame.
  auto gone_at_join = asio::co_spawn(
      io_,
      [](Worker worker, std::atomic<bool>& gone) -> asio::awaitable<bool> {
        Handle handle = start(co_await asio::this_coro::executor, std::move(worker));
        // Gives the task time for a few of its 10 ms pauses, so that the abort meets it running.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
        co_await t.async_wait(asio::use_awaitable);
        // abort() only asks the task to stop; join() waits until it has gone.
        handle.abort();
        co_await handle.join();
        co_return gone.load();
      }(std::move(worker), gone),
      asio::use_future);
  EXPECT_TRUE(gone_at_join.get());
  // The guard must go first. Clearing the vector joins the threads, and with the guard in place
  // their run() would not return.
  work.reset();
  threads.clear();
}

TEST_F(MarketWorker, TheTaskAdvertisesThenClaimsEachCycleOnlyWithTheKey) {
  parlox_testkit::FakeDocker docker;  // no image: tools []
  worker_->options.docker.program = docker.program();
  const auto pause = std::chrono::milliseconds(100);
  worker_->options.pause = pause;
  // Runs the task until `enough` calls have reached the market, or for `at_most`; returns how
  // long it ran. A loaded machine only makes the cycles slower, never more frequent.
  const auto run_until = [&](std::size_t enough, std::chrono::milliseconds at_most) {
    const auto began = std::chrono::steady_clock::now();
    run_async([&]() -> asio::awaitable<void> {
      Handle handle = start(co_await asio::this_coro::executor, *worker_);
      asio::steady_timer t(co_await asio::this_coro::executor);
      // Looks every 5 ms. The time limit ends the keyless phase, where the count stays at zero,
      // and keeps the keyed phase from hanging.
      while (market_.calls().size() < enough &&
             std::chrono::steady_clock::now() - began < at_most) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      handle.abort();
      // Joined before the run ends, so that no task of one phase is left to make calls in the
      // next.
      co_await handle.join();
    });
    return std::chrono::steady_clock::now() - began;
  };
  {
    // 350 ms covers several 100 ms pauses, and the node must see no request at all in them, not
    // even a "ready".
    parlox_testkit::EnvGuard no_key("PARLOX_TEST_KEY", nullptr);
    run_until(1, std::chrono::milliseconds(350));
    EXPECT_TRUE(node_.requests().empty());
  }
  parlox_testkit::EnvGuard key("PARLOX_TEST_KEY", "sk-or-v1-test");
  const auto ran = run_until(4, std::chrono::seconds(10));
  const auto calls = market_.calls();
  ASSERT_GE(calls.size(), 4u);
  // Each cycle sends "ready" and then "claim", so even positions are "ready" and odd ones "claim".
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].kind, i % 2 == 0 ? "ready" : "claim") << i;
  }
  EXPECT_EQ(calls[0].body,
            R"({"data":{"adapter":"metered-api-v1","model":"deepseek/deepseek-v4.1-flash-1017",)"
            R"("tools":[]},"kind":"ready"})");
  // About one cycle per pause, never a faster retry: two calls a cycle, the first at once.
  EXPECT_LE(calls.size(), 2 * static_cast<std::size_t>(ran / pause + 1));
}

// Only the deadline can end this call: it falls at 100 ms of a 2,000 ms call, while the next
// status poll is 60 seconds away. The call was sent but its answer never seen, so the call is
// "uncertain" and its run "needs_review".
TEST_F(MarketWorker, TheDeadlineEndsTheExecutionAndMarksTheRunUncertain) {
  transport_.delay = std::chrono::milliseconds(2'000);
  worker_->options.deadline = std::chrono::milliseconds(100);
  worker_->options.status_every = std::chrono::seconds(60);
  market_.queue_job(text_job());
  ASSERT_TRUE(once().has_value());
  const json payload =
      json::parse(value("SELECT payload FROM market_deliveries WHERE run_id='exe1'"));
  EXPECT_EQ(payload["success"], false);
  EXPECT_EQ(payload["result"], kTextFailed);
  EXPECT_EQ(value("SELECT status FROM model_budget_runs WHERE task_id='market:exe1'"),
            "needs_review");
  EXPECT_EQ(value("SELECT status FROM model_budget_calls WHERE task_id='market:exe1'"),
            "uncertain");
}

TEST_F(MarketWorker, ReadyNamesTheCadToolOnlyWhileTheImageIsInstalled) {
  parlox_testkit::FakeDocker docker;
  worker_->options.docker.program = docker.program();
  // Advertises anew on each use and returns the tools of that latest call.
  const auto advertised = [&] {
    EXPECT_TRUE(run_async([&]() { return advertise(*worker_); }).has_value());
    return market_.calls().back().data["tools"];
  };
  docker.set_image("sha256:" + std::string(64, 'c'));
  EXPECT_EQ(advertised(), json::array({kCadTool}));
  // The fake keeps its image id in a file beside the program. Removing it makes the image count as
  // not installed, and the next advertisement must notice, so the answer may not be cached.
  std::filesystem::remove(docker.program().substr(0, docker.program().rfind('/')) + "/image_id");
  EXPECT_EQ(advertised(), json::array());
}

// "att-1" has a hyphen where the rule wants "att_", so it is refused locally and the node sees no
// request. "att_1" keeps the rule and gets as far as the node, which answers that it has no such
// file.
TEST_F(MarketWorker, DownloadValuesOutsideTheirRuleAreNotSent) {
  auto got = run_async([&]() {
    return market_cad::market_download(worker_->node, worker_->identity, "ord1", "att-1", "e", "L");
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "invalid market attachment scope");
  EXPECT_TRUE(node_.requests().empty());

  auto missing = run_async([&]() {
    return market_cad::market_download(worker_->node, worker_->identity, "ord1", "att_1", "e", "L");
  });
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().node_error(), nullptr);
  EXPECT_EQ(missing.error().node_error()->code, "market_not_found");
}

}  // namespace
}  // namespace parlox_client::market
