#include "client/launch/runtime_server.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "client/async/hand_over.hpp"
#include "client/async/race.hpp"
#include "client/async/strand.hpp"
#include "client/launch/process.hpp"
#include "client/state/confined.hpp"
#include "client/state/platform.hpp"

namespace parlox_client::runtime_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace local = asio::local;

asio::awaitable<bool> accepts(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                asio::redirect_error(asio::use_awaitable, ec));
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return !ec;
}

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// What a readiness request through the relay socket found.
enum class Answer : std::uint8_t { kNone, kAnswered, kRefused };

// One HTTP request through the relay socket at `path`; whether an HTTP status line came back.
// A relay whose port does not answer yet closes the connection without a byte.
asio::awaitable<Answer> http_answer(fs::path path, std::uint16_t port) {
  // The server can write its ports folder: the name there is taken only when it is a socket
  // itself, and the connection goes through the descriptor that was checked, so a link swapped
  // in meanwhile leads nowhere.
  auto checked = confined::open_socket(path.parent_path(), path.filename());
  if (!checked) {
    co_return checked.error().refused ? Answer::kRefused : Answer::kNone;
  }
  local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(
      local::stream_protocol::endpoint("/proc/self/fd/" + std::to_string(checked->get())),
      asio::redirect_error(asio::use_awaitable, ec));
  const std::string request =
      fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  if (!ec) {
    co_await asio::async_write(socket, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  std::string head;
  if (!ec) {
    co_await asio::async_read(socket, asio::dynamic_buffer(head), asio::transfer_exactly(5),
                              asio::redirect_error(asio::use_awaitable, ec));
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return !ec && head == "HTTP/" ? Answer::kAnswered : Answer::kNone;
}

// `http_answer`, given at most `limit`.
asio::awaitable<Answer> answers(fs::path path, std::uint16_t port, Duration limit) {
  // The race needs a strand of its own; the caller may run on several threads.
  auto strand = async::new_strand(co_await asio::this_coro::executor);
  co_return co_await async::spawn_on(
      strand, [path = std::move(path), port, limit]() -> asio::awaitable<Answer> {
        auto first = co_await async::race(http_answer(path, port), sleep_for(limit));
        co_return first.index() == 0 ? std::get<0>(first) : Answer::kNone;
      });
}

class ChildProcess final : public Process {
 public:
  ChildProcess(process::Child child, process::Capture capture)
      : child_(std::move(child)), tree_(process::Tree::of(child_)), capture_(std::move(capture)) {}

  std::optional<std::string> exited() override {
    if (child_.reaped()) {
      return exit_text(std::nullopt, SIGKILL);
    }
    // Not reaped, so the id is still this child's; WNOWAIT leaves the reaping to `Child`.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      return std::nullopt;
    }
    return info.si_code == CLD_EXITED ? exit_text(info.si_status, 0)
                                      : exit_text(std::nullopt, info.si_status);
  }

  void terminate() override {
    if (!child_.reaped()) {
      ::kill(child_.pid(), SIGTERM);
    }
  }

  asio::awaitable<bool> wait_for(Duration limit) override {
    if (child_.reaped()) {
      co_return true;
    }
    // The race needs a strand of its own; the caller may run on several threads.
    auto strand = async::new_strand(co_await asio::this_coro::executor);
    co_return co_await async::spawn_on(strand, [this, limit]() -> asio::awaitable<bool> {
      auto first = co_await async::race(child_.wait(), sleep_for(limit));
      co_return first.index() == 0;
    });
  }

  void kill_group() override { tree_.kill(child_); }

  asio::awaitable<std::string> finish_stderr(Duration grace) override {
    auto capture = std::exchange(capture_, std::nullopt);
    if (!capture) {
      co_return std::string();
    }
    co_return co_await std::move(*capture).finish(grace);
  }

 private:
  process::Child child_;
  process::Tree tree_;
  std::optional<process::Capture> capture_;
};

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

std::expected<std::unique_ptr<Process>, std::error_code> ChildSpawner::spawn(
    const platform::Command& command, const fs::path& dir, std::size_t stderr_limit) {
  platform::Command in_dir = command;
  in_dir.current_dir(dir);
  auto child = process::Child::spawn(
      in_dir, {process::Stdio::kNull, process::Stdio::kNull, process::Stdio::kPipe}, ex_);
  if (!child) {
    return std::unexpected(child.error());
  }
  auto capture = process::Capture::spawn(ex_, child->take_stderr(), stderr_limit);
  return std::make_unique<ChildProcess>(std::move(*child), std::move(capture));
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

asio::awaitable<std::string> Running::stop(std::optional<fs::path> log_file,
                                           asio::any_io_executor blocking) {
  if (process_) {
    process_->terminate();
    co_await process_->wait_for(options_.term_grace);
  }
  std::string text = co_await finish();
  if (log_file) {
    // The log's folder is the run's scratch: a link planted at its name is replaced, never
    // written through.
    co_await async::spawn_on(blocking, [&]() -> asio::awaitable<void> {
      (void)confined::write(log_file->parent_path(), log_file->filename(), text,
                            confined::Make::kNone);
      co_return;
    });
  }
  co_return text;
}

asio::awaitable<std::expected<Running, std::string>> start(Spawner& spawner,
                                                           platform::Command command, fs::path dir,
                                                           std::uint16_t port,
                                                           ServerOptions options,
                                                           std::optional<fs::path> port_socket) {
  command.current_dir(dir);
  auto process = spawner.spawn(command, dir, options.stderr_limit);
  command.drop_passed();
  if (!process) {
    co_return std::unexpected("the runtime's server did not start: " + process.error().message());
  }
  Process& server = **process;
  Running running(std::move(*process), options);
  const auto deadline = std::chrono::steady_clock::now() + options.ready_within;
  // A port socket once refused (a link or another file the server put in its place) is not
  // tried again: the server never counts as ready.
  bool refused = false;
  for (;;) {
    const auto tried = std::chrono::steady_clock::now();
    if (auto status = server.exited()) {
      const std::string err = co_await running.finish();
      co_return std::unexpected(fmt::format(
          "the runtime's server exited ({}) before it was ready: {}", *status, trimmed(err)));
    }
    // A server may take a request that comes while it starts and never answer it: each
    // request waits a short while (never past the window), and the next try asks anew.
    const Duration left =
        std::max<Duration>(deadline - std::chrono::steady_clock::now(), Duration::zero());
    bool ready = false;
    if (!port_socket) {
      ready = co_await accepts(port);
    } else if (!refused) {
      const Answer answer =
          co_await answers(*port_socket, port, std::min<Duration>(options.request_limit, left));
      ready = answer == Answer::kAnswered;
      refused = answer == Answer::kRefused;
    }
    if (ready) {
      co_return std::move(running);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      break;
    }
    // Tries begin every `poll`; one that waited that long already is followed at once.
    co_await sleep_for(std::max<Duration>(tried + options.poll - now, Duration::zero()));
  }
  const std::string err = co_await running.finish();
  co_return std::unexpected(
      fmt::format("the runtime's server was not ready within {} seconds: {}",
                  std::chrono::duration_cast<std::chrono::seconds>(options.ready_within).count(),
                  trimmed(err)));
}

}  // namespace parlox_client::runtime_server
