// The WebSocket road of a real link against the fake node, with a handler that archives what
// it is handed in the mailbox on the caller's transaction, as the task engine's intake does:
// delivery, acknowledgement, redelivery after a lost ack, the bound on unanswered sends, and a
// row due in a far future.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "client/link/compose.hpp"
#include "client/link/outbox.hpp"
#include "client/link/shared_link.hpp"
#include "client/state/mailbox.hpp"
#include "proto/jcs.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/recording_handler.hpp"

namespace parlox_client::connection {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using parlox_proto::time::Timestamp;
using parlox_testkit::FakeNodeWs;
using parlox_testkit::IsOk;
using parlox_testkit::RecordingHandler;
using testing::ElementsAre;

constexpr const char* kAgent = "alice.owner@node.test";
constexpr const char* kPeer = "bob.other@node.test";

// Archives every accepted message and every sent one in the mailbox, then records the call.
class ArchivingHandler final : public Handler {
 public:
  explicit ArchivingHandler(mailbox::Mailbox& mailbox) : mailbox_(mailbox) {}

  store::Async<void> on_message(store::Transaction& tx, const inbound::Incoming& m) override {
    const mailbox::InboundMessage message{
        &m.envelope.raw, m.canonical,  m.seq,
        m.sender_kind,   m.sender_kid, std::string(inbound::peer_key_text(m.peer_key)),
        m.received_at};
    auto archived = co_await mailbox_.record_inbound(tx, kAgent, message);
    if (!archived) {
      co_return archived;
    }
    co_return co_await calls.on_message(tx, m);
  }
  store::Async<void> on_notice(store::Transaction& tx, const inbound::Notice& n) override {
    return calls.on_notice(tx, n);
  }
  store::Async<void> on_online() override { return calls.on_online(); }
  store::Async<void> on_sent(store::Transaction& tx, std::string_view envelope,
                             const Accepted& accepted) override {
    auto value = json::parse(envelope);
    if (!value) {
      co_return std::unexpected(error::Error::invalid("the sent envelope is not JSON"));
    }
    auto archived = co_await mailbox_.record_outbound(tx, kAgent, *value, std::string(envelope));
    if (!archived) {
      co_return archived;
    }
    co_return co_await calls.on_sent(tx, envelope, accepted);
  }
  asio::awaitable<void> on_send_failed(std::string id, NodeError e) override {
    return calls.on_send_failed(std::move(id), std::move(e));
  }

  RecordingHandler calls;

 private:
  mailbox::Mailbox& mailbox_;
};

class ArchivingLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    on_runtime([&]() -> asio::awaitable<void> {
      auto opened = co_await store::Store::open(dir_ / "state.db");
      EXPECT_THAT(opened, IsOk());
      store_ = *opened;
      EXPECT_THAT(co_await parlox_testkit::add_agent(store_, kAgent, *key_), IsOk());
      EXPECT_THAT(co_await RecordingHandler::install(store_), IsOk());
    });
    node_.add_agent(kAgent, key_->public_key().bytes());
    mailbox_ = std::make_unique<mailbox::Mailbox>(dir_ / "archive", store_);
    outbox_ = std::make_unique<Outbox>(parlox_testkit::identity_of(kAgent, *key_), store_);
    handler_ = std::make_shared<ArchivingHandler>(*mailbox_);
  }

  void start() {
    const LinkSettings settings{std::chrono::milliseconds(20), std::chrono::milliseconds(200),
                                std::chrono::milliseconds(2'000), std::chrono::milliseconds(2'000)};
    shared_ =
        std::make_shared<Shared>(config::NodeEndpoint{node_.domain(), "http://unused", node_.url()},
                                 settings, outbox_->inner());
    on_runtime([&]() -> asio::awaitable<void> {
      handle_.emplace(
          AgentHandle::start(io_.get_executor(), shared_, websocket_supervisor(handler_)));
      co_return;
    });
  }

  void TearDown() override {
    on_runtime([&]() -> asio::awaitable<void> {
      if (handle_) {
        co_await std::move(*handle_).shutdown();
      }
      co_await store_.close();
    });
    work_.reset();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  template <class F>
  void on_runtime(F body) {
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { co_await body(); }, asio::use_future)
        .get();
  }

  std::int64_t count(std::string_view sql) {
    std::int64_t n = -1;
    on_runtime([&]() -> asio::awaitable<void> {
      auto got = co_await parlox_testkit::scalar(store_, sql);
      EXPECT_THAT(got, IsOk());
      n = got.value_or(-1);
    });
    return n;
  }

  std::vector<std::string> committed_calls() {
    std::vector<std::string> out;
    on_runtime([&]() -> asio::awaitable<void> {
      auto got = co_await RecordingHandler::committed(store_);
      EXPECT_THAT(got, IsOk());
      out = got.value_or(std::vector<std::string>{});
    });
    return out;
  }

  // The lines of this month's archive file of the Agent (the only file expected there).
  std::vector<std::string> archive_lines() {
    const auto month = Timestamp::now().to_string().substr(0, 7);
    const auto folder = dir_ / "archive" / kAgent;
    std::vector<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(folder)) {
      files.push_back(f.path().filename().string());
    }
    EXPECT_THAT(files, ElementsAre(month + ".jsonl"));
    std::ifstream in(folder / (month + ".jsonl"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // A task from the peer, unsigned (the node signs it), and its id.
  static std::pair<std::string, std::string> task(const std::string& title) {
    compose::Draft draft(
        kAgent, "task",
        json::Object{{"title", title},
                     {"required_level", "L2"},
                     {"parts", json::Array{json::Object{{"kind", "text"}, {"text", "please"}}}}});
    auto u = compose::prepare(kPeer, std::move(draft)).value();
    u.value.if_object()->push_back({"created_at", Timestamp::now().to_string()});
    return {*parlox_proto::jcs::canonicalize(u.value), u.id};
  }

  static std::string message_call(const std::string& id, const char* peer_key, int seq) {
    return "message " + id + " " + peer_key + " seq=" + std::to_string(seq);
  }

  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() /
      ("parlox-archiving-link-" + std::to_string(::getpid()) + "-" +
       testing::UnitTest::GetInstance()->current_test_info()->name());
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
  FakeNodeWs node_{FakeNodeWs::Options{}};
  std::shared_ptr<const parlox_proto::keys::SigningKey> key_ =
      std::make_shared<const parlox_proto::keys::SigningKey>(
          *parlox_proto::keys::SigningKey::generate());
  store::Store store_;
  std::unique_ptr<mailbox::Mailbox> mailbox_;
  std::unique_ptr<Outbox> outbox_;
  std::shared_ptr<ArchivingHandler> handler_;
  std::shared_ptr<Shared> shared_;
  std::optional<AgentHandle> handle_;
};

// Each delivered task is archived, handed to the handler and committed; every deliver frame
// gets exactly one ack, naming its last item.
TEST_F(ArchivingLinkTest, DeliveredTasksAreArchivedCommittedAndAckedOncePerFrame) {
  start();
  ASSERT_TRUE(node_.wait_for([&] { return node_.authenticated() == 1; }));
  const auto [first, first_id] = task("one");
  const auto [second, second_id] = task("two");
  const auto [third, third_id] = task("three");
  EXPECT_EQ(node_.deliver(first), 1);
  ASSERT_TRUE(node_.wait_for([&] { return node_.acks().size() == 1; }));
  ASSERT_TRUE(node_.push(
      parlox_testkit::deliver_frame({node_.signed_item(2, second), node_.signed_item(3, third)})));
  ASSERT_TRUE(node_.wait_for([&] { return node_.acks().size() == 2; }));

  std::vector<std::string> acks;
  for (const auto& f : node_.frames()) {
    if (f.find(R"("op":"ack")") != std::string::npos) {
      acks.push_back(f);
    }
  }
  EXPECT_THAT(acks, ElementsAre(R"({"d":{"seq":1},"op":"ack"})", R"({"d":{"seq":3},"op":"ack"})"));
  const auto expected =
      ElementsAre(message_call(first_id, "first_seen", 1), message_call(second_id, "known", 2),
                  message_call(third_id, "known", 3));
  EXPECT_THAT(committed_calls(), expected);
  EXPECT_EQ(count("SELECT last_seq FROM agents"), 3);

  const auto lines = archive_lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string ids[] = {first_id, second_id, third_id};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(ids[i]);
    auto record = json::parse(lines[i]);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record->get("direction")->if_string(), "in");
    EXPECT_EQ(*record->get("envelope")->get("id")->if_string(), ids[i]);
    EXPECT_EQ(*record->get("envelope")->get("type")->if_string(), "task");
    EXPECT_NE(record->get("envelope")->get("sig"), nullptr);  // archived as signed
  }
  EXPECT_EQ(count("SELECT count(*) FROM archive_index WHERE direction = 'in' AND unread = 1 "
                  "AND task_id = id"),
            3);
}

// The ack of a committed frame is lost with the connection; the node replays the frame after
// the reconnect and the link recognises every item as seen: nothing reaches the handler or
// the archive twice, and the replayed frame is acknowledged.
TEST_F(ArchivingLinkTest, ItemsRedeliveredAfterALostAckAreDuplicates) {
  const auto [first, first_id] = task("one");
  const auto [second, second_id] = task("two");
  node_.set_replay_unacked(true);
  node_.drop_at_next_ack();
  // Logged before the Agent connects: the first session gets both in one frame.
  EXPECT_EQ(node_.deliver(first), 1);
  EXPECT_EQ(node_.deliver(second), 2);
  start();
  ASSERT_TRUE(node_.wait_for([&] { return !node_.acks().empty(); }));
  EXPECT_EQ(node_.authenticated(), 2);
  EXPECT_THAT(node_.acks(), ElementsAre(2));
  const auto auths = node_.auths();
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[0].since_seq, 0);
  EXPECT_EQ(auths[1].since_seq, 2);  // committed before the ack was lost

  const auto once =
      ElementsAre(message_call(first_id, "first_seen", 1), message_call(second_id, "known", 2));
  EXPECT_THAT(handler_->calls.calls(), testing::Contains("online"));
  std::vector<std::string> messages;
  for (const auto& c : handler_->calls.calls()) {
    if (c.starts_with("message ")) {
      messages.push_back(c);
    }
  }
  EXPECT_THAT(messages, once);
  EXPECT_THAT(committed_calls(), once);
  EXPECT_EQ(archive_lines().size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM archive_index"), 2);
}

// With the node holding its answers, exactly 16 "send" frames wait on one connection; each
// answer lets one more out, and once all are answered every row is gone and archived as sent.
TEST_F(ArchivingLinkTest, AtMostSixteenSendsAwaitAnAnswer) {
  node_.set_send_reply([](const FakeNodeWs::Sent&) { return std::string(); });
  start();
  ASSERT_TRUE(node_.wait_for([&] { return node_.authenticated() == 1; }));
  constexpr int kQueued = 20;
  on_runtime([&]() -> asio::awaitable<void> {
    auto tx = co_await store_.begin();
    CO_ASSERT_THAT(tx, IsOk());
    for (int i = 0; i < kQueued; ++i) {
      compose::Draft draft(
          kPeer, "text",
          json::Object{{"parts", json::Array{json::Object{{"kind", "text"},
                                                          {"text", "n" + std::to_string(i)}}}}});
      EXPECT_THAT(co_await outbox_->queue(*tx, std::move(draft)), IsOk());
    }
    EXPECT_THAT(co_await tx->commit(), IsOk());
  });
  outbox_->wake();
  ASSERT_TRUE(node_.wait_for([&] { return node_.sends().size() == 16; }));
  EXPECT_FALSE(
      node_.wait_for([&] { return node_.sends().size() > 16; }, std::chrono::milliseconds(300)));

  auto ok = [](const std::string& rid) {
    return R"({"op":"send.ok","rid":")" + rid + R"(","d":{"id":")" + rid + R"("}})";
  };
  ASSERT_TRUE(node_.push(ok(node_.sends().front().rid)));
  ASSERT_TRUE(node_.wait_for([&] { return node_.sends().size() == 17; }));
  EXPECT_FALSE(
      node_.wait_for([&] { return node_.sends().size() > 17; }, std::chrono::milliseconds(300)));
  EXPECT_EQ(node_.connections(), 1);

  node_.set_send_reply(nullptr);  // the rest are answered at once
  const auto held = node_.sends();
  for (std::size_t i = 1; i < held.size(); ++i) {
    ASSERT_TRUE(node_.push(ok(held[i].rid)));
  }
  ASSERT_TRUE(node_.wait_for([&] { return count("SELECT count(*) FROM outbox") == 0; }));
  EXPECT_EQ(node_.sends().size(), static_cast<std::size_t>(kQueued));
  EXPECT_EQ(count("SELECT count(*) FROM archive_index WHERE direction = 'out'"), kQueued);
  const auto lines = archive_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kQueued));
  std::set<std::string> archived;
  for (const auto& line : lines) {
    auto record = json::parse(line);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record->get("direction")->if_string(), "out");
    archived.insert(*record->get("envelope")->get("id")->if_string());
  }
  std::set<std::string> sent;
  for (const auto& s : node_.sends()) {
    sent.insert(s.rid);
  }
  EXPECT_EQ(archived, sent);
  EXPECT_EQ(committed_calls().size(), static_cast<std::size_t>(kQueued));
}

// A stop in the middle of a frame of many items does not wait for the rest: the link ends
// after the item at hand, and the items committed before the stop, and only those, are
// acknowledged, so that the node delivers the others again.
TEST_F(ArchivingLinkTest, AStopInALongFrameAcknowledgesTheCommittedItems) {
  start();
  ASSERT_TRUE(node_.wait_for([&] { return node_.authenticated() == 1; }));
  constexpr int kItems = 2'000;
  std::vector<std::string> items;
  for (int seq = 1; seq <= kItems; ++seq) {
    items.push_back(node_.signed_item(seq, task("t" + std::to_string(seq)).first));
  }
  ASSERT_TRUE(node_.push(parlox_testkit::deliver_frame(items)));
  ASSERT_TRUE(node_.wait_for([&] { return count("SELECT last_seq FROM agents") >= 1; }));
  on_runtime([&]() -> asio::awaitable<void> {
    co_await std::move(*handle_).shutdown();
    handle_.reset();
  });
  const std::int64_t committed = count("SELECT last_seq FROM agents");
  EXPECT_LT(committed, kItems);
  ASSERT_TRUE(node_.wait_for([&] { return !node_.acks().empty(); }));
  EXPECT_THAT(node_.acks(), ElementsAre(committed));
  EXPECT_EQ(count("SELECT count(*) FROM archive_index"), committed);
}

// The time this process has spent on a CPU.
std::chrono::milliseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000);
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A row held back until a moment beyond anything a timer holds (the node may name any retry
// time) is waited for as an idle link waits: the link neither spins nor holds back a row that
// is due now, and the far row stays queued.
TEST_F(ArchivingLinkTest, ARowDueInAFarFutureLeavesTheLinkIdle) {
  on_runtime([&]() -> asio::awaitable<void> {
    EXPECT_THAT(co_await store_.execute(
                    "INSERT INTO outbox (id, agent, envelope, next_attempt_at, created_at) "
                    "VALUES ('msg_01HZZZZZZZZZZZZZZZZZZZZZZ1', ?, '{}', 4000000000000000, 0)",
                    {std::string(kAgent)}),
                IsOk());
  });
  start();
  ASSERT_TRUE(node_.wait_for([&] { return node_.authenticated() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the work of coming online

  const auto wall_began = std::chrono::steady_clock::now();
  const auto cpu_began = cpu_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto cpu = cpu_time() - cpu_began;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - wall_began);
  // A link that re-reads its outbox without pause keeps a thread busy all along.
  EXPECT_LT(cpu, wall / 4) << cpu.count() << " ms of CPU in " << wall.count() << " ms";

  on_runtime([&]() -> asio::awaitable<void> {
    compose::Draft draft(
        kPeer, "text",
        json::Object{{"parts", json::Array{json::Object{{"kind", "text"}, {"text", "now"}}}}});
    auto tx = co_await store_.begin();
    CO_ASSERT_THAT(tx, IsOk());
    EXPECT_THAT(co_await outbox_->queue(*tx, std::move(draft)), IsOk());
    EXPECT_THAT(co_await tx->commit(), IsOk());
  });
  outbox_->wake();
  ASSERT_TRUE(node_.wait_for(
      [&] { return node_.sends().size() == 1 && count("SELECT count(*) FROM outbox") == 1; }));
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE id = 'msg_01HZZZZZZZZZZZZZZZZZZZZZZ1' AND "
                  "status = 'pending'"),
            1);
}

}  // namespace
}  // namespace parlox_client::connection
