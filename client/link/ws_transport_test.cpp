#include "client/link/ws_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/test_ca.hpp"

namespace parlox_client::ws_transport {
namespace {

namespace asio = boost::asio;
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

}  // namespace
}  // namespace parlox_client::ws_transport
