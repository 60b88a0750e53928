// A pseudo-terminal for tests of questions that are asked only on a terminal: `terminal()` is
// the terminal side as a stdio stream (isatty is true for it), `type` writes what a person
// types. Echo is off, line editing on, so each typed line is read as one answer; `end_input`
// types the end-of-file character.
#pragma once

#include <cstdio>
#include <string_view>

namespace parlox_testkit {

class Pty {
 public:
  Pty();  // fails the test (and leaves terminal() null) when no pty can be had
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  std::FILE* terminal() const { return terminal_; }
  int terminal_fd() const { return slave_; }
  void type(std::string_view text) const;
  void end_input() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::FILE* terminal_ = nullptr;
};

}  // namespace parlox_testkit
