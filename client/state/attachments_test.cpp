#include "client/state/attachments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::attachments {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::TempDir;
using Kind = Refusal::Kind;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

const std::string kPrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n";

// A user home and a client home inside one temporary directory.
class SendingTest : public ::testing::Test {
 protected:
  fs::path user() const { return dir_.path() / "user"; }
  fs::path client() const { return user() / ".parlox"; }
  fs::path file(const std::string& rel, const std::string& content) const {
    return dir_.write(fs::path("user") / rel, content);
  }
  std::expected<std::vector<Outgoing>, Refusal> send(std::vector<std::string> paths) const {
    return read_for_sending(paths, client(), user());
  }
  TempDir dir_;
};

TEST_F(SendingTest, RefusesWhatMustNotBeSent) {
  const fs::path notes = file("work/notes.txt", "hello");
  const fs::path ssh = file(".ssh/config", "Host x");
  const fs::path netrc = file(".netrc", "machine x");
  const fs::path aws = file(".aws/credentials", "[default]");
  fs::create_symlink(aws, user() / "work/innocent.txt");
  const fs::path config = file(".parlox/config.toml", "x = 1");
  const fs::path empty = file("work/empty.txt", "");
  const fs::path secret = file("work/id.txt", kPrivateKey);
  const fs::path exact = file("work/exact.bin", std::string(kMaxFileBytes, 'a'));
  const fs::path over = file("work/over.bin", std::string(kMaxFileBytes + 1, 'a'));
  const std::string p = user().string();

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"21 paths", std::vector<std::string>(21, notes.string()), Kind::kLimit,
       "a message can carry at most 20 files"},
      {"relative",
       {"notes.txt"},
       Kind::kUnreadable,
       "cannot read notes.txt: the path must be absolute"},
      {"missing",
       {p + "/work/none"},
       Kind::kUnreadable,
       "cannot read " + p + "/work/none: No such file or directory"},
      {"ssh",
       {ssh.string()},
       Kind::kCredential,
       ssh.string() + " is in a directory that holds credentials; it will not be sent"},
      {"netrc file entry",
       {netrc.string()},
       Kind::kCredential,
       netrc.string() + " is in a directory that holds credentials; it will not be sent"},
      {"link into aws",
       {p + "/work/innocent.txt"},
       Kind::kCredential,
       p + "/work/innocent.txt is in a directory that holds credentials; it will not be sent"},
      {"client home",
       {config.string()},
       Kind::kCredential,
       config.string() + " is in a directory that holds credentials; it will not be sent"},
      {"directory",
       {p + "/work"},
       Kind::kUnreadable,
       "cannot read " + p + "/work: not a regular file"},
      {"empty",
       {empty.string()},
       Kind::kUnreadable,
       "cannot read " + empty.string() + ": empty.txt is empty"},
      {"private key",
       {secret.string()},
       Kind::kCredential,
       "id.txt looks like it contains a credential; it will not be sent"},
      {"one byte over",
       {over.string()},
       Kind::kLimit,
       "over.bin is larger than the 20971520 byte limit"},
      {"first refusal wins",
       {notes.string(), ssh.string(), "rel"},
       Kind::kCredential,
       ssh.string() + " is in a directory that holds credentials; it will not be sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(send(c.paths), parlox_testkit::HasError(Refusal{c.kind, c.message}));
  }
  auto ok = send({exact.string(), file(".sshx/file", "x").string()});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->at(0).bytes.size(), kMaxFileBytes);
  EXPECT_EQ(ok->at(1).name, "file");
}

// A regular file of `size` bytes that the test's own user cannot open for reading: mode 000 for
// an ordinary user; for root, which reads any ordinary file, a write-only kernel attribute
// (the kernel refuses to open those for reading even for root). Nothing when there is none.
std::optional<fs::path> unreadable_file(const TempDir& dir, bool empty) {
  if (::geteuid() != 0) {
    const fs::path p = dir.write(empty ? "locked-empty.txt" : "locked.txt", empty ? "" : "data");
    fs::permissions(p, fs::perms::none);
    return p;
  }
  for (const char* candidate : {"/proc/sys/vm/compact_memory", "/proc/sys/vm/drop_caches",
                                "/sys/bus/pci/rescan", "/sys/kernel/mm/ksm/run"}) {
    struct stat st{};
    const bool fits = ::stat(candidate, &st) == 0 && S_ISREG(st.st_mode) &&
                      (st.st_size == 0) == empty && std::ifstream(candidate).fail();
    if (fits) {
      return fs::path(candidate);
    }
  }
  return std::nullopt;
}

TEST_F(SendingTest, ReadFailuresNameTheFileAfterTheSizeChecks) {
  const std::string work = user().string() + "/work";
  fs::create_directories(work);
  // A listening socket and a named pipe: neither is a regular file, and neither may be opened.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = work + "/sock";
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  ASSERT_EQ(::mkfifo((work + "/pipe").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string path;
    Kind kind;
    std::string message;
  };
  std::vector<Case> cases = {
      {"socket", work + "/sock", Kind::kUnreadable,
       "cannot read " + work + "/sock: not a regular file"},
      {"named pipe", work + "/pipe", Kind::kUnreadable,
       "cannot read " + work + "/pipe: not a regular file"},
  };
  if (auto p = unreadable_file(dir_, false)) {
    cases.push_back(
        {"unreadable", p->string(), Kind::kUnreadable,
         "cannot read " + p->string() + ": " + p->filename().string() + ": Permission denied"});
  } else {
    ADD_FAILURE() << "no unreadable regular file to test with";
  }
  if (auto p = unreadable_file(dir_, true)) {
    cases.push_back({"unreadable and empty: the size check first", p->string(), Kind::kUnreadable,
                     "cannot read " + p->string() + ": " + p->filename().string() + " is empty"});
  } else {
    ADD_FAILURE() << "no unreadable empty file to test with";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(send({c.path}), parlox_testkit::HasError(Refusal{c.kind, c.message}));
  }
}

TEST_F(SendingTest, SendsTwentyFilesInOrderAndBinaryBytesUnscanned) {
  std::vector<std::string> paths;
  for (int i = 19; i >= 0; --i) {
    paths.push_back(file("work/f" + std::to_string(i) + ".md", "#" + std::to_string(i)).string());
  }
  auto sent = send(paths);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  ASSERT_EQ(sent->size(), 20u);
  EXPECT_EQ(sent->front(), (Outgoing{"f19.md", "text/markdown", "#19"}));
  EXPECT_EQ(sent->back().name, "f0.md");

  const std::string binary = "\xff\xfe" + kPrivateKey;
  auto raw = send({file("work/key.bin", binary).string()});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->at(0), (Outgoing{"key.bin", "application/octet-stream", binary}));
}

TEST(ReadOutbox, SkipsWhatIsNotAPlainFileAndSortsByName) {
  TempDir dir;
  EXPECT_THAT(read_outbox(dir.path(), "none"),
              parlox_testkit::IsOkAndHolds(std::vector<Outgoing>{}));
  const fs::path secret = dir.write("secret.txt", "top");
  const fs::path out = dir.path() / "out";
  dir.write("out/b.txt", "b");
  dir.write("out/a.json", "{}");
  dir.write("out/empty", "");
  dir.write("out/sub/c.txt", "c");
  fs::create_symlink(secret, out / "link.txt");
  EXPECT_THAT(read_outbox(dir.path(), "out"), parlox_testkit::IsOkAndHolds(std::vector<Outgoing>{
                                                  {"a.json", "application/json", "{}"},
                                                  {"b.txt", "text/plain", "b"},
                                              }));

  dir.write("out/key.txt", kPrivateKey);
  EXPECT_THAT(
      read_outbox(dir.path(), "out"),
      parlox_testkit::HasError(Refusal{
          Kind::kCredential, "key.txt looks like it contains a credential; it will not be sent"}));
}

TEST(ReadOutbox, AnOutboxReplacedByALinkIsRefusedAndNothingBehindItIsRead) {
  TempDir dir;
  dir.write("elsewhere/secret.txt", "the owner's file");
  dir.write("scratch/tmp/x", "");
  dir.write("scratch/file", "");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "scratch/outbox");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "scratch/tmp/outbox");
  for (const char* outbox : {"outbox", "tmp/outbox", "file"}) {
    SCOPED_TRACE(outbox);
    EXPECT_THAT(read_outbox(dir.path() / "scratch", outbox),
                parlox_testkit::HasError(
                    Refusal{Kind::kUnreadable,
                            std::string(outbox) + ": not a folder; a link there is not followed"}));
  }
  const std::string bytes = "the owner's file";
  EXPECT_TRUE(
      verified_copy(dir.path(), dir.path() / "elsewhere/secret.txt", sha256(bytes), bytes.size()));
  EXPECT_FALSE(verified_copy(dir.path() / "scratch", dir.path() / "scratch/outbox/secret.txt",
                             sha256(bytes), bytes.size()));
}

TEST(ReadOutbox, RefusesMoreThanTwentyFiles) {
  TempDir dir;
  for (int i = 0; i < 21; ++i) {
    dir.write("f" + std::to_string(i), "x");
  }
  EXPECT_THAT(read_outbox(dir.path(), dir.path()),
              parlox_testkit::HasError(
                  Refusal{Kind::kLimit, "21 files were left for delivery; the limit is 20"}));
}

TEST(Attachments, SafeNames) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"traversal", "../../etc/passwd", "_.._etc_passwd"},
      {"blanks only", "   ", "file"},
      {"empty", "", "file"},
      {"long", std::string(200, 'x'), std::string(120, 'x')},
      {"long multibyte", repeat("\xe6\x96\x87", 200), repeat("\xe6\x96\x87", 120)},
      {"colon backslash control",
       "a:b\\c\td\xc2\x85"
       "e",
       "a_b_c_d_e"},
      {"dots then blank kept", ". .x", " .x"},
      {"trim unicode space", "\xe3\x80\x80report.pdf ", "report.pdf"},
      {"invalid utf8", "a\xff", "a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_name(c.in), c.out);
  }
}

TEST(Attachments, MimeTypes) {
  struct Case {
    const char* name;
    std::string_view mime;
  };
  const Case cases[] = {
      {"REPORT.PDF", "application/pdf"},
      {"archive.tar.gz", "application/gzip"},
      {"Makefile", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"a.YAML", "application/yaml"},
      {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"x.svg", "image/svg+xml"},
      {"x.PaTcH", "text/x-diff"},
      {"x.exe", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mime_of(c.name), c.mime);
  }
  EXPECT_EQ(hex(std::string_view("\x00\xab\xff", 3)), "00abff");
}

TEST(Shelf, KeepsOnceFindsOnlyExactCopiesAndSweepsByAge) {
  TempDir home;
  const Shelf shelf(home.path(), "bot.alice@example.org");
  EXPECT_EQ(shelf.dir(), home.path() / "archive/bot.alice@example.org/attachments");
  const std::string bytes = "attachment bytes";
  const Digest digest = sha256(bytes);
  EXPECT_EQ(shelf.find(digest, bytes.size()), std::nullopt);

  shelf.keep(bytes);
  shelf.keep(bytes);
  const fs::path kept =
      shelf.dir() / hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
  EXPECT_EQ(std::distance(fs::directory_iterator(shelf.dir()), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(shelf.dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(shelf.find(digest, bytes.size()), bytes);
  EXPECT_EQ(shelf.find(digest, bytes.size() + 1), std::nullopt);
  EXPECT_TRUE(verified_copy(shelf.dir(), kept, digest, bytes.size()));
  EXPECT_FALSE(verified_copy(shelf.dir(), kept, digest, bytes.size() - 1));

  // A leftover partial file does not stop the next keep.
  const std::string other = "other bytes";
  const Digest other_digest = sha256(other);
  fs::path partial =
      shelf.dir() / hex(std::string_view(reinterpret_cast<const char*>(other_digest.data()), 32));
  partial += ".partial";
  home.write(partial, "half");
  shelf.keep(other);
  EXPECT_EQ(shelf.find(other_digest, other.size()), other);
  EXPECT_FALSE(fs::exists(partial));

  // A copy whose bytes changed is not found and not verified.
  {
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << "attachment bytez";
  }
  EXPECT_EQ(shelf.find(digest, bytes.size()), std::nullopt);
  EXPECT_FALSE(verified_copy(shelf.dir(), kept, digest, bytes.size()));

  const auto now = fs::file_time_type::clock::now();
  const fs::path young = home.write(shelf.dir() / "young", "y");
  const fs::path future = home.write(shelf.dir() / "future", "f");
  fs::last_write_time(kept, now - std::chrono::hours(24 * 8));
  fs::last_write_time(young, now - std::chrono::hours(24 * 6));
  fs::last_write_time(future, now + std::chrono::hours(24));
  fs::create_directory(shelf.dir() / "dir");
  fs::last_write_time(shelf.dir() / "dir", now - std::chrono::hours(24 * 30));
  EXPECT_EQ(shelf.sweep(std::chrono::hours(24 * 7)), 1u);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_EQ(shelf.sweep(std::chrono::seconds::max()), 0u);
  EXPECT_EQ(Shelf(home.path(), "none.x@y").sweep(std::chrono::seconds(0)), 0u);
}

TEST(Attachments, WritePrivateNeverReplaces) {
  TempDir dir;
  const fs::path path = dir.path() / "out.bin";
  ASSERT_TRUE(write_private(path, "new").has_value());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto again = write_private(path, "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::file_exists);
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  EXPECT_FALSE(write_private(dir.path() / "link", "x").has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
  EXPECT_EQ(load(path, "out.bin", 3), (Outgoing{"out.bin", "application/octet-stream", "new"}));
}

}  // namespace
}  // namespace parlox_client::attachments
