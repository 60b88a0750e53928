// The local tool socket server: a line protocol of "hello", "tools.list" and "tools.call" over
// a Unix-domain socket, serving one tool set (a task's socket) or the sets of every local Agent
// (the daemon's socket). One accept task per server, one task per connection, one task per
// call; answers to calls are written, one whole line at a time, in the order the calls finish.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "client/tools/ipc.hpp"
#include "client/tools/tool_error.hpp"
#include "client/tools/tool_set.hpp"
#include "proto/json.hpp"

namespace parlox_client::local {

// The longest request line, without its terminator.
inline constexpr std::size_t kMaxLineBytes = 1'048'576;

struct ServerOptions {
  // The pause after a failed accept before the next one.
  std::chrono::milliseconds accept_retry{100};
};

// The write half of one connection, shared by its reader and its call tasks; lines never
// interleave. A line the stream takes whole at once goes out on the writer's own thread, with
// no hop; one it does not (the peer reads slowly) is finished behind an asynchronous lock held
// for one line at a time, and while anyone waits there, every line takes that way.
class Writer {
 public:
  Writer(std::shared_ptr<ipc::Duplex> stream, const boost::asio::any_io_executor& executor);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes `line` and a line feed, looping until every byte is out; a write that takes no
  // bytes fails with an I/O error.
  boost::asio::awaitable<std::expected<void, std::error_code>> write_line(std::string line);

 private:
  struct Lock;
  std::shared_ptr<ipc::Duplex> stream_;
  std::unique_ptr<Lock> lock_;
};

// The protocol's error object of a tool failure: {"code": -32000, "data": {"code": code},
// "message": message}.
parlox_proto::json::Value failure(const tools::ToolError& error);

// Writes the response line {"id", "jsonrpc": "2.0", "result"} or {"error", "id", "jsonrpc"}
// (an error object as `outcome`'s error).
boost::asio::awaitable<std::expected<void, std::error_code>> respond(
    Writer& writer, parlox_proto::json::Value id,
    std::expected<parlox_proto::json::Value, parlox_proto::json::Value> outcome);

// Serves one connection until its input ends, a read fails (invalid UTF-8 included), a line is
// longer than `kMaxLineBytes` or an answer cannot be written; then it returns without a word.
// Runs on the stream's executor. Calls run as tasks of their own on strands of `runtime` and
// may answer after this returns; the stream closes when the last of them is done. While
// "parlox_wait" calls still run, it first watches for the peer to hang up (close entirely, not
// only its writing) and then ends them unanswered.
boost::asio::awaitable<void> serve(std::unique_ptr<ipc::Duplex> stream, Binding binding,
                                   boost::asio::any_io_executor runtime);

class LocalServer {
 public:
  // Binds at `path` (replacing what is there; mode 0600) and starts the accept loop on
  // `runtime`. A bind error is returned and nothing runs.
  [[nodiscard]] static std::expected<LocalServer, std::error_code> start(
      const boost::asio::any_io_executor& runtime, std::filesystem::path path, Binding binding,
      ServerOptions options = {});

  LocalServer(LocalServer&&) noexcept;
  LocalServer& operator=(LocalServer&&) noexcept;
  // Aborts the accept loop (and every connection task with it) without waiting, and removes
  // the socket file while it is still the one this server bound (a newer daemon may have
  // taken the path over), ignoring errors.
  ~LocalServer();

  const std::filesystem::path& path() const { return path_; }

  // Aborts the accept loop and every connection task and waits until they have ended. Calls
  // already running are not aborted: they finish on their own, answering if they still can.
  boost::asio::awaitable<void> stop();

 private:
  struct Loop;
  LocalServer(std::filesystem::path path, ipc::FileId file, std::shared_ptr<Loop> loop);
  void release();

  std::filesystem::path path_;
  ipc::FileId file_;
  std::shared_ptr<Loop> loop_;
};

}  // namespace parlox_client::local
