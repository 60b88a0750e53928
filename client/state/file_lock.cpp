/*
 * Takes flock locks by opening the lock file anew for each attempt and handing the descriptor to a
 * `FileLock`, whose destructor closes it and so ends the lock. `try_lock` and `lock` differ in
 * whether the kernel may block the thread; `wait` repeats `try_lock` with timer pauses between
 * attempts. As each call has its own open file, two conflicting locks exclude each other within
 * one process too.
 */
#include "client/state/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

namespace parlox_client {
namespace {

// Call this directly after the failed system call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<int, std::error_code> open_lock_file(const std::filesystem::path& path, mode_t perm) {
  // O_CLOEXEC matters for the lock itself: a program started by exec that inherited the descriptor
  // would keep the lock held after the `FileLock` is dropped.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, perm);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  return fd;
}

// flock with EINTR retried; returns 0 or errno.
int flock_retry(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor gives up the lock held so far before the new one is taken over.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<std::optional<FileLock>, std::error_code> FileLock::try_lock(
    const std::filesystem::path& path, Mode mode, mode_t perm) {
  auto fd = open_lock_file(path, perm);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  // Owned before the flock call, so that every failing return below closes the descriptor.
  FileLock held(*fd);
  const int op = (mode == Mode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  if (const int err = flock_retry(*fd, op); err != 0) {
    // A conflict is a normal answer, an empty optional, which `wait` tells apart from a real
    // failure.
    if (err == EWOULDBLOCK) {
      return std::optional<FileLock>();
    }
    return std::unexpected(std::error_code(err, std::system_category()));
  }
  return std::optional<FileLock>(std::move(held));
}

std::expected<FileLock, std::error_code> FileLock::lock(const std::filesystem::path& path,
                                                        Mode mode, mode_t perm) {
  auto fd = open_lock_file(path, perm);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  FileLock held(*fd);
  if (const int err = flock_retry(*fd, mode == Mode::kExclusive ? LOCK_EX : LOCK_SH); err != 0) {
    return std::unexpected(std::error_code(err, std::system_category()));
  }
  return held;
}

// The path is taken by value because the coroutine still needs it after suspending, when a
// caller's temporary may be gone.
boost::asio::awaitable<std::expected<FileLock, std::error_code>> FileLock::wait(
    std::filesystem::path path, Mode mode, mode_t perm, std::chrono::milliseconds every) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto lock = try_lock(path, mode, perm);
    if (!lock) {
      co_return std::unexpected(lock.error());
    }
    if (*lock) {
      co_return std::move(**lock);
    }
    pause.expires_after(every);
    // A cancelled wait leaves here as an exception from `use_awaitable`, not as an `unexpected`
    // result.
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace parlox_client
