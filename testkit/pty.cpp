/*
 * Opens a pseudo-terminal pair and plays the person at the keyboard. Bytes written to the master
 * side arrive as typed input on the slave side, which is read through a stdio stream. If opening
 * fails, the members keep their -1 and null values, which the destructor skips.
 */
#include "testkit/pty.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace parlox_testkit {

Pty::Pty() {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  termios mode{};
  ::tcgetattr(slave_, &mode);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  mode.c_lflag |= ICANON;
  ::tcsetattr(slave_, TCSANOW, &mode);
  // The stream gets its own descriptor so that closing it leaves `slave_` to the destructor.
  terminal_ = ::fdopen(::dup(slave_), "r");
}

Pty::~Pty() {
  if (terminal_ != nullptr) {
    std::fclose(terminal_);
  }
  for (const int fd : {slave_, master_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void Pty::type(std::string_view text) const {
  while (!text.empty()) {
    const ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // ASSERT_GT returns from the function, so a failed write also ends the loop.
    ASSERT_GT(n, 0) << std::strerror(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Pty::end_input() const {
  termios mode{};
  ::tcgetattr(slave_, &mode);
  // In line mode this character ends the input only at the start of a line; after unfinished text
  // it just hands that text over.
  const char eof = static_cast<char>(mode.c_cc[VEOF]);
  type(std::string_view(&eof, 1));
}

}  // namespace parlox_testkit
