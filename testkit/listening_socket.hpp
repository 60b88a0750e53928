// A Unix-domain socket that listens at a path for as long as the object lives: the stand-in
// for a daemon whose socket must answer (the desktop App's account daemon). Header-only, so
// unit tests can use it as well as the end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

namespace parlox_e2e {

class ListeningSocket {
 public:
  // Binds and listens at `path`, failing the calling test when it cannot.
  explicit ListeningSocket(const std::filesystem::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    EXPECT_LT(s.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, s.c_str(), std::min(s.size() + 1, sizeof(addr.sun_path) - 1));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~ListeningSocket() { ::close(fd_); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

 private:
  int fd_;
};

}  // namespace parlox_e2e
