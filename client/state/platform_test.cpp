/*
 * Checks the platform helpers against real files, environment variables and child processes rather
 * than fakes. The text helpers run through tables of input and expected output, while the file and
 * lookup tests each build their own temporary directory. Environment variables, the working
 * directory and the umask belong to the whole process, so each change is confined to a scope or
 * undone within its test. The command tests let a shell script print what it received, and compare
 * its output, error text and exit code.
 */
#include "client/state/platform.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::platform {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::IsOk;

using parlox_testkit::EnvGuard;

// A temporary directory that can create empty files.
class TempDir : public parlox_testkit::TempDir {
 public:
  // Writes the single byte x and returns the file's path, so a test can compare results with it.
  fs::path touch(const fs::path& rel) const { return write(rel, "x"); }
};

TEST(Platform, FindProgramWalksPathInOrder) {
  TempDir t;
  t.touch("b/tool");  // not executable: a regular file is enough
  t.touch("c/tool");
  // With PATH a:b:c, a/tool is passed over as a directory and b/tool wins; c/tool would match too,
  // which is what makes the order visible.
  fs::create_directories(t.path() / "a/tool");  // a directory never counts
  const std::string path =
      (t.path() / "a").string() + ":" + (t.path() / "b").string() + ":" + (t.path() / "c").string();
  EnvGuard g("PATH", path.c_str());
  EXPECT_EQ(find_program("tool"), t.path() / "b/tool");
  EXPECT_EQ(find_program("missing"), std::nullopt);
  // A name with '/' is only tested as a path, never searched.
  EXPECT_EQ(find_program("b/tool"), std::nullopt);
  // A PATH search would have answered b/tool, so getting c/tool shows that the given path itself
  // was tested.
  EXPECT_EQ(find_program((t.path() / "c/tool").string()), t.path() / "c/tool");
  EXPECT_EQ(find_program((t.path() / "a/tool").string()), std::nullopt);
}

TEST(Platform, FindProgramWithoutPathFindsNothing) {
  TempDir t;
  t.touch("tool");
  {
    EnvGuard g("PATH", nullptr);
    EXPECT_EQ(find_program("tool"), std::nullopt);
  }
  // An empty entry stands for the current directory.
  const fs::path old = fs::current_path();
  fs::current_path(t.path());
  {
    // This value splits into /nonexistent and two empty entries. The first has no tool; the next
    // gives the relative path "tool", not "./tool" or an absolute path, and the comparison tells
    // these apart.
    EnvGuard g("PATH", "/nonexistent::");
    EXPECT_EQ(find_program("tool"), fs::path("tool"));
  }
  // Put back before t goes out of scope, so that later tests do not start in a temporary
  // directory.
  fs::current_path(old);
}

TEST(Platform, TrimSpace) {
  EXPECT_EQ(trim_space(" \t\r\n x y \v\f"), "x y");
  // U+00A0 and U+2003 stand before the x, U+3000 and U+0085 after it. They take two or three bytes
  // each, so trimming has to remove whole sequences from both ends.
  EXPECT_EQ(trim_space("\xC2\xA0\xE2\x80\x83x\xE3\x80\x80\xC2\x85"), "x");
  EXPECT_EQ(trim_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white
  EXPECT_EQ(trim_space("  "), "");
}

// Repeats a whole multi-byte sequence, which the count constructor of std::string cannot do as it
// repeats one char. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

TEST(Platform, OwnedLossyTextMatchesTheCopyingForm) {
  // The first three are valid and must come back unchanged; the rest hold a stray byte, a sequence
  // cut short and an encoded surrogate, which UTF-8 forbids. The literal is split after \xFF
  // because the hex escape would otherwise take in the b.
  const std::string cases[] = {"",
                               "plain",
                               "\xE4\xB8\xAD\xE6\x96\x87",
                               "a\xFF"
                               "b",
                               "a\xE4\xB8",
                               "\xED\xA0\x80 surrogate"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(debug_quoted(text));
    // Only agreement is checked here; what a replacement looks like is pinned down by the
    // machine-name cases.
    EXPECT_EQ(utf8_lossy_owned(text), utf8_lossy(text));
  }
}

TEST(Platform, TidyMachineName) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  // The NUL case passes its length, 4 + 1 + 4 = 9, since a plain literal would end at the NUL
  // before reaching the function. In the last long case 70 characters of three bytes each (210
  // bytes) become 64 characters (192 bytes), so the limit must not count bytes or split a
  // sequence.
  const Case cases[] = {
      {"local suffix removed", "studio.local", "studio"},
      {"capital suffix kept", "studio.LOCAL", "studio.LOCAL"},
      {"tab dropped", "my\tmac", "mymac"},
      {"c1 control dropped",
       "a\xC2\x85"
       "b",
       "ab"},
      {"spaces and punctuation kept", "Ann's Mac (2)", "Ann's Mac (2)"},
      {"cut at NUL", std::string("host\0junk", 9), "host"},
      {"invalid utf-8 replaced",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence is one replacement", "a\xE4\xB8", "a\xEF\xBF\xBD"},
      {"70 chars cut to 64", std::string(70, 'x'), std::string(64, 'x')},
      {"64 characters, not bytes", repeat("\xE4\xB8\xAD", 70), repeat("\xE4\xB8\xAD", 64)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tidy_machine_name(c.raw), c.want);
  }
}

TEST(Platform, HomeVar) {
  {
    EnvGuard g("HOME", "");
    EXPECT_EQ(home_var(), std::nullopt);
  }
  {
    EnvGuard g("HOME", nullptr);
    EXPECT_EQ(home_var(), std::nullopt);
  }
  EnvGuard g("HOME", "/home/ann");
  EXPECT_EQ(home_var(), "/home/ann");
}

TEST(Platform, RealPathResolvesLinksAndNeedsAnExistingPath) {
  TempDir t;
  const fs::path file = t.touch("d/f");
  fs::create_directory_symlink(t.path() / "d", t.path() / "link");
  // Goes through the link, back up and through the link again, so both ".." and the symbolic link
  // have to be resolved.
  auto r = real_path(t.path() / "link/../link/f");
  ASSERT_THAT(r, IsOk());
  // The expected side is canonical too, because the temporary directory may itself be reached
  // through a link.
  EXPECT_EQ(*r, fs::canonical(file));
  EXPECT_FALSE(real_path(t.path() / "nope").has_value());
}

TEST(Platform, CreatePrivateDirMakesNewDirectoriesPrivate) {
  TempDir t;
  fs::create_directory(t.path() / "old");
  // Set explicitly, since the umask may have narrowed the mode the directory was created with.
  fs::permissions(t.path() / "old", fs::perms(0755));
  const mode_t umask_was = ::umask(0);  // a lax umask must not widen the new directories
  auto r = create_private_dir(t.path() / "old/a/b");
  ::umask(umask_was);
  ASSERT_THAT(r, IsOk());
  // Masks with 0777, so a set-group-ID bit inherited from the parent directory does not disturb
  // the comparison.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(t.path() / "old"), fs::perms(0755));
  EXPECT_EQ(mode(t.path() / "old/a"), fs::perms(0700));
  EXPECT_EQ(mode(t.path() / "old/a/b"), fs::perms(0700));
  EXPECT_THAT(create_private_dir(t.path() / "old/a/b"), IsOk());
  t.touch("file");
  // A regular file stands where a parent directory is needed, which must come back as an error.
  EXPECT_FALSE(create_private_dir(t.path() / "file/sub").has_value());
}

TEST(Platform, PrivateFileWrites) {
  TempDir t;
  const fs::path file = t.path() / "f";
  EXPECT_THAT(read_file(file), testing::Not(IsOk()));
  EXPECT_THAT(write_private_new(file, "one"), parlox_testkit::IsOkAndHolds(Written::kCreated));
  // The second write reports success with kExisted, so a caller has to look at the value to learn
  // that its data was not stored; the read below still finds "one".
  EXPECT_THAT(write_private_new(file, "two"), parlox_testkit::IsOkAndHolds(Written::kExisted));
  EXPECT_THAT(read_file(file), parlox_testkit::IsOkAndHolds("one"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_THAT(write_private(file, "three"), IsOk());
  EXPECT_THAT(read_file(file), parlox_testkit::IsOkAndHolds("three"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(write_private_new(t.path() / "missing/f", "x").has_value());
}

TEST(Platform, DebugQuoted) {
  EXPECT_EQ(debug_quoted("a b"), "\"a b\"");
  EXPECT_EQ(debug_quoted("q\"\\\n\t\x01\x7f\xC3\xA9"), "\"q\\\"\\\\\\n\\t\\u{1}\\u{7f}\xC3\xA9\"");
}

TEST(Platform, DebugQuotedEscapesEveryCharacterThatIsNotPrintable) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"C1 control U+0080", "a\u0080b", R"("a\u{80}b")"},
      {"C1 control U+009F", "\u009f", R"("\u{9f}")"},
      {"no-break space", "a\u00a0b", R"("a\u{a0}b")"},
      {"soft hyphen, a format character", "\u00ad", R"("\u{ad}")"},
      {"zero-width space", "x\u200by", R"("x\u{200b}y")"},
      {"right-to-left override", "\u202egnp.exe", R"("\u{202e}gnp.exe")"},
      {"line separator", "\u2028", R"("\u{2028}")"},
      {"byte order mark", "\ufeff", R"("\u{feff}")"},
      {"private use", "\ue000", R"("\u{e000}")"},
      {"unassigned", "\u0378", R"("\u{378}")"},
      {"combining acute accent", "e\u0301", R"("e\u{301}")"},
      {"tag character", "\U000e0041", R"("\u{e0041}")"},
      {"ideographic space is a separator", "\u3000", R"("\u{3000}")"},
      {"invalid UTF-8", "a\xff\xc3", R"("a\xff\xc3")"},
      {"printable text passes", "caf\u00e9 \u5de5\u4f5c \U0001f600",
       "\"caf\u00e9 \u5de5\u4f5c \U0001f600\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quoted(c.text), c.quoted);
  }
}

TEST(Platform, CommandRunsWithArgumentsEnvironmentAndDirectory) {
  TempDir t;
  EnvGuard keep("PARLOX_TEST_KEEP", "kept");
  EnvGuard drop("PARLOX_TEST_DROP", "dropped");
  // After -c the shell takes "sh" as $0 and "a b" as $1, so the space shows that arguments are not
  // split again. The removed and the set variable are printed side by side: "set" alone proves the
  // removal, where a leak would give "droppedset".
  auto out = command("/bin/sh")
                 .args({"-c",
                        "printf '%s|%s|%s|%s' \"$1\" \"$PARLOX_TEST_KEEP\" "
                        "\"$PARLOX_TEST_DROP$PARLOX_TEST_SET\" \"$(pwd)\"; echo oops >&2; "
                        "exit 3",
                        "sh", "a b"})
                 .env("PARLOX_TEST_SET", "set")
                 .env_remove("PARLOX_TEST_DROP")
                 .current_dir(t.path())
                 .output();
  ASSERT_THAT(out, IsOk());
  // A non-zero exit is still a successful call; only a child that cannot be started is an error,
  // as the missing program below shows.
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out, "a b|kept|set|" + fs::canonical(t.path()).string());
  EXPECT_EQ(out->err, "oops\n");

  auto cleared =
      command("/bin/sh").args({"-c", "printf '%s' \"$PARLOX_TEST_KEEP\""}).env_clear().output();
  ASSERT_THAT(cleared, IsOk());
  // Checked along with the output, since a child that failed early would print nothing either.
  EXPECT_TRUE(cleared->success());
  EXPECT_EQ(cleared->out, "");

  EXPECT_FALSE(command((t.path() / "missing").string()).output().has_value());
}

// A child gets its three standard streams and nothing else of this process, whatever a library
// opened without close-on-exec (libcurl's and Asio's sockets are such): a sandboxed run must not
// hold the node's connections or another run's.
TEST(Platform, ACommandInheritsNoOtherDescriptor) {
  const int open_here = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A lower number would be a standard stream, which the child has open in any case.
  ASSERT_GE(open_here, 3);
  auto out = command("/bin/sh")
                 .args({"-c", "[ -e /proc/self/fd/$1 ] && echo open || echo closed", "sh",
                        std::to_string(open_here)})
                 .output();
  ::close(open_here);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->out, "closed\n");
}

// Passed descriptors, opened with close-on-exec as the launcher opens them, reach the child as
// 3, 4, ... in the order passed, whatever numbers they have here (the first passed has the
// higher number, so placing it must not overwrite the second); the next number stays closed.
TEST(Platform, PassedDescriptorsArriveInOrderAndNothingElse) {
  const TempDir t;
  const fs::path a = t.write("a", "first"), b = t.write("b", "second");
  // Opened before the first one on purpose: open hands out the lowest free number. With second at
  // 3 and first at 4, the child needs them swapped, and copying 4 onto 3 straight away would lose
  // the second file.
  auto second = std::make_shared<const Fd>(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  auto first = std::make_shared<const Fd>(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(second->get(), 3);
  ASSERT_GT(first->get(), second->get());
  // Two passed descriptors take 3 and 4, so 5 is the first number that must be closed.
  const int next = 3 + 2;
  auto out = command("/bin/sh")
                 .args({"-c", "cat <&3; cat <&4; [ -e /proc/self/fd/" + std::to_string(next) +
                                  " ] && echo open || echo closed"})
                 .pass(first)
                 .pass(second)
                 .output();
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->out, "firstsecondclosed\n");
  // Here they keep close-on-exec: another child gets neither.
  EXPECT_EQ(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Both files are still open in this process, so a leak would be possible. Redirecting from a
  // closed descriptor fails before cat runs, and the shell then prints "none".
  auto other = command("/bin/sh").args({"-c", "cat <&3 2>/dev/null || echo none"}).output();
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ(other->out, "none\n");
}

}  // namespace
}  // namespace parlox_client::platform
