/*
 * Runs the confined calls against a real temporary tree in which links, a FIFO, sockets and plain
 * files sit where something else is expected. Every test gets its own `room` to use as the base
 * and a sibling folder outside it that planted links point at, so a link that was followed shows
 * up as a change there. The usual course is to plant entries, make the calls, compare the returned
 * `Failure` or the captured log text, and then check the outside folder. The socket test asks the
 * kernel instead, through connect and accept, which listener was reached.
 */
#include "client/state/confined.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>

#include "testkit/captured_log.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_client::confined {
namespace {

using parlox_testkit::CapturedLog;
using parlox_testkit::TempDir;
using testing::HasSubstr;
using Removed = std::expected<bool, Failure>;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// fails when the file is missing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder the daemon owns ("room") and, outside it, a canary folder holding one file that a
// run points its links at.
class ConfinedTest : public testing::Test {
 protected:
  // `tmp_` is declared last in the class but is still built before this body runs, so its
  // directory exists when `room()` is first used.
  ConfinedTest() {
    fs::create_directories(room());
    tmp_.write("outside/canary.txt", "canary");
  }
  fs::path room() const { return tmp_.path() / "room"; }
  fs::path outside() const { return tmp_.path() / "outside"; }
  // The canary folder holds exactly its one file, unchanged.
  void expect_canary_untouched() const {
    EXPECT_EQ(slurp(outside() / "canary.txt"), "canary");
    // Comparing the content alone would miss a file created beside the canary, such as `outside/f`
    // from a write to `sub/f` that went through the link, so the entries are counted as well.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside())) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
  TempDir tmp_;
};

TEST_F(ConfinedTest, NoCallWalksThroughALinkedFolderOnTheWay) {
  // The calls return expected types holding different values (text, nothing, a flag, a
  // descriptor). Each lambda reduces its result to has_value(), so one table can hold them all.
  struct Case {
    const char* name;
    std::function<bool(const fs::path& room)> call;  // true when it did its work
  };
  // Each path crosses a link: `sub` directly in the room, or `a/sub`, where the walk has to get
  // through the real folder `a` before it meets one. kRepair is left out because it replaces such
  // a link instead of refusing it; the next test covers it.
  const Case cases[] = {
      {"read", [](const fs::path& r) { return read(r, r / "sub/canary.txt", 100).has_value(); }},
      {"write", [](const fs::path& r) { return write(r, "sub/f", "x", Make::kNone).has_value(); }},
      {"write creating",
       [](const fs::path& r) { return write(r, "sub/f", "x", Make::kCreate).has_value(); }},
      {"write_new",
       [](const fs::path& r) { return write_new(r, "sub/f", "x", Make::kCreate).has_value(); }},
      {"remove a file", [](const fs::path& r) { return remove(r, "sub/canary.txt").has_value(); }},
      {"open_dir", [](const fs::path& r) { return open_dir(r, "sub", Make::kCreate).has_value(); }},
      {"deeper",
       [](const fs::path& r) { return write(r, "a/sub/f", "x", Make::kNone).has_value(); }},
  };
  fs::create_directories(room() / "a");
  // The links are planted once for the whole loop. That works because a refused call leaves them
  // in place; a call that replaced `sub` with a folder would change what the later cases meet.
  fs::create_directory_symlink(outside(), room() / "sub");
  fs::create_directory_symlink(outside(), room() / "a" / "sub");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a refusal logged by an earlier call from satisfying the
    // check below.
    CapturedLog log;
    EXPECT_FALSE(c.call(room()));
    EXPECT_THAT(log.text(), HasSubstr("not followed"));
    expect_canary_untouched();
  }
}

// Covers both kinds of obstacle, a link at `sub` and a regular file at `plain`. The path
// `plain/x/file` also needs the missing folder `x`, so that one call has to replace a component
// and then create another below it.
TEST_F(ConfinedTest, RepairRemovesTheLinkItselfAndMakesThePrivateFolderAnew) {
  fs::create_directory_symlink(outside(), room() / "sub");
  tmp_.write("room/plain", "a file where a folder belongs");
  CapturedLog log;
  ASSERT_TRUE(write(room(), room() / "sub/settings.json", "{}", Make::kRepair).has_value());
  ASSERT_TRUE(write_new(room(), "plain/x/file", "y", Make::kRepair).has_value());
  EXPECT_THAT(log.text(), HasSubstr("removed and made anew"));
  expect_canary_untouched();
  // symlink_status looks at the entry itself. A plain is_directory(path) would also be true if
  // `sub` were still the link to the outside folder.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(room() / "sub")));
  EXPECT_EQ(fs::status(room() / "sub").permissions(), fs::perms::owner_all);
  EXPECT_EQ(slurp(room() / "sub/settings.json"), "{}");
  EXPECT_EQ(slurp(room() / "plain/x/file"), "y");
}

TEST_F(ConfinedTest, AFileNamedByALinkIsReplacedOrRefusedNeverFollowed) {
  fs::create_symlink(outside() / "canary.txt", room() / "result.txt");
  // This is the temporary name for a write to `log.txt`: the stem `log` plus `.parlox-partial`. If
  // that write went through the link, the canary would end up holding `log`.
  fs::create_symlink(outside() / "canary.txt", room() / "log.parlox-partial");
  ::mkfifo((room() / "fifo").c_str(), 0600);
  // This read and the write_new check below need the link still in place, so they come before the
  // `write` to the same name, which turns it into a regular file.
  EXPECT_EQ(read(room(), "result.txt", 100).error().refused, true);
  EXPECT_EQ(read(room(), "fifo", 100).error().refused, true);  // and never blocks
  // A missing file is an ordinary failure with `refused` false, which lets a caller tell absence
  // from an entry turned down for what it is.
  const Failure missing{std::make_error_code(std::errc::no_such_file_or_directory), false};
  EXPECT_EQ(read(room(), "none", 100).error(), missing);
  EXPECT_EQ(write_new(room(), "result.txt", "x", Make::kNone).error().error,
            std::errc::file_exists);
  ASSERT_TRUE(write(room(), "log.txt", "log", Make::kNone).has_value());
  ASSERT_TRUE(write(room(), "result.txt", "mine", Make::kNone).has_value());
  expect_canary_untouched();
  EXPECT_FALSE(fs::is_symlink(room() / "result.txt"));
  EXPECT_EQ(slurp(room() / "result.txt"), "mine");
  EXPECT_EQ(fs::status(room() / "log.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The name must be gone altogether: the planted link was removed first, and the temporary file
  // that took its place was renamed to `log.txt`.
  EXPECT_FALSE(fs::exists(fs::symlink_status(room() / "log.parlox-partial")));
  // The same 101 bytes are read under two limits one apart: 100 refuses the file and 101 returns
  // it whole, so the limit itself is still allowed.
  tmp_.write("room/big", std::string(101, 'b'));
  EXPECT_EQ(read(room(), "big", 100).error().error, std::errc::file_too_large);
  EXPECT_EQ(*read(room(), "big", 101), std::string(101, 'b'));
}

// A bound, listening Unix socket at `path`; its descriptor.
int listening_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  // The kernel completes a connect once it can queue it in this backlog, so the tests need no
  // thread that accepts.
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// Whether a connection to `path` is taken.
bool connects(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // The kernel resolves this path in full, links included, which is what lets a `/proc/self/fd/N`
  // name lead to the socket behind the descriptor.
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

TEST_F(ConfinedTest, ASocketIsOpenedOnlyWhereItLiesItselfAndReachedThroughItsDescriptor) {
  const Fd host(listening_at(outside() / "host.sock"));
  const Fd own(listening_at(room() / "own.sock"));
  fs::create_symlink(outside() / "host.sock", room() / "link.sock");
  fs::create_directory_symlink(outside(), room() / "sub");
  tmp_.write("room/file.sock", "not a socket");
  struct Case {
    const char* name;
    fs::path path;
    std::optional<Failure> failure;  // nothing: opened
  };
  // Shared by the two cases where the last component exists but is not itself a socket.
  const Failure refused{std::make_error_code(std::errc::not_a_socket), true};
  // The error tells where the walk stopped: a wrong last component gives ENOTSOCK and a linked
  // folder on the way ENOTDIR, both refused, while a missing name gives a plain ENOENT.
  const Case cases[] = {
      {"the socket itself", "own.sock", std::nullopt},
      {"a link to a host socket", "link.sock", refused},
      {"a host socket behind a linked folder", "sub/host.sock",
       Failure{std::make_error_code(std::errc::not_a_directory), true}},
      {"a regular file", "file.sock", refused},
      {"nothing there", "none.sock",
       Failure{std::make_error_code(std::errc::no_such_file_or_directory), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto opened = open_socket(room(), c.path);
    if (!c.failure) {
      ASSERT_TRUE(opened.has_value()) << opened.error().error.message();
      // `opened` has to stay alive during the connect, because the `/proc/self/fd` name exists
      // only as long as the descriptor is open.
      EXPECT_TRUE(connects("/proc/self/fd/" + std::to_string(opened->get())));
      EXPECT_EQ(log.text(), "");
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), *c.failure);
    if (c.failure->refused) {
      EXPECT_THAT(log.text(), HasSubstr("not followed"));
    }
  }
  // The host socket took no connection.
  const int flags = ::fcntl(host.get(), F_GETFL);
  ::fcntl(host.get(), F_SETFL, flags | O_NONBLOCK);
  // Non-blocking mode makes accept fail at once when the queue is empty; a blocking call would
  // hang in the expected case. Had any case connected to `host.sock`, the waiting connection would
  // come back here as a descriptor of 0 or more.
  EXPECT_LT(::accept(host.get(), nullptr, nullptr), 0);
}

// The links sit at three places: inside a nested folder, one level deeper beside a regular file,
// and directly in the room as the very entry to remove.
TEST_F(ConfinedTest, RemovingATreeTakesItsLinksButNotWhatTheyPointTo) {
  tmp_.write("room/tree/a/b/file", "x");
  fs::create_directory_symlink(outside(), room() / "tree/a/to-dir");
  fs::create_symlink(outside() / "canary.txt", room() / "tree/a/b/to-file");
  fs::create_directory_symlink(outside(), room() / "link");
  EXPECT_EQ(remove(room(), room() / "tree"), Removed(true));
  EXPECT_EQ(remove(room(), "link"), Removed(true));
  // Nothing left to remove is a success holding false, whether the entry itself is missing or, as
  // with `gone/file`, the folder it would be in.
  EXPECT_EQ(remove(room(), "tree"), Removed(false));
  EXPECT_EQ(remove(room(), "gone/file"), Removed(false));
  expect_canary_untouched();
  EXPECT_TRUE(fs::is_empty(room()));
}

TEST_F(ConfinedTest, PathsThatLeaveTheRoomAreRefused) {
  // The four ways out are an empty path, a climb at the first step, a climb hidden behind a folder
  // (`a/../../outside` comes to `../outside`) and an absolute path elsewhere. The empty one
  // matters for `remove`, where it would stand for the room itself.
  for (const char* path : {"", "../outside/canary.txt", "a/../../outside", "/elsewhere/x"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(below(room(), path).error().refused);
    EXPECT_FALSE(remove(room(), path).has_value());
  }
  expect_canary_untouched();
}

// A home reached through a link (`/home` -> `/var/home`): what lies under the home as written
// is named by the home's real path; links below the home, and paths elsewhere, are left alone.
TEST_F(ConfinedTest, UnderRealHomeResolvesOnlyTheHomeItself) {
  fs::create_directories(tmp_.path() / "var/home/ann/code");
  fs::create_directory_symlink(tmp_.path() / "var/home", tmp_.path() / "home");
  fs::create_directory_symlink(outside(), tmp_.path() / "var/home/ann/linked");
  const fs::path home = tmp_.path() / "home/ann";
  // The expected value is canonical too, so the comparison still holds when the temporary
  // directory is itself reached through a link.
  const fs::path real = fs::canonical(tmp_.path() / "var/home/ann");
  // `home/annie` begins with the characters of `home/ann` but has a different component, so a
  // string prefix test would rewrite it by mistake. `linked/x` keeps the link's name although that
  // link leads outside the home.
  struct Case {
    const char* name;
    fs::path path;
    fs::path want;
  } cases[] = {
      {"the home", home, real},
      {"below it", home / "code/", real / "code"},
      {"a link below stays", home / "linked/x", real / "linked/x"},
      {"a dotted path", home / "code/../code", real / "code"},
      {"elsewhere", outside() / "x", plain_path(outside() / "x")},
      {"beside the home", tmp_.path() / "home/annie", tmp_.path() / "home/annie"},
      {"relative", "home/ann/x", "home/ann/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(under_real_home(c.path, home), c.want);
  }
  EXPECT_EQ(under_real_home(home / "x", tmp_.path() / "missing"), home / "x");
}

}  // namespace
}  // namespace parlox_client::confined
