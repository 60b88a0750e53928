// The link as the daemon runs it: several links on one multi-threaded runtime, each started by
// `AgentHandle::start`, against peers that stall, drop in the middle of a frame or never answer
// a close, and stopped at every step of opening. Every stop must end its link within a bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "client/link/outbox.hpp"
#include "client/link/shared_link.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node_ws.hpp"

namespace parlox_client::connection {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using parlox_testkit::FakeNodeWs;
using parlox_testkit::IsOk;
using std::chrono::milliseconds;

constexpr const char* kDomain = "node.test";

// As many threads as the daemon's runtime gets on this machine (a few).
int runtime_threads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
}

// A peer on loopback that misbehaves in one way, on threads of its own.
class ScriptedPeer {
 public:
  enum class Mode {
    kStall,                 // accepts TCP and never answers the handshake
    kSilentAfterHandshake,  // completes the WebSocket handshake and never says hello
    kDropMidFrame,          // authenticates, then cuts the connection inside a frame
    kIgnoreClose,           // authenticates, then never answers anything, a close included
  };

  explicit ScriptedPeer(Mode mode)
      : mode_(mode), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.non_blocking(true);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedPeer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    accepter_.join();
    for (auto& t : conns_) {
      t.join();
    }
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string url() const { return "ws://" + authority() + "/v0/ws"; }
  std::string http_base() const { return "http://" + authority(); }
  int accepted() const { return accepted_.load(); }
  int online() const { return online_.load(); }
  // The bytes the client sent after "auth.ok", once its connection ended (kIgnoreClose).
  std::vector<std::string> after_online() const {
    std::lock_guard lock(mu_);
    return after_online_;
  }

 private:
  std::string authority() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  void accept_loop() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, milliseconds(2), [&] { return stopping_; })) {
          return;
        }
      }
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) {
        continue;
      }
      ++accepted_;
      socket.non_blocking(false);
      conns_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void wait_until_stopping() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  }

  void serve(tcp::socket socket) {
    if (mode_ == Mode::kStall) {
      wait_until_stopping();
      return;
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(beast::http::field::sec_websocket_protocol, "parlox.v0.json");
    }));
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) {
      return;
    }
    if (mode_ == Mode::kSilentAfterHandshake) {
      wait_until_stopping();
      return;
    }
    ws.text(true);
    ws.write(asio::buffer(std::string(
                 R"({"op":"hello","d":{"nonce":"n0","node":"node.test","heartbeat_ms":600000}})")),
             ec);
    beast::flat_buffer auth;
    ws.read(auth, ec);
    if (!ec) {
      ws.write(asio::buffer(std::string(R"({"op":"auth.ok","d":{}})")), ec);
    }
    if (ec) {
      return;
    }
    ++online_;
    const int fd = ws.next_layer().native_handle();
    if (mode_ == Mode::kDropMidFrame) {
      // A text frame header announcing 256 bytes, followed by only a few of them.
      const std::string partial = std::string("\x81\x7e\x01\x00", 4) + R"({"op":"deliver","d")";
      asio::write(ws.next_layer(), asio::buffer(partial), ec);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    // kIgnoreClose: read raw bytes, answering nothing, until the client goes away.
    timeval tick{0, 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
    std::string got;
    for (;;) {
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      std::lock_guard lock(mu_);
      if (n == 0 || stopping_ || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        after_online_.push_back(got);
        return;
      }
    }
  }

  Mode mode_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread accepter_;
  std::vector<std::thread> conns_;  // touched only by the accepting thread, then joined
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::atomic<int> accepted_{0};
  std::atomic<int> online_{0};
  std::vector<std::string> after_online_;
};

// A handler that accepts everything; `on_online` may run a hook first.
class QuietHandler final : public Handler {
 public:
  store::Async<void> on_message(store::Transaction&, const inbound::Incoming&) override {
    co_return std::expected<void, error::Error>{};
  }
  store::Async<void> on_notice(store::Transaction&, const inbound::Notice&) override {
    co_return std::expected<void, error::Error>{};
  }
  store::Async<void> on_online() override {
    if (hook) {
      hook();
    }
    co_return std::expected<void, error::Error>{};
  }
  store::Async<void> on_sent(store::Transaction&, std::string_view, const Accepted&) override {
    ++sent;
    co_return std::expected<void, error::Error>{};
  }
  asio::awaitable<void> on_send_failed(std::string, NodeError) override { co_return; }

  std::function<void()> hook;
  std::atomic<int> sent{0};
};

// One Agent's running link.
struct RunningLink {
  std::string address;
  std::shared_ptr<const parlox_proto::keys::SigningKey> key;
  std::unique_ptr<Outbox> outbox;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<QuietHandler> handler = std::make_shared<QuietHandler>();
  std::optional<AgentHandle> handle;
};

// A multi-threaded runtime and one store shared by every link, as in the daemon.
class LinkConditions : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < runtime_threads(); ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("parlox-conditions-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    on_runtime([&]() -> asio::awaitable<void> {
      auto opened = co_await store::Store::open(dir_ / "state.db");
      EXPECT_THAT(opened, IsOk());
      store_ = *opened;
    });
  }
  void TearDown() override {
    for (auto& link : links_) {
      if (link->handle && !stuck_) {
        EXPECT_TRUE(stop(*link, std::chrono::seconds(10)));
      }
    }
    if (stuck_) {
      io_.stop();
    } else {
      on_runtime([&]() -> asio::awaitable<void> { co_await store_.close(); });
    }
    work_.reset();
    for (auto& t : threads_) {
      t.join();
    }
    std::filesystem::remove_all(dir_);
  }

  template <class F>
  void on_runtime(F body) {
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { co_await body(); }, asio::use_future)
        .get();
  }

  // Registers an Agent and starts its link to `url`; `before_start` runs on the link first.
  RunningLink& start_link(const std::string& name, const std::string& url, LinkSettings settings,
                          const std::function<void(RunningLink&)>& before_start = {},
                          const std::string& api = "http://127.0.0.1:9") {
    auto link = std::make_unique<RunningLink>();
    link->address = name + ".owner@node.test";
    link->key = std::make_shared<const parlox_proto::keys::SigningKey>(
        *parlox_proto::keys::SigningKey::generate());
    on_runtime([&]() -> asio::awaitable<void> {
      EXPECT_THAT(co_await parlox_testkit::add_agent(store_, link->address, *link->key), IsOk());
    });
    link->outbox =
        std::make_unique<Outbox>(parlox_testkit::identity_of(link->address, *link->key), store_);
    link->shared = std::make_shared<Shared>(config::NodeEndpoint{kDomain, api, url}, settings,
                                            link->outbox->inner());
    if (before_start) {
      before_start(*link);
    }
    link->handle.emplace(
        AgentHandle::start(io_.get_executor(), link->shared, websocket_supervisor(link->handler)));
    links_.push_back(std::move(link));
    return *links_.back();
  }

  // Shuts the link down; false when that took longer than `bound`.
  bool stop(RunningLink& link, std::chrono::milliseconds bound) {
    auto done = asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          AgentHandle handle = std::move(*link.handle);
          link.handle.reset();
          co_await std::move(handle).shutdown();
        },
        asio::use_future);
    if (done.wait_for(bound) != std::future_status::ready) {
      // Give it a last chance; a link that never ends leaves the runtime to be stopped.
      if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        stuck_ = true;
      }
      return false;
    }
    done.get();
    return link.shared->state_watch.get() == State(state::Stopped{});
  }

  static LinkSettings settings(milliseconds connect_timeout = milliseconds(150),
                               milliseconds ping_timeout = milliseconds(2'000)) {
    return {milliseconds(20), milliseconds(100), ping_timeout, connect_timeout};
  }

  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::filesystem::path dir_;
  store::Store store_;
  std::vector<std::unique_ptr<RunningLink>> links_;
  bool stuck_ = false;  // a link did not end after its stop
};

// Opening times out again and again (the open's own time limit is the only one, and nothing of
// a timed-out open outlives it); every link still stops at once.
TEST_F(LinkConditions, StallingServerTimesOutEveryOpenAndStopEndsEachLink) {
  ScriptedPeer peer(ScriptedPeer::Mode::kStall);
  const int links = runtime_threads();
  for (int i = 0; i < links; ++i) {
    start_link("stall" + std::to_string(i), peer.url(), settings());
  }
  ASSERT_TRUE(eventually([&] { return peer.accepted() >= 3 * links; }));
  for (auto& link : links_) {
    EXPECT_TRUE(stop(*link, milliseconds(1'000)));
  }
}

// A stop requested before the link reaches its online loop takes effect there (or at the wait
// after a failed attempt); it is never lost.
TEST_F(LinkConditions, StopAtEachStepOfOpeningEndsTheLink) {
  FakeNodeWs node{FakeNodeWs::Options{}};
  ScriptedPeer stall(ScriptedPeer::Mode::kStall);
  ScriptedPeer silent(ScriptedPeer::Mode::kSilentAfterHandshake);
  struct Case {
    const char* name;
    std::string url;
    // When to request the stop: before the start, or once `reached` holds.
    bool before_start;
    std::function<bool()> reached;
    bool in_on_online;
  };
  const Case cases[] = {
      {"before the first attempt", node.url(), true, {}, false},
      {"while the WebSocket opens", stall.url(), false, [&] { return stall.accepted() > 0; },
       false},
      {"while waiting for the hello", silent.url(), false, [&] { return silent.accepted() > 0; },
       false},
      {"inside on_online", node.url(), false, {}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningLink& link = start_link(
        "step" + std::to_string(n++), c.url, settings(milliseconds(300)), [&](RunningLink& l) {
          node.add_agent(l.address, l.key->public_key().bytes());
          if (c.before_start) {
            l.shared->stop_watch.send(true);
          }
          if (c.in_on_online) {
            l.handler->hook = [shared = l.shared] { shared->stop_watch.send(true); };
          }
        });
    if (c.reached) {
      ASSERT_TRUE(eventually(c.reached));
    }
    if (c.before_start || c.in_on_online) {
      // Nobody calls shutdown: the flag alone must end the link.
      ASSERT_TRUE(
          eventually([&] { return link.shared->state_watch.get() == State(state::Stopped{}); },
                     std::chrono::seconds(3)));
    }
    // Two connect_timeouts are the most a stop may wait for while opening.
    EXPECT_TRUE(stop(link, milliseconds(1'500)));
  }
}

// A peer that cuts the connection inside a frame loses the session, not the link: it connects
// again, and stops when asked.
TEST_F(LinkConditions, PeerDroppingMidFrameIsReconnected) {
  ScriptedPeer peer(ScriptedPeer::Mode::kDropMidFrame);
  RunningLink& link = start_link("dropped", peer.url(), settings());
  ASSERT_TRUE(eventually([&] { return peer.online() >= 3; }));
  EXPECT_TRUE(stop(link, milliseconds(1'000)));
}

// On stop the link sends a close frame and drops the connection without waiting for a node that
// never answers it.
TEST_F(LinkConditions, StopDoesNotWaitForTheCloseAnswer) {
  ScriptedPeer peer(ScriptedPeer::Mode::kIgnoreClose);
  RunningLink& link =
      start_link("closing", peer.url(), settings(milliseconds(300), milliseconds(5'000)));
  ASSERT_TRUE(eventually([&] { return peer.online() == 1; }));
  ASSERT_TRUE(eventually([&] { return link.shared->state_watch.get() == State(state::Online{}); }));
  EXPECT_TRUE(stop(link, milliseconds(1'500)));
  ASSERT_TRUE(eventually([&] { return peer.after_online().size() == 1; }));
  const std::string sent = peer.after_online().front();
  // A masked close frame without payload: FIN + opcode 8, mask bit with length 0, the mask key.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(sent[0]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>(sent[1]), 0x80);
}

// A stop ends the reliable HTTP inbox while its request hangs at a node that never answers,
// long before the request's own 30 s limit.
TEST_F(LinkConditions, StopEndsAHangingReliableInboxRequest) {
  FakeNodeWs node{FakeNodeWs::Options{}};
  node.refuse_auth("http_receiving_required");
  ScriptedPeer http(ScriptedPeer::Mode::kStall);
  RunningLink& link = start_link(
      "polling", node.url(), settings(),
      [&](RunningLink& l) { node.add_agent(l.address, l.key->public_key().bytes()); },
      http.http_base());
  ASSERT_TRUE(eventually([&] { return http.accepted() >= 1; }));
  EXPECT_TRUE(stop(link, milliseconds(2'500)));
}

// Many links on the multi-threaded runtime send through the node at once, report their status
// and all stop within the bound.
TEST_F(LinkConditions, ManyLinksOnTheMultiThreadedRuntime) {
  FakeNodeWs node{FakeNodeWs::Options{}};
  const int links = runtime_threads() * 2;
  for (int i = 0; i < links; ++i) {
    start_link("many" + std::to_string(i), node.url(), settings(),
               [&](RunningLink& l) { node.add_agent(l.address, l.key->public_key().bytes()); });
  }
  ASSERT_TRUE(eventually([&] { return node.authenticated() >= links; }));
  std::vector<std::future<void>> senders;
  for (auto& link : links_) {
    senders.push_back(asio::co_spawn(
        io_,
        [&l = *link]() -> asio::awaitable<void> {
          for (int m = 0; m < 3; ++m) {
            compose::Draft draft(
                "bob.other@node.test", "text",
                *parlox_proto::json::parse(R"({"parts":[{"kind":"text","text":"hi"}]})"));
            auto queued = co_await l.outbox->send_following(std::move(draft), std::nullopt);
            EXPECT_THAT(queued, IsOk());
            if (queued) {
              auto verdict = co_await outcome(std::move(*queued));
              EXPECT_TRUE(verdict && std::holds_alternative<Accepted>(*verdict));
            }
            StatusReporter(l.shared).report("busy", std::nullopt, static_cast<std::uint32_t>(m));
          }
        },
        asio::use_future));
  }
  for (auto& s : senders) {
    ASSERT_EQ(s.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    s.get();
  }
  for (auto& link : links_) {
    EXPECT_EQ(link->handler->sent.load(), 3);
  }
  EXPECT_EQ(node.sends().size(), static_cast<std::size_t>(3 * links));
  for (auto& link : links_) {
    EXPECT_TRUE(stop(*link, milliseconds(1'000)));
  }
}

}  // namespace
}  // namespace parlox_client::connection
