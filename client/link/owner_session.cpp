/*
 * Keeps the session token in one file under the home directory, going straight to POSIX calls so
 * that the creation flags, the mode and errno stay under control. Loading applies
 * valid_session_token to what it reads, while saving does not check the token.
 */
#include "client/link/owner_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "client/state/platform.hpp"
#include "client/state/write_fully.hpp"

namespace parlox_client::owner_api {
namespace {

// Must run directly after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

bool valid_session_token(std::string_view token) {
  // The lower bound equals the prefix length, so "ses_" alone passes.
  if (token.size() < 4 || token.size() > 127 || !token.starts_with(kSessionPrefix)) {
    return false;
  }
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::optional<std::string> load_session(const std::filesystem::path& home) {
  auto bytes = platform::read_file(home / kSessionFile);
  // The lossy conversion changes only invalid UTF-8, so a difference means the bytes were not
  // UTF-8.
  if (!bytes || platform::utf8_lossy(*bytes) != *bytes) {
    return std::nullopt;
  }
  const std::string_view token = platform::trim_space(*bytes);
  if (!valid_session_token(token)) {
    return std::nullopt;
  }
  return std::string(token);
}

std::expected<void, std::error_code> save_session(const std::filesystem::path& home,
                                                  std::string_view token) {
  const std::filesystem::path path = home / kSessionFile;
  ::unlink(path.c_str());
  // The result of the unlink is ignored: if the old file stayed, O_EXCL makes this open fail
  // instead of writing into it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  std::error_code failure;
  if (auto written = platform::write_fully(fd, token); !written) {
    failure = std::error_code(written.error(), std::system_category());
  }
  if (!failure && ::fsync(fd) != 0) {
    failure = last_error();
  }
  // The close runs even after a failed write or sync, so the descriptor is not leaked, and an
  // earlier error is kept over its own.
  if (::close(fd) != 0 && !failure) {
    failure = last_error();
  }
  if (failure) {
    return std::unexpected(failure);
  }
  return {};
}

// False covers both a missing file and a failed removal; remove_session tells them apart.
bool clear_session(const std::filesystem::path& home) {
  return ::unlink((home / kSessionFile).c_str()) == 0;
}

std::expected<bool, std::error_code> remove_session(const std::filesystem::path& home) {
  if (::unlink((home / kSessionFile).c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  return std::unexpected(last_error());
}

}  // namespace parlox_client::owner_api
