// Unix-domain stream sockets at paths in the home directory: binding (replacing whatever file
// is at the path; the socket file ends up 0600), accepting, connecting and the liveness probe.
// Above this module a connection is only an owned `Duplex`, a bidirectional byte stream; the
// line protocols that travel over it belong to their users.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

namespace parlox_client::ipc {

// One open connection. Operations complete on the awaiting coroutine's executor; one read and
// one write (or shutdown) may be outstanding at the same time, from any threads. Dropping the
// stream closes the descriptor; it must not be dropped while an operation is outstanding.
class Duplex {
 public:
  virtual ~Duplex() = default;

  // The strand the stream's operations run on. A task running there drives the stream
  // directly; a task elsewhere hops over for every operation and must not be cancelled while
  // one is outstanding. A task that may be cancelled therefore runs here.
  virtual boost::asio::any_io_executor executor() const = 0;

  // Reads at least one byte into `buffer` (non-empty); 0 at the end of input.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read(
      std::span<char> buffer) = 0;
  // Writes some of `bytes`; how many were written.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> write(
      std::span<const char> bytes) = 0;
  // Writes what the stream takes of `bytes` at once, on the calling thread and without waiting:
  // how many bytes went out, 0 when none could. Only while no write is outstanding. A stream
  // that can only write by awaiting takes nothing here.
  virtual std::expected<std::size_t, std::error_code> try_write(std::span<const char> bytes) {
    (void)bytes;
    return 0;
  }
  // Flushes what is buffered (an unbuffered stream has nothing to do).
  virtual boost::asio::awaitable<std::expected<void, std::error_code>> flush() = 0;
  // Shuts the write direction down; the peer reads the end of input.
  virtual boost::asio::awaitable<std::expected<void, std::error_code>> shutdown() = 0;
  // Writes some of the pieces in order, gathered into one write where the stream can.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> write_vectored(
      std::span<const std::span<const char>> pieces) = 0;
  // Whether `write_vectored` gathers (true) or writes the first piece only.
  virtual bool is_write_vectored() const = 0;
  // Waits until the peer has closed the connection entirely, then true; a peer that only shut
  // down its writing has not. False at once from a stream that cannot tell. Cancellable; runs
  // beside a read or a write.
  virtual boost::asio::awaitable<bool> hung_up() { co_return false; }
};

namespace imp {
class Listener;
}

// Which file a listener bound: the socket file's device and inode.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// A bound, listening socket. Accepts are polled by one task at a time. Dropping it closes the
// descriptor and leaves the socket file (removing it is `cleanup`'s or the owner's job).
class Listener {
 public:
  // Removes the file at `path` (nothing there is fine; any other failure, such as a directory
  // or a read-only parent, ends here with that error and binds nothing), binds and listens
  // with the socket file created under umask 077, then sets the file to 0600 (a failure
  // closes the listener and returns the error, leaving the file). A path too long for a socket
  // address fails with the system's "file name too long". Accepted connections run on their
  // own strands of `executor`.
  [[nodiscard]] static std::expected<Listener, std::error_code> bind(
      const boost::asio::any_io_executor& executor, const std::filesystem::path& path);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The next incoming connection, or the system's accept error.
  boost::asio::awaitable<std::expected<std::unique_ptr<Duplex>, std::error_code>> accept();

  // The socket file as bound.
  [[nodiscard]] FileId file() const;

 private:
  explicit Listener(std::unique_ptr<imp::Listener> imp);
  std::unique_ptr<imp::Listener> imp_;
};

// Opens a connection to the socket at `path`: the system's error when the address cannot be
// built, the file is missing or nobody listens. No time limit.
boost::asio::awaitable<std::expected<std::unique_ptr<Duplex>, std::error_code>> connect(
    std::filesystem::path path);

// True exactly when `connect` succeeds; the connection is closed at once without writing.
boost::asio::awaitable<bool> listening(std::filesystem::path path);

// Removes the file at `path`, ignoring every error.
void cleanup(const std::filesystem::path& path);
// Removes the file at `path` only while it is still the socket file `bound`: another process
// (a newer daemon) may have bound the path since, and its socket stays. Ignores every error.
void cleanup(const std::filesystem::path& path, FileId bound);

}  // namespace parlox_client::ipc
