// Egress proxy: one 1 GiB stream through a CONNECT tunnel over loopback against a direct
// loopback copy of the same bytes by the same sender into the same sink, in alternated pairs
// (prints each pair's ratio and their median, target 0.80 or more), beside what a bare relay with
// the same 8 KiB buffer gives, the cost of the extra loopback hop alone; then the p99 time to "200"
// of 200 concurrent CONNECTs while 50 clients hold unfinished heads open, with the process's
// resident memory before and after.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_memory.hpp"
#include "bench/ratio_reporter.hpp"
#include "sandbox/proxy.hpp"

namespace {

namespace asio = boost::asio;
using parlox_sandbox::proxy::Proxy;

constexpr std::size_t kTotal = std::size_t{1} << 30;

int connect_to(std::uint16_t port) {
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

// A socket listening on 127.0.0.1 at a port the system chose.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 512);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Copies with blocking reads and writes through a buffer of the tunnel's size until the end of
// the input, then ends the writing side of the output.
void relay(int from, int to) {
  char buf[8192];
  ssize_t n;
  while ((n = ::read(from, buf, sizeof buf)) > 0) {
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) {
        return;
      }
      done += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

// Accepts connections on loopback and hands each to `serve` on a thread of its own.
class Server {
 public:
  explicit Server(std::function<void(int)> serve) : fd_(listen_loopback(port_)) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) {
          return;
        }
        std::thread(serve, c).detach();
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

// A loopback server that reads each connection to its end, then closes it.
class Sink : public Server {
 public:
  Sink()
      : Server([](int c) {
          std::vector<char> buf(1 << 16);
          while (::read(c, buf.data(), buf.size()) > 0) {
          }
          ::close(c);
        }) {}
};

// The least that one more loopback hop costs: a bare relay in front of `target`, a thread per
// direction copying through the tunnel's 8 KiB buffer with blocking calls.
class BareRelay : public Server {
 public:
  explicit BareRelay(std::uint16_t target)
      : Server([target](int c) {
          const int up = connect_to(target);
          std::thread back(relay, up, c);
          relay(c, up);
          back.join();
          ::close(up);
          ::close(c);
        }) {}
};

// Sends kTotal bytes, half-closes, and waits for the far end to close.
bool stream_through(int fd) {
  std::vector<char> chunk(1 << 20, 'x');
  for (std::size_t sent = 0; sent < kTotal;) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kTotal - sent), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char b;
  while (::read(fd, &b, 1) > 0) {
  }
  return true;
}

bool open_tunnel(int fd, std::uint16_t target) {
  const std::string head = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    return false;
  }
  std::string got;
  char buf[256];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      return false;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200");
}

struct Runtime {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;
  explicit Runtime(int n) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this] { ctx.run(); });
    }
  }
  ~Runtime() {
    work.reset();
    ctx.stop();
    for (auto& t : threads) {
      t.join();
    }
  }
};

// One 1 GiB stream through a tunnel of a fresh proxy per run.
void tunnel(benchmark::State& state) {
  Sink sink;
  Runtime rt(2);
  auto proxy = Proxy::start(rt.ctx.get_executor(), {"127.0.0.1:" + std::to_string(sink.port())});
  for (auto _ : state) {
    const int fd = connect_to(proxy->port());
    if (fd < 0 || !open_tunnel(fd, sink.port()) || !stream_through(fd)) {
      state.SkipWithError("tunnel failed");
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// The same stream from the same sender into the same kind of sink, straight or through a bare
// relay.
void direct(benchmark::State& state, bool relayed) {
  Sink sink;
  std::optional<BareRelay> relay;
  if (relayed) {
    relay.emplace(sink.port());
  }
  for (auto _ : state) {
    const int fd = connect_to(relay ? relay->port() : sink.port());
    if (fd < 0 || !stream_through(fd)) {
      state.SkipWithError("copy failed");
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// 200 CONNECTs at once while 50 clients hold heads open; prints the p99 time to "200".
void connect_storm() {
  Sink sink;
  Runtime rt(4);
  auto proxy = Proxy::start(rt.ctx.get_executor(), {"127.0.0.1:" + std::to_string(sink.port())});
  const long rss_before = parlox_bench::rss_kib();
  std::vector<int> holders;
  for (int i = 0; i < 50; ++i) {
    const int fd = connect_to(proxy->port());
    ::send(fd, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n", 30, MSG_NOSIGNAL);
    holders.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<double> ms(200);
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i) {
      clients.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        const int fd = connect_to(proxy->port());
        if (fd < 0 || !open_tunnel(fd, sink.port())) {
          ++failed;
        }
        ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
        ::close(fd);
      });
    }
    for (auto& t : clients) {
      t.join();
    }
    std::sort(ms.begin(), ms.end());
    std::printf(
        "round %d: 200 concurrent CONNECTs with 50 heads held open: p50 %.2f ms, p99 %.2f "
        "ms, failed %d, RSS %ld KiB (before %ld KiB)\n",
        round, ms[100], ms[197], failed.load(), parlox_bench::rss_kib(), rss_before);
  }
  for (const int fd : holders) {
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  constexpr int kPairs = 7;
  const auto once = [](benchmark::internal::Benchmark* b) {
    b->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  };
  const auto straight = [](benchmark::State& s) { direct(s, false); };
  const auto tunnels = parlox_bench::register_alternated("BM_Tunnel", tunnel, "BM_Direct", straight,
                                                         kPairs, "", once);
  const auto relays = parlox_bench::register_alternated(
      "BM_BareRelay", [](benchmark::State& s) { direct(s, true); }, "BM_Direct", straight, kPairs,
      "/relay", once);
  parlox_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  parlox_bench::print_ratios(reporter, "1 GiB over loopback, tunnel / direct copy", tunnels, 0.80);
  parlox_bench::print_ratios(
      reporter, "1 GiB over loopback, bare blocking 8 KiB relay / direct copy (one more hop alone)",
      relays, 0);
  connect_storm();
  return 0;
}
