// The task browser: a throw-away Playwright MCP container for one trusted run, reached by the
// runtime through `browser-mcp --socket` and a Unix socket in <home>/run. The relay between
// that socket and the container passes newline-delimited MCP messages, asks for screenshots
// inline instead of as files inside the container, and saves the first four images into the
// task's outbox. Dropping the browser removes the socket and the container.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/tools/ipc.hpp"
#include "client/tools/task_browser.hpp"

namespace parlox_client::browser {

// One MCP message, its line feed included, in either direction.
inline constexpr std::size_t kMaxLine = 33'554'432;
// One saved screenshot after decoding.
inline constexpr std::size_t kMaxImage = 5'242'880;
// Screenshots saved per browser.
inline constexpr unsigned kSavedImages = 4;

struct Options {
  std::string docker = "docker";  // looked up on PATH
  std::chrono::milliseconds remove_limit{15'000};
  std::chrono::milliseconds stderr_grace{100};
};

// The 34 arguments of `docker create` for `container`.
[[nodiscard]] std::vector<std::string> create_args(const std::string& container);

// Rewrites a request line that asks `browser_take_screenshot` for a file so that the image
// comes back inline: "filename" removed and, without a "type", one taken from its extension
// ("jpeg"/"jpg" give "jpeg", "webp" "webp", anything else "png"). Other lines stay byte for byte.
[[nodiscard]] std::expected<void, std::string> inline_screenshot(std::string& line);

// Saves the images of a response line while `counter` is below four, as
// "browser-{tag}-{n}.{ext}" (0600, created new, no symbolic links followed) in `outbox`, and
// appends a note per image (saved, or over the budget). Errors end the relay: a bad base64
// text, "browser screenshot exceeds 5 MiB", or the file's system error.
[[nodiscard]] std::expected<void, std::string> capture(std::string& line,
                                                       const std::filesystem::path& outbox,
                                                       std::string_view tag, unsigned& counter);

// `docker rm -f container`, waited for at most `remove_limit`; every outcome is ignored.
boost::asio::awaitable<void> remove(std::string container, Options options = {});

// The `browser-mcp` side: copies `input` to `stream` and `stream` to `output` at once and ends
// with the first copy that ends (its byte count or error). Must be awaited on `stream`'s
// executor.
boost::asio::awaitable<std::expected<std::size_t, std::error_code>> relay(
    std::shared_ptr<ipc::Duplex> stream, int input, int output);

class Browser final : public TaskBrowser {
 public:
  struct Task;

  // Creates <home>/run (0700 when new), binds the socket "b" + the first 12 characters of a
  // fresh secret there, creates the container "vemo-browser-{secret}" ("browser container
  // creation failed; install Docker and pull {image}: {stderr}"), starts it attached and
  // spawns the relay on a strand of `executor`. What was made is released on failure.
  static boost::asio::awaitable<std::expected<std::unique_ptr<Browser>, std::string>> start(
      std::filesystem::path home, std::filesystem::path outbox, Options options = {});

  ~Browser() override;
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  [[nodiscard]] std::filesystem::path socket() const override { return socket_; }
  [[nodiscard]] const std::string& container() const { return container_; }
  // Whether the relay has ended on its own (a connection served, or the container gone).
  [[nodiscard]] bool relay_ended() const;

  // Takes the relay's result when it has ended, else aborts it and waits for it (its result is
  // then ignored); removes the container. The relay's error, if any.
  boost::asio::awaitable<std::optional<std::string>> stop() override;

 private:
  Browser(boost::asio::any_io_executor executor, std::filesystem::path socket,
          std::string container, Options options);

  boost::asio::any_io_executor executor_;
  std::filesystem::path socket_;
  std::string container_;  // empty: nothing to remove
  Options options_;
  std::shared_ptr<Task> task_;  // the relay; none before it is spawned and after `stop`
};

}  // namespace parlox_client::browser
