// A run's private web browser as the task engine sees it: the interface the attempt holds and
// the function that starts one. The container-backed implementation is `Browser`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace parlox_client::browser {

// A run's private web browser (a container and the relay to it), as the attempt sees it.
class TaskBrowser {
 public:
  virtual ~TaskBrowser() = default;
  // The Unix socket the runtime's "browser" MCP server connects to.
  [[nodiscard]] virtual std::filesystem::path socket() const = 0;
  // Ends the relay and removes the container; the relay's error, when it ended with one.
  virtual boost::asio::awaitable<std::optional<std::string>> stop() = 0;
};

// Starts the browser of one run with the home directory and the task's outbox (where the
// relay leaves screenshots); the failure's text.
using StartBrowser =
    std::function<boost::asio::awaitable<std::expected<std::unique_ptr<TaskBrowser>, std::string>>(
        std::filesystem::path home, std::filesystem::path outbox)>;

}  // namespace parlox_client::browser
