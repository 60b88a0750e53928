// The daemon killed with SIGKILL at random moments while the node keeps delivering signed
// tasks to two of its Agents, and started again each time: in the end every task delivered has
// exactly one result at the node, no outbox row went out twice, no received task is left
// unfinished and the database is sound. The same again with the node cutting its connections
// at random points (mid-frame among them), and with the daemon's home on a small file system
// that the test fills up and frees at random moments. PARLOX_KILL_POINTS sets the number of
// kills (a few by default; `make kill-test` runs a thousand) and PARLOX_KILL_SEED the moments.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon/client.hpp"
#include "client/link/compose.hpp"
#include "proto/jcs.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "proto/time.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/child_process.hpp"
#include "testkit/e2e/child.hpp"
#include "testkit/e2e/home_client.hpp"
#include "testkit/e2e/program.hpp"
#include "testkit/embedded_node.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/threaded_runtime.hpp"

namespace parlox_e2e {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_proto::keys::SigningKey;

constexpr const char* kAgents[] = {"alpha.owner@node.test", "beta.owner@node.test"};
constexpr const char* kPeer = "bob.other@node.test";

std::uint64_t from_env(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// A tmpfs of a few megabytes over `mount_point`, seen only inside a mount namespace of its own
// (entered through a user namespace, so no privilege is needed): a holder process keeps the
// namespace alive, daemons enter it through nsenter, and the test reaches its files through the
// holder's /proc/<pid>/root. Only the kernel resolves such paths as meant: SQLite expands the
// link and would land outside, so the test copies homes in and out instead of opening them
// there.
class SmallDisk {
 public:
  static std::expected<SmallDisk, std::string> mount(const fs::path& mount_point, int megabytes,
                                                     const fs::path& err) {
    auto holder = parlox_testkit::ChildProcess::start(
        {.program = "/usr/bin/unshare",
         .args = {"--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=\"$1\"m tmpfs \"$0\" && : > \"$0/mounted\" && exec cat",
                  mount_point.string(), std::to_string(megabytes)},
         .env = {{"PATH", "/usr/bin:/bin"}},
         .stderr_file = err,
         .grace = std::chrono::seconds(5)});
    if (!holder) {
      return std::unexpected(holder.error());
    }
    SmallDisk disk(std::move(*holder), mount_point);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(disk.inside(mount_point / "mounted"))) {
      if (disk.holder_.wait(std::chrono::milliseconds(20)) ||
          std::chrono::steady_clock::now() > deadline) {
        return std::unexpected("no tmpfs in a namespace of its own: " + disk.holder_.err());
      }
    }
    return disk;
  }

  // The command that runs a program inside the namespace.
  std::vector<std::string> enter() const {
    return {
        "/usr/bin/nsenter",       "--target", std::to_string(holder_.pid()), "--user", "--mount",
        "--preserve-credentials", "--"};
  }
  // `path` (absolute) as the test reaches it.
  fs::path inside(const fs::path& path) const {
    return fs::path("/proc") / std::to_string(holder_.pid()) / "root" / path.relative_path();
  }

  // Takes every free byte, down to the last page.
  void fill() {
    const int fd = ::open(inside(mount_point_ / "ballast").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'x');
    for (const std::size_t size : {block.size(), std::size_t{4096}}) {
      while (::write(fd, block.data(), size) > 0) {
      }
    }
    ::close(fd);
    full_ = true;
    ++fills_;
  }
  void free() {
    fs::remove(inside(mount_point_ / "ballast"));
    full_ = false;
  }
  bool full() const { return full_; }
  std::uintmax_t available() const { return fs::space(inside(mount_point_)).available; }
  int fills() const { return fills_; }

 private:
  SmallDisk(parlox_testkit::ChildProcess holder, fs::path mount_point)
      : holder_(std::move(holder)), mount_point_(std::move(mount_point)) {}

  parlox_testkit::ChildProcess holder_;
  fs::path mount_point_;
  bool full_ = false;
  int fills_ = 0;
};

enum class Trouble { kNone, kCuts, kDiskFull };

class KillTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(bin());
    fs::create_directories(dir_.path() / "user");
    fs::copy_file(PARLOX_TEST_FAKE_RUNTIME, bin() / "claude");
    {
      std::ofstream config(home() / "config.toml");
      config << node_.config_section() << "\n[keys]\nstore = \"file\"\n";
      // While the disk is full runs cannot finish and tasks pile up; a full queue would refuse
      // them "busy", which is an answer of its own, not the result this test counts.
      for (const char* agent : kAgents) {
        config << "\n[[agent]]\naddress = \"" << agent << "\"\nqueue_limit = 100000\n";
      }
    }
    node_.add_agent(kPeer, node_.ws().peer_public_key());
    with_client([&](parlox_client::Client& client) -> asio::awaitable<void> {
      for (const char* agent : kAgents) {
        const SigningKey key = SigningKey::generate().value();
        EXPECT_TRUE(client.keys().save(key).has_value());
        EXPECT_TRUE(
            (co_await parlox_testkit::add_agent(client.store(), agent, key, false, "claude"))
                .has_value());
        node_.add_agent(agent, key.public_key().bytes());
        node_.grant(agent, kPeer, "L1", 1'000'000);  // no quota in the way
      }
    });
  }

  // The home opened in this process for `body`.
  template <class F>
  void with_client(F body) {
    parlox_e2e::with_client(
        rt_, home(), parlox_client::config::NodeEndpoint{node_.domain(), node_.api(), node_.url()},
        std::move(body));
  }

  // Under `disk()` so that the home can move onto the small file system mounted there.
  fs::path home() const { return disk() / "home"; }
  fs::path disk() const { return dir_.path() / "disk"; }
  fs::path bin() const { return dir_.path() / "bin"; }

  // A daemon on the home, its standard error in `err` under the test's directory.
  std::unique_ptr<Child> start(const std::string& err = "daemon.err") {
    return std::make_unique<Child>(
        std::vector<std::string>{"--home", home().string(), "daemon", "--until-stdin-closes"},
        Environment{{"HOME", (dir_.path() / "user").string()},
                    {"PATH", bin().string() + ":/usr/bin:/bin"}},
        dir_.path() / err, false, small_disk_ ? small_disk_->enter() : std::vector<std::string>{});
  }

  // Where the runtime's runs for `task` of `agent` leave their records, in its scratch.
  fs::path records_of(const std::string& agent, const std::string& task) const {
    return home() / "scratch" / agent / task / "tmp";
  }

  // How often the runtime ran for `task` of `agent`: each run leaves a line in its scratch.
  std::size_t runs_of(const std::string& agent, const std::string& task) const {
    std::ifstream records(records_of(agent, task) / "fake-runtime.jsonl");
    std::size_t lines = 0;
    for (std::string line; std::getline(records, line);) {
      ++lines;
    }
    return lines;
  }

  // Kills `daemon` and keeps what it logged.
  void kill_daemon(Child& daemon) {
    daemon.signal(SIGKILL);
    ASSERT_TRUE(daemon.wait(std::chrono::seconds(10)).has_value());
    log_ += daemon.err();
  }

  void run(Trouble trouble);

  static bool names_full_disk(const std::string& log) {
    return log.find("database or disk is full") != std::string::npos ||
           log.find("No space left on device") != std::string::npos;
  }

  // The lines of what the daemons logged that name `needle`.
  std::string lines_naming(const std::string& needle) const {
    std::string out;
    std::istringstream lines(log_);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(needle) != std::string::npos) {
        out += line + "\n";
      }
    }
    return out;
  }

  // Delivers a task from the peer to `agent` through its delivery log (its text "answer <n>"
  // unless `text` is given); the task's id.
  std::string deliver_task(const std::string& agent, int n, const std::string& text = "") {
    parlox_client::compose::Draft draft(
        agent, "task",
        *json::parse(nlohmann::json{
            {"title", "t"},
            {"required_level", "L1"},
            {"parts",
             {{{"kind", "text"}, {"text", text.empty() ? "answer " + std::to_string(n) : text}}}}}
                         .dump()));
    const std::string digits = std::to_string(n);
    draft.thread = "thr_01HZ" + std::string(22 - digits.size(), 'Z') + digits;
    auto prepared = parlox_client::compose::prepare(kPeer, std::move(draft));
    EXPECT_TRUE(prepared.has_value());
    prepared->value.if_object()->push_back(
        {"created_at", json::Value(parlox_proto::time::Timestamp::now().to_string())});
    node_.ws().deliver_to(agent, *parlox_proto::jcs::canonicalize(prepared->value));
    return prepared->id;
  }

  // Per envelope id, how often the daemon sent it; per task, the ids of its result envelopes.
  struct Seen {
    std::map<std::string, int> sent;
    std::map<std::string, std::set<std::string>> texts;  // per envelope id, as sent
    std::map<std::string, std::set<std::string>> results;
  };
  Seen seen() const {
    Seen out;
    for (const auto& s : node_.ws().sends()) {
      auto envelope = json::parse(s.envelope);
      if (!envelope || envelope->get("id") == nullptr) {
        continue;
      }
      const std::string id = *envelope->get("id")->if_string();
      ++out.sent[id];
      // Every attempt is sealed afresh: the message is what stays once its stamp and signature
      // are set aside.
      json::Object message;
      for (const auto& member : *envelope->if_object()) {
        if (member.key != "created_at" && member.key != "sig") {
          message.push_back(member);
        }
      }
      out.texts[id].insert(*parlox_proto::jcs::canonicalize(json::Value(std::move(message))));
      const auto* type = envelope->get("type");
      const auto* body = envelope->get("body");
      const auto* task = body != nullptr ? body->get("task_id") : nullptr;
      if (type != nullptr && type->if_string() != nullptr && *type->if_string() == "task.result" &&
          task != nullptr && task->if_string() != nullptr) {
        out.results[*task->if_string()].insert(id);
      }
    }
    return out;
  }

  parlox_testkit::ThreadedRuntime rt_{2};
  parlox_testkit::TempDir dir_;
  parlox_testkit::EmbeddedNode node_;
  std::optional<SmallDisk> small_disk_;
  std::string log_;  // what the daemons logged, each run's until it ended
};

void KillTest::run(Trouble trouble) {
  const std::uint64_t kills = from_env("PARLOX_KILL_POINTS", 6);
  const std::uint64_t seed = from_env("PARLOX_KILL_SEED", 26);
  std::mt19937_64 random(seed);
  if (trouble == Trouble::kCuts) {
    node_.ws().cut_at_random(seed, 0.05);
  }
  if (trouble == Trouble::kDiskFull) {
    // Room for what a home gathers over the run (archive, runs, rows), which the ballast takes
    // away and gives back.
    const int megabytes = 24 + static_cast<int>(kills / 8);
    auto mounted = SmallDisk::mount(disk(), megabytes, dir_.path() / "mount.err");
    if (!mounted) {
      GTEST_SKIP() << mounted.error();
    }
    small_disk_.emplace(std::move(*mounted));
    fs::copy(home(), small_disk_->inside(home()), fs::copy_options::recursive);
  }
  // The disk fills up at a random moment of about half the runs and is freed again at a
  // random later one, so that daemons also start on a full disk.
  const auto trouble_now = [&] {
    if (small_disk_ && !small_disk_->full() && random() % 2 == 0) {
      small_disk_->fill();
    }
  };
  const auto trouble_over = [&] {
    if (small_disk_ && small_disk_->full() && random() % 2 == 0) {
      small_disk_->free();
    }
  };
  std::vector<std::pair<std::string, std::string>> tasks;  // (agent, task id)
  int next = 0;
  const auto deliver_some = [&] {
    const int count = static_cast<int>(random() % 3);
    for (int i = 0; i < count; ++i) {
      const std::string agent = kAgents[random() % 2];
      tasks.emplace_back(agent, deliver_task(agent, next++));
    }
  };
  for (std::uint64_t kill = 0; kill < kills; ++kill) {
    auto daemon = start();
    deliver_some();
    // The kill is to fall on a daemon at work: on a busy machine loading the program alone can
    // take longer than the pauses below. One that cannot start (a full disk) ends at once.
    daemon->logged("parloxd 已启动", std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    trouble_now();
    deliver_some();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    kill_daemon(*daemon);
    if (HasFatalFailure()) {
      return;
    }
    deliver_some();  // delivered while the daemon is down
    trouble_over();
  }
  // Whether the daemon says so when the disk is full cannot hang on where the kills fell: a fill
  // that came and went while no daemon wrote leaves nothing to say. When none has met one yet,
  // one more daemon starts on a full disk with a task to take in.
  if (small_disk_ && !names_full_disk(log_)) {
    small_disk_->fill();
    auto daemon = start();
    tasks.emplace_back(kAgents[0], deliver_task(kAgents[0], next++));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!names_full_disk(daemon->err()) && std::chrono::steady_clock::now() < deadline &&
           !daemon->wait(std::chrono::milliseconds(100))) {
    }
    kill_daemon(*daemon);
    if (HasFatalFailure()) {
      return;
    }
  }
  tasks.emplace_back(kAgents[0], deliver_task(kAgents[0], next++));
  // The last run goes undisturbed, so that everything can get through.
  const int fills = small_disk_ ? small_disk_->fills() : 0;
  if (small_disk_) {
    small_disk_->free();
    EXPECT_GT(small_disk_->available(), 4u << 20) << "the home outgrew the test's disk";
  }
  node_.ws().cut_at_random(seed, 0);

  auto daemon = start();
  const auto answered_count = [&] {
    const Seen now = seen();
    std::size_t count = 0;
    for (const auto& [agent, task] : tasks) {
      count += now.results.contains(task) ? 1 : 0;
    }
    return count;
  };
  // Many kills leave a backlog that the last run works through at its own pace: it has 120 s
  // for each stretch, and fails only when a stretch brings no result at all.
  bool answered = false;
  for (std::size_t before = 0;;) {
    answered = node_.ws().wait_for([&] { return answered_count() == tasks.size(); },
                                   std::chrono::seconds(120));
    const std::size_t now = answered_count();
    if (answered || now == before) {
      break;
    }
    before = now;
  }
  daemon->close_input();
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), std::optional<int>(0)) << daemon->err();
  log_ += daemon->err();
  if (small_disk_) {
    // The home comes back out to be checked where SQLite can open it.
    fs::remove_all(home());
    fs::copy(small_disk_->inside(home()), home(), fs::copy_options::recursive);
  }

  Seen end = seen();
  int missing = 0;
  int doubled = 0;
  for (const auto& [agent, task] : tasks) {
    const auto found = end.results.find(task);
    const std::size_t results = found == end.results.end() ? 0 : found->second.size();
    missing += results == 0 ? 1 : 0;
    doubled += results > 1 ? 1 : 0;
    EXPECT_EQ(results, 1u) << "task " << task << " of " << agent;
  }
  // A row sent just before a kill (or a cut connection) and not yet marked sent goes out again
  // after the restart (or reconnection): the same message under the same id (sealed again), which
  // the node takes once. Anything else under one id would be a second message.
  int resent = 0;
  for (const auto& [id, times] : end.sent) {
    resent += times - 1;
    EXPECT_EQ(end.texts.at(id).size(), 1u) << "envelope " << id << " sent as different messages";
  }
  EXPECT_TRUE(answered) << daemon->err();
  std::printf(
      "kill test: seed %llu, %llu kills, %zu tasks, %zu answered, %d missing, %d with "
      "more than one result, %d sends repeating a message already sent, %zu sends in all, "
      "%d connections cut by the node, %d times the disk filled up\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(kills), tasks.size(),
      tasks.size() - static_cast<std::size_t>(missing), missing, doubled, resent,
      node_.ws().sends().size(), node_.ws().cuts(), fills);
  if (trouble == Trouble::kCuts) {
    EXPECT_GT(node_.ws().cuts(), 0);
  }
  if (fills > 0) {
    EXPECT_TRUE(names_full_disk(log_)) << "no word of the full disk in the log:\n" << log_;
  }

  with_client([&](parlox_client::Client& client) -> asio::awaitable<void> {
    auto integrity = co_await client.store().query("PRAGMA integrity_check");
    EXPECT_TRUE(integrity.has_value());
    if (integrity && !integrity->empty()) {
      EXPECT_EQ(integrity->front().get<std::string>("integrity_check").value_or(""), "ok");
    }
    auto stuck = co_await client.store().query(
        "SELECT task_id, state FROM tasks WHERE direction = 'in' AND reason IS NULL AND "
        "state IN ('received','queued','working','input_required')");
    EXPECT_TRUE(stuck.has_value());
    EXPECT_EQ(stuck ? stuck->size() : 1u, 0u) << "received tasks left unfinished";
    // What became of a task without a result, to tell a lost delivery from a lost outcome.
    for (const auto& [agent, task] : tasks) {
      if (end.results.contains(task)) {
        continue;
      }
      auto row = co_await client.store().query(
          "SELECT state, reason, kind, agent FROM tasks WHERE task_id = ?", {task});
      ADD_FAILURE() << "task " << task << " of " << agent << ": "
                    << (!row ? "unreadable"
                        : row->empty()
                            ? "never received"
                            : row->front().get<std::string>("state").value_or("") + " (" +
                                  row->front().get<std::string>("reason").value_or("no reason") +
                                  ")")
                    << "\n"
                    << lines_naming(task);
    }
    // A row the node took whose acceptance had not come back (the connection was cut, or the
    // daemon stopped right after sending it) stays pending until the next start sends it again
    // under its id; a pending row the node never saw would be lost.
    auto pending = co_await client.store().query(
        "SELECT id, status, attempts, error_code, json_extract(envelope, '$.type') AS type, "
        "json_extract(envelope, '$.body.task_id') AS task FROM outbox");
    EXPECT_TRUE(pending.has_value());
    for (const auto& row : pending ? *pending : std::vector<parlox_client::store::Row>{}) {
      const std::string id = row.get<std::string>("id").value_or("");
      EXPECT_TRUE(end.sent.contains(id))
          << "outbox row " << id << " never sent (" << row.get<std::string>("status").value_or("")
          << ", " << row.get<std::int64_t>("attempts").value_or(0) << " attempts, "
          << row.get<std::string>("error_code").value_or("no error")
          << "): " << row.get<std::string>("type").value_or("") << " of task "
          << row.get<std::string>("task").value_or("") << ", results at the node: "
          << end.results[row.get<std::string>("task").value_or("")].size();
    }
  });
}

TEST_F(KillTest, NothingIsLostOrDoneTwiceAcrossKills) { run(Trouble::kNone); }

// What a running daemon has in the home that a second one could disturb: the identity of its
// socket, the entries of its runs' socket folder and the received tasks' rows.
struct HomeState {
  ino_t socket = 0;
  std::set<std::string> run_entries;
  std::string tasks;
  friend bool operator==(const HomeState&, const HomeState&) = default;
};

// A daemon started by hand on a home the login service runs (or the other way round) is refused
// before it touches anything: it exits non-zero naming the running one, whose run goes on and
// ends completed at the sender, whose socket and run sockets stay, and whose rows are as they
// were.
TEST_F(KillTest, ASecondDaemonOnTheHomeIsRefusedAndTouchesNothing) {
  auto first = start("first.err");
  ASSERT_TRUE(first->logged("parloxd 已启动", std::chrono::seconds(60))) << first->err();
  const std::string agent = kAgents[0];
  const std::string task = deliver_task(agent, 0, "[[fake:hold]]");
  const fs::path records = records_of(agent, task);
  ASSERT_TRUE(node_.ws().wait_for([&] { return fs::exists(records / "fake-runtime.pid"); },
                                  std::chrono::seconds(60)))
      << first->err();
  const auto state_now = [&] {
    HomeState now;
    struct stat st{};
    if (::stat((home() / "parloxd.sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      now.socket = st.st_ino;
    }
    std::error_code ec;
    for (fs::directory_iterator it(home() / "run", ec), end; !ec && it != end; it.increment(ec)) {
      now.run_entries.insert(it->path().filename().string());
    }
    with_client([&](parlox_client::Client& client) -> asio::awaitable<void> {
      auto rows = co_await client.store().query(
          "SELECT task_id, state, coalesce(reason, '') AS reason FROM tasks WHERE direction = "
          "'in' ORDER BY task_id");
      EXPECT_TRUE(rows.has_value());
      for (const auto& row : rows ? *rows : std::vector<parlox_client::store::Row>{}) {
        now.tasks += row.get<std::string>("task_id").value_or("") + " " +
                     row.get<std::string>("state").value_or("") + " " +
                     row.get<std::string>("reason").value_or("") + "\n";
      }
    });
    return now;
  };
  const HomeState before = state_now();
  ASSERT_NE(before.socket, 0u);
  ASSERT_FALSE(before.run_entries.empty()) << "the run has no socket of its own";
  ASSERT_EQ(before.tasks, task + " working \n");

  auto second = start("second.err");
  const auto ended = second->wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << "the second daemon runs too:\n" << second->err();
  EXPECT_NE(*ended, 0);
  EXPECT_THAT(second->err(), testing::HasSubstr("parloxd 已经在运行这个主目录"));
  EXPECT_THAT(second->err(), testing::HasSubstr("进程 " + std::to_string(first->pid())));
  EXPECT_THAT(second->err(), testing::HasSubstr("kill " + std::to_string(first->pid())));
  EXPECT_THAT(second->err(), testing::Not(testing::HasSubstr("parloxd 已启动")));
  EXPECT_EQ(state_now(), before);
  EXPECT_FALSE(seen().results.contains(task)) << "the sender heard of an end before the run's";
  // status names the daemon that runs the home.
  const auto status =
      parlox_e2e::run(program(), {"--home", home().string(), "status"},
                      {{"HOME", (dir_.path() / "user").string()}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_THAT(status.out, testing::HasSubstr("parloxd：正在运行（进程 " +
                                             std::to_string(first->pid()) + "）\n"));

  std::ofstream(records / "fake-runtime.release") << "go\n";
  ASSERT_TRUE(
      node_.ws().wait_for([&] { return seen().results.contains(task); }, std::chrono::seconds(60)))
      << first->err();
  for (const auto& s : node_.ws().sends()) {
    auto envelope = json::parse(s.envelope);
    const auto* body = envelope ? envelope->get("body") : nullptr;
    if (body != nullptr && *envelope->get("type") == json::Value("task.result")) {
      EXPECT_EQ(*body->get("state"), json::Value("completed"));
    }
  }
  EXPECT_EQ(seen().results.at(task).size(), 1u);
  EXPECT_EQ(runs_of(agent, task), 1u);
  first->close_input();
  EXPECT_EQ(first->wait(std::chrono::seconds(30)), std::optional<int>(0)) << first->err();
}

// Ten daemons started on one home at the same instant: exactly one runs it, the others are
// refused without having served anything.
TEST_F(KillTest, TenDaemonsStartedAtOnceLeaveOneRunning) {
  std::vector<std::unique_ptr<Child>> daemons;
  for (int i = 0; i < 10; ++i) {
    daemons.push_back(start("daemon-" + std::to_string(i) + ".err"));
  }
  std::vector<int> running;
  for (std::size_t i = 0; i < daemons.size(); ++i) {
    SCOPED_TRACE(i);
    // Each either ends refused or starts; a started one is left to run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::optional<int> ended;
    while (!(ended = daemons[i]->wait(std::chrono::milliseconds(50))) &&
           daemons[i]->err().find("parloxd 已启动") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
    }
    if (ended) {
      EXPECT_NE(*ended, 0);
      EXPECT_THAT(daemons[i]->err(), testing::HasSubstr("parloxd 已经在运行这个主目录"));
      EXPECT_THAT(daemons[i]->err(), testing::Not(testing::HasSubstr("parloxd 已启动")));
    } else {
      running.push_back(static_cast<int>(i));
    }
  }
  ASSERT_EQ(running.size(), 1u);
  auto& survivor = *daemons[static_cast<std::size_t>(running.front())];
  for (std::size_t i = 0; i < daemons.size(); ++i) {
    if (static_cast<int>(i) != running.front()) {
      EXPECT_THAT(daemons[i]->err(), testing::HasSubstr("进程 " + std::to_string(survivor.pid())));
    }
  }
  // The one left serves the home: a task runs and its result goes out.
  const std::string task = deliver_task(kAgents[1], 1);
  EXPECT_TRUE(
      node_.ws().wait_for([&] { return seen().results.contains(task); }, std::chrono::seconds(60)))
      << survivor.err();
  EXPECT_FALSE(survivor.wait(std::chrono::milliseconds(0)).has_value()) << survivor.err();
  survivor.close_input();
  EXPECT_EQ(survivor.wait(std::chrono::seconds(30)), std::optional<int>(0)) << survivor.err();
}

TEST_F(KillTest, NothingIsLostWhenTheNodeCutsConnectionsMidFrame) { run(Trouble::kCuts); }

TEST_F(KillTest, NothingIsLostWhenTheDiskFillsUp) { run(Trouble::kDiskFull); }

}  // namespace
}  // namespace parlox_e2e
