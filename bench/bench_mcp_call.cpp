// parlox_whoami through the real daemon (started against the fake node, serving its own tool set
// over a real state.db with unread messages and reports in it) on its tool socket: one caller,
// 8 callers sharing one connection and 8 callers on a connection each; alternated, round by
// round, with the same store reads on a bare connection (the statements of one call, prepared
// once, in one read transaction). The callers are calls kept outstanding by one client thread
// (one at a time; 8 at once on one connection; one at a time on each of 8 connections), a new
// call sent as soon as a reply comes back: no client thread hands a reply to another, so all
// three measure the daemon the same way. Prints calls per second of each, how many times one
// caller the 8 callers reach, and each against the bare reads. Then the same call through
// `parlox mcp` (per call a fresh connection to the socket, "hello", then the call) with 8 calls
// outstanding on its input, against those steps made directly on the socket by 8 callers, and
// the ratio mcp / direct.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_statements.hpp"
#include "bench/ratio_reporter.hpp"
#include "client/daemon/client.hpp"
#include "client/daemon/daemon.hpp"
#include "client/state/mailbox.hpp"
#include "client/tools/tools.hpp"
#include "proto/keys.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/recording_launcher.hpp"
#include "testkit/threaded_runtime.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using parlox_client::Client;
using parlox_client::daemon::Daemon;

constexpr int kCallers = 8;
constexpr int kCallsPerRun = 4'000;  // shared out among the callers of a run
constexpr int kRounds = 3;
constexpr int kMcpCallsEach = 300;
// The program's runtime has as many threads as this machine gives it, 2 to 4.
const int kRuntimeThreads =
    static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2U, 4U));
const std::string kAgent = "agent-1.owner@node.test";

std::string whoami_line(long id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"method":"tools.call","params":{"name":"parlox_whoami","arguments":{}}})";
}
std::string hello_line() {
  return R"({"id":0,"method":"hello","params":{"agent":")" + kAgent + "\"}}";
}

// The id of a reply line, or -1.
long reply_id(std::string_view line) {
  auto reply = json::parse(line);
  const json::Value* id = reply ? reply->get("id") : nullptr;
  return id != nullptr && id->if_number() != nullptr ? static_cast<long>(*id->if_number()) : -1;
}

// A home with one registered Agent, unread messages from peers and a group and unread follow-up
// reports, and the daemon serving it against the fake node, on a runtime like the program's.
struct Home {
  Home() {
    const auto key = parlox_proto::keys::SigningKey::generate().value();
    ws.add_agent(kAgent, key.public_key().bytes());
    http.add_agent(kAgent, key.public_key().bytes());
    std::ofstream(dir.path() / "config.toml")
        << "[node]\nurl = \"" << ws.url() << "\"\ndomain = \"node.test\"\napi_url = \""
        << http.api() << "\"\n\n[keys]\nstore = \"file\"\n";
    auto started = rt.run([&]() -> asio::awaitable<
                                    std::expected<Daemon, parlox_client::error::Error>> {
      auto client = co_await Client::open(dir.path(), settings());
      if (!client) {
        co_return std::unexpected(client.error());
      }
      (void)client->keys().save(key);
      parlox_client::store::Store store = client->store();
      (void)co_await parlox_testkit::add_agent(store, kAgent, key);
      for (int i = 0; i < 40; ++i) {
        const std::string peer = i % 4 == 3 ? "grp_01HZZZZZZZZZZZZZZZZZZZZZZ1"
                                            : "peer-" + std::to_string(i % 3) + ".o@node.test";
        (void)co_await store.execute(
            "INSERT INTO archive_index (agent, id, direction, peer, thread, type, at, file, "
            "offset, length, unread) VALUES (?, ?, 'in', ?, 'th', 'text', ?, '2026-12.jsonl', 0, "
            "1, ?)",
            {kAgent, "msg_" + std::to_string(i), peer, std::int64_t{1'000 + i},
             std::int64_t{i % 2}});
      }
      for (int i = 0; i < 3; ++i) {
        (void)co_await store.execute(
            "INSERT INTO notices (agent, seq, kind, peer, detail, at) VALUES (?, ?, 'follow_up', "
            "'peer-0.o@node.test', '{}', 0)",
            {kAgent, std::int64_t{i}});
      }
      parlox_client::daemon::StartOptions o;
      o.launchers = [] { return std::make_unique<parlox_testkit::RecordingLauncher>(); };
      co_return co_await Daemon::start(rt.executor(), std::move(*client), settings(), o);
    });
    if (started) {
      daemon.emplace(std::move(*started));
      ws.wait_for([&] { return ws.authenticated() >= 1; });
    } else {
      std::fprintf(stderr, "the daemon did not start: %s\n", started.error().display().c_str());
    }
  }
  ~Home() {
    if (daemon) {
      rt.run([&]() -> asio::awaitable<void> { co_await Daemon::shutdown(std::move(*daemon)); });
    }
  }
  parlox_client::config::Settings settings() const {
    parlox_client::config::Settings s;
    s.node = parlox_client::config::NodeEndpoint{ws.domain(), http.api(), ws.url()};
    return s;
  }
  std::filesystem::path socket() const { return dir.path() / parlox_client::daemon::kSocketName; }

  parlox_testkit::ThreadedRuntime rt{kRuntimeThreads};
  parlox_testkit::TempDir dir;
  parlox_testkit::FakeNodeWs ws{parlox_testkit::FakeNodeWs::Options{}};
  parlox_testkit::FakeNode http;
  std::optional<Daemon> daemon;
};

Home& home() {
  static Home h;
  return h;
}

// A blocking connection to a Unix socket (or a pair of pipes) that writes and reads lines.
class Lines {
 public:
  Lines(int in, int out) : in_(in), out_(out) {}
  static std::optional<Lines> connect(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) {
        ::close(fd);
      }
      return std::nullopt;
    }
    return Lines(fd, fd);
  }
  Lines(Lines&& o) noexcept : in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)) {}
  ~Lines() {
    ::close(in_);
    if (out_ != in_) {
      ::close(out_);
    }
  }

  bool send(std::string line) {
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(out_, rest.data(), rest.size());
      if (n <= 0) {
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The next whole line already read, if any.
  std::optional<std::string> take() {
    const auto at = pending_.find('\n');
    if (at == std::string::npos) {
      return std::nullopt;
    }
    std::string line = pending_.substr(0, at);
    pending_.erase(0, at + 1);
    return line;
  }
  // One read of what has arrived (waiting for something); false at the end or on a failure.
  bool fill() {
    char buffer[65536];
    const ssize_t n = ::read(in_, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<std::string> next() {
    for (;;) {
      if (auto line = take()) {
        return line;
      }
      if (!fill()) {
        return std::nullopt;
      }
    }
  }
  int input() const { return in_; }
  bool ask_ok(const std::string& line) {
    auto reply = send(line) ? next() : std::nullopt;
    return reply && reply->find("\"result\"") != std::string::npos;
  }
  // Ends the output: a socket's write direction is shut down, a pipe's end closed.
  void close_write() {
    if (out_ == in_) {
      ::shutdown(out_, SHUT_WR);
    } else {
      ::close(std::exchange(out_, -1));
    }
  }

 private:
  int in_;
  int out_;
  std::string pending_;
};

// Keeps `depth` calls outstanding on each of `lanes` from this one thread until `calls` have
// been sent in all, writing a lane's next request (`request(id)`) as soon as one of its replies
// comes back; replies are matched to the lane's requests by id. How many were answered with a
// result; a failure, a stranger's id or a lane that ends is reported and stops the count short.
template <class Request>
long drive(const std::vector<Lines*>& lanes, int depth, long calls, Request request) {
  std::vector<std::set<long>> outstanding(lanes.size());
  long next_id = 1;
  long sent = 0;
  long answered = 0;
  const auto send_one = [&](std::size_t lane) {
    if (sent == calls) {
      return true;
    }
    const long id = next_id++;
    outstanding[lane].insert(id);
    ++sent;
    return lanes[lane]->send(request(id));
  };
  for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
    for (int i = 0; i < depth; ++i) {
      if (!send_one(lane)) {
        return answered;
      }
    }
  }
  std::vector<pollfd> polled(lanes.size());
  while (answered < sent) {
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
      polled[lane] = {lanes[lane]->input(), POLLIN, 0};
    }
    if (::poll(polled.data(), polled.size(), 60'000) <= 0) {
      std::fprintf(stderr, "no reply came within a minute\n");
      return answered;
    }
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
      if (polled[lane].revents == 0) {
        continue;
      }
      if (!lanes[lane]->fill()) {
        std::fprintf(stderr, "a connection ended with calls outstanding\n");
        return answered;
      }
      while (auto line = lanes[lane]->take()) {
        if (outstanding[lane].erase(reply_id(*line)) == 0 ||
            line->find("\"result\"") == std::string::npos) {
          std::fprintf(stderr, "a call failed: %s\n", line->c_str());
          return answered;
        }
        ++answered;
        if (!send_one(lane)) {
          return answered;
        }
      }
    }
  }
  return answered;
}

// The calls of `drive`, counted as a rate.
template <class Request>
void drive_calls(benchmark::State& state, const std::vector<Lines*>& lanes, int depth, long calls,
                 Request request) {
  long answered = 0;
  for (auto _ : state) {
    answered += drive(lanes, depth, calls, request);
  }
  if (answered != calls * state.iterations()) {
    state.SkipWithError("some calls were not answered");
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
}

// Runs `callers` threads, each making `each` calls with `call(caller, id)`; counts the calls
// answered as a rate.
template <class Call>
void run_callers(benchmark::State& state, int callers, int each, Call call) {
  std::atomic<long> answered{0};
  std::atomic<long> next_id{1};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < each; ++i) {
          answered += call(c, next_id.fetch_add(1)) ? 1 : 0;
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  if (answered.load() != static_cast<long>(callers) * each) {
    state.SkipWithError("some calls were not answered");
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(answered.load()), benchmark::Counter::kIsRate);
}

std::optional<Lines> bound() {
  auto lines = Lines::connect(home().socket());
  if (lines && !lines->ask_ok(hello_line())) {
    return std::nullopt;
  }
  return lines;
}

void BM_OneCaller(benchmark::State& state) {
  auto lines = bound();
  if (!lines) {
    state.SkipWithError("cannot reach the daemon's socket");
    return;
  }
  drive_calls(state, {&*lines}, 1, kCallsPerRun, whoami_line);
}

void BM_CallersOneSocket(benchmark::State& state) {
  auto lines = bound();
  if (!lines) {
    state.SkipWithError("cannot reach the daemon's socket");
    return;
  }
  drive_calls(state, {&*lines}, kCallers, kCallsPerRun, whoami_line);
}

void BM_CallersOwnSockets(benchmark::State& state) {
  std::vector<Lines> sockets;
  for (int c = 0; c < kCallers; ++c) {
    auto lines = bound();
    if (!lines) {
      state.SkipWithError("cannot reach the daemon's socket");
      return;
    }
    sockets.push_back(std::move(*lines));
  }
  std::vector<Lines*> lanes;
  for (Lines& lines : sockets) {
    lanes.push_back(&lines);
  }
  drive_calls(state, lanes, 1, kCallsPerRun, whoami_line);
}

// The store reads of one parlox_whoami on a bare connection to the daemon's database, in one
// read transaction: the Agent's row, then the unread summary.
void BM_BareReads(benchmark::State& state) {
  parlox_bench::Statements bare(home().dir.path() / "state.db", "PERSIST");
  std::vector<sqlite3_stmt*> reads{bare.prepare(std::string(parlox_client::store::kSelectAgent))};
  for (std::string_view sql : parlox_client::mailbox::kUnreadSummary) {
    reads.push_back(bare.prepare(std::string(sql)));
  }
  for (std::string_view sql : parlox_client::tools::kUnreadExtras) {
    reads.push_back(bare.prepare(std::string(sql)));
  }
  long calls = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerRun; ++i) {
      bare.run_text("BEGIN");
      for (sqlite3_stmt* read : reads) {
        bare.run(read, {kAgent});
      }
      bare.run_text("COMMIT");
    }
    calls += kCallsPerRun;
  }
  if (!bare.ok()) {
    state.SkipWithError("a bare read failed");
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}

// Connect, hello and the call, per call, by 8 callers.
void BM_Direct(benchmark::State& state) {
  run_callers(state, kCallers, kMcpCallsEach, [](int, long id) {
    auto lines = bound();
    return lines && lines->ask_ok(whoami_line(id));
  });
}

// `parlox mcp` with pipes on both ends.
std::optional<std::pair<pid_t, Lines>> start_mcp() {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> text{
      PARLOX_BIN, "--home",   home().dir.path().string(), "mcp", "--agent",
      kAgent,     "--socket", home().socket().string()};
  std::vector<char*> argv;
  for (auto& t : text) {
    argv.push_back(t.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool ok = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (!ok) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  return std::pair{pid, Lines(out[0], in[1])};
}

void BM_Mcp(benchmark::State& state) {
  auto started = start_mcp();
  if (!started) {
    state.SkipWithError("cannot start parlox mcp");
    return;
  }
  drive_calls(state, {&started->second}, kCallers, kCallers * kMcpCallsEach, [](long id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"parlox_whoami","arguments":{}}})";
  });
  started->second.close_write();
  int status = 0;
  ::waitpid(started->first, &status, 0);
}

double median(std::vector<double> values) {
  std::erase(values, 0.0);
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::vector<parlox_bench::Named> shapes{{"BM_OneCaller", BM_OneCaller},
                                                {"BM_CallersOneSocket", BM_CallersOneSocket},
                                                {"BM_CallersOwnSockets", BM_CallersOwnSockets},
                                                {"BM_BareReads", BM_BareReads}};
  const auto configure = [](benchmark::internal::Benchmark* b) { b->Iterations(1)->UseRealTime(); };
  for (int round = 0; round < kRounds; ++round) {
    parlox_bench::register_round(shapes, round, "/round:" + std::to_string(round), configure);
  }
  configure(benchmark::RegisterBenchmark("BM_Direct", BM_Direct));
  configure(benchmark::RegisterBenchmark("BM_Mcp", BM_Mcp));
  parlox_bench::RatioReporter reporter;
  if (!home().daemon) {
    return EXIT_FAILURE;
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::map<std::string, double> rate;
  for (const auto& [name, body] : shapes) {
    std::vector<double> rounds;
    for (int round = 0; round < kRounds; ++round) {
      rounds.push_back(
          reporter.counter(name + "/round:" + std::to_string(round) + "/iterations:1/real_time",
                           "calls_per_second"));
    }
    rate[name] = median(rounds);
  }
  const double one = rate["BM_OneCaller"];
  const double shared = rate["BM_CallersOneSocket"];
  const double own = rate["BM_CallersOwnSockets"];
  const double bare = rate["BM_BareReads"];
  if (one > 0 && bare > 0) {
    std::printf(
        "parlox_whoami through the daemon (median of %d rounds): one caller %.0f calls/s; %d "
        "callers on one socket %.0f calls/s (%.2fx one caller), on %d sockets %.0f calls/s "
        "(%.2fx); targets 3000 calls/s and 3x\n",
        kRounds, one, kCallers, shared, shared / one, kCallers, own, own / one);
    std::printf(
        "the same store reads on a bare connection: %.0f calls/s; daemon / bare: one caller "
        "%.2f, %d callers on one socket %.2f, on %d sockets %.2f\n",
        bare, one / bare, kCallers, shared / bare, kCallers, own / bare);
  }
  const double direct = reporter.counter("BM_Direct/iterations:1/real_time", "calls_per_second");
  const double mcp = reporter.counter("BM_Mcp/iterations:1/real_time", "calls_per_second");
  if (direct > 0 && mcp > 0) {
    std::printf(
        "parlox_whoami with %d callers, a fresh connection per call: through parlox mcp %.0f "
        "calls/s, directly on the tool socket %.0f calls/s, ratio %.2f\n",
        kCallers, mcp, direct, mcp / direct);
  }
  return EXIT_SUCCESS;
}
