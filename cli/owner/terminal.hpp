// Where an owner command meets the person: its standard streams, the question on the terminal
// and the native consent window. Both wait for a person, so they run on a blocking pool and
// the command's task only awaits them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <expected>
#include <string>

#include "cli/confirm.hpp"
#include "client/async/blocking.hpp"

namespace parlox::owner {

struct Terminal {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  confirm::Options dialog;
  parlox_client::async::BlockingPool* waits = nullptr;  // required

  // Whether `in` is a terminal now; asked again before every question.
  [[nodiscard]] bool interactive() const;
  // `ask` (the shared helper) on `in` and `err`.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> ask(
      std::string prompt) const;
  // `confirm::allow` with `dialog`.
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> allow(
      std::string text) const;
};

}  // namespace parlox::owner
