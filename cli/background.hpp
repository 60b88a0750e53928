// The program's own supervisor, for machines without a service manager: `service run` keeps
// the daemon running as its child (restarted at most once every 10 s, its output appended to
// logs/parloxd.log) until `service stop` asks over supervisor.sock in the home, one line
// "stop" answered by "stopped".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "cli/cli.hpp"
#include "client/state/platform.hpp"

namespace parlox::background {

using Duration = std::chrono::steady_clock::duration;

// `logs/parloxd.log` in the home, the same name under both brands.
[[nodiscard]] std::filesystem::path log_file(const std::filesystem::path& home);
// `supervisor.sock` in the home.
[[nodiscard]] std::filesystem::path socket_path(const std::filesystem::path& home);
// Set to "1" in the child's environment, so that the daemon knows a supervisor restarts it.
inline constexpr const char* kSupervisedVariable = "PARLOX_SUPERVISED";

// The child: `program --home <home> daemon --until-stdin-closes`, with kSupervisedVariable.
[[nodiscard]] parlox_client::platform::Command daemon(const std::filesystem::path& program,
                                                      const std::filesystem::path& home);
// "\"{program}\" --home \"{home}\" service run".
[[nodiscard]] std::string run_line(const std::filesystem::path& program,
                                   const std::filesystem::path& home);

// The supervisor's waits, with their defaults; tests replace the clock and the sleep.
struct SupervisorOptions {
  Duration restart_every = std::chrono::seconds(10);  // counted from the previous start
  Duration stop_grace = std::chrono::seconds(10);     // after the child's input is closed
  Duration accept_retry = std::chrono::milliseconds(200);
  Duration read_limit = std::chrono::seconds(5);  // for a client's one line
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // The restart delay and the stop grace; a timer on the caller's executor when empty.
  std::function<boost::asio::awaitable<void>(Duration)> sleep;
};

// `service run`: returns success at once when a supervisor already answers on the socket;
// otherwise binds it ("后台的看护进程启动不了：{why}"), creates the log directory ("建不了
// {dir}：{why}") and runs the daemon until a stop request, which is answered "stopped\n" once the
// child has ended (killed when it outlives the grace). A child that cannot be started ends the
// supervisor with "启动不了 {daemon}：{why}". The socket file is removed whenever it ends.
// Must be awaited on a strand.
boost::asio::awaitable<std::expected<void, std::string>> supervise(std::filesystem::path program,
                                                                   std::filesystem::path home,
                                                                   SupervisorOptions options = {});

struct StopOptions {
  Duration answer_limit = std::chrono::seconds(15);
  int probes = 50;
  Duration probe_every = std::chrono::milliseconds(100);
};

// `service stop`: success when no supervisor answers; otherwise writes "stop\n" ("没能通知后台
// 的 {daemon} 停下来：{why}"), takes any answer, and waits until the socket stops answering
// ("后台的 {daemon} 没有在规定时间内停下来").
boost::asio::awaitable<std::expected<void, std::string>> stop(std::filesystem::path home,
                                                              StopOptions options = {});

// Whether a supervisor answers on the home's socket.
boost::asio::awaitable<bool> running(std::filesystem::path home);

}  // namespace parlox::background

namespace parlox {

// `service run` and `service stop` for `home` (made absolute first), on a runtime of their own
// on this thread. Prints nothing on success.
[[nodiscard]] std::expected<void, std::string> manage_background(const std::filesystem::path& home,
                                                                 const ServiceCommand& command,
                                                                 std::FILE* out);

}  // namespace parlox
