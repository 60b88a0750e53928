// Writing a whole buffer to a file descriptor, across short writes and interrupted calls.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string_view>

namespace parlox_client::platform {

// Writes every byte of `bytes` to `fd`; the errno value of the failure otherwise (callers wrap
// it in the error category they report).
[[nodiscard]] inline std::expected<void, int> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(errno);
    }
    if (n == 0) {  // never for a file; would otherwise loop for ever
      return std::unexpected(EIO);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace parlox_client::platform
