/*
 * Moves the waits for a person onto the blocking pool, so the awaiting coroutine does not hold up
 * its own thread.
 */
#include "cli/owner/terminal.hpp"

#include <unistd.h>

#include "cli/helpers.hpp"

namespace parlox::owner {

bool Terminal::interactive() const { return ::isatty(::fileno(in)) == 1; }

boost::asio::awaitable<std::expected<std::string, std::string>> Terminal::ask(
    std::string prompt) const {
  // The work takes its own copies of the prompt and stream pointers and so does not depend on this
  // Terminal.
  co_return co_await waits->run(
      [prompt = std::move(prompt), in = in, err = err] { return owner::ask(prompt, in, err); });
}

boost::asio::awaitable<std::expected<bool, std::string>> Terminal::allow(std::string text) const {
  co_return co_await waits->run(
      [text = std::move(text), dialog = dialog] { return confirm::allow(text, dialog); });
}

}  // namespace parlox::owner
