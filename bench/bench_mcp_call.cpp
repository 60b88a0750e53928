// parlox_whoami through `parlox mcp` (the real program: per call a fresh connection to the tool
// socket, "hello", then the call) with 8 callers at once, against the same call made directly on
// the tool socket by 8 callers (connect, hello, call each time). Prints calls per second of both
// and the ratio mcp / direct.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "client/tools/local_server.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/tool_socket_client.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
namespace local = parlox_client::local;

constexpr int kCallers = 8;
constexpr int kCallsEach = 400;
constexpr const char* kAgent = "bench.acme@node.example";

class WhoamiTools final : public local::ToolSet {
 public:
  std::string_view agent() const override { return kAgent; }
  std::string_view session() const override { return "interactive"; }
  json::Array specs() const override { return {}; }
  asio::awaitable<local::CallOutcome> call(std::string, json::Value) override {
    co_return json::Object{{"address", kAgent}, {"connection", "online"}, {"runtime", "codex"}};
  }
};

// The tool server on a runtime of its own, for the length of one benchmark.
struct Daemon {
  parlox_testkit::TempDir dir;
  std::filesystem::path socket = dir.path() / "parloxd.sock";
  asio::io_context io{4};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::optional<local::LocalServer> server;

  Daemon() {
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([this] { io.run(); });
    }
    auto sets = std::make_shared<local::AgentSets>();
    (*sets)[kAgent] = std::make_shared<WhoamiTools>();
    server.emplace(
        local::LocalServer::start(io.get_executor(), socket, local::Agents{sets}).value());
  }
  ~Daemon() {
    asio::co_spawn(io, server->stop(), asio::use_future).get();
    work.reset();
    for (auto& t : threads) {
      t.join();
    }
  }
};

asio::awaitable<int> direct_caller(std::filesystem::path socket) {
  int done = 0;
  for (int i = 0; i < kCallsEach; ++i) {
    auto client = co_await parlox_testkit::ToolSocketClient::open(socket);
    if (!client) {
      co_return done;
    }
    auto hello = co_await client->ask(
        std::string(R"({"id":1,"method":"hello","params":{"agent":")") + kAgent + "\"}}");
    auto reply = co_await client->ask(
        R"({"id":2,"method":"tools.call","params":{"name":"parlox_whoami","arguments":{}}})");
    done += hello && reply && reply->find("\"result\"") != std::string::npos ? 1 : 0;
  }
  co_return done;
}

void BM_Direct(benchmark::State& state) {
  Daemon daemon;
  int calls = 0;
  for (auto _ : state) {
    std::vector<std::future<int>> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.push_back(asio::co_spawn(daemon.io, direct_caller(daemon.socket), asio::use_future));
    }
    for (auto& c : callers) {
      calls += c.get();
    }
  }
  state.counters["calls_per_second"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
}

// `parlox mcp` with pipes on both ends; callers wait for the reply with their own id.
class McpHost {
 public:
  explicit McpHost(const Daemon& daemon) {
    int in[2];
    int out[2];
    (void)::pipe2(in, O_CLOEXEC);
    (void)::pipe2(out, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> text{
        PARLOX_BIN, "--home",   daemon.dir.path().string(), "mcp", "--agent",
        kAgent,     "--socket", daemon.socket.string()};
    std::vector<char*> argv;
    for (auto& t : text) {
      argv.push_back(t.data());
    }
    argv.push_back(nullptr);
    ok_ = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read(); });
  }
  ~McpHost() {
    ::close(to_);
    reader_.join();
    ::close(from_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  bool ok() const { return ok_; }

  // One call; false when the host answered nothing.
  bool call(int id) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"method":"tools/call","params":{"name":"parlox_whoami",)"
                             R"("arguments":{}}})"
                             "\n";
    {
      std::lock_guard held(mu_);
      if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return false;
      }
    }
    std::unique_lock held(mu_);
    answered_.wait(held, [&] { return done_.contains(id) || ended_; });
    return done_.erase(id) == 1;
  }

 private:
  void read() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        auto reply = json::parse(std::string_view(pending).substr(0, at));
        pending.erase(0, at + 1);
        const json::Value* id = reply ? reply->get("id") : nullptr;
        if (id != nullptr && id->if_number() != nullptr) {
          std::lock_guard held(mu_);
          done_.insert(static_cast<int>(*id->if_number()));
          answered_.notify_all();
        }
      }
    }
    std::lock_guard held(mu_);
    ended_ = true;
    answered_.notify_all();
  }

  pid_t pid_ = -1;
  bool ok_ = false;
  int to_ = -1;
  int from_ = -1;
  std::mutex mu_;
  std::condition_variable answered_;
  std::set<int> done_;
  bool ended_ = false;
  std::thread reader_;
};

void BM_Mcp(benchmark::State& state) {
  Daemon daemon;
  McpHost host(daemon);
  if (!host.ok()) {
    state.SkipWithError("cannot start parlox mcp");
    return;
  }
  std::atomic<int> calls{0};
  std::atomic<int> next_id{1};
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        for (int c = 0; c < kCallsEach; ++c) {
          calls += host.call(next_id.fetch_add(1)) ? 1 : 0;
        }
      });
    }
    for (auto& c : callers) {
      c.join();
    }
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(calls.load(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Direct)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Mcp)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  parlox_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double direct = reporter.counter("BM_Direct/iterations:1/real_time", "calls_per_second");
  const double mcp = reporter.counter("BM_Mcp/iterations:1/real_time", "calls_per_second");
  if (direct > 0 && mcp > 0) {
    std::printf(
        "parlox_whoami with %d callers: through parlox mcp %.0f calls/s, directly on the tool "
        "socket %.0f calls/s, ratio %.2f\n",
        kCallers, mcp, direct, mcp / direct);
  }
  return EXIT_SUCCESS;
}
