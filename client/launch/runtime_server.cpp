#include "client/launch/runtime_server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "client/state/platform.hpp"

namespace parlox_client::runtime_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<bool> accepts(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                asio::redirect_error(asio::use_awaitable, ec));
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return !ec;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string trimmed(const std::string& text) { return std::string(platform::trim_space(text)); }

}  // namespace

std::expected<std::string, error::Error> secret() {
  std::array<unsigned char, 16> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    return std::unexpected(error::Error::random(std::strerror(errno)));
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string exit_text(std::optional<int> code, int signal) {
  return code ? fmt::format("exit status: {}", *code) : fmt::format("signal: {}", signal);
}

Running::~Running() {
  if (process_) {
    process_->kill_group();
  }
}

asio::awaitable<std::string> Running::finish() {
  auto process = std::move(process_);
  if (!process) {
    co_return std::string();
  }
  process->kill_group();
  co_return co_await process->finish_stderr(options_.drain);
}

asio::awaitable<std::string> Running::stop(std::optional<fs::path> log_file) {
  if (process_) {
    process_->terminate();
    co_await process_->wait_for(options_.term_grace);
  }
  std::string text = co_await finish();
  if (log_file) {
    std::ofstream out(*log_file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  co_return text;
}

asio::awaitable<std::expected<Running, std::string>> start(Spawner& spawner,
                                                           platform::Command command, fs::path dir,
                                                           std::uint16_t port,
                                                           ServerOptions options) {
  command.current_dir(dir);
  auto process = spawner.spawn(command, dir, options.stderr_limit);
  if (!process) {
    co_return std::unexpected("the runtime's server did not start: " + process.error().message());
  }
  Process& server = **process;
  Running running(std::move(*process), options);
  const auto deadline = std::chrono::steady_clock::now() + options.ready_within;
  for (;;) {
    if (auto status = server.exited()) {
      const std::string err = co_await running.finish();
      co_return std::unexpected(fmt::format(
          "the runtime's server exited ({}) before it was ready: {}", *status, trimmed(err)));
    }
    if (co_await accepts(port)) {
      co_return std::move(running);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    co_await sleep_for(options.poll);
  }
  const std::string err = co_await running.finish();
  co_return std::unexpected(
      fmt::format("the runtime's server was not ready within {} seconds: {}",
                  std::chrono::duration_cast<std::chrono::seconds>(options.ready_within).count(),
                  trimmed(err)));
}

}  // namespace parlox_client::runtime_server
