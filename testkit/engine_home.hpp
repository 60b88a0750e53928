// Test helper for the task engine: a temporary home with state.db, the Agent's row, an outbox,
// a mailbox and a `TaskManager` on a manual clock and a recording launcher, all on an
// io_context that runs on several threads as the daemon's runtime does. Also builds the
// envelopes a peer would send and reads rows back.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/link/inbound.hpp"
#include "client/state/config.hpp"
#include "client/tasks/attempt.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_probes.hpp"
#include "testkit/manual_clock.hpp"
#include "testkit/recording_launcher.hpp"

namespace parlox_testkit {

inline constexpr const char* kEngineAgent = "alice.owner@node.test";
inline constexpr const char* kEnginePeer = "bob.other@node.test";
// 2026-03-04T05:06:07.000Z
inline constexpr std::int64_t kEngineStart = 1'772'600'767'000;

// One message from a peer, as a draft of its envelope; the setters change one member each.
struct PeerMessage {
  PeerMessage(std::string message_type, parlox_proto::json::Value message_body)
      : type(std::move(message_type)), body(std::move(message_body)) {}
  PeerMessage& sender(std::string v) {
    from = std::move(v);
    return *this;
  }
  PeerMessage& recipient(std::string v) {
    to = std::move(v);
    return *this;
  }
  PeerMessage& with_id(std::string v) {
    id = std::move(v);
    return *this;
  }
  PeerMessage& in_thread(std::string v) {
    thread = std::move(v);
    return *this;
  }
  PeerMessage& at_hop(std::uint8_t v) {
    hop = v;
    return *this;
  }

  std::string type;
  parlox_proto::json::Value body;
  std::string from = kEnginePeer;
  std::string to = kEngineAgent;
  std::optional<std::string> id;      // "msg_" + ULID; a fresh one when absent
  std::optional<std::string> thread;  // "thr_" + ULID; a fresh one when absent
  std::uint8_t hop = 0;
  std::optional<std::int64_t> expires_at;  // ms; none leaves the member out
};

class EngineHome {
 public:
  // `node_api` is the node endpoint's HTTP base (a fake node's `api()`); the default refuses
  // connections. The runtime template is "codex" with no level: tests add what they need.
  explicit EngineHome(std::string settings_toml = "", int threads = 4,
                      std::string node_api = "http://127.0.0.1:9");
  ~EngineHome();
  EngineHome(const EngineHome&) = delete;
  EngineHome& operator=(const EngineHome&) = delete;

  // Runs `body` (a coroutine returning awaitable<void>) on the runtime and waits for it.
  template <class F>
  void run(F body) {
    boost::asio::co_spawn(
        strand_, [&]() -> boost::asio::awaitable<void> { co_await body(); },
        boost::asio::use_future)
        .get();
  }

  // One attempt of `row` as the run driver makes it when the engine has no attempt of its own,
  // with `limit` from now as the deadline.
  parlox_client::tasks::Outcome attempt(const parlox_client::tasks::TaskRow& row,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30),
                                        std::shared_ptr<parlox_client::async::Notify> cancel =
                                            std::make_shared<parlox_client::async::Notify>()) {
    parlox_client::tasks::Outcome out;
    run([&]() -> boost::asio::awaitable<void> {
      out = co_await parlox_client::tasks::local_attempt(
          engine(), row, std::chrono::steady_clock::now() + limit, cancel);
    });
    return out;
  }

  const std::filesystem::path& home() const { return dir_.path(); }
  parlox_client::store::Store& store() { return store_; }
  parlox_client::tasks::TaskManager& manager() { return *manager_; }
  parlox_client::tasks::Inner& engine() { return *manager_->inner(); }
  ManualClock& clock() { return *clock_; }
  RecordingLauncher& launcher() { return *launcher_; }
  FakeProbes& probes() { return *probes_; }
  const parlox_proto::keys::SigningKey& key() const { return *key_; }
  boost::asio::io_context& io() { return io_; }

  // The envelope's wire text (compact, members in name order, without "sig") and the parsed
  // form the link hands the engine, with `peer_key` as the key state.
  std::string envelope_text(const PeerMessage& message) const;
  parlox_client::inbound::Incoming incoming(
      const PeerMessage& message,
      parlox_client::inbound::PeerKey peer_key = parlox_client::inbound::PeerKey::kKnown) const;

  // `call` on a transaction of its own, committed when it succeeds.
  std::expected<void, parlox_client::error::Error> in_transaction(
      const std::function<parlox_client::store::Async<void>(parlox_client::store::Transaction&)>&
          call);
  // on_message inside a transaction of its own, committed when the handler succeeds, then
  // after_commit, as the link calls them.
  std::expected<void, parlox_client::error::Error> deliver(
      const parlox_client::inbound::Incoming& message);
  // on_notice the same way.
  std::expected<void, parlox_client::error::Error> notice(
      const parlox_client::inbound::Notice& notice);

  // Runs one statement; fails the test on error.
  void execute(std::string_view sql, parlox_client::store::Params params = {});
  // Every row of `sql`, each as its values rendered as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(std::string_view sql,
                                             parlox_client::store::Params params = {});
  // The single integer `sql` selects.
  std::int64_t scalar(std::string_view sql, parlox_client::store::Params params = {});
  // A 'by_me' grant for `peer` at `level`, marked owner_friend_v2 unless `v2` is false, with
  // `set` (an SQL assignment list such as "max_wakes_per_hour = 2") applied afterwards.
  void put_grant(const std::string& peer, int level, bool v2 = true, const std::string& set = "");
  // The bodies of the queued outbox messages of `type`, oldest first.
  std::vector<parlox_proto::json::Value> queued(const std::string& type);
  // The received row `task_id` as the engine reads it.
  std::optional<parlox_client::tasks::TaskRow> row(const std::string& task_id);

 private:
  // `handler` inside a transaction of its own, then after_commit once it committed.
  std::expected<void, parlox_client::error::Error> as_the_link(
      const std::function<parlox_client::store::Async<void>(parlox_client::store::Transaction&)>&
          handler);

  TempDir dir_;
  boost::asio::io_context io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_{
      boost::asio::make_strand(io_)};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<const parlox_proto::keys::SigningKey> key_;
  std::shared_ptr<ManualClock> clock_;
  RecordingLauncher* launcher_ = nullptr;  // owned by the manager
  std::shared_ptr<FakeProbes> probes_ = std::make_shared<FakeProbes>();
  parlox_client::store::Store store_;
  std::optional<parlox_client::tasks::TaskManager> manager_;
};

}  // namespace parlox_testkit
