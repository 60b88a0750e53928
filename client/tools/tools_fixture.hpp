// Test fixture of the tool handlers: one Agent's tools over a fresh store and mailbox, signing
// for the fake node's HTTP side, with short bounded waits. Calls run on a strand of a
// multi-threaded runtime, as the socket server runs them; a test may stand in for the link by
// answering the outbox's waiter for a queued message.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "client/async/strand.hpp"
#include "client/async/watch.hpp"
#include "client/link/link_state.hpp"
#include "client/tools/ipc.hpp"
#include "client/tools/json_line.hpp"
#include "client/tools/tools.hpp"
#include "proto/keys.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/threaded_runtime.hpp"

namespace parlox_client::tools::testing_support {

inline constexpr const char* kMe = "alpha.owner@node.test";
inline constexpr const char* kPeer = "beta.owner@node.test";

inline parlox_proto::json::Value j(std::string_view text) {
  return parlox_proto::json::parse(text).value();
}

class ToolsFixture : public testing::Test {
 protected:
  void SetUp() override {
    http_.add_agent(kMe, key_.public_key().bytes());
    rt_.run([&]() -> boost::asio::awaitable<void> {
      auto pool = co_await store::Store::open(dir_.path() / "state.db");
      CO_ASSERT_TRUE(pool.has_value());
      store_ = *pool;
      CO_ASSERT_TRUE((co_await parlox_testkit::add_agent(store_, kMe, key_)).has_value());
    });
    outbox_.emplace(identity_, store_);
    mailbox_ = std::make_shared<mailbox::Mailbox>(dir_.path() / "archive", store_);
    ToolsTiming timing;
    timing.verdict = std::chrono::milliseconds(300);
    timing.probe_acceptance = std::chrono::milliseconds(300);
    timing.probe_reply = std::chrono::milliseconds(300);
    timing.probe_poll = std::chrono::milliseconds(10);
    timing.wait_second = std::chrono::milliseconds(20);
    tools_ = std::make_unique<Tools>(
        ToolsParts{kMe, "codex", dir_.path(), identity_,
                   node::Node::create(config::NodeEndpoint{"node.test", http_.api(), ""}).value(),
                   store_, *outbox_, mailbox_, link_.subscribe(), timing});
  }
  void TearDown() override {
    tools_.reset();
    rt_.run([&]() -> boost::asio::awaitable<void> { co_await store_.close(); });
  }

  // Runs the tool on a strand and waits for its outcome.
  Outcome call(std::string name, parlox_proto::json::Value arguments) {
    return start(std::move(name), std::move(arguments)).get();
  }
  std::future<Outcome> start(std::string name, parlox_proto::json::Value arguments) {
    return boost::asio::co_spawn(parlox_client::async::new_strand(rt_.executor()),
                                 tools_->call(std::move(name), std::move(arguments)),
                                 boost::asio::use_future);
  }

  // Waits until a waiter exists for a queued message and gives it `verdict`; the id.
  std::string answer_next(const connection::Verdict& verdict) {
    for (int i = 0; i < 500; ++i) {
      std::optional<connection::Waiter> waiter;
      std::string id;
      {
        auto& inner = *outbox_->inner();
        std::lock_guard held(inner.waiters_mutex);
        for (auto it = inner.waiters.begin(); it != inner.waiters.end(); ++it) {
          if (answered_.insert(it->first).second) {
            id = it->first;
            waiter = std::move(it->second);
            inner.waiters.erase(it);
            break;
          }
        }
      }
      if (waiter) {
        if (const auto* postponed = std::get_if<connection::Postponed>(&verdict)) {
          (void)std::move(*waiter->postponement).send(*postponed);
          // As the link does, the final answer's end stays open for a later attempt.
          auto& inner = *outbox_->inner();
          std::lock_guard held(inner.waiters_mutex);
          inner.waiters.insert_or_assign(
              id, connection::Waiter{std::move(waiter->acceptance), std::nullopt});
        } else if (const auto* accepted = std::get_if<connection::Accepted>(&verdict)) {
          connection::Accepted as = *accepted;
          if (as.id.empty()) {
            as.id = id;  // accepted under its own id
          }
          (void)std::move(*waiter->acceptance).send(connection::Outcome(as));
        } else {
          (void)std::move(*waiter->acceptance)
              .send(connection::Outcome(std::get<error::NodeError>(verdict)));
        }
        return id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no message was queued";
    return {};
  }

  std::int64_t count(std::string_view sql) {
    return rt_.run([&]() -> boost::asio::awaitable<std::int64_t> {
      auto got = co_await parlox_testkit::scalar(store_, std::string(sql));
      co_return got.value_or(-1);
    });
  }
  void sql(std::string_view statement) {
    rt_.run([&]() -> boost::asio::awaitable<void> {
      EXPECT_TRUE((co_await store_.execute(statement, {})).has_value());
    });
  }

  // Records a received message as the link would, announcing it.
  void receive(const std::string& envelope, std::int64_t seq) {
    const parlox_proto::json::Value env = j(envelope);
    mailbox::InboundMessage m{&env,    envelope,    seq, "agent", "kid0000000000000",
                              "known", std::nullopt};
    rt_.run([&]() -> boost::asio::awaitable<void> {
      auto tx = co_await store_.begin();
      EXPECT_TRUE((co_await mailbox_->record_inbound(*tx, kMe, m)).has_value());
      EXPECT_TRUE((co_await tx->commit()).has_value());
    });
  }

  // An envelope from the peer to this Agent.
  static std::string envelope(const std::string& id, const std::string& type,
                              const std::string& body, const std::string& thread = "thr_1") {
    return R"({"body":)" + body + R"(,"from":")" + kPeer + R"(","id":")" + id + R"(","thread":")" +
           thread + R"(","to":")" + kMe + R"(","type":")" + type + R"("})";
  }

  parlox_testkit::ThreadedRuntime rt_;
  parlox_testkit::TempDir dir_;
  parlox_testkit::FakeNode http_;
  parlox_proto::keys::SigningKey key_ = parlox_proto::keys::SigningKey::generate().value();
  store::Store store_;
  node::Identity identity_ = parlox_testkit::identity_of(kMe, key_);
  std::optional<connection::Outbox> outbox_;
  std::shared_ptr<mailbox::Mailbox> mailbox_;
  async::Watch<connection::State> link_{connection::State{connection::state::Online{}}};
  std::unique_ptr<Tools> tools_;
  std::set<std::string> answered_;  // messages whose verdict a test gave already
};

}  // namespace parlox_client::tools::testing_support
