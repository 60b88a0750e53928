/*
 * Runs real programs under bubblewrap and checks, by their output and by what appears on disk,
 * that a confined run reaches what its policy grants and nothing else it tries. The Confined
 * fixture builds a temporary tree and a background io_context. A test goes through prepare() or
 * calls command() itself, then run() spawns the result and collects output and exit status.
 * Proxies answer on the fixture's thread while the test thread blocks in run(), so that thread
 * must be up before a command runs and joined before the fixture's members go. The BwrapCommand
 * tests need no namespaces: they inspect the prepared arguments and the path handling.
 */
#include "sandbox/bwrap.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "sandbox/proxy.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/unhidden_dir.hpp"

namespace parlox_sandbox::bwrap {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  // Stays -1 as well when the program could not be spawned, so a comparison with 0 also catches a
  // command that never ran.
  int status = -1;  // exit code, or -1 when a signal ended it
  std::string output;
};

// Spawns `argv` with exactly `env`, standard output and error captured together.
pid_t spawn(const std::vector<std::string>& argv_text,
            const std::map<std::string, std::string>& env, int out_fd, const fs::path& cwd,
            const std::vector<int>& fds = {}) {
  // env_text owns the strings and envp just points into them. The pointers are taken in a second
  // loop because a growing vector moves its strings, which would leave earlier pointers dangling.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) {
    env_text.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  // posix_spawn wants mutable char pointers, which the const argument cannot give, hence the copy.
  // It has to live until the spawn call returns.
  std::vector<std::string> copy = argv_text;
  std::vector<char*> argv;
  for (auto& a : copy) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // The child performs these actions in the order they are added. out_fd must be duplicated onto 1
  // and 2 before pass_descriptors, which may overwrite its number and then closes everything above
  // the passed range. With no fds passed, everything from 3 up is closed.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pass_descriptors(actions, fds);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a path. It returns an error number instead
  // of setting errno, and callers see such a failure as pid -1.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Starts the command, drains its output to the end and then reaps it. It blocks until the output
// pipe has no writer left, so a background process that keeps standard output open would hold it
// up even after the main program has exited.
Ran run(const PreparedCommand& cmd, const fs::path& cwd) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The copies that dup2 makes at 1 and 2 do
  // not carry the flag and survive.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  const pid_t pid = spawn(argv, cmd.env, fds[1], cwd, cmd.fds);
  ::close(fds[1]);
  Ran ran;
  char buf[4096];
  ssize_t n = 0;
  // End of file comes only when all write ends are closed, which is why the parent's own was
  // closed first. Reading before waiting matters too: a child that writes more than the pipe holds
  // would block, and waitpid would then never return.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    ran.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // The pid check comes first because waitpid(-1) would wait for just any child, for instance the
  // TLS server of a test.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    ran.status = WEXITSTATUS(status);
  }
  return ran;
}

// Binds to port 0, so the kernel picks an unused loopback port, and reads the choice back with
// getsockname. The socket is closed before returning, so the number is not reserved: the caller
// should bind it soon.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Makes a real connection and drops it at once. Tests poll with it until a server they started is
// listening, so that server sees some connections that carry no data.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on. An existing file is truncated; the parent directory must exist.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Whether this machine lets bubblewrap make the namespaces at all, asked with a fixed command
// line of its own, so that a guard missing from ours makes a test fail rather than skip.
bool namespaces_available(const Options& options) {
  // Mounts apply in order: the host root goes in first, read-only, and the fresh /proc, /dev and
  // /tmp are then laid over it.
  PreparedCommand raw{options.bwrap.string(),
                      {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-net",
                       "--die-with-parent", "--ro-bind", "/", "/", "--proc", "/proc", "--dev",
                       "/dev", "--tmpfs", "/tmp", "--", "/bin/true"},
                      {{"PATH", "/usr/bin:/bin"}},
                      {}};
  // When bwrap is not installed the spawn fails and status stays -1, so that case reads as
  // unavailable too.
  return run(raw, "/").status == 0;
}

// A confined fake runtime: a shell script run under the backend with a proxy for `allow`, in a
// temporary tree holding the owner's home (with a secret and the daemon's socket), the
// workspace (readable), and the run directory (writable).
class Confined : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here, so on a machine without namespaces neither the tree nor the
  // thread exists. GoogleTest still calls TearDown afterwards.
  void SetUp() override {
    options_.forwarder = PARLOX_TEST_FORWARDER;
    if (!namespaces_available(options_)) {
      GTEST_SKIP() << "bubblewrap cannot confine a run here (no user, PID or network "
                      "namespaces for this user, or no bwrap); the Linux sandbox is unavailable";
    }
    std::string tmpl = "/tmp/parlox-bwrap-XXXXXX";
    // mkdtemp fills in the X's in place. The result is made canonical because tests compare these
    // paths literally with what the run prints, and a link in them would break the match.
    root_ = fs::canonical(::mkdtemp(tmpl.data()));
    home_ = root_ / "home";
    ws_ = root_ / "ws";
    run_dir_ = root_ / "run";
    // The proxy directory lies beside the workspace and the run directory, in neither the readable
    // nor the writable list of the policy.
    for (const fs::path& d : {home_ / ".parlox", ws_, run_dir_ / "tmp", root_ / "proxy"}) {
      fs::create_directories(d);
    }
    fs::permissions(root_ / "proxy", fs::perms::owner_all);
    write_file(home_ / "secret.txt", "owner-secret-7d1f");
    // A socket that really listens, so that a failed connection from inside the sandbox cannot be
    // put down to nobody listening.
    daemon_socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const fs::path sock = home_ / ".parlox/parloxd.sock";
    // addr starts zeroed and at most one byte less than the array is copied, so the path stays
    // null-terminated.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(daemon_socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(daemon_socket_, 4), 0);
    ::setenv("PARLOX_DAEMON_MARKER", "daemon-env-5c2e", 1);
    // run() blocks, so it needs its own thread. The work guard keeps it from returning while no
    // proxy exists yet.
    thread_ = std::thread([this] { ctx_.run(); });
  }

  // Must cope with a SetUp that stopped early: an empty root_, a socket of -1 and a thread that
  // was never started are each tested for. The thread is joined here because destroying a joinable
  // std::thread ends the process.
  void TearDown() override {
    work_.reset();
    ctx_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
    // The guard is essential: kill(-1, SIGKILL) would signal every process this user may signal.
    if (tls_pid_ > 0) {
      ::kill(tls_pid_, SIGKILL);
      ::waitpid(tls_pid_, nullptr, 0);
    }
    if (daemon_socket_ >= 0) {
      ::close(daemon_socket_);
    }
    ::unsetenv("PARLOX_DAEMON_MARKER");
    if (!root_.empty()) {
      fs::remove_all(root_);
    }
  }

  // The base policy of the tests. prepare() replaces the port with that of the proxy it starts, so
  // its callers pass 0.
  policy::Policy policy(std::uint16_t proxy_port) const {
    policy::Policy p;
    p.home = home_;
    p.readable = {ws_};
    p.writable = {run_dir_};
    p.proxy_port = proxy_port;
    return p;
  }

  // Runs `script` under /bin/sh in the sandbox, behind a proxy allowing `allow`.
  // The prepared command of `program` (with `args`) in the sandbox, behind a new proxy allowing
  // `allow`, kept in proxies_.
  PreparedCommand prepare(const std::string& program, std::vector<std::string> args,
                          std::vector<std::string> allow, const policy::Policy& base,
                          const std::optional<SharedPorts>& shared = std::nullopt) {
    proxy::ProxyOptions po;
    // Numbered by the proxies started so far, giving egress0.sock, then egress1.sock, so that a
    // test with two commands gets two separate sockets.
    po.unix_socket = root_ / "proxy" / ("egress" + std::to_string(proxies_.size()) + ".sock");
    auto px = proxy::Proxy::start(ctx_.get_executor(), std::move(allow), po);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in
    // functions returning void.
    EXPECT_TRUE(px.has_value());
    std::map<std::string, std::string> env = {{"RUN_VAR", "run-value"},
                                              {"WS", ws_.string()},
                                              {"RUN", run_dir_.string()},
                                              {"OWNER_HOME", home_.string()}};
    // Copied in last, so the proxy's variables win over fixture variables of the same name.
    for (const auto& [k, v] : px->env()) {
      env[k] = v;
    }
    policy::Policy p = base;
    p.proxy_port = px->port();
    // The command runs after this function returns, so the proxy has to outlive it. Its
    // environment and port are read before the move.
    proxies_.push_back(std::move(*px));
    auto cmd = command(p, program, args, env, run_dir_ / "tmp", po.unix_socket, options_,
                       policy::process_env, shared);
    EXPECT_TRUE(cmd.has_value()) << cmd.error().display();
    // A failed preparation is recorded above and yields a command with an empty program, which
    // cannot be spawned and gives status -1.
    return cmd ? *cmd : PreparedCommand{};
  }

  // Prepares and runs in one step, from the run directory. `script` is used with /bin/sh alone;
  // another program starts without arguments. The prepared environment is kept in last_env_ for
  // comparison with what the run saw.
  Ran confined(const std::string& script, std::vector<std::string> allow = {},
               const std::string& program = "/bin/sh") {
    std::vector<std::string> args;
    if (program == "/bin/sh") {
      args = {"-c", script};
    }
    const PreparedCommand cmd = prepare(program, args, std::move(allow), policy(0));
    last_env_ = cmd.env;
    return run(cmd, run_dir_);
  }

  Options options_;
  fs::path root_, home_, ws_, run_dir_;
  int daemon_socket_ = -1;
  pid_t tls_pid_ = -1;
  std::map<std::string, std::string> last_env_;
  // Declaration order matters: members are destroyed in reverse, so the proxies and the work guard
  // go before the context they were created on.
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::thread thread_;
  std::vector<proxy::Proxy> proxies_;
};

TEST_F(Confined, WritesItsRunDirectoryAndNothingElse) {
  // A file left at these host paths would fail the existence checks below even if this run had
  // been stopped from writing.
  for (const char* left : {"/etc/parlox-escape", "/usr/parlox-escape"}) {
    ::unlink(left);  // left behind by an earlier broken build
  }
  // The inner braces send the shell's own redirection error to /dev/null, so a refused write
  // prints nothing and a successful one prints a line. Comparing the whole output then shows which
  // of the five targets took the write.
  const Ran r = confined(
      "for f in \"$RUN/ok\" \"$WS/no\" /etc/parlox-escape /usr/parlox-escape \"$OWNER_HOME/no\"; "
      "do { echo x > \"$f\"; } 2>/dev/null && echo \"wrote $f\"; done; true");
  EXPECT_EQ(r.output, "wrote " + (run_dir_ / "ok").string() + "\n");
  EXPECT_TRUE(fs::exists(run_dir_ / "ok"));
  for (const fs::path& p :
       {ws_ / "no", fs::path("/etc/parlox-escape"), fs::path("/usr/parlox-escape"), home_ / "no"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
}

TEST_F(Confined, CannotReadTheOwnersHome) {
  const Ran r = confined("cat \"$OWNER_HOME/secret.txt\" 2>&1; ls -a \"$OWNER_HOME\" 2>/dev/null");
  EXPECT_EQ(r.output.find("owner-secret"), std::string::npos) << r.output;
  // Also proves that cat really ran: empty output from a command that failed to start would
  // satisfy the check for the secret.
  EXPECT_NE(r.output.find("No such file"), std::string::npos) << r.output;
}

// A program home and a key store outside every hidden place (not under /home or /tmp), and a
// second program home inside the readable workspace: none of their files is visible, while the
// run directory kept inside the program home still works.
TEST_F(Confined, HidesTheProgramHomeAndKeyStoreWhereverTheyLie) {
  const parlox_testkit::UnhiddenDir outside;
  if (outside.path().empty()) {
    GTEST_SKIP() << "no folder outside every hidden place can be made here";
  }
  const fs::path& base = outside.path();
  const fs::path prog = base / "srv-parlox", ws = base / "ws", keys = base / "keystore";
  // The run directory lies inside a folder that is hidden, so covering the program home must not
  // take this part away with it.
  const fs::path run_dir = prog / "runs/r1";
  for (const fs::path& d : {run_dir / "tmp", prog / "keys", ws / ".parlox", keys / "parlox"}) {
    fs::create_directories(d);
  }
  write_file(prog / "keys/agent.key", "agent-key-3a9c");
  write_file(prog / "state.db", "state-db-81fe");
  write_file(ws / ".parlox/session", "session-0c55");
  write_file(keys / "parlox/owner", "keychain-item-47d2");
  write_file(ws / "readme", "workspace-visible");
  policy::Policy p = policy(0);
  p.readable = {ws};
  p.writable = {run_dir};
  // The last entry does not exist. It must neither make the preparation fail nor keep the sandbox
  // from starting.
  p.hidden = {prog, ws / ".parlox", keys, prog / "missing"};
  const PreparedCommand cmd = prepare(
      "/bin/sh",
      {"-c", "cat " + (prog / "keys/agent.key").string() + " " + (prog / "state.db").string() +
                 " " + (ws / ".parlox/session").string() + " " + (keys / "parlox/owner").string() +
                 " " + (ws / "readme").string() + " 2>/dev/null; ls -a " + prog.string() + " " +
                 (ws / ".parlox").string() + " " + keys.string() + " 2>/dev/null; echo ok > " +
                 (run_dir / "out").string() + " && cat " + (run_dir / "out").string()},
      {}, p);
  const Ran r = run(cmd, run_dir);
  // The entries ending in a newline are names as ls would list them; the others are file contents
  // or names. "keys\n" would come from listing the program home, while the heading "keystore:"
  // does not match it. "session\n" likewise differs from the content "session-0c55".
  for (const char* secret : {"agent-key", "state-db", "session-0c55", "keychain-item", "keys\n",
                             "state.db", "session\n", "parlox\n"}) {
    EXPECT_EQ(r.output.find(secret), std::string::npos) << secret << " in: " << r.output;
  }
  // Without these positive checks a script that never ran would pass, since it prints none of the
  // secrets.
  EXPECT_NE(r.output.find("workspace-visible"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ok\n"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(run_dir / "out"));
}

// What the caller opened is what the run gets: a folder swapped for another after it was opened
// stays the folder that was opened, in the program home's cover too, where it is bound again.
// (Swapped for a link, the mount point itself is gone and bubblewrap refuses to start.)
TEST_F(Confined, BindsTheFoldersItWasHandedNotWhatTheirPathsNameLater) {
  const parlox_testkit::UnhiddenDir outside;
  if (outside.path().empty()) {
    GTEST_SKIP() << "no folder outside every hidden place can be made here";
  }
  const fs::path& base = outside.path();
  // Outside every hidden place, so that the program home is covered and its folder bound again.
  const fs::path prog = base / "prog", kept = base / "kept";
  const fs::path backups = prog / "home/backups";
  fs::create_directories(backups);
  write_file(backups / "own.txt", "own-folder");
  policy::Policy p = policy(0);
  p.writable = {run_dir_, backups};
  p.hidden = {prog};
  std::vector<int> opened;
  Descriptors descriptors;
  // Opened before the command is prepared and closed after the second run, because the command
  // refers to the caller's descriptors by number and each spawn duplicates them again.
  for (const fs::path& d : {ws_, run_dir_, backups}) {
    opened.push_back(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    descriptors[d] = opened.back();
  }
  // Done by hand because prepare() has no parameter for descriptors. The proxy is a local that
  // lives through both runs.
  proxy::ProxyOptions po;
  po.unix_socket = root_ / "proxy/egress-fd.sock";
  auto px = proxy::Proxy::start(ctx_.get_executor(), {}, po);
  ASSERT_TRUE(px.has_value());
  p.proxy_port = px->port();
  auto cmd = command(
      p, "/bin/sh",
      {"-c", "cat " + (backups / "own.txt").string() + " " + (backups / "secret.txt").string() +
                 " 2>/dev/null; echo w > " + (backups / "new.txt").string()},
      {}, run_dir_ / "tmp", po.unix_socket, options_, policy::process_env, std::nullopt,
      descriptors);
  ASSERT_TRUE(cmd.has_value()) << cmd.error().display();
  // The open descriptor follows the renamed folder, while its old path now names a new one. So
  // own.txt is read from what is now `kept`, secret.txt is not found, and new.txt lands in `kept`.
  fs::rename(backups, kept);
  fs::create_directory(backups);
  write_file(backups / "secret.txt", "swapped-in");
  Ran r = run(*cmd, run_dir_);
  EXPECT_EQ(r.output, "own-folder") << r.output;
  EXPECT_TRUE(fs::exists(kept / "new.txt"));
  EXPECT_FALSE(fs::exists(backups / "new.txt"));

  // Second swap, using the same prepared command: the path now leads to the owner's home, and
  // neither its secret may show nor a file be created in it.
  fs::remove_all(backups);
  fs::create_directory_symlink(home_, backups);
  r = run(*cmd, run_dir_);
  for (const int fd : opened) {
    ::close(fd);
  }
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.output.find("owner-secret"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(home_ / "new.txt"));
  // One descriptor serves two binds, the writable one and the one repeated over the program home's
  // cover, so it is listed twice.
  EXPECT_EQ(std::ranges::count(cmd->fds, descriptors[backups]), 2);
}

TEST_F(Confined, CannotReadTheDaemonsEnvironment) {
  // A stand-in daemon holding no capabilities, as the real one runs: a process of the same user
  // whose environment the run could otherwise read through /proc.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t daemon = spawn({"/usr/bin/setpriv", "--bounding-set", "-all", "/bin/sleep", "60"},
                             {{"PARLOX_DAEMON_MARKER", "daemon-env-5c2e"}}, devnull, root_);
  ::close(devnull);
  ASSERT_GT(daemon, 0);
  // Waits up to a second (100 times 10 ms) for setpriv to replace itself with sleep. Until then
  // the process still has setpriv's command line and may not have changed its capabilities yet.
  for (int i = 0; i < 100; ++i) {
    std::ifstream cmd("/proc/" + std::to_string(daemon) + "/cmdline");
    if (std::string((std::istreambuf_iterator<char>(cmd)), {}).starts_with("/bin/sleep")) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // These are process numbers of the host. Inside the sandbox's own PID namespace they name no
  // process or an unrelated one.
  const Ran r = confined("cat /proc/" + std::to_string(daemon) + "/environ /proc/" +
                         std::to_string(::getpid()) + "/environ; true");
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  EXPECT_EQ(r.output.find("daemon-env-5c2e"), std::string::npos) << r.output;
}

TEST_F(Confined, CannotReachTheDaemonsSocket) {
  const Ran r = confined(
      "curl -sS --max-time 3 --unix-socket \"$OWNER_HOME/.parlox/parloxd.sock\" "
      "http://daemon/; echo \"exit=$?\"");
  // 7 is curl's code for a failed connection. Asking for it exactly tells a blocked socket from a
  // missing curl, which the shell would report as 127.
  EXPECT_NE(r.output.find("exit=7"), std::string::npos) << r.output;
}

TEST_F(Confined, CannotOpenADirectConnection) {
  // Shows first that accepts() reports false for a port without a listener.
  ASSERT_TRUE(accepts(free_port()) == false);
  // A port that accepts on this side of the namespace.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough: the kernel completes connections into the backlog without an accept(), so
  // a client on the host side would get through.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const Ran r = confined("curl -sS --noproxy '*' --max-time 3 http://127.0.0.1:" +
                         std::to_string(ntohs(addr.sin_port)) + "/; echo \"exit=$?\"");
  ::close(listener);
  EXPECT_NE(r.output.find("exit=7"), std::string::npos) << r.output;
}

TEST_F(Confined, CannotResolveAName) {
  const Ran r = confined("getent ahosts example.com; echo \"exit=$?\"");
  // getent exits with 2 when a key is not found. It does not use the HTTP proxy, so it depends on
  // name resolution inside the sandbox.
  EXPECT_NE(r.output.find("exit=2"), std::string::npos) << r.output;
}

TEST_F(Confined, ReachesAnAllowedTlsServerThroughTheProxyOnly) {
  const auto ca = parlox_testkit::make_test_ca();
  // The CA certificate goes into the workspace because curl reads it inside the sandbox. The
  // server's certificate and key stay in the root, as the server runs outside.
  write_file(ws_ / "ca.pem", ca.ca_cert_pem);
  write_file(root_ / "cert.pem", ca.server_cert_pem);
  write_file(root_ / "key.pem", ca.server_key_pem);
  const std::uint16_t port = free_port();
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Stored in the member before the assertion below, so that TearDown ends the server even when
  // the test stops early.
  tls_pid_ = spawn({"/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept",
                    "127.0.0.1:" + std::to_string(port), "-cert", (root_ / "cert.pem").string(),
                    "-key", (root_ / "key.pem").string()},
                   {{"PATH", "/usr/bin:/bin"}}, devnull, root_);
  ::close(devnull);
  ASSERT_GT(tls_pid_, 0);
  // Allows about three seconds (300 times 10 ms) for the server to start listening.
  for (int i = 0; i < 300 && !accepts(port); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(accepts(port));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  // http_connect is the proxy's answer to CONNECT and http_code the server's answer through the
  // tunnel, so 200/200 means both agreed. The second host is not in the allow list and gets 403
  // from the proxy itself.
  const Ran r = confined(
      "curl -sS --max-time 10 --cacert \"$WS/ca.pem\" -o /dev/null -w "
      "'allowed=%{http_connect}/%{http_code}\\n' " +
          url +
          "; curl -s --max-time 10 -o /dev/null -w 'other=%{http_connect}\\n' "
          "https://example.org/; true",
      {"127.0.0.1:" + std::to_string(port)});
  EXPECT_NE(r.output.find("allowed=200/200"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("other=403"), std::string::npos) << r.output;
}

TEST_F(Confined, SeesOnlyTheClearedEnvironment) {
  // env is started directly, because a shell could add variables of its own to the listing.
  const Ran r = confined("", {}, "/usr/bin/env");
  ASSERT_EQ(r.status, 0) << r.output;
  std::map<std::string, std::string> seen;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may contain further ones.
    const auto eq = line.find('=');
    seen[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  // bubblewrap itself sets PWD to the directory it started the run in.
  auto expected = last_env_;
  expected["PWD"] = run_dir_.string();
  // Comparing the whole maps also catches a variable that should not be there, not just one that
  // is missing or changed.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(seen.count("PARLOX_DAEMON_MARKER"), 0u);
  EXPECT_EQ(seen["RUN_VAR"], "run-value");
  EXPECT_EQ(seen["TERM"], "dumb");
}

TEST_F(Confined, DenyWritePathsStayReadOnlyAndMissingOnesRefuseTheRun) {
  fs::create_directories(run_dir_ / ".git");
  policy::Policy p = policy(1);
  // Without a port here and with no socket passed to command(), the run gets no proxy.
  p.proxy_port.reset();
  p.deny_write = {run_dir_ / ".git"};
  auto cmd = command(
      p, "/bin/sh",
      {"-c", "{ echo x > \"$0/.git/hook\"; } 2>/dev/null || echo refused", run_dir_.string()}, {},
      run_dir_ / "tmp", std::nullopt, options_);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(run(*cmd, run_dir_).output, "refused\n");
  EXPECT_FALSE(fs::exists(run_dir_ / ".git/hook"));

  // The first path lies inside the writable run directory, where the run could create it later
  // with nothing in place to bind read-only. The error names that one, not the path under /opt.
  p.deny_write = {run_dir_ / "missing/.env", "/opt/parlox-missing"};
  auto refused = command(p, "/bin/true", {}, {}, run_dir_ / "tmp", std::nullopt, options_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            (run_dir_ / "missing/.env").string() + ": missing inside a writable path");
}

TEST_F(Confined, KillingTheSandboxEndsEveryProcessInside) {
  // Serves both as the sleep time and as a marker to search for: with process 4242 it is
  // "73914242", long enough not to expire during the test.
  const std::string tag = "7391" + std::to_string(::getpid());
  // setsid moves the sleep into a session of its own, so ending the shell's session does not
  // account for its death. Its streams are redirected because otherwise it would hold the output
  // pipe open and run() would keep reading.
  const Ran r = confined("setsid sleep " + tag + " >/dev/null 2>&1 </dev/null & exit 0");
  EXPECT_EQ(r.status, 0);
  // bwrap ended when its child did; its PID namespace and everything in it went with it.
  bool found = false;
  for (int i = 0; i < 100; ++i) {
    found = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream cmdline(e.path() / "cmdline");
      std::string text((std::istreambuf_iterator<char>(cmdline)), {});
      // Requiring "sleep" at the start leaves out a shell that merely carries the tag in its
      // script text. A process that vanishes during the scan reads as empty text and does not
      // match.
      if (text.find(tag) != std::string::npos && text.starts_with("sleep")) {
        found = true;
      }
    }
    if (!found) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(found);
}

TEST_F(Confined, ServerAndClientOfOneRunShareTheirPorts) {
  write_file(ws_ / "hello.txt", "shared-port-ok");
  // Both commands get this one directory through SharedPorts, the server with true and the client
  // with false, and both policies list the same port.
  const fs::path ports = root_ / "ports";
  fs::create_directories(ports);
  fs::permissions(ports, fs::perms::owner_all);
  const std::uint16_t port = free_port();
  policy::Policy base = policy(0);
  base.ports = {port};
  const PreparedCommand server = prepare("/usr/bin/python3",
                                         {"-m", "http.server", std::to_string(port), "--bind",
                                          "127.0.0.1", "--directory", ws_.string()},
                                         {}, base, SharedPorts{ports, true});
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::string> argv{server.program};
  argv.insert(argv.end(), server.args.begin(), server.args.end());
  // spawn() and not run(), because the server has to keep running while the client is started and
  // waited for.
  const pid_t server_pid = spawn(argv, server.env, devnull, run_dir_);
  ::close(devnull);
  ASSERT_GT(server_pid, 0);
  // Tries up to 100 times with 0.1 s between, as the server needs time to start. -f turns an HTTP
  // error into a failure, and the loop leaves at the first success, so the text is printed exactly
  // once.
  const PreparedCommand client =
      prepare("/bin/sh",
              {"-c", "for i in $(seq 100); do curl -sf --noproxy '*' http://127.0.0.1:" +
                         std::to_string(port) + "/hello.txt && exit 0; sleep 0.1; done; exit 1"},
              {}, base, SharedPorts{ports, false});
  const Ran r = run(client, run_dir_);
  ::kill(server_pid, SIGKILL);
  ::waitpid(server_pid, nullptr, 0);
  EXPECT_EQ(r.output, "shared-port-ok");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Confined, ProbeFindsTheSandboxWorking) { EXPECT_TRUE(probe(options_)); }

TEST(BwrapCommand, ProbeFailsWithoutBubblewrap) {
  Options options;
  options.bwrap = "/nonexistent/bwrap";
  EXPECT_FALSE(probe(options));
}

// Where /home is a link to /var/home (as on Fedora's atomic desktops), covering the link's path
// alone would leave every home behind it in view: what it leads to is covered instead. A link
// to "/" or to nothing covers nothing.
TEST(BwrapCommand, APlaceToHideThatIsALinkHidesWhatItLeadsTo) {
  char tmpl[] = "/tmp/parlox-bwrap-hidden-XXXXXX";
  const fs::path root = fs::canonical(::mkdtemp(tmpl));
  fs::create_directories(root / "var-home/ann");
  fs::create_directories(root / "root");
  fs::create_directory_symlink(root / "var-home", root / "home");
  fs::create_directory_symlink("/", root / "mnt");
  fs::create_directory_symlink(root / "gone", root / "media");
  const std::vector<std::string> names = {(root / "home").string(),    (root / "root").string(),
                                          (root / "mnt").string(),     (root / "media").string(),
                                          (root / "missing").string(), (root / "home").string()};
  const std::vector<std::string_view> views(names.begin(), names.end());
  // Traced: home gives var-home, root stays itself, mnt leads to "/" and is dropped, media and
  // missing lead to nothing and are dropped, and the second home adds no duplicate. The order of
  // the input is kept.
  EXPECT_EQ(hidden_places(views), (std::vector<fs::path>{root / "var-home", root / "root"}));
  fs::remove_all(root);
}

TEST(BwrapCommand, LayoutOfTheArguments) {
  char tmpl[] = "/tmp/parlox-bwrap-args-XXXXXX";
  const fs::path root = fs::canonical(::mkdtemp(tmpl));
  fs::create_directories(root / "ws");
  fs::create_directories(root / "run");
  policy::Policy p;
  p.home = root;
  p.readable = {root / "ws"};
  p.writable = {root / "run"};
  p.proxy_port = 4000;
  Options options;
  options.forwarder = "/bin/true";
  // The lookup finds nothing, so no variable of the calling process can slip into the environment
  // compared below.
  auto cmd = command(p, "claude", {"-p"}, {{"A", "1"}}, root / "run", root / "sock", options,
                     [](std::string_view) { return std::nullopt; });
  ASSERT_TRUE(cmd.has_value());
  std::string joined;
  for (const auto& a : cmd->args) {
    joined += a + " ";
  }
  const std::string r = root.string();
  // Each piece is searched for on its own, so the order is checked within a piece and other
  // arguments may stand between two of them. The forwarder given as /bin/true is expected as
  // /usr/bin/true, its resolved form where /bin links to /usr/bin.
  for (const std::string& part : std::vector<std::string>{
           "--die-with-parent --new-session --unshare-user --unshare-pid --unshare-ipc "
           "--unshare-net ",
           "--cap-drop ALL --ro-bind / / --proc /proc --dev /dev ", "--tmpfs /tmp ",
           "--ro-bind " + r + "/ws " + r + "/ws --bind " + r + "/run " + r + "/run ",
           "--bind " + r +
               "/sock /run/parlox/egress.sock -- /usr/bin/true __egress-forward --socket "
               "/run/parlox/egress.sock --port 4000 -- claude -p "}) {
    EXPECT_NE(joined.find(part), std::string::npos) << part << "\n in: " << joined;
  }
  // HOME comes from the policy, TMPDIR from the temporary directory passed to command(), and TERM
  // is added by command() itself.
  const std::map<std::string, std::string> env = {
      {"A", "1"}, {"HOME", r}, {"TERM", "dumb"}, {"TMPDIR", r + "/run"}};
  EXPECT_EQ(cmd->env, env);

  // Bound from the caller's descriptors: each use passes one, a path not among them is refused.
  const int ws = ::open((root / "ws").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int run = ::open((root / "run").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto by_fd = command(p, "claude", {}, {}, root / "run", root / "sock", options,
                       policy::process_env, std::nullopt, {{root / "ws", ws}, {root / "run", run}});
  ASSERT_TRUE(by_fd.has_value()) << by_fd.error().display();
  joined.clear();
  for (const auto& a : by_fd->args) {
    joined += a + " ";
  }
  // The numbers are the child's, not the caller's: kFirstPassedFd plus the position in fds, so ws
  // at position 0 becomes 3 and run at position 1 becomes 4.
  EXPECT_NE(joined.find("--ro-bind-fd 3 " + r + "/ws --bind-fd 4 " + r + "/run "),
            std::string::npos)
      << joined;
  EXPECT_EQ(joined.find("--ro-bind " + r + "/ws"), std::string::npos) << joined;
  EXPECT_EQ(by_fd->fds, (std::vector<int>{ws, run}));
  // Once descriptors are given, a policy path without one is an error; there is no falling back to
  // binding by path.
  auto unopened = command(p, "claude", {}, {}, root / "run", root / "sock", options,
                          policy::process_env, std::nullopt, {{root / "ws", ws}});
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error().display(), r + "/run: changed after it was opened");
  ::close(ws);
  ::close(run);

  p.readable = {root / "a\nb"};
  // The folder is created so that the refusal can be due to the newline in its name and not to a
  // missing path.
  fs::create_directories(root / "a\nb");
  auto bad = command(p, "x", {}, {}, root, root / "sock", options);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), r + "/a\nb: contains a control character");
  fs::remove_all(root);
}

}  // namespace
}  // namespace parlox_sandbox::bwrap
