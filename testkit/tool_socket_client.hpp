// Test helper: a client of a local tool socket that writes raw request lines and reads whole
// reply lines. Header-only; each client is driven by one coroutine at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/tools/ipc.hpp"
#include "client/tools/line_reader.hpp"

namespace parlox_testkit {

class ToolSocketClient {
 public:
  // Connects to the socket at `path`; nothing when nobody listens there.
  static boost::asio::awaitable<std::optional<ToolSocketClient>> open(std::filesystem::path path) {
    auto stream = co_await parlox_client::ipc::connect(std::move(path));
    if (!stream) {
      co_return std::nullopt;
    }
    co_return ToolSocketClient(std::shared_ptr<parlox_client::ipc::Duplex>(std::move(*stream)));
  }

  // Writes all of `bytes`; false once the server has gone.
  boost::asio::awaitable<bool> send(std::string bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto n = co_await stream_->write(rest);
      if (!n || *n == 0) {
        co_return false;
      }
      rest.remove_prefix(*n);
    }
    co_return true;
  }

  // Writes `line` and a line feed.
  boost::asio::awaitable<bool> request(std::string_view line) {
    co_return co_await send(std::string(line) + "\n");
  }

  // The next reply line, or nothing once the connection has ended.
  boost::asio::awaitable<std::optional<std::string>> line() {
    auto got = co_await reader_->next();
    co_return got ? std::optional(std::move(*got)) : std::nullopt;
  }

  // Sends a request and returns the next reply line.
  boost::asio::awaitable<std::optional<std::string>> ask(std::string_view line) {
    co_await request(line);
    co_return co_await this->line();
  }

  // Shuts the write direction down; the server reads the end of input.
  boost::asio::awaitable<void> close_write() { (void)co_await stream_->shutdown(); }

 private:
  explicit ToolSocketClient(std::shared_ptr<parlox_client::ipc::Duplex> stream)
      : stream_(stream),
        reader_(std::make_unique<parlox_client::local::LineReader>(std::move(stream), 8 << 20)) {}

  std::shared_ptr<parlox_client::ipc::Duplex> stream_;
  std::unique_ptr<parlox_client::local::LineReader> reader_;
};

}  // namespace parlox_testkit
