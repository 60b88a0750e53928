// The real program (`parlox daemon`) against an embedded node, as a person runs it:
//  - how soon its Agents come online: from the start of the process until the node has seen
//    every Agent authenticated, with 1, 50 and 100 Agents (target: 100 within 1.5 s);
//  - what 10 idle Agents cost over a window (PARLOX_BENCH_IDLE_S seconds, default 30): the
//    share of one core and the system calls a second (where tracefs is mounted; without it the
//    rest is still measured), counted by the kernel, beside a bare
//    baseline doing the polls' own work in this process (each Agent's signed workspace poll
//    every 3 s over a kept connection and its engine pass's reads every second as one read
//    transaction on a bare connection); the difference is what the daemon spends beyond the
//    polls (target: under 0.3 % of a core and under 300 calls a second); and its proportional
//    set size (target: 10 MB or less) with the resident size beside it.
#include <curl/curl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_memory.hpp"
#include "bench/syscall_counter.hpp"
#include "client/daemon/client.hpp"
#include "proto/http_sig.hpp"
#include "proto/time.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/child_process.hpp"
#include "testkit/embedded_node.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/threaded_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using parlox_proto::keys::SigningKey;
using parlox_testkit::ChildProcess;
using Clock = std::chrono::steady_clock;

std::string address(int i) { return "agent-" + std::to_string(i) + ".owner@node.test"; }

// A home with `n` registered Agents (keys in files) and the node that knows them.
struct Home {
  explicit Home(int n) {
    fs::create_directories(dir.path() / "user");
    fs::create_directories(path());
    const std::string config = node.config_section() + "\n[keys]\nstore = \"file\"\n";
    std::ofstream(path() / "config.toml") << config;
    auto settings = parlox_client::config::Settings::parse(config, dir.path() / "user");
    for (int i = 1; i <= n; ++i) {
      keys.push_back(SigningKey::generate().value());
      node.add_agent(address(i), keys.back().public_key().bytes());
    }
    parlox_testkit::ThreadedRuntime rt(2);
    rt.run([&]() -> asio::awaitable<void> {
      auto client = co_await parlox_client::Client::open(path(), *settings);
      for (int i = 0; i < n; ++i) {
        (void)client->keys().save(keys[i]);
        (void)co_await parlox_testkit::add_agent(client->store(), address(i + 1), keys[i]);
      }
      co_await client->store().close();
    });
  }

  fs::path path() const { return dir.path() / "home"; }

  // `parlox daemon` on this home; nothing when it cannot be started.
  std::optional<ChildProcess> start() const {
    auto child = ChildProcess::start(ChildProcess::Spawn{
        PARLOX_PROGRAM,
        {"--home", path().string(), "daemon", "--until-stdin-closes"},
        {{"HOME", (dir.path() / "user").string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}},
        dir.path() / "daemon.log"});
    if (!child) {
      std::fprintf(stderr, "cannot start the daemon: %s\n", child.error().c_str());
      return std::nullopt;
    }
    return std::move(*child);
  }

  parlox_testkit::TempDir dir;
  parlox_testkit::EmbeddedNode node;
  std::vector<SigningKey> keys;
};

// Milliseconds from the start of the process until the node has seen all `n` Agents
// authenticated; the median of `rounds`, or -1 when they did not all come within 30 s.
double online_ms(int n, int rounds) {
  Home home(n);
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const int before = home.node.ws().authenticated();
    const auto began = Clock::now();
    auto daemon = home.start();
    if (!daemon) {
      return -1;
    }
    const bool all = home.node.ws().wait_for(
        [&] { return home.node.ws().authenticated() >= before + n; }, std::chrono::seconds(30));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    daemon->stop(std::chrono::seconds(30));
    if (!all) {
      return -1;
    }
    times.push_back(ms);
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// The reads of one engine pass of an idle Agent (the task rows of each step, the probes, the
// pause flag), on a bare connection as one read transaction.
constexpr const char* kPassReads[] = {
    "SELECT * FROM tasks WHERE agent = ?1 AND direction = 'in' AND cancel_requested = 1 AND "
    "state IN ('received', 'queued', 'working', 'input_required') ORDER BY created_at, task_id",
    "SELECT probe_id, peer, thread, hop, required_level, workspace FROM probes WHERE agent = ?1 "
    "ORDER BY created_at, probe_id",
    "SELECT * FROM tasks WHERE agent = ?1 AND direction = 'in' AND state = 'input_required' AND "
    "input IS NULL AND cancel_requested = 0 ORDER BY created_at, task_id",
    "SELECT * FROM tasks WHERE agent = ?1 AND direction = 'in' AND state = 'received' AND "
    "cancel_requested = 0 ORDER BY created_at, task_id",
    "SELECT * FROM tasks WHERE agent = ?1 AND direction = 'in' AND state = 'input_required' AND "
    "input IS NOT NULL AND cancel_requested = 0 ORDER BY created_at, task_id",
    "SELECT * FROM tasks WHERE agent = ?1 AND direction = 'in' AND state = 'queued' AND "
    "cancel_requested = 0 ORDER BY created_at, task_id",
    "SELECT paused FROM agents WHERE address = ?1",
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The polls' own work done barely on the calling thread for `seconds`: per Agent, a signed
// POST /v0/workspaces/poll every 3 s on a curl handle of its own (its connection kept), and
// every second the pass's reads as one read transaction; false when a step failed.
bool bare_polls(const Home& home, int n, double seconds) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((home.path() / "state.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  std::vector<sqlite3_stmt*> reads;
  for (const char* sql : {"BEGIN", "COMMIT"}) {
    reads.push_back(nullptr);
    sqlite3_prepare_v2(db, sql, -1, &reads.back(), nullptr);
  }
  for (const char* sql : kPassReads) {
    reads.push_back(nullptr);
    sqlite3_prepare_v2(db, sql, -1, &reads.back(), nullptr);
  }
  bool ok = std::ranges::none_of(reads, [](sqlite3_stmt* s) { return s == nullptr; });
  const auto run = [&](sqlite3_stmt* s, const std::string* agent) {
    if (agent != nullptr) {
      sqlite3_bind_text(s, 1, agent->data(), static_cast<int>(agent->size()), SQLITE_STATIC);
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
    ok = ok && rc == SQLITE_DONE;
  };
  std::vector<CURL*> handles;
  for (int i = 0; i < n; ++i) {
    handles.push_back(curl_easy_init());
  }
  const std::string url = home.node.api() + "/v0/workspaces/poll";
  const std::string scheme = url.substr(0, url.find(':'));
  const std::string body = "{}";
  const auto poll = [&](int i) {
    CURL* c = handles[i];
    const auto keyid =
        parlox_proto::http_sig::KeyId::parse(address(i + 1) + "#" + home.keys[i].kid());
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    char nonce[33];
    sodium_bin2hex(nonce, sizeof nonce, random, sizeof random);
    const auto signed_headers = parlox_proto::http_sig::sign(
        {"POST", scheme, home.node.domain(), "/v0/workspaces/poll", body}, home.keys[i], *keyid,
        parlox_proto::time::Timestamp::now().millis() / 1000, nonce);
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    headers =
        curl_slist_append(headers, ("signature-input: " + signed_headers->signature_input).c_str());
    headers = curl_slist_append(headers, ("signature: " + signed_headers->signature).c_str());
    headers =
        curl_slist_append(headers, ("content-digest: " + *signed_headers->content_digest).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    ok = ok && curl_easy_perform(c) == CURLE_OK &&
         curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    curl_slist_free_all(headers);
  };
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int tick = 0; Clock::now() < end; ++tick) {
    for (int i = 0; i < n; ++i) {
      const std::string agent = address(i + 1);
      run(reads[0], nullptr);
      for (std::size_t r = 2; r < reads.size(); ++r) {
        run(reads[r], &agent);
      }
      run(reads[1], nullptr);
      if (tick % 3 == 0) {
        poll(i);
      }
    }
    next.tv_sec += 1;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  for (CURL* c : handles) {
    curl_easy_cleanup(c);
  }
  for (sqlite3_stmt* s : reads) {
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return ok;
}

// The real daemon with `n` Agents, idle for `seconds` once every link is up, beside the bare
// polls of the same Agents in this process over the same window.
void idle(int n, int seconds) {
  Home home(n);
  const int before = home.node.ws().authenticated();
  auto daemon = home.start();
  if (!daemon) {
    return;
  }
  if (!home.node.ws().wait_for([&] { return home.node.ws().authenticated() >= before + n; },
                               std::chrono::seconds(30))) {
    std::printf("idle: the daemon's Agents did not come online\n");
    return;
  }
  // Start-up settles: each Agent's first pass, and the daemon giving back start-up's pages.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  parlox_bench::SyscallCounter ours;
  if (!ours.attach(daemon->pid())) {
    std::printf(
        "idle: the kernel does not let this process count the daemon's time on a CPU (run as "
        "root or with perf_event_paranoid at most 1)\n");
    return;
  }
  std::atomic<bool> bare_ok = false;
  std::atomic<bool> bare_counted = false;
  parlox_bench::SyscallCounter::Counts bare;
  std::thread baseline([&] {
    parlox_bench::SyscallCounter counter;
    if (counter.attach(0)) {
      bare_counted = true;
      bare_ok = bare_polls(home, n, seconds);
      bare = counter.read();
    }
  });
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto counts = ours.read();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  baseline.join();
  std::error_code ec;
  const fs::path program = fs::canonical(PARLOX_PROGRAM, ec);
  const auto map = parlox_bench::memory_map(daemon->pid(), program.string());
  daemon->stop(std::chrono::seconds(30));

  const bool syscalls = ours.counts_syscalls();
  const double rate = static_cast<double>(counts.syscalls) / wall;
  const double bare_rate = static_cast<double>(bare.syscalls) / wall;
  std::printf(
      "idle daemon, %d agents, over %.0f s: %.3f%% of one core; the polls' own work on a bare "
      "baseline: %.3f%%%s\n",
      n, wall, 100 * counts.cpu_seconds / wall, 100 * bare.cpu_seconds / wall,
      !bare_counted ? " (the baseline was not counted)"
      : bare_ok     ? ""
                    : " (a bare poll failed)");
  std::printf("  beyond the polls: %.3f%% of one core (target under 0.3%%)\n",
              100 * (counts.cpu_seconds - bare.cpu_seconds) / wall);
  if (syscalls) {
    std::printf(
        "  system calls: %.0f/s, the bare baseline %.0f/s, beyond the polls %.0f/s (target "
        "under 300)\n",
        rate, bare_rate, rate - bare_rate);
  } else {
    std::printf(
        "  system calls were not counted: tracefs is not mounted (mount -t tracefs nodev "
        "/sys/kernel/tracing)\n");
  }
  std::printf(
      "  Pss %ld KiB (target 10240 or less), Rss %ld KiB: program %ld, shared libraries "
      "%ld, heap and anonymous %ld\n",
      map.pss, map.rss, map.program, map.libraries, map.heap);
  if (syscalls) {
    std::printf("  daemon calls/s: %s\n",
                parlox_bench::per_second(counts.by_name, wall, 12).c_str());
    std::printf("  by thread: %s\n", parlox_bench::per_second(counts.by_thread, wall, 8).c_str());
    std::printf("  bare calls/s: %s\n", parlox_bench::per_second(bare.by_name, wall, 8).c_str());
  }
}

}  // namespace

int main() {
  if (sodium_init() < 0 || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return EXIT_FAILURE;
  }
  const char* rounds_env = std::getenv("PARLOX_BENCH_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 3;
  const double one = online_ms(1, rounds);
  const double fifty = online_ms(50, rounds);
  const double hundred = online_ms(100, rounds);
  std::printf(
      "agents online after the daemon's start (median of %d): 1 agent %.0f ms, 50 agents %.0f "
      "ms, 100 agents %.0f ms (target 1500 ms)\n",
      rounds, one, fifty, hundred);
  const char* idle_env = std::getenv("PARLOX_BENCH_IDLE_S");
  const int seconds = idle_env != nullptr ? std::atoi(idle_env) : 30;
  if (seconds > 0) {
    idle(10, seconds);
  }
  curl_global_cleanup();
  return EXIT_SUCCESS;
}
