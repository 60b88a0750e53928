/*
 * Keeps the daemon alive as a child process and lets another process end it over a local socket.
 * supervise() binds the socket, starts keep_door() as a second coroutine on the same executor,
 * then loops over delay, spawn and wait. The two share one Door without a lock, which is why they
 * need a common strand; its `requested` notice breaks the loop's waits. Each return after the bind
 * passes through close_door(), which has to see keep_door() ended before it removes the socket
 * file. stop() is the client's half of the exchange, and manage_background() drives either half to
 * its end on the calling thread.
 */
#include "cli/background.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <variant>

#include "cli/service.hpp"
#include "client/async/hand_over.hpp"
#include "client/async/notify.hpp"
#include "client/async/race.hpp"
#include "client/async/strand.hpp"
#include "client/launch/process.hpp"
#include "client/tools/ipc.hpp"
#include "client/tools/line_reader.hpp"
#include "client/tools/write_all.hpp"
#include "proto/brand.hpp"

namespace parlox::background {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ipc = parlox_client::ipc;
namespace process = parlox_client::process;
using parlox_client::async::race;

// The longest line a client may send; "stop" needs four bytes.
constexpr std::size_t kMaxLine = 1024;

std::string daemon_name() { return parlox_proto::brand::current().daemon(); }

std::string text_of(const fs::path& path) {
  return parlox_client::platform::utf8_lossy(path.native());
}

// The as_tuple wrapper makes a cancelled wait come back as an ordinary result instead of an
// exception, so losing a race() ends this coroutine quietly.
asio::awaitable<void> pause(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One line of `conn` within `limit`, read on the connection's own strand so that the losing
// read is cancelled where the stream lives; nothing for end of input, errors and the time-out.
asio::awaitable<std::optional<std::string>> line_within(std::shared_ptr<ipc::Duplex> conn,
                                                        Duration limit) {
  co_return co_await parlox_client::async::spawn_on(
      conn->executor(), [conn, limit]() -> asio::awaitable<std::optional<std::string>> {
        parlox_client::local::LineReader reader(conn, kMaxLine);
        auto got = co_await race(reader.next(), pause(limit));
        // Two layers to open: index 0 says that the read ended before the timer, and the optional
        // inside it can still be empty.
        if (auto* line = std::get_if<0>(&got); line != nullptr && line->has_value()) {
          co_return std::move(**line);
        }
        co_return std::nullopt;
      });
}

// The supervisor's door: one connection at a time, until one says "stop". Lives on the
// supervisor's strand; the supervisor wakes a pending accept with a connection of its own when
// it ends for another reason.
struct Door {
  explicit Door(ipc::Listener l) : listener(std::move(l)) {}
  ipc::Listener listener;
  parlox_client::async::Notify requested;
  std::shared_ptr<ipc::Duplex> stopper;  // the connection that asked, answered at the end
  // Set by close_door() before it connects, so that keep_door() can tell the waking connection
  // from a client's.
  bool closing = false;
  // Set when keep_door() has finished for whatever reason; close_door() then has nobody to wake or
  // wait for.
  bool ended = false;
  parlox_client::async::Notify ended_notify;
};

asio::awaitable<void> keep_door(std::shared_ptr<Door> door, SupervisorOptions options) {
  while (!door->closing) {
    auto accepted = co_await door->listener.accept();
    // Tested again after the wait, because the flag may have changed while accept() was pending;
    // the accepted connection is then dropped unread.
    if (door->closing) {
      break;
    }
    if (!accepted) {
      // Without this delay an accept that fails at once, again and again, would turn the loop into
      // a busy one.
      co_await pause(options.accept_retry);
      continue;
    }
    std::shared_ptr<ipc::Duplex> conn = std::move(*accepted);
    // Clients are served one after another, so the limit also bounds how long a silent one keeps
    // the next waiting.
    auto line = co_await line_within(conn, options.read_limit);
    // Trimming accepts "  stop \r\n", while "stop now" or "STOP" does not match; then `conn` goes
    // out of scope and the loop accepts the next client.
    if (line && parlox_client::platform::trim_space(*line) == "stop") {
      // Stored before the notice goes out, since the woken supervisor ends in close_door(), which
      // answers through this field.
      door->stopper = std::move(conn);
      door->requested.notify();
      break;
    }
  }
}

// Answers the stop request, if any, lets the door go and removes the socket file, unless a newer
// supervisor has bound the path since.
asio::awaitable<void> close_door(std::shared_ptr<Door> door, const fs::path& socket) {
  if (door->stopper) {
    (void)co_await ipc::write_all(*door->stopper, "stopped\n");
    door->stopper.reset();
  }
  if (!door->ended) {
    // Must be set before the connect below, or the woken loop would treat that connection as a
    // client and wait for its line.
    door->closing = true;
    // Nothing is sent on this connection: its arrival alone completes the pending accept().
    if (auto wake = co_await ipc::connect(socket)) {
      wake->reset();
    }
    co_await door->ended_notify.ready();
  }
  ipc::cleanup(socket, door->listener.file());
}

}  // namespace

fs::path log_file(const fs::path& home) { return home / "logs" / "parloxd.log"; }

fs::path socket_path(const fs::path& home) { return home / "supervisor.sock"; }

parlox_client::platform::Command daemon(const fs::path& program, const fs::path& home) {
  auto command = parlox_client::platform::command(program.string());
  // The last argument pairs with the stdin pipe that supervise() gives the child: closing the pipe
  // is the request to end.
  command.args({"--home", home.string(), "daemon", "--until-stdin-closes"});
  command.env(kSupervisedVariable, "1");
  return command;
}

// The quotes keep a path with blanks in one piece, as in "/opt/p x/parlox".
std::string run_line(const fs::path& program, const fs::path& home) {
  return fmt::format("\"{}\" --home \"{}\" service run", text_of(program), text_of(home));
}

asio::awaitable<bool> running(fs::path home) {
  co_return co_await ipc::listening(socket_path(home));
}

asio::awaitable<std::expected<void, std::string>> supervise(fs::path program, fs::path home,
                                                            SupervisorOptions options) {
  const fs::path socket = socket_path(home);
  if (co_await ipc::listening(socket)) {
    co_return std::expected<void, std::string>{};
  }
  auto executor = co_await asio::this_coro::executor;
  auto bound = ipc::Listener::bind(executor, socket);
  if (!bound) {
    co_return std::unexpected(fmt::format("后台的看护进程启动不了：{}", bound.error().message()));
  }
  auto door = std::make_shared<Door>(std::move(*bound));
  // The completion handler runs after a normal end and after an exception alike, so close_door()
  // is not left waiting for a door that failed.
  asio::co_spawn(executor, keep_door(door, options), [door](const std::exception_ptr&) {
    door->ended = true;
    door->ended_notify.notify();
  });
  // The default is filled in after keep_door() took its copy of the options; the door calls
  // pause() directly, so a replaced sleep changes only the restart delay and the stop grace.
  if (!options.sleep) {
    options.sleep = pause;
  }

  std::error_code ec;
  const fs::path logs = log_file(home).parent_path();
  fs::create_directories(logs, ec);
  if (ec) {
    // The door is open by now, so a failure has to close it before returning, here and after a
    // failed spawn.
    co_await close_door(door, socket);
    co_return std::unexpected(fmt::format("建不了 {}：{}", text_of(logs), ec.message()));
  }

  // Zero lets the first child start without delay; later rounds set it from how long the child
  // ran.
  Duration wait{0};
  for (;;) {
    auto waited =
        co_await race(options.sleep(wait), parlox_client::async::quiet(door->requested.ready()));
    // Index 1 is the stop request. No child is running during the delay, so there is nothing to
    // shut down first.
    if (waited.index() == 1) {
      break;
    }
    // Read before the spawn, because the restart interval counts from start to start, not from the
    // child's end.
    const auto started = options.now();
    auto child = process::Child::spawn(
        daemon(program, home),
        process::Stdios{process::Stdio::kPipe, process::Stdio::kAppend, process::Stdio::kAppend},
        executor, log_file(home));
    if (!child) {
      co_await close_door(door, socket);
      co_return std::unexpected(
          fmt::format("启动不了 {}：{}", daemon_name(), child.error().message()));
    }
    auto watched =
        co_await race(child->wait(), parlox_client::async::quiet(door->requested.ready()));
    if (watched.index() == 0) {
      const Duration ran = options.now() - started;
      // With the default 10 s, a child that ran 3 s is followed by a wait of 7 s, and one that ran
      // 30 s by none; the branch keeps the wait from going negative.
      wait = ran >= options.restart_every ? Duration{0} : options.restart_every - ran;
      child->kill();
      continue;
    }
    // Closing its input is how the daemon is asked to stop; one that outlives the grace is
    // killed.
    child->take_stdin().reset();
    (void)co_await race(child->wait(), options.sleep(options.stop_grace));
    child->kill();
    break;
  }
  // The client gets its answer only here, after the wait for the child or the kill, so "stopped"
  // is not sent while the child is still being given its grace.
  co_await close_door(door, socket);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> stop(fs::path home, StopOptions options) {
  const fs::path socket = socket_path(home);
  auto connected = co_await ipc::connect(socket);
  // A connection that cannot be made counts as nothing to stop, which makes a repeated stop
  // succeed.
  if (!connected) {
    co_return std::expected<void, std::string>{};
  }
  std::shared_ptr<ipc::Duplex> conn = std::move(*connected);
  if (auto wrote = co_await ipc::write_all(*conn, "stop\n"); !wrote) {
    co_return std::unexpected(
        fmt::format("没能通知后台的 {} 停下来：{}", daemon_name(), wrote.error().message()));
  }
  // Whatever comes back (a line, the end, an error, nothing in time) is taken alike.
  (void)co_await line_within(conn, options.answer_limit);
  conn.reset();
  // The answer is written before the socket file is removed, so it does not yet prove that the
  // door is gone. By default 50 probes with 100 ms between them allow about 5 s for that.
  for (int probe = 0; probe < options.probes; ++probe) {
    if (!co_await ipc::listening(socket)) {
      co_return std::expected<void, std::string>{};
    }
    co_await pause(options.probe_every);
  }
  co_return std::unexpected(fmt::format("后台的 {} 没有在规定时间内停下来", daemon_name()));
}

}  // namespace parlox::background

namespace parlox {

std::expected<void, std::string> manage_background(const std::filesystem::path& home,
                                                   const ServiceCommand& command, std::FILE* out) {
  (void)out;
  std::error_code ec;
  // The path is handed on to the child and used for the socket, so it is fixed here against the
  // current directory.
  const std::filesystem::path absolute = std::filesystem::absolute(home, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  boost::asio::io_context io;
  auto strand = parlox_client::async::new_strand(io.get_executor());
  // Whatever is not Run takes the stop path below, so callers should pass only Run or Stop.
  const bool run = std::holds_alternative<service_command::Run>(command);
  auto outcome = boost::asio::co_spawn(
      strand,
      [absolute, run]() -> boost::asio::awaitable<std::expected<void, std::string>> {
        if (!run) {
          co_return co_await background::stop(absolute);
        }
        auto program = own_path();
        if (!program) {
          co_return std::unexpected(program.error());
        }
        co_return co_await background::supervise(*program, absolute);
      },
      boost::asio::use_future);
  // Returns once the coroutine has finished and no work is left, so get() does not block; it
  // rethrows an exception that escaped the coroutine.
  io.run();
  return outcome.get();
}

}  // namespace parlox
