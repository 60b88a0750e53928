/*
 * Tests the pure functions with tables, and the rest by sending real loopback traffic through a
 * running Proxy. ProxyTest runs the proxy's coroutines on four threads of one io_context; the test
 * thread is the client with blocking calls, and further threads act as the far end. The tests keep
 * their Proxy in a local variable, so it is destroyed and its close is posted before TearDown
 * stops the context. Descriptors of the echo server are closed only after its thread has been
 * joined.
 */
#include "sandbox/proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace parlox_sandbox::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Allows, ListEntries) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::string host;
    std::uint16_t port;
    bool allowed;
  };
  // Entries without a port hold for 443 alone. The "a:99999" row shows that an unusable port
  // leaves the whole text as the host, so the same text matches on 443.
  const Case cases[] = {
      {"plain host, case and trailing dot", {"api.example.org"}, "API.Example.org.", 443, true},
      {"plain host is 443 only", {"api.example.org"}, "api.example.org", 80, false},
      {"domain allows deep subdomains", {".example.org"}, "a.b.example.org", 443, true},
      {"domain refuses itself", {".example.org"}, "example.org", 443, false},
      {"domain with port", {".example.org:8443"}, "a.example.org", 8443, true},
      {"domain with port refuses 443", {".example.org:8443"}, "a.example.org", 443, false},
      {"spaces and capitals in the entry", {"  API.Example.ORG  "}, "api.example.org", 443, true},
      {"host with port", {"localhost:8080"}, "localhost", 8080, true},
      {"host with port, other port", {"localhost:8080"}, "localhost", 443, false},
      {"single dot allows nothing", {"."}, "example.org", 443, false},
      {"host of dots only", {"."}, "...", 443, false},
      {"empty list", {}, "example.org", 443, false},
      {"suffix without a dot boundary", {".example.org"}, "badexample.org", 443, false},
      {"invalid entry port is part of the host", {"a:99999"}, "a:99999", 443, true},
      {"second entry matches", {"x.org", "y.org"}, "y.org", 443, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allows(c.list, c.host, c.port), c.allowed);
  }
}

TEST(ValidHost, NamesAndLiteralsOnly) {
  struct Case {
    const char* name;
    std::string host;
    bool valid;
  };
  const std::string label63(63, 'a');
  // The length limits are met exactly and then passed by one: 3 * 63 + 3 dots + 61 = 253 bytes is
  // valid, and 62 in the last label makes 254. The NUL row states its length, 9 + 1 + 12 = 22,
  // because a string built from the literal alone would stop at the NUL.
  const Case cases[] = {
      {"name", "api.example.org", true},
      {"capitals, digits, hyphen, underscore", "A-1_b.Example.ORG", true},
      {"trailing dot", "api.example.org.", true},
      {"IPv4 literal", "127.0.0.1", true},
      {"IPv6 literal in brackets", "[::1]", true},
      {"63-byte label", label63 + ".org", true},
      {"253 bytes", label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), true},
      {"254 bytes", label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), false},
      {"64-byte label", label63 + "a.org", false},
      {"empty", "", false},
      {"dots only", "...", false},
      {"leading dot", ".example.org", false},
      {"empty label inside", "a..example.org", false},
      {"NUL", std::string("127.0.0.1\0.example.org", 22), false},
      {"escape", "a\x1b[2J.example.org", false},
      {"DEL", "a\x7f.example.org", false},
      {"space", "a b.example.org", false},
      {"byte above 0x7f", "\xc3\xa9.example.org", false},
      {"percent", "127.0.0.1%25.example.org", false},
      {"brackets around a name", "[example.org]", false},
      {"bare brackets", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_host(c.host), c.valid);
  }
}

TEST(ParsePort, DecimalWithOptionalPlus) {
  EXPECT_EQ(parse_port("443"), 443);
  EXPECT_EQ(parse_port("+443"), 443);
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  for (const char* bad : {"", "+", "++1", "65536", "99999", "-1", "1a", " 1", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_port(bad).has_value());
  }
}

// A runtime on four threads for the proxy; the test thread plays the client with plain sockets.
class ProxyTest : public ::testing::Test {
 protected:
  // Handlers may run on any of the four threads, so the proxy has to rely on its strands for
  // order. work_ keeps run from returning while there is nothing to do.
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] { ctx_.run(); });
    }
  }
  // The order matters. stop_echo first wakes the echo thread from accept or read, or joining it
  // could hang; the context is stopped because tunnels may still be open; descriptors are closed
  // last, when no thread can use a number that the system might hand out again.
  void TearDown() override {
    stop_echo();
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) {
      t.join();
    }
    for (auto& t : echo_threads_) {
      t.join();
    }
    if (echo_fd_ >= 0) {
      ::close(echo_fd_);
    }
    // Read without the mutex, since the thread that adds to the list has been joined.
    for (const int c : echo_conns_) {
      ::close(c);
    }
  }

  Proxy start(std::vector<std::string> allow, ProxyOptions options = {}) {
    auto p = Proxy::start(ctx_.get_executor(), std::move(allow), std::move(options));
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }

  // Gives -1 when the connection fails, which the dropped-proxy test takes as its signal;
  // otherwise the caller owns the descriptor.
  static int connect_tcp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // a failed assertion here, where a SIGPIPE would end the whole test program.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until end of input, or until `until` has arrived, or 10 s.
  static std::string read_some(int fd, std::string_view until = {}) {
    std::string out;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!until.empty() && out.find(until) != std::string::npos) {
        break;
      }
      pollfd p{fd, POLLIN, 0};
      // Waits in steps of 100 ms so that the deadline is looked at again even when nothing
      // arrives.
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // A socket listening on 127.0.0.1 at a port the system chose, and that port.
  static std::pair<int, std::uint16_t> listen_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return {fd, ntohs(addr.sin_port)};
  }

  // A loopback server that echoes each connection until its end, then closes it.
  std::uint16_t start_echo() {
    const auto [fd, port] = listen_loopback();
    echo_fd_ = fd;
    echo_threads_.emplace_back([fd = echo_fd_, this] {
      // Serves one connection at a time; a second waits until the first has ended. Once stop_echo
      // has shut the listener down, accept fails and the thread returns.
      while (true) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) {
          return;
        }
        {
          std::lock_guard lock(echo_mutex_);
          // Stays open after its echo ends and is closed in TearDown: stop_echo may still shut it
          // down, and a closed number could by then belong to another socket.
          echo_conns_.push_back(c);
        }
        // Never wait forever, whatever the test did.
        const timeval limit{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[8192];
        while (true) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) {
            break;
          }
          ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
        ::shutdown(c, SHUT_WR);
      }
    });
    return port;
  }

  // Shuts down and does not close, which wakes a thread blocked in accept or read and keeps the
  // numbers reserved. Some tests call it and TearDown calls it again; the results are ignored, so
  // the repeat does no harm.
  void stop_echo() {
    if (echo_fd_ >= 0) {
      ::shutdown(echo_fd_, SHUT_RDWR);
    }
    std::lock_guard lock(echo_mutex_);
    for (const int c : echo_conns_) {
      ::shutdown(c, SHUT_RDWR);
    }
  }

  asio::io_context ctx_;
  // Declared after ctx_, whose executor it needs when it is built.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::thread> echo_threads_;
  int echo_fd_ = -1;
  std::mutex echo_mutex_;
  std::vector<int> echo_conns_;
};

// A pattern that shows a lost, doubled or reordered byte.
std::string pattern(std::size_t size, unsigned step) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // 251 is prime and shares no factor with buffer sizes such as 4096 or 8192, so a lost or
    // repeated buffer shifts the values. With step 7 they run 0, 7, 14 and so on, and byte 36 is
    // 252 % 251 = 1.
    out[i] = static_cast<char>((i * step) % 251);
  }
  return out;
}

std::string refusal(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST_F(ProxyTest, RefusesWhatItDoesNotTunnel) {
  // Binds to get a free port and closes it again, so that connecting there is refused and the
  // proxy answers 502.
  const std::uint16_t closed_port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }();
  ProxyOptions options;
  // Short, because the case without a blank line has to wait this time out before its 400 arrives.
  options.head_timeout = 300ms;
  // The closed port is on the list so that its case gets past the allow check and fails only in
  // the connection.
  Proxy proxy = start({"allowed.example:443", "127.0.0.1:" + std::to_string(closed_port)}, options);
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"plain GET", "GET http://x.org/ HTTP/1.1\r\nHost: x.org\r\n\r\n", "405 Method Not Allowed"},
      {"no port", "CONNECT allowed.example HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"port out of range", "CONNECT allowed.example:99999 HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"empty request line", "\r\n\r\n", "405 Method Not Allowed"},
      {"host not on the list", "CONNECT other.example:443 HTTP/1.1\r\n\r\n", "403 Forbidden"},
      {"allowed host, other port", "CONNECT allowed.example:80 HTTP/1.1\r\n\r\n", "403 Forbidden"},
      {"allowed but nothing listens",
       "CONNECT 127.0.0.1:" + std::to_string(closed_port) + " HTTP/1.1\r\n\r\n", "502 Bad Gateway"},
      {"head too large", std::string(kHeadLimit + 600, 'a'), "400 Bad Request"},
      {"no blank line within the time limit", "CONNECT allowed.example:443 HTTP/1.1\r\n",
       "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_tcp(proxy.port());
    ASSERT_GE(fd, 0);
    send_all(fd, c.request);
    EXPECT_EQ(read_some(fd), refusal(c.status));
    ::close(fd);
  }
}

// A host that the allow list reads as a subdomain while the resolver reads it as loopback (it
// stops at the NUL) never gets a tunnel, and nothing connects upstream.
TEST_F(ProxyTest, HostsThatAreNotNamesAreRefusedBeforeTheAllowList) {
  const std::uint16_t echo = start_echo();
  const std::string port = std::to_string(echo);
  Proxy proxy = start({".example.org:" + port});
  std::string long_name;  // 261 bytes in labels of nine
  // 25 * 10 bytes plus the 11 of "example.org" make 261, past the 253 allowed, while no single
  // label is too long.
  for (int i = 0; i < 25; ++i) {
    long_name += "aaaaaaaaa.";
  }
  long_name += "example.org";
  for (const std::string& host : {
           std::string("127.0.0.1\0.example.org", 22),
           std::string("127.0.0.1\x01.example.org"),
           std::string("127.0.0.1\x1b.example.org"),
           std::string("127.0.0.1\x7f.example.org"),
           std::string("127.0.0.1..example.org"),
           long_name,
       }) {
    SCOPED_TRACE(::testing::PrintToString(host));
    // Proves that the list alone would let the host through; the 400 below then shows that the
    // check of the host's form came first.
    ASSERT_TRUE(allows({".example.org:" + port}, host, echo));
    const int fd = connect_tcp(proxy.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "CONNECT " + host + ":" + port + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_some(fd), refusal("400 Bad Request"));
    ::close(fd);
  }
  // The echo server records a connection as soon as it has accepted it, so an empty list goes with
  // a proxy that did not connect upstream.
  std::lock_guard lock(echo_mutex_);
  EXPECT_TRUE(echo_conns_.empty());
}

TEST_F(ProxyTest, TunnelsWithEarlyBytesFirstAndHalfClose) {
  const std::uint16_t echo = start_echo();
  Proxy proxy = start({"127.0.0.1:" + std::to_string(echo)});
  const int fd = connect_tcp(proxy.port());
  ASSERT_GE(fd, 0);
  // Lower-case method; the hello travels with the head and must arrive upstream first.
  send_all(fd, "connect 127.0.0.1:" + std::to_string(echo) + " HTTP/1.1\r\n\r\nhello ");
  constexpr std::string_view kOk = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::string got = read_some(fd, std::string(kOk) + "hello ");
  send_all(fd, "world");
  ::shutdown(fd, SHUT_WR);
  // The half-close makes a round trip: the proxy passes the end on, the echo server ends its own
  // side, and this read stops at that end.
  got += read_some(fd);
  EXPECT_EQ(got, std::string(kOk) + "hello world");
  ::close(fd);
  stop_echo();
}

TEST_F(ProxyTest, ATunnelPastAStalledReaderDeliversEveryByteInOrder) {
  const std::uint16_t echo = start_echo();
  Proxy proxy = start({"127.0.0.1:" + std::to_string(echo)});
  const int fd = connect_tcp(proxy.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(echo) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(read_some(fd, "\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  // Far more than the socket buffers hold: while nobody reads, both directions back up and the
  // proxy has to wait for room before it writes on.
  const std::string sent = pattern(16 << 20, 7);
  // Sending needs its own thread: once the buffers are full, send_all blocks until something is
  // read, and the test thread has not begun to read.
  std::thread writer([&] {
    send_all(fd, sent);
    ::shutdown(fd, SHUT_WR);
  });
  std::this_thread::sleep_for(300ms);
  const std::string got = read_some(fd);
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  // Compared as a plain condition so that a mismatch does not print 16 MiB of bytes.
  EXPECT_TRUE(got == sent);
  ::close(fd);
  stop_echo();
}

// The client ends its side half-way while the far end keeps sending to a client that reads
// slowly: the end reaches the far end at once, and the other direction runs on to its own end.
TEST_F(ProxyTest, HalfCloseMidStreamLetsTheOtherDirectionRunOnToASlowReader) {
  // Different steps give the two directions different contents, so bytes delivered to the wrong
  // side would show.
  const std::string up = pattern(4 << 20, 7);
  const std::string down = pattern(24 << 20, 13);
  const auto [listener, far_port] = listen_loopback();

  std::string far_got;
  // Atomic because the client loop polls it while the reader runs. far_got needs no lock, being
  // compared only after the threads are joined.
  std::atomic<bool> far_saw_end{false};
  std::thread far_end([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) {
      return;
    }
    // Receives while send_all is blocked on the slow client. Without it the upload would back up,
    // the client would block in its own send_all and never come to read.
    std::thread reader([&] {
      far_got = read_some(conn);
      far_saw_end = true;
    });
    send_all(conn, down);
    reader.join();
    ::close(conn);
  });

  Proxy proxy = start({"127.0.0.1:" + std::to_string(far_port)});
  const int fd = connect_tcp(proxy.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(far_port) + " HTTP/1.1\r\n\r\n");
  // The far end sends at once: take the reply alone.
  constexpr std::string_view kOk = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::string reply(kOk.size(), '\0');
  // Takes exactly the length of the reply, since bytes from the far end may already follow it and
  // belong in got.
  ASSERT_EQ(::recv(fd, reply.data(), reply.size(), MSG_WAITALL),
            static_cast<ssize_t>(reply.size()));
  EXPECT_EQ(reply, kOk);
  send_all(fd, up);
  ::shutdown(fd, SHUT_WR);

  // Reads in small pieces and stalls every MiB, so that the proxy keeps finding no room.
  std::string got;
  bool end_arrived_before_the_rest = false;
  char buf[4096];
  while (true) {
    if (got.size() % (1 << 20) < sizeof buf) {
      std::this_thread::sleep_for(20ms);
    }
    // At 12 of 24 MiB the client stops reading and gives the end of the upload up to 500 * 10 ms =
    // 5 s to reach the far end. Part of the download is still unread then, which shows that the
    // end did not wait for it.
    if (got.size() >= down.size() / 2 && !end_arrived_before_the_rest) {
      for (int i = 0; i < 500 && !far_saw_end; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      end_arrived_before_the_rest = far_saw_end.load();
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  far_end.join();
  ::close(fd);
  ::close(listener);
  EXPECT_TRUE(end_arrived_before_the_rest);
  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(got == down);
  EXPECT_EQ(far_got.size(), up.size());
  EXPECT_TRUE(far_got == up);
}

TEST_F(ProxyTest, DroppedProxyStopsListeningButOpenTunnelsRunOn) {
  const std::uint16_t echo = start_echo();
  std::optional<Proxy> proxy = start({"127.0.0.1:" + std::to_string(echo)});
  const std::uint16_t port = proxy->port();
  const int fd = connect_tcp(port);
  ASSERT_GE(fd, 0);
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(echo) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_some(fd, "\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  proxy.reset();
  int refused = 0;
  // The destructor only queues the close, so a few connections may still succeed; this tries for
  // about 1 s, 100 times 10 ms.
  for (int i = 0; i < 100 && refused == 0; ++i) {
    const int again = connect_tcp(port);
    if (again < 0) {
      refused = 1;
    } else {
      ::close(again);
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(refused, 1);
  // serve owns its sockets and shares the allow list, so the open tunnel does not need the Proxy.
  send_all(fd, "still here");
  EXPECT_EQ(read_some(fd, "still here"), "still here");
  ::close(fd);
  stop_echo();
}

TEST_F(ProxyTest, UnixSocketIsPrivateFromTheStartAndServes) {
  std::string tmpl = (fs::temp_directory_path() / "parlox-proxy-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path path = dir / "egress.sock";
  {
    std::ofstream stale(path);  // binding replaces a file left at the path
  }
  // A mask of 0 takes nothing away from a new file's mode, so the 0600 found below must come from
  // the proxy itself.
  const mode_t old = ::umask(0);
  Proxy proxy = start({}, {.unix_socket = path});
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  send_all(fd, "CONNECT example.org:443 HTTP/1.1\r\n\r\n");
  // The empty list refuses every host; the 403 shows that this listener handles requests the same
  // way as the TCP one.
  EXPECT_EQ(read_some(fd), refusal("403 Forbidden"));
  ::close(fd);
  // The proxy still exists here; when its close runs later, unlink finds no file and the result is
  // ignored.
  fs::remove_all(dir);
}

TEST(ProxyEnv, PointsAtTheLoopbackPort) {
  // Never run: start binds and listens before it returns, so the port is known without any
  // coroutine. Declared before proxy, whose destructor still posts to it.
  asio::io_context ctx;
  auto proxy = Proxy::start(ctx.get_executor(), {});
  ASSERT_TRUE(proxy.has_value());
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy->port());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"HTTPS_PROXY", url}, {"https_proxy", url}, {"ALL_PROXY", url},         {"all_proxy", url},
      {"NO_PROXY", ""},     {"no_proxy", ""},     {"NODE_USE_ENV_PROXY", "1"}};
  EXPECT_EQ(proxy->env(), expected);
  EXPECT_NE(proxy->port(), 0);
}

}  // namespace
}  // namespace parlox_sandbox::proxy
