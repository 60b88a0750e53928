// Advisory whole-file locks with flock semantics on a lock file that is opened (and created
// when missing) but never written: shared holders coexist, an exclusive holder excludes all
// others, and the lock ends when the `FileLock` is dropped or the process ends.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace parlox_client {

class FileLock {
 public:
  enum class Mode { kShared, kExclusive };

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens `path` for reading and writing (created with `perm` before the umask when missing)
  // and takes the lock without waiting. Nothing when another holder's lock conflicts; the
  // operating system's error for every other failure.
  [[nodiscard]] static std::expected<std::optional<FileLock>, std::error_code> try_lock(
      const std::filesystem::path& path, Mode mode, mode_t perm);

  // As `try_lock`, but waits as long as the conflicting lock is held.
  [[nodiscard]] static std::expected<FileLock, std::error_code> lock(
      const std::filesystem::path& path, Mode mode, mode_t perm);

  // As `lock`, but the wait tries again every `every` on the caller's executor, so that no
  // thread of the runtime blocks while another process holds the lock.
  [[nodiscard]] static boost::asio::awaitable<std::expected<FileLock, std::error_code>> wait(
      std::filesystem::path path, Mode mode, mode_t perm,
      std::chrono::milliseconds every = std::chrono::milliseconds(50));

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace parlox_client
