/*
 * Runs flatten over a table of inputs and expected lines, covering ordinary text, escape
 * sequences, bidirectional controls, white space and broken UTF-8. The printable remainder of an
 * escape sequence stays in the result, since just the control characters become blanks.
 */
#include "client/state/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace parlox_client::terminal_text {
namespace {

TEST(Flatten, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Some literals are split because a \x escape takes every hex digit after it: "\x7f" joined to
  // "b" would read as \x7fb.
  const Case cases[] = {
      {"plain text unchanged", "writer.lee@node.test", "writer.lee@node.test"},
      {"CJK and emoji unchanged", "李雷的 Mac　笔记本 🚀", "李雷的 Mac 笔记本 🚀"},
      {"Arabic without controls unchanged", "مرحبا بالعالم", "مرحبا بالعالم"},
      {"window title", "\x1b]0;owned\x07name", "]0;owned name"},
      {"clear screen", "\x1b[2J\x1b[Hx", "[2J [Hx"},
      {"C1 CSI",
       "a\xc2\x9b"
       "31mb",
       "a 31mb"},
      {"DEL",
       "a\x7f"
       "b",
       "a b"},
      {"right-to-left override", "evil\u202egnp.exe", "evil gnp.exe"},
      {"isolates and marks", "a\u2066b\u2069c\u200fd\u200ee\u061cf", "a b c d e f"},
      {"embeddings and pop", "\u202a\u202b\u202c\u202dx", "x"},
      {"line breaks and runs of blanks", " a\r\n\tb  \u2028c ", "a b c"},
      {"invalid UTF-8",
       "a\xff"
       "b",
       "a\uFFFDb"},
      {"nothing but controls", "\x1b\x07\u202e", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flatten(c.in), c.out);
  }
}

}  // namespace
}  // namespace parlox_client::terminal_text
