#include "client/link/outbox_claims.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "client/link/outbox.hpp"
#include "client/link/shared_link.hpp"
#include "proto/json.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/null_handler.hpp"

namespace parlox_client::connection {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using parlox_testkit::FakeNodeWs;
using parlox_testkit::IsOk;
using parlox_testkit::NullHandler;

constexpr const char* kAgent = "alice.owner@node.test";
constexpr int kRows = 48;

// One home's state.db opened by `senders` stores (each a process of its own as far as claims
// go, with a holder of its own), each running a link of the Agent to the fake node.
class Senders {
 public:
  explicit Senders(int senders, bool shared_outbox)
      : dir_(fs::temp_directory_path() /
             ("parlox-outbox-claims-" + std::to_string(::getpid()) + "-" + std::to_string(senders) +
              (shared_outbox ? "s" : "a"))),
        runner_([this] { io_.run(); }) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    node_.add_agent(kAgent, key_->public_key().bytes());
    LinkSettings settings{std::chrono::milliseconds(20), std::chrono::milliseconds(200),
                          std::chrono::milliseconds(5'000), std::chrono::milliseconds(5'000)};
    settings.shared_outbox = shared_outbox;
    for (int i = 0; i < senders; ++i) {
      on_runtime([&]() -> asio::awaitable<void> {
        auto opened = co_await store::Store::open(dir_ / "state.db");
        EXPECT_THAT(opened, IsOk());
        if (!opened) {
          co_return;
        }
        if (stores_.empty()) {
          EXPECT_THAT(co_await opened->execute("INSERT INTO agents (address, runtime, kid, "
                                               "key_ref, created_at) VALUES (?, 'claude', 'k', "
                                               "'r', 0)",
                                               store::Params{kAgent}),
                      IsOk());
        }
        stores_.push_back(*opened);
      });
    }
    for (auto& pool : stores_) {
      outboxes_.emplace_back(node::Identity{*parlox_proto::address::Address::parse(kAgent), key_},
                             pool);
      auto shared = std::make_shared<Shared>(
          config::NodeEndpoint{node_.domain(), "http://unused", node_.url()}, settings,
          outboxes_.back().inner());
      on_runtime([&]() -> asio::awaitable<void> {
        handles_.push_back(AgentHandle::start(
            io_.get_executor(), shared, websocket_supervisor(std::make_shared<NullHandler>())));
        co_return;
      });
    }
  }

  ~Senders() {
    on_runtime([&]() -> asio::awaitable<void> {
      for (auto& handle : handles_) {
        co_await std::move(handle).shutdown();
      }
      for (auto& pool : stores_) {
        co_await pool.close();
      }
    });
    work_.reset();
    runner_.join();
    fs::remove_all(dir_);
  }

  template <class F>
  void on_runtime(F body) {
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { co_await body(); }, asio::use_future)
        .get();
  }

  // Queues `rows` text messages through the first store in one commit, each claimed by
  // `claimed_by` until far ahead when given, and wakes every link.
  void queue(int rows, std::optional<std::string> claimed_by = std::nullopt) {
    on_runtime([&]() -> asio::awaitable<void> {
      auto tx = co_await stores_.front().begin();
      EXPECT_THAT(tx, IsOk());
      if (!tx) {
        co_return;
      }
      for (int i = 0; i < rows; ++i) {
        compose::Draft draft(
            "bob.other@node.test", "text",
            *parlox_proto::json::parse(R"({"parts":[{"kind":"text","text":"hi"}]})"));
        auto queued = co_await outboxes_.front().queue(*tx, std::move(draft));
        EXPECT_THAT(queued, IsOk());
        if (queued && claimed_by) {
          EXPECT_THAT(co_await tx->execute("INSERT INTO outbox_claims (message_id, holder, until) "
                                           "VALUES (?, ?, 9000000000000)",
                                           store::Params{queued->id, *claimed_by}),
                      IsOk());
        }
      }
      EXPECT_THAT(co_await tx->commit(), IsOk());
    });
    for (const auto& outbox : outboxes_) {
      outbox.wake();
    }
  }

  std::int64_t count(const char* sql) {
    std::int64_t n = -1;
    on_runtime([&]() -> asio::awaitable<void> {
      n = (co_await parlox_testkit::scalar(stores_.front(), sql)).value_or(-1);
    });
    return n;
  }

  // Until the outbox is empty; then how often the node saw each envelope id.
  std::map<std::string, int> drained() {
    EXPECT_TRUE(node_.wait_for([&] { return count("SELECT count(*) FROM outbox") == 0; },
                               std::chrono::seconds(60)));
    std::map<std::string, int> seen;
    for (const auto& sent : node_.sends()) {
      auto envelope = parlox_proto::json::parse(sent.envelope);
      const auto* id = envelope ? envelope->get("id") : nullptr;
      if (id != nullptr && id->if_string() != nullptr) {
        ++seen[*id->if_string()];
      }
    }
    return seen;
  }

  FakeNodeWs& node() { return node_; }

 private:
  FakeNodeWs node_{FakeNodeWs::Options{}};
  fs::path dir_;
  std::shared_ptr<const parlox_proto::keys::SigningKey> key_ =
      std::make_shared<const parlox_proto::keys::SigningKey>(
          *parlox_proto::keys::SigningKey::generate());
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  std::vector<store::Store> stores_;
  std::vector<Outbox> outboxes_;
  std::vector<AgentHandle> handles_;
};

// An MCP host's outbound-only daemon and the full daemon may both serve one home: both online
// for the Agent and woken by the same rows, each row still goes out once, through one of them.
TEST(OutboxClaims, TwoSendersOfOneOutboxSendEachRowOnce) {
  Senders senders(2, /*shared_outbox=*/true);
  ASSERT_TRUE(senders.node().wait_for([&] { return senders.node().authenticated() == 2; }));
  senders.queue(kRows);
  const auto seen = senders.drained();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRows));
  for (const auto& [id, times] : seen) {
    EXPECT_EQ(times, 1) << "envelope " << id;
  }
  EXPECT_EQ(senders.count("SELECT count(*) FROM outbox_claims"), 0);
}

// The only sender of a home takes no claims and heeds none: a row another holder claimed, whose
// process still runs as far as anyone can tell, goes out at once rather than when the claim
// lapses.
TEST(OutboxClaims, TheOnlySenderNeitherTakesNorHeedsClaims) {
  Senders senders(1, /*shared_outbox=*/false);
  ASSERT_TRUE(senders.node().wait_for([&] { return senders.node().authenticated() == 1; }));
  // Process 1 always runs: a claim of its is never taken for a dead holder's.
  senders.queue(kRows, "1-elsewhere");
  const auto seen = senders.drained();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRows));
  for (const auto& [id, times] : seen) {
    EXPECT_EQ(times, 1) << "envelope " << id;
  }
}

}  // namespace
}  // namespace parlox_client::connection
