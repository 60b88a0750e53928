/*
 * Checks the profile text, the path helpers and the built command without starting a sandboxed
 * process. The Seatbelt tests compare whole profiles with literal text, so a change in wording,
 * spacing or rule order fails them. Tests on made-up paths such as "/opt/run" call seatbelt()
 * directly, which does not look at the disk. Those that resolve links use the TempTree fixture,
 * which makes a small directory tree for each test.
 */
#include "sandbox/policy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace parlox_sandbox::policy {
namespace {

namespace fs = std::filesystem;

// A second copy of kHead from policy.cpp, so an intended change to the head has to be made in both
// places. The long "/dev/null" line is split over two literals there but is a single line of text.
constexpr std::string_view kGoldenHead = R"((version 1)
(deny default)
(import "system.sb")
; system.sb 里可能放行了个别网络通道（比如域名解析），这里重新全部关掉：
; 域名解析也是一条能把数据带出去的路
(deny network*)

(allow process-fork)
(allow process-exec)
(allow signal (target same-sandbox))
(allow process-info* (target same-sandbox))
(allow sysctl-read)
(allow user-preference-read)
(allow mach-lookup
  (global-name "com.apple.system.opendirectoryd.libinfo")
  (global-name "com.apple.system.logger")
  (global-name "com.apple.logd")
  (global-name "com.apple.system.notification_center")
  (global-name "com.apple.SystemConfiguration.configd")
  ; 很多程序会用系统信任库校验服务器证书，
  ; 要能问到下面这几个系统服务，否则一个 HTTPS 连接也建立不起来。
  ; 钥匙串里的条目仍然读不到：钥匙串文件在看不见的位置里（见 HIDDEN）
  (global-name "com.apple.trustd.agent")
  (global-name "com.apple.trustd")
  (global-name "com.apple.SecurityServer")
  (global-name "com.apple.ocspd")
  (global-name "com.apple.TrustEvaluationAgent")
  (global-name "com.apple.bsd.dirhelper")
  (global-name "com.apple.system.opendirectoryd.membership")
  (global-name "com.apple.cfprefsd.daemon")
  (global-name "com.apple.cfprefsd.agent"))
(allow ipc-posix-shm-read* (ipc-posix-name "apple.shm.notification_center"))

(allow file-read*)
(allow file-write-data (literal "/dev/null") (literal "/dev/zero") (literal "/dev/dtracehelper"))
(allow file-ioctl (literal "/dev/null") (literal "/dev/dtracehelper"))
)";

// Lacks the closing parenthesis of the deny rule and the line feed, so that a test can append
// further places or just ")\n".
constexpr std::string_view kHiddenLine =
    R"((deny file-read* process-exec* (subpath "/Users") (subpath "/Volumes") (subpath "/private/var/root") (subpath "/private/var/folders") (subpath "/private/tmp") (subpath "/Library/Keychains") (subpath "/private/var/db/sudo"))";

TEST(Seatbelt, ResolvedPolicyMatchesGoldenText) {
  Policy p;
  // Lies outside the kHidden places, so it is appended to the hidden rule as one more subpath.
  p.home = "/opt/run/home";
  p.readable = {"/usr/local/bin", "/opt/run/ws"};
  p.writable = {"/opt/run/dir"};
  p.sockets = {"/opt/run/sock/a.sock"};
  p.ports = {8080};
  p.socket_dirs = {"/opt/run/sockets"};
  p.deny_write = {"/opt/run/dir/.git"};
  // Lies below the hidden "/Users" and contains a space, a quote and a backslash, so it covers
  // both reopening a hidden path and escaping. Only the quote and the backslash gain a backslash
  // in the profile.
  p.read_write = {"/Users/me/.x/a \"b\\.lock"};
  p.proxy_port = 41000;

  // "/opt/run" is above several of the opened paths but appears once in the metadata rule, in
  // sorted order. The deny rule for ".git" stands after both write rules, and the proxy port has a
  // single outbound rule where 8080 has three.
  const std::string expected = std::string(kGoldenHead) + std::string(kHiddenLine) +
                               R"( (subpath "/opt/run/home"))
(allow file-read-metadata (literal "/") (literal "/opt") (literal "/opt/run") (literal "/opt/run/sock") (literal "/usr") (literal "/usr/local"))
(allow file-read* process-exec* (subpath "/usr/local/bin") (subpath "/opt/run/ws") (subpath "/opt/run/dir"))
(allow file-write* (subpath "/opt/run/dir"))
(allow file-read* file-write* (subpath "/Users/me/.x/a \"b\\.lock"))
(deny file-write* (subpath "/opt/run/dir/.git"))
(allow network-outbound (remote ip "localhost:41000"))
(allow network-bind (local ip "localhost:8080"))
(allow network-inbound (local ip "localhost:8080"))
(allow network-outbound (remote ip "localhost:8080"))
(allow network-bind (local unix-socket (path-prefix "/opt/run/sockets/")))
(allow network-inbound (local unix-socket (path-prefix "/opt/run/sockets/")))
(allow network-outbound (remote unix-socket (path-prefix "/opt/run/sockets/")))
(allow file-read* file-write* (literal "/opt/run/sock/a.sock"))
(allow network-outbound (remote unix-socket (path-literal "/opt/run/sock/a.sock")))
)";
  auto profile = p.seatbelt();
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // profile that was built.
  ASSERT_TRUE(profile.has_value()) << profile.error().display();
  EXPECT_EQ(*profile, expected);
}

TEST(Seatbelt, EmptyPolicyIsTheHeadAndTheHiddenRule) {
  Policy p;
  // Already covered by "/Users", so the hidden rule gains no entry. The empty lists must leave no
  // rule lines at all.
  p.home = "/Users/me";
  auto profile = p.seatbelt();
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(*profile, std::string(kGoldenHead) + std::string(kHiddenLine) + ")\n");
}

// The program home outside the user homes is hidden too; a place already inside a hidden one
// and the root are not listed again.
TEST(Seatbelt, HiddenPlacesJoinTheHiddenRule) {
  Policy p;
  p.home = "/Users/me";
  p.hidden = {"/srv/parlox", "/Users/me/Library/parlox-keychain", "/"};
  auto profile = p.seatbelt();
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(*profile, std::string(kGoldenHead) + std::string(kHiddenLine) +
                          R"( (subpath "/srv/parlox"))
)");
}

// The three paths fail at different points: in the rule for readable paths, in the last entry of
// the rule table and in the socket directory loop. Each must end in an error instead of a profile
// that lacks a line.
TEST(Seatbelt, PathThatCannotBeQuotedFailsWholeProfile) {
  struct Case {
    const char* name;
    Policy policy;
    std::string text;
  };
  Policy tab;
  tab.home = "/Users/me";
  tab.readable = {"/opt/a\tb"};
  Policy relative;
  relative.home = "/Users/me";
  // Nothing of this relative path exists, so it comes back unchanged and still relative, and the
  // quoting refuses it.
  relative.deny_write = {resolve_existing_part("parlox-no-such/part")};
  Policy bad_socket_dir;
  bad_socket_dir.home = "/Users/me";
  bad_socket_dir.socket_dirs = {"/opt/s\n"};
  const Case cases[] = {
      {"tab in a readable path", tab, "/opt/a\tb: contains a control character"},
      {"relative deny-write entry", relative, "parlox-no-such/part: not an absolute path"},
      {"line feed in a socket directory", bad_socket_dir,
       "/opt/s\n/: contains a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = c.policy.seatbelt();
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error().display(), c.text);
  }
}

TEST(Literal, QuotesOrRefuses) {
  struct Case {
    const char* name;
    std::string path;
    std::string out;  // the quoted text, or the error's reason
    bool ok;
  };
  // The C1 row holds the bytes C2 85, which are valid UTF-8 for U+0085, so it passes decoding and
  // fails the control check. The last row is both relative and cut off in mid-sequence; expecting
  // the UTF-8 reason pins the order of the checks.
  const Case cases[] = {
      {"plain", "/a b/c", "\"/a b/c\"", true},
      {"quote and backslash", "/a\"b\\c", "\"/a\\\"b\\\\c\"", true},
      {"chinese", "/用户/文档", "\"/用户/文档\"", true},
      {"tab", "/a\tb", "contains a control character", false},
      {"line feed", "/a\nb", "contains a control character", false},
      {"delete", "/a\x7f", "contains a control character", false},
      {"C1 control", "/a\xc2\x85", "contains a control character", false},
      {"relative", "a/b", "not an absolute path", false},
      {"invalid UTF-8", "/a\xff", "not valid UTF-8", false},
      {"invalid UTF-8 before relative", "a\xc3", "not valid UTF-8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto quoted = literal(c.path);
    ASSERT_EQ(quoted.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*quoted, c.out);
    } else {
      ASSERT_NE(quoted.error().invalid(), nullptr);
      EXPECT_EQ(quoted.error().invalid()->reason, c.out);
      // The message carries the path byte for byte, even when it is not valid UTF-8.
      EXPECT_EQ(quoted.error().display(), c.path + ": " + c.out);
    }
  }
}

TEST(Inside, ComparesWholeComponents) {
  EXPECT_TRUE(inside("/Users/me", "/Users"));
  EXPECT_TRUE(inside("/Users", "/Users"));
  // Shares the text "/Users" but not the component, which a plain prefix comparison would accept.
  EXPECT_FALSE(inside("/Usersfoo/me", "/Users"));
  // The path runs out before the base does: a parent is not inside its child.
  EXPECT_FALSE(inside("/opt", "/opt/x"));
}

// Gives each test its own directory holding "real/sub" and a link "link" to "real", so a path
// through "link" has a known resolved form.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so it needs a modifiable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "parlox-policy-XXXXXX").string();
    // Resolved at once because the temporary directory can itself lie behind a link, as "/var"
    // does on macOS. Expected values built from root_ would otherwise differ from the resolved
    // results.
    root_ = fs::canonical(::mkdtemp(tmpl.data()));
    fs::create_directories(root_ / "real/sub");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(TempTree, ResolveExistingPartKeepsTheMissingTail) {
  // Two missing names are put back in their original order behind the resolved "real/sub".
  EXPECT_EQ(resolve_existing_part(root_ / "link/sub/a/b"), root_ / "real/sub/a/b");
  EXPECT_EQ(resolve_existing_part(root_ / "link"), root_ / "real");
  // With no existing part to resolve, the relative path is returned as it was, not made absolute.
  EXPECT_EQ(resolve_existing_part("parlox-no-such/x"), fs::path("parlox-no-such/x"));
}

TEST_F(TempTree, CanonicalResolvesEachList) {
  Policy p;
  p.home = root_ / "link";
  // The same directory twice: both entries must survive resolving.
  p.readable = {root_ / "link/sub", root_ / "link/sub"};
  p.writable = {root_ / "link"};
  p.socket_dirs = {root_ / "link/sub"};
  // Two trailing names are missing, which only `deny_write` and `hidden` accept. The socket and
  // the lock file below may lack just their last name, since their parent has to exist.
  p.deny_write = {root_ / "link/missing/x"};
  p.sockets = {root_ / "link/not-yet.sock"};
  p.read_write = {root_ / "link/sub/a.lock"};
  p.ports = {1, 2};
  p.proxy_port = 3;
  auto c = p.canonical();
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->home, root_ / "real");
  EXPECT_EQ(c->readable, (std::vector<fs::path>{root_ / "real/sub", root_ / "real/sub"}));
  EXPECT_EQ(c->writable, (std::vector<fs::path>{root_ / "real"}));
  EXPECT_EQ(c->socket_dirs, (std::vector<fs::path>{root_ / "real/sub"}));
  EXPECT_EQ(c->deny_write, (std::vector<fs::path>{root_ / "real/missing/x"}));
  EXPECT_EQ(c->sockets, (std::vector<fs::path>{root_ / "real/not-yet.sock"}));
  EXPECT_EQ(c->read_write, (std::vector<fs::path>{root_ / "real/sub/a.lock"}));
  EXPECT_EQ(c->ports, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(c->proxy_port, 3);
}

TEST_F(TempTree, CanonicalRefusesMissingPaths) {
  struct Case {
    const char* name;
    Policy policy;
    std::string text;
  };
  const fs::path missing = root_ / "missing";
  Policy home;
  home.home = missing;
  Policy readable;
  readable.home = root_;
  readable.readable = {missing};
  Policy socket_parent;
  socket_parent.home = root_;
  // The parent is what gets resolved, so the expected error names "missing" and not "a.sock".
  socket_parent.sockets = {missing / "a.sock"};
  Policy not_file;
  not_file.home = root_;
  // "/" has no file name and is refused before any lookup, hence the fixed reason instead of a
  // system message.
  not_file.read_write = {"/"};
  // Taken from the standard library, so the expected text follows the platform's wording.
  const std::string enoent = std::make_error_code(std::errc::no_such_file_or_directory).message();
  const Case cases[] = {
      {"home", home, missing.string() + ": " + enoent},
      {"readable", readable, missing.string() + ": " + enoent},
      {"socket parent", socket_parent, missing.string() + ": " + enoent},
      {"not a file path", not_file, "/: not a file path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.policy.canonical();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST_F(TempTree, SeatbeltCommandCleansTheEnvironment) {
  Policy p;
  p.home = root_ / "link";
  // Stands in for the process environment, which makes the result independent of the machine.
  // SECRET_KEY is not in kPassedEnv and must not come through; SHELL is, but the caller's own
  // value replaces it.
  const std::map<std::string, std::string> daemon = {
      {"PATH", "/usr/bin"}, {"LANG", "C.UTF-8"}, {"SECRET_KEY", "x"}, {"SHELL", "/bin/zsh"}};
  const EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = daemon.find(std::string(name));
    return it == daemon.end() ? std::nullopt : std::optional(it->second);
  };
  // The temporary directory is reached through the link and does not exist. It is still accepted,
  // because it is passed on without being resolved.
  auto cmd = p.seatbelt_command("claude", {"-p", "hi"}, {{"SHELL", "/bin/sh"}, {"A", "1"}},
                                root_ / "link/tmp", lookup);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->program, "/usr/bin/sandbox-exec");
  // "-p", the profile, "claude", "-p" and "hi". The second "-p" belongs to the program and must
  // stay behind its name.
  ASSERT_EQ(cmd->args.size(), 5u);
  EXPECT_EQ(cmd->args[0], "-p");
  EXPECT_EQ(cmd->args[1], *p.canonical()->seatbelt());
  EXPECT_EQ(std::vector<std::string>(cmd->args.begin() + 2, cmd->args.end()),
            (std::vector<std::string>{"claude", "-p", "hi"}));
  const std::map<std::string, std::string> env = {
      {"A", "1"},
      {"HOME", (root_ / "real").string()},
      {"LANG", "C.UTF-8"},
      {"PATH", "/usr/bin"},
      {"SHELL", "/bin/sh"},
      {"TERM", "dumb"},
      {"TMPDIR", (root_ / "link/tmp").string()},
  };
  // Compares the whole map, so an extra variable fails the test as much as a missing one.
  EXPECT_EQ(cmd->env, env);
}

// Holds on every platform by branching on supported(). The home "/" exists everywhere, so where
// sandbox-exec is present no path error can get in the way. The command is built but not run.
TEST(Policy, CommandNeedsSandboxExec) {
  Policy p;
  p.home = "/";
  auto cmd = p.command("true", {}, {}, "/tmp");
  if (supported()) {
    EXPECT_TRUE(cmd.has_value());
  } else {
    ASSERT_FALSE(cmd.has_value());
    EXPECT_TRUE(cmd.error().is_unsupported());
    EXPECT_EQ(cmd.error().display(), "no sandbox is implemented for this platform");
  }
}

}  // namespace
}  // namespace parlox_sandbox::policy
