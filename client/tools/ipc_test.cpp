/*
 * Exercises the socket functions against real socket files in temporary directories. Where a
 * connection is needed, one coroutine plays both sides: it binds a listener, connects by path,
 * accepts, and passes short texts through the streams with write_text and read_text. Connecting
 * comes before accepting in the same task, which works because the kernel completes a connection
 * to a listening socket while it waits in the backlog.
 */
#include "client/tools/ipc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_client::ipc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using parlox_testkit::run_async;
using parlox_testkit::TempDir;

constexpr int kThreads = 4;

// A socket file whose listener is gone: bound with plain system calls and closed.
void make_stale_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is left alone, so the path stays terminated; a
  // longer path would be cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // The bind alone creates the file; listen is not called, and close does not remove the file.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

// lstat does not follow a symbolic link, so this is the mode of the entry at the path itself. It
// carries the file type beside the permission bits, hence the mask 0777 where only permissions are
// compared.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode;
}

// Reads until `size` bytes have arrived or the input ends.
asio::awaitable<std::string> read_text(Duplex& stream, std::size_t size) {
  // A failed read and the end of input both end the loop, so a result shorter than `size` can mean
  // either. One read may take up to 64 bytes, so the result can also be longer than `size`.
  std::string out;
  std::array<char, 64> buffer{};
  while (out.size() < size) {
    auto n = co_await stream.read(buffer);
    if (!n || *n == 0) {
      break;
    }
    out.append(buffer.data(), *n);
  }
  co_return out;
}

asio::awaitable<void> write_text(Duplex& stream, std::string_view text) {
  // A write may take only part of the text, so the view advances by the count taken until nothing
  // is left.
  while (!text.empty()) {
    auto n = co_await stream.write(text);
    CO_ASSERT_TRUE(n.has_value());
    text.remove_prefix(*n);
  }
}

TEST(Ipc, BindReplacesWhatIsAtThePath) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path&);
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"regular file", [](const fs::path& p) { std::ofstream(p) << "old"; }},
      {"stale socket", make_stale_socket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "parloxd.sock";
    c.prepare(path);
    run_async(
        [&]() -> asio::awaitable<void> {
          auto listener = Listener::bind(co_await asio::this_coro::executor, path);
          CO_ASSERT_TRUE(listener.has_value());
          EXPECT_TRUE(S_ISSOCK(mode_of(path)));
          EXPECT_EQ(mode_of(path) & 0777, 0600u);
          EXPECT_TRUE(co_await listening(path));
          // The probe is a connection that ends without a byte.
          auto probe = co_await listener->accept();
          CO_ASSERT_TRUE(probe.has_value());
          EXPECT_EQ(co_await read_text(**probe, 1), "");
        },
        kThreads);
  }
}

TEST(Ipc, NewerBinderTakesALiveSocketOver) {
  TempDir dir;
  const fs::path path = dir.path() / "parloxd.sock";
  run_async(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto older = Listener::bind(ex, path);
        CO_ASSERT_TRUE(older.has_value());
        // The first listener is still open and keeps its descriptor, but this bind removes its
        // file and creates another. A client connecting by path then reaches the second; had it
        // reached the first, the accept below would have nothing to return.
        auto newer = Listener::bind(ex, path);
        CO_ASSERT_TRUE(newer.has_value());
        EXPECT_EQ(mode_of(path) & 0777, 0600u);
        auto client = co_await connect(path);
        CO_ASSERT_TRUE(client.has_value());
        co_await write_text(**client, "hi");
        auto server = co_await newer->accept();
        CO_ASSERT_TRUE(server.has_value());
        EXPECT_EQ(co_await read_text(**server, 2), "hi");
      },
      kThreads);
}

TEST(Ipc, BindFailuresBindNothing) {
  TempDir dir;
  const fs::path directory = dir.path() / "a-directory";
  fs::create_directory(directory);
  const fs::path file = dir.write("plain", "x");
  struct Case {
    const char* name;
    fs::path path;
    std::errc want;
  };
  // Unlinking a directory reports EISDIR on Linux, and 120 characters alone exceed the 108 bytes
  // that Linux gives sun_path.
  const Case cases[] = {
      {"a directory", directory, std::errc::is_a_directory},
      {"parent is a file", file / "parloxd.sock", std::errc::not_a_directory},
      {"longer than a socket address", dir.path() / std::string(120, 'x'),
       std::errc::filename_too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> asio::awaitable<void> {
      auto listener = Listener::bind(co_await asio::this_coro::executor, c.path);
      CO_ASSERT_FALSE(listener.has_value());
      EXPECT_TRUE(listener.error() == c.want) << listener.error().message();
    });
  }
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_FALSE(fs::exists(dir.path() / std::string(120, 'x')));
}

TEST(Ipc, ListeningIsFalseWithoutALiveListener) {
  TempDir dir;
  const fs::path stale = dir.path() / "stale.sock";
  make_stale_socket(stale);
  const fs::path plain = dir.write("plain", "x");
  // Nothing exists at the first path, the second is a socket file without a listener and the third
  // is not a socket; the probe and the connect must fail for all three.
  for (const fs::path& path : {dir.path() / "missing.sock", stale, plain}) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_FALSE(run_async([&] { return listening(path); }));
    auto connected = run_async([&] { return connect(path); });
    EXPECT_FALSE(connected.has_value());
  }
}

TEST(Ipc, CleanupIgnoresEveryError) {
  TempDir dir;
  cleanup(dir.path() / "missing.sock");
  const fs::path file = dir.write("parloxd.sock", "x");
  cleanup(file);
  EXPECT_FALSE(fs::exists(file));
  const fs::path directory = dir.path() / "kept";
  fs::create_directory(directory);
  // The directory is empty, so std::filesystem::remove would delete it; the check below holds only
  // if cleanup leaves directories alone.
  cleanup(directory);
  EXPECT_TRUE(fs::is_directory(directory));
}

TEST(Ipc, ConnectionsAreIndependentDuplexStreams) {
  TempDir dir;
  const fs::path path = dir.path() / "parloxd.sock";
  run_async(
      [&]() -> asio::awaitable<void> {
        auto listener = Listener::bind(co_await asio::this_coro::executor, path);
        CO_ASSERT_TRUE(listener.has_value());
        auto first = co_await connect(path);
        auto second = co_await connect(path);
        CO_ASSERT_TRUE(first.has_value() && second.has_value());
        // Connections leave the backlog in the order they arrived, so the first accept pairs with
        // `first` and the second with `second`.
        auto first_peer = co_await listener->accept();
        auto second_peer = co_await listener->accept();
        CO_ASSERT_TRUE(first_peer.has_value() && second_peer.has_value());

        EXPECT_TRUE((*first)->is_write_vectored());
        // The empty piece in the middle must neither end the gathering nor count: 2 + 0 + 2 gives
        // the 4 expected below.
        const std::array<std::span<const char>, 3> pieces = {std::span<const char>("ab", 2),
                                                             std::span<const char>(),
                                                             std::span<const char>("cd", 2)};
        auto gathered = co_await (*first)->write_vectored(pieces);
        EXPECT_EQ(gathered.value_or(0), 4u);
        EXPECT_TRUE((co_await (*first)->flush()).has_value());
        EXPECT_EQ(co_await read_text(**first_peer, 4), "abcd");

        // The end of one connection is not seen by the other. The end of input is reported
        // again to every later read, also after a write.
        EXPECT_TRUE((co_await (*first)->shutdown()).has_value());
        EXPECT_EQ(co_await read_text(**first_peer, 1), "");
        co_await write_text(**first_peer, "late");
        EXPECT_EQ(co_await read_text(**first, 4), "late");
        for (int i = 0; i < 3; ++i) {
          EXPECT_EQ(co_await read_text(**first_peer, 1), "");
        }
        // The arrow reaches the unique_ptr inside the expected, so this destroys the stream and
        // closes its descriptor, whereas (*first)-> calls the stream itself.
        first->reset();
        // Every write after the peer has gone fails, the later ones as promptly as the first.
        for (int i = 0; i < 3; ++i) {
          auto n = co_await (*first_peer)->write(std::string_view("x"));
          EXPECT_FALSE(n.has_value()) << "write " << i;
        }
        co_await write_text(**second, "still here");
        EXPECT_EQ(co_await read_text(**second_peer, 10), "still here");
        co_await write_text(**second_peer, "back");
        EXPECT_EQ(co_await read_text(**second, 4), "back");
      },
      kThreads);
}

}  // namespace
}  // namespace parlox_client::ipc
