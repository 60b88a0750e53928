// The engine as the real handler of a running link: signed envelopes delivered by the fake
// node over the WebSocket road are recorded, acknowledged and deduplicated.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "client/link/compose.hpp"
#include "client/link/inbound.hpp"
#include "client/link/shared_link.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/base64url.hpp"
#include "proto/jcs.hpp"
#include "proto/sign.hpp"
#include "proto/time.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/frame_node.hpp"
#include "testkit/peak_memory.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using parlox_testkit::EngineHome;
using parlox_testkit::FakeNodeWs;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using parlox_testkit::PeerMessage;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kStranger = "eve.other@node.test";
// The receive time the large items carry, and so the archive file their line goes to.
constexpr const char* kReceivedAt = "2026-11-05T00:00:00.000Z";
constexpr const char* kArchiveFile = "2026-11.jsonl";

// A home whose Agent is woken by the peer's texts, so a text makes a task row beside its
// archive line.
std::string woken_by_peer() {
  return std::string("[[agent]]\naddress = \"") + kEngineAgent + "\"\n[agent.peer.\"" +
         kEnginePeer + "\".wake_on_text]\nlevel = \"L1\"\n";
}

// A delivered item: a message of `type` with `body` from the peer, signed now with `key`,
// carrying kReceivedAt. Our own client never sends more than 64 KiB; a peer's client may.
json::Value signed_item(const parlox_proto::keys::SigningKey& key, const char* type,
                        json::Object body) {
  auto draft = compose::prepare(kEnginePeer, compose::Draft(kEngineAgent, type, std::move(body)));
  json::Value envelope = std::move(draft.value().value);
  envelope.if_object()->push_back({"created_at", parlox_proto::time::Timestamp::now().to_string()});
  return json::Object{
      {"seq", 1},
      {"envelope",
       parlox_proto::sign::sign(parlox_proto::sign::kEnvelopeDomain, envelope, key).value()},
      {"sender",
       json::Object{{"kind", "agent"},
                    {"kid", key.kid()},
                    {"pubkey", parlox_proto::base64url::encode(key.public_key().bytes())}}},
      {"received_at", kReceivedAt}};
}

json::Array text_parts(std::size_t bytes) {
  return json::Array{json::Object{{"kind", "text"}, {"text", std::string(bytes, 'a')}}};
}

// A text of `bytes` letters.
json::Value text_item(const parlox_proto::keys::SigningKey& key, std::size_t bytes) {
  return signed_item(key, "text", json::Object{{"parts", text_parts(bytes)}});
}

// A task whose text is `bytes` letters.
json::Value task_item(const parlox_proto::keys::SigningKey& key, std::size_t bytes) {
  return signed_item(
      key, "task",
      json::Object{{"parts", text_parts(bytes)}, {"required_level", "L1"}, {"title", "t"}});
}

// The link's delivery of `frame` to the home's engine, run on the home's runtime; the frame is
// handed over as the session hands it.
std::future<std::expected<std::optional<std::int64_t>, Error>> deliver(
    EngineHome& home, std::vector<json::Value> frame) {
  auto shared = std::make_shared<connection::Shared>(
      config::NodeEndpoint{}, connection::LinkSettings{}, home.engine().outbox.inner());
  return asio::co_spawn(
      asio::make_strand(home.io()),
      [&home, frame = std::move(frame),
       shared]() mutable -> store::Async<std::optional<std::int64_t>> {
        co_return co_await connection::deliver(*shared, home.manager(), std::move(frame));
      },
      asio::use_future);
}

TEST(LinkIntake, DeliveredTaskIsReceivedOnceAndCancelledOnlyByItsSender) {
  EngineHome home;
  home.clock().set(static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis()));
  FakeNodeWs node{FakeNodeWs::Options{}};
  node.add_agent(kEngineAgent, home.key().public_key().bytes());
  const connection::LinkSettings settings{
      std::chrono::milliseconds(20), std::chrono::milliseconds(200),
      std::chrono::milliseconds(2'000), std::chrono::milliseconds(2'000)};
  auto shared = std::make_shared<connection::Shared>(
      config::NodeEndpoint{node.domain(), "http://unused", node.url()}, settings,
      home.engine().outbox.inner());
  auto handler = std::make_shared<TaskManager>(home.manager());
  std::optional<connection::AgentHandle> handle;
  home.run([&]() -> asio::awaitable<void> {
    handle.emplace(connection::AgentHandle::start(asio::make_strand(home.io()), shared,
                                                  connection::websocket_supervisor(handler)));
    co_return;
  });
  ASSERT_TRUE(node.wait_for([&] { return node.authenticated() == 1; }));
  const auto delivered = [&](const std::string& envelope) {
    const auto before = node.acks().size();
    node.deliver(envelope);
    return node.wait_for([&] { return node.acks().size() == before + 1; });
  };

  const std::string task = home.envelope_text(
      PeerMessage("task", *json::parse(R"({"title":"t","required_level":"L1",)"
                                       R"("parts":[{"kind":"text","text":"go"}]})"))
          .with_id(kTaskId)
          .in_thread(kThread));
  ASSERT_TRUE(delivered(task));
  EXPECT_THAT(home.rows("SELECT task_id, peer, state, peer_key, cancel_requested FROM tasks"),
              ElementsAre(ElementsAre(kTaskId, kEnginePeer, "received", "first_seen", "0")));
  EXPECT_TRUE(home.engine().wake.try_acquire());
  const auto once = home.rows("SELECT * FROM tasks");

  ASSERT_TRUE(delivered(task));
  EXPECT_EQ(home.rows("SELECT * FROM tasks"), once);
  EXPECT_FALSE(home.engine().wake.try_acquire());  // a duplicate never reaches the engine

  const auto cancel = [&](const char* from) {
    return home.envelope_text(
        PeerMessage("task.cancel", *json::parse(std::string(R"({"task_id":")") + kTaskId + "\"}"))
            .sender(from)
            .in_thread(kThread));
  };
  ASSERT_TRUE(delivered(cancel(kStranger)));
  EXPECT_EQ(home.scalar("SELECT cancel_requested FROM tasks"), 0);
  ASSERT_TRUE(delivered(cancel(kEnginePeer)));
  EXPECT_EQ(home.scalar("SELECT cancel_requested FROM tasks"), 1);

  home.run([&]() -> asio::awaitable<void> { co_await std::move(*handle).shutdown(); });
}

// The engine's loop, running until the end of the scope as in the daemon, its store's readers
// open.
class RunningEngine {
 public:
  explicit RunningEngine(EngineHome& home)
      : home_(home), loop_(home.manager().start(home.io().get_executor())) {
    for (int i = 0; i < 10000 && home.engine().pass.load() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;
  ~RunningEngine() {
    home_.manager().request_stop();
    home_.run([&]() -> asio::awaitable<void> {
      co_await loop_.join();
      co_await home_.manager().stop();
    });
  }

 private:
  EngineHome& home_;
  tasks::JoinHandle loop_;
};

// The Agent's WebSocket link to a node on loopback, with the engine as its handler, online from
// construction to the end of the scope. The node writes a frame from a buffer made before and
// kept after, so what this process holds for the frame is the Agent's side alone.
class SocketLink {
 public:
  explicit SocketLink(EngineHome& home) : home_(home) {
    auto shared = std::make_shared<connection::Shared>(
        config::NodeEndpoint{"node.test", "http://unused", node_.url()}, connection::LinkSettings{},
        home.engine().outbox.inner());
    auto handler = std::make_shared<TaskManager>(home.manager());
    home.run([&]() -> asio::awaitable<void> {
      handle_.emplace(connection::AgentHandle::start(asio::make_strand(home.io()), shared,
                                                     connection::websocket_supervisor(handler)));
      co_return;
    });
    for (int i = 0; i < 60000 && !node_.online(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;
  ~SocketLink() {
    home_.run([&]() -> asio::awaitable<void> { co_await std::move(*handle_).shutdown(); });
  }

  bool online() const { return node_.online(); }

  // Writes `frame` (one delivered item) and waits until the link has acknowledged it.
  bool deliver(std::shared_ptr<const std::string> frame) {
    node_.write(std::move(frame));
    for (int i = 0; i < 60000 && node_.acks() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return node_.acks() == 1;
  }

 private:
  EngineHome& home_;
  parlox_testkit::FrameNode node_;
  std::optional<connection::AgentHandle> handle_;
};

// Resident memory, not allocations: what the allocator keeps and the store's pages count too.
// A message's text of 10 MB is held at once as the received object, its typed body and its
// canonical text, and once more by SQLite while it writes the row. The engine's pass, woken by
// the commit, rejects a task that large (its envelope cannot be read back) after reading its
// row. The item reaches the engine as the session hands it over, or read from a real socket by
// the Agent's WebSocket link, transport and all.
TEST(LinkIntake, ALargeItemIsTakenInHoldingUnderFiveTimesItsSize) {
  if (auto why = parlox_testkit::PeakMemory::unmeasurable()) {
    GTEST_SKIP() << *why;
  }
  struct Case {
    const char* name;
    json::Value (*item)(const parlox_proto::keys::SigningKey&, std::size_t);
    const char* kind;
    bool engine_running;
    bool from_socket;
  };
  const Case cases[] = {
      {"a text", text_item, "text", false, false},
      {"a task", task_item, "task", false, false},
      {"a task the engine rejects", task_item, "task", true, false},
      {"a text from the socket", text_item, "text", false, true},
      {"a task the engine rejects, from the socket", task_item, "task", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHome home(woken_by_peer());
    std::optional<RunningEngine> engine;
    if (c.engine_running) {
      engine.emplace(home);
    }
    std::optional<SocketLink> link;
    std::vector<json::Value> frame{c.item(*parlox_proto::keys::SigningKey::generate(), 10 << 20)};
    std::int64_t size = 0;
    std::shared_ptr<const std::string> wire;
    {
      const std::string text = parlox_proto::jcs::canonicalize(frame[0]).value();
      size = static_cast<std::int64_t>(text.size());
      if (c.from_socket) {
        wire =
            std::make_shared<const std::string>(R"({"op":"deliver","d":{"items":[)" + text + "]}}");
        frame.clear();
        link.emplace(home);
        ASSERT_TRUE(link->online());
      }
    }

    parlox_testkit::PeakMemory peak;
    if (c.from_socket) {
      EXPECT_TRUE(link->deliver(wire));
    } else {
      EXPECT_THAT(deliver(home, std::move(frame)).get(),
                  IsOkAndHolds(std::optional<std::int64_t>(1)));
    }
    bool rejected = false;
    for (int i = 0; c.engine_running && i < 60000 && !rejected; ++i) {
      rejected = home.scalar("SELECT count(*) FROM tasks WHERE state = 'rejected'") == 1;
      if (!rejected) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const std::int64_t growth = peak.growth();

    EXPECT_LT(growth, 5 * size) << "held " << growth << " bytes at once for an item of " << size;
    std::printf("%s: the peak grew by %.2f times the item's %lld bytes\n", c.name,
                static_cast<double>(growth) / static_cast<double>(size),
                static_cast<long long>(size));
    EXPECT_EQ(rejected, c.engine_running);
    EXPECT_EQ(home.scalar("SELECT count(*) FROM archive_index"), 1);
    EXPECT_EQ(home.scalar(std::string("SELECT count(*) FROM tasks WHERE kind = '") + c.kind + "'"),
              1);
  }
}

// The archive file is a FIFO, so the item's append stays blocked, writing, until the test reads
// it: meanwhile the store serves another user at once.
TEST(LinkIntake, TheStoreServesOthersWhileALargeItemIsArchived) {
  EngineHome home(woken_by_peer());
  const auto folder = home.home() / "archive" / kEngineAgent;
  std::filesystem::create_directories(folder);
  const auto fifo = folder / kArchiveFile;
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<json::Value> frame{text_item(*parlox_proto::keys::SigningKey::generate(), 1 << 20)};

  auto delivered = deliver(home, std::move(frame));
  // Opening the reading end waits for the append to open the writing end.
  auto reader = std::async(std::launch::async, [&] { return ::open(fifo.c_str(), O_RDONLY); });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const int fd = reader.get();
  ASSERT_GE(fd, 0);

  // The append is blocked on the full pipe; the store still answers.
  EXPECT_EQ(home.scalar("SELECT count(*) FROM agents"), 1);

  std::string line;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_THAT(line, testing::StartsWith(R"({"direction":"in")"));
  EXPECT_GT(line.size(), std::size_t{1} << 20);
  // A FIFO cannot be flushed to disk: the append fails, and nothing of the item is stored.
  auto acked = delivered.get();
  ASSERT_FALSE(acked.has_value());
  EXPECT_THAT(acked.error().display(), HasSubstr("cannot write the archive"));
  EXPECT_EQ(home.scalar("SELECT count(*) FROM archive_index"), 0);
  EXPECT_EQ(home.scalar("SELECT last_seq FROM agents"), 0);
}

// The engine as the handler, for a test to change one call of.
class EngineHandler : public connection::Handler {
 public:
  explicit EngineHandler(TaskManager engine) : engine_(std::move(engine)) {}
  std::optional<store::Prelude> prepare_message(inbound::Incoming& message) override {
    return engine_.prepare_message(message);
  }
  store::Async<void> on_message(store::Transaction& tx, const inbound::Incoming& message) override {
    return engine_.on_message(tx, message);
  }
  store::Async<void> on_notice(store::Transaction& tx, const inbound::Notice& notice) override {
    return engine_.on_notice(tx, notice);
  }
  void after_commit() override { engine_.after_commit(); }
  store::Async<void> on_online() override { return engine_.on_online(); }
  store::Async<void> on_sent(store::Transaction& tx, std::string_view envelope,
                             const connection::Accepted& accepted) override {
    return engine_.on_sent(tx, envelope, accepted);
  }
  asio::awaitable<void> on_send_failed(std::string id, error::NodeError error) override {
    return engine_.on_send_failed(std::move(id), std::move(error));
  }

 protected:
  TaskManager engine_;
};

// The engine behind a handler whose first transaction dies after the archive append (as in a
// crash before the commit).
class DiesOnce final : public EngineHandler {
 public:
  using EngineHandler::EngineHandler;
  store::Async<void> on_message(store::Transaction& tx, const inbound::Incoming& message) override {
    if (!died_) {
      died_ = true;
      co_return std::unexpected(Error::invalid("died before the commit"));
    }
    co_return co_await engine_.on_message(tx, message);
  }

 private:
  bool died_ = false;
};

TEST(LinkIntake, AnItemWhoseTransactionDiesAfterItsAppendIsTakenInOnceWhenDeliveredAgain) {
  EngineHome home(woken_by_peer());
  DiesOnce handler(home.manager());
  auto shared = std::make_shared<connection::Shared>(
      config::NodeEndpoint{}, connection::LinkSettings{}, home.engine().outbox.inner());
  std::vector<json::Value> frame{text_item(*parlox_proto::keys::SigningKey::generate(), 100)};
  const auto delivered = [&] {
    std::expected<std::optional<std::int64_t>, Error> out;
    home.run([&]() -> asio::awaitable<void> {
      out = co_await connection::deliver(*shared, handler, frame);
    });
    return out;
  };

  EXPECT_FALSE(delivered().has_value());
  EXPECT_EQ(home.scalar("SELECT count(*) FROM archive_index"), 0);
  EXPECT_EQ(home.scalar("SELECT count(*) FROM seen_ids"), 0);
  EXPECT_THAT(delivered(), IsOkAndHolds(std::optional<std::int64_t>(1)));
  EXPECT_THAT(delivered(), IsOkAndHolds(std::optional<std::int64_t>(1)));  // a duplicate now

  EXPECT_EQ(home.scalar("SELECT count(*) FROM archive_index"), 1);
  EXPECT_EQ(home.scalar("SELECT count(*) FROM tasks"), 1);
  // Two lines: the dead transaction's, which nothing indexes, and the one the index names.
  std::ifstream file(home.home() / "archive" / kEngineAgent / kArchiveFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(home.scalar("SELECT offset FROM archive_index"),
            static_cast<std::int64_t>(lines[0].size() + 1));
  std::optional<mailbox::Entry> entry;
  home.run([&]() -> asio::awaitable<void> {
    auto id = frame[0].get("envelope")->get("id")->if_string();
    auto got = co_await home.engine().mailbox->entry(kEngineAgent, *id);
    EXPECT_THAT(got, IsOk());
    if (got) {
      entry = std::move(*got);
    }
  });
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry->record.get("seq")->if_number(), 1);
}

// The engine behind a handler whose archive append runs on a thread of its own, as a large
// line's does, and meanwhile, the store being free, another writer trusts the sender's key.
class TrustedDuringAppend final : public EngineHandler {
 public:
  TrustedDuringAppend(EngineHome& home, const parlox_proto::keys::SigningKey& sender)
      : EngineHandler(home.manager()), home_(home), sender_(sender) {}
  std::optional<store::Prelude> prepare_message(inbound::Incoming& message) override {
    auto prelude = engine_.prepare_message(message);
    if (!prelude) {
      return prelude;
    }
    return store::Prelude{
        elsewhere_.get_executor(), [this, job = std::move(prelude->job)]() mutable {
          const auto key = sender_.public_key().bytes();
          home_.execute(
              "INSERT INTO peers (agent, peer, kind, kid, pubkey, first_seen_at, trusted_at) "
              "VALUES (?, ?, 'agent', ?, ?, 1, 1)",
              {kEngineAgent, kEnginePeer, sender_.kid(), store::Blob(key.begin(), key.end())});
          return job();
        }};
  }

 private:
  EngineHome& home_;
  const parlox_proto::keys::SigningKey& sender_;
  asio::thread_pool elsewhere_{1};
};

// A long append hands the store to others: the key state read before it is read again in the
// transaction that takes the item in, which then finds the key trusted, not first seen.
TEST(LinkIntake, TheSendersKeyIsReadAgainAfterAnAppendThatLetOthersWrite) {
  EngineHome home(woken_by_peer());
  const auto sender = *parlox_proto::keys::SigningKey::generate();
  TrustedDuringAppend handler(home, sender);
  auto shared = std::make_shared<connection::Shared>(
      config::NodeEndpoint{}, connection::LinkSettings{}, home.engine().outbox.inner());
  std::expected<std::optional<std::int64_t>, Error> delivered;
  home.run([&]() -> asio::awaitable<void> {
    delivered = co_await connection::deliver(*shared, handler, {text_item(sender, 100)});
  });

  EXPECT_THAT(delivered, IsOkAndHolds(std::optional<std::int64_t>(1)));
  EXPECT_EQ(home.scalar("SELECT count(*) FROM peers"), 1);
  EXPECT_THAT(home.rows("SELECT peer_key FROM tasks"), ElementsAre(ElementsAre("known")));
}

// The engine behind a handler that, inside the item's transaction, lets the scheduler pass the
// intake's wake starts go ahead before the transaction commits, as a busy machine may: that
// pass reads on a connection of its own and cannot see the new task yet.
class PassBeforeCommit final : public EngineHandler {
 public:
  using EngineHandler::EngineHandler;
  store::Async<void> on_message(store::Transaction& tx, const inbound::Incoming& message) override {
    const std::uint64_t before = engine_.inner()->pass.load();
    auto done = co_await engine_.on_message(tx, message);
    // Until the woken pass has begun, and a little longer for its reads; bounded, so that a pass
    // that has to wait for this transaction cannot hold it up for good.
    for (int i = 0; i < 5000 && engine_.inner()->pass.load() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    co_return done;
  }
};

TEST(LinkIntake, ATaskWhosePassRanBeforeItsCommitIsTakenUpWithoutWaitingForTheIdlePoll) {
  EngineHome home;
  home.clock().set(static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis()));
  // No idle pass comes to the rescue within the test: only a wake takes the task up.
  home.engine().options.idle_wake = std::chrono::hours(1);
  PassBeforeCommit handler(home.manager());
  tasks::JoinHandle loop = home.manager().start(home.io().get_executor());
  // The first passes open the store's readers, on which later passes read.
  for (int i = 0; i < 10000 && home.engine().pass.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto shared = std::make_shared<connection::Shared>(
      config::NodeEndpoint{}, connection::LinkSettings{}, home.engine().outbox.inner());
  const auto peer = parlox_proto::keys::SigningKey::generate();
  auto draft = compose::prepare(
      kEnginePeer, compose::Draft(kEngineAgent, "task",
                                  *json::parse(R"({"title":"t","required_level":"L1",)"
                                               R"("parts":[{"kind":"text","text":"go"}]})")));
  ASSERT_THAT(draft, IsOk());
  json::Value envelope = draft->value;
  envelope.if_object()->push_back({"created_at", parlox_proto::time::Timestamp::now().to_string()});
  const json::Value item = json::Object{
      {"seq", 1},
      {"envelope",
       parlox_proto::sign::sign(parlox_proto::sign::kEnvelopeDomain, envelope, *peer).value()},
      {"sender",
       json::Object{{"kind", "agent"},
                    {"kid", peer->kid()},
                    {"pubkey", parlox_proto::base64url::encode(peer->public_key().bytes())}}}};
  std::expected<std::optional<std::int64_t>, Error> acked;
  home.run([&]() -> asio::awaitable<void> {
    acked = co_await connection::deliver(*shared, handler, {item});
  });
  ASSERT_THAT(acked, IsOkAndHolds(std::optional<std::int64_t>(1)));
  // A pass has looked at the committed row: it is no longer merely received.
  bool taken_up = false;
  for (int i = 0; i < 30000 && !taken_up; ++i) {
    taken_up = home.scalar("SELECT count(*) FROM tasks WHERE state <> 'received'") == 1;
    if (!taken_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(taken_up);
  home.manager().request_stop();
  home.run([&]() -> asio::awaitable<void> {
    co_await loop.join();
    co_await home.manager().stop();
  });
}

}  // namespace
}  // namespace parlox_client::tasks
