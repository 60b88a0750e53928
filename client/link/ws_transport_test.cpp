#include "client/link/ws_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/test_ca.hpp"

namespace parlox_client::ws_transport {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using parlox_testkit::FakeNodeWs;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using testing::HasSubstr;

FakeNodeWs::Options tls_options(const parlox_testkit::TestCa& ca) {
  FakeNodeWs::Options o;
  o.tls = ca;
  return o;
}

// Runs one coroutine to completion on a two-thread io_context.
template <class T>
T run(asio::awaitable<T> body) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(body), asio::use_future);
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  return future.get();
}

TEST(WsTransport, ParsesUrls) {
  struct Case {
    const char* name;
    const char* url;
    std::optional<Url> want;
  };
  const Case cases[] = {
      {"plain default port", "ws://node.example/v0/ws", Url{false, "node.example", "80", "/v0/ws"}},
      {"tls default port", "wss://node.example/v0/ws", Url{true, "node.example", "443", "/v0/ws"}},
      {"explicit port", "ws://127.0.0.1:8080/v0/ws", Url{false, "127.0.0.1", "8080", "/v0/ws"}},
      {"no path", "wss://node.example", Url{true, "node.example", "443", "/"}},
      {"query only", "ws://h:1?x=1", Url{false, "h", "1", "/?x=1"}},
      {"ipv6", "ws://[::1]:9/p", Url{false, "::1", "9", "/p"}},
      {"other scheme", "https://node.example/", std::nullopt},
      {"no host", "ws:///v0/ws", std::nullopt},
      {"bad port", "ws://h:80x/", std::nullopt},
      {"user info", "ws://u:p@h/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_url(c.url);
    if (c.want) {
      EXPECT_THAT(got, IsOkAndHolds(*c.want));
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// Opens a connection and lets it go; the open's error, if any.
std::expected<void, std::string> try_open(std::string url, OpenOptions options = OpenOptions{}) {
  return run([&]() -> asio::awaitable<std::expected<void, std::string>> {
    auto conn = co_await Connection::open(co_await asio::this_coro::executor, url, options);
    if (!conn) {
      co_return std::unexpected(conn.error());
    }
    co_return std::expected<void, std::string>{};
  }());
}

// Points OpenSSL's default trust store at one PEM file for the life of the object.
class TrustFile {
 public:
  explicit TrustFile(const std::string& pem) {
    path_ = std::filesystem::temp_directory_path() /
            ("parlox-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(path_) << pem;
    ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  ~TrustFile() {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
};

// The same conversation over ws:// and wss://: hello arrives, a ping is answered, the client
// closes with a code and the connection ends.
void converse(FakeNodeWs& node) {
  auto result = run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await Connection::open(co_await asio::this_coro::executor, node.url());
    if (!conn) {
      co_return "open: " + conn.error();
    }
    EXPECT_EQ(conn->subprotocol(), "parlox.v0.json");
    Message hello = co_await conn->next();
    EXPECT_EQ(hello.kind, MessageKind::kText);
    EXPECT_THAT(hello.data, HasSubstr(R"("op":"hello")"));
    EXPECT_THAT(co_await conn->send_text(R"({"d":{},"op":"ping"})"), IsOk());
    co_await conn->close(1000, std::chrono::seconds(5));
    // After close the stream's end is reported, again and again.
    std::optional<Message> last;
    while (auto m = conn->try_take()) {
      last = m;
      if (m->kind == MessageKind::kClosed || m->kind == MessageKind::kFailed) {
        break;
      }
    }
    EXPECT_TRUE(last.has_value());
    co_return std::string("ok");
  }());
  EXPECT_EQ(result, "ok");
  EXPECT_TRUE(node.wait_for([&] { return !node.frames().empty(); }));
  EXPECT_EQ(node.frames().front(), R"({"d":{},"op":"ping"})");
}

TEST(WsTransport, ConversesOverPlainWebSocket) {
  FakeNodeWs node(FakeNodeWs::Options{});
  converse(node);
}

TEST(WsTransport, ConversesOverTlsWithTestCa) {
  auto ca = parlox_testkit::make_test_ca();
  TrustFile trust(ca.ca_cert_pem);
  FakeNodeWs node(tls_options(ca));
  converse(node);
}

TEST(WsTransport, RefusesServerSignedByUnknownCa) {
  auto ca = parlox_testkit::make_test_ca();
  auto other = parlox_testkit::make_test_ca();
  TrustFile trust(other.ca_cert_pem);
  FakeNodeWs node(tls_options(ca));
  auto got = try_open(node.url());
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), HasSubstr("certificate verify failed"));
  EXPECT_EQ(node.connections(), 0);
}

TEST(WsTransport, RefusesServerThatDoesNotSelectTheSubprotocol) {
  FakeNodeWs::Options options;
  options.select_subprotocol = false;
  FakeNodeWs node(options);
  auto got = try_open(node.url());
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), HasSubstr("did not select the subprotocol parlox.v0.json"));
}

TEST(WsTransport, OpenTimesOutWhenTheServerNeverAnswers) {
  // A listener that accepts TCP but never speaks: the handshake cannot finish.
  asio::io_context server_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto got = try_open("ws://127.0.0.1:" + std::to_string(port) + "/v0/ws",
                      OpenOptions{std::chrono::milliseconds(200)});
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), HasSubstr("timed out"));
}

TEST(WsTransport, DropEndsTheStreamForTheReader) {
  FakeNodeWs node(FakeNodeWs::Options{});
  auto kind = run([&]() -> asio::awaitable<MessageKind> {
    auto conn = co_await Connection::open(co_await asio::this_coro::executor, node.url());
    EXPECT_THAT(conn, IsOk());
    if (!conn) {
      co_return MessageKind::kText;
    }
    (void)co_await conn->next();  // hello
    conn->drop();
    Message m = co_await conn->next();
    co_return m.kind;
  }());
  EXPECT_TRUE(kind == MessageKind::kClosed || kind == MessageKind::kFailed);
}

// A node that writes `count` text messages of 1 MiB (or one of each size given; each opening
// with its number) as fast as the socket takes them, without reading anything, as a node
// flooding "deliver" frames without waiting for acks does. It serves one connection on a thread
// of its own.
class FloodingNode {
 public:
  static constexpr std::size_t kSize = 1u << 20;

  explicit FloodingNode(int count)
      : FloodingNode(std::vector<std::size_t>(static_cast<std::size_t>(count), kSize)) {}
  explicit FloodingNode(std::vector<std::size_t> sizes) : sizes_(std::move(sizes)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FloodingNode() {
    io_.stop();
    thread_.join();
  }
  FloodingNode(const FloodingNode&) = delete;
  FloodingNode& operator=(const FloodingNode&) = delete;

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v0/ws";
  }
  int written() const { return written_.load(); }  // messages the socket has taken

 private:
  asio::awaitable<void> serve() {
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto [aec, socket] = co_await acceptor_.async_accept(tok);
    if (aec) {
      co_return;
    }
    websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(boost::beast::http::field::sec_websocket_protocol, kSubprotocol);
    }));
    if (auto [ec] = co_await ws.async_accept(tok); ec) {
      co_return;
    }
    ws.text(true);
    for (std::size_t i = 0; i < sizes_.size(); ++i) {
      std::string message = std::to_string(i) + ":";
      message.resize(sizes_[i], 'x');
      if (auto [ec, n] = co_await ws.async_write(asio::buffer(message), tok); ec) {
        co_return;
      }
      ++written_;
    }
    // Keeps the connection open until the test ends.
    boost::beast::flat_buffer buffer;
    (void)co_await ws.async_read(buffer, tok);
  }

  const std::vector<std::size_t> sizes_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<int> written_{0};
  std::thread thread_;
};

// Waits until `done` holds, looking every 10 ms, for at most a time no busy machine reaches.
asio::awaitable<void> until(const std::function<bool()>& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(WsTransport, ReaderStopsWhileTooMuchWaitsAndTheNodeWaitsOnTcp) {
  // Far more than the socket buffers of both ends can hold.
  constexpr int kCount = 64;
  FloodingNode node(kCount);
  const OpenOptions options;
  const std::size_t most_bytes = options.queued_bytes + FloodingNode::kSize;
  auto failure = run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await Connection::open(co_await asio::this_coro::executor, node.url(), options);
    if (!conn) {
      co_return "open: " + conn.error();
    }
    // Nothing is taken: the reader fills the backlog up to its bounds and stops there, or (as a
    // reader without bounds does) takes everything the node writes.
    co_await until([&] { return conn->backlog().held || node.written() == kCount; });
    const Backlog full = conn->backlog();
    EXPECT_TRUE(full.held);
    EXPECT_LE(full.messages, options.queued_messages);
    EXPECT_LE(full.bytes, most_bytes);
    EXPECT_LT(node.written(), kCount);
    // Taken one by one, every message arrives, in order, while the backlog stays bounded.
    for (int i = 0; i < kCount; ++i) {
      Message m = co_await conn->next();
      if (m.kind != MessageKind::kText || m.data.size() != FloodingNode::kSize ||
          !m.data.starts_with(std::to_string(i) + ":")) {
        co_return "message " + std::to_string(i) + " is not the one the node sent";
      }
      const Backlog now = conn->backlog();
      EXPECT_LE(now.messages, options.queued_messages);
      EXPECT_LE(now.bytes, most_bytes);
    }
    co_await until([&] { return node.written() == kCount; });
    EXPECT_EQ(node.written(), kCount);
    co_await conn->finish(std::nullopt);
    co_return std::string();
  }());
  EXPECT_EQ(failure, "");
}

TEST(WsTransport, TheReaderGivesBackTheBufferOfALargeMessage) {
  constexpr std::size_t kLarge = std::size_t{10} << 20;
  constexpr std::size_t kKept = std::size_t{1} << 20;
  FloodingNode node({kLarge, 100, kLarge});
  auto failure = run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await Connection::open(co_await asio::this_coro::executor, node.url());
    if (!conn) {
      co_return "open: " + conn.error();
    }
    for (const std::size_t size : {kLarge, std::size_t{100}, kLarge}) {
      Message m = co_await conn->next();
      if (m.kind != MessageKind::kText || m.data.size() != size) {
        co_return "a message is not the one the node sent";
      }
      EXPECT_LE(conn->read_buffer_capacity(), kKept) << "after a message of " << size;
    }
    co_await conn->finish(std::nullopt);
    co_return std::string();
  }());
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace parlox_client::ws_transport
