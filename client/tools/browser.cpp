/*
 * Runs a browser container through an attached docker client and lets one socket connection talk
 * to it in newline-delimited JSON. Browser::start binds the socket, creates the container,
 * attaches to it and spawns browser_task, which accepts one peer and runs a line loop in both
 * directions until either ends. Requests pass through inline_screenshot and responses through
 * capture, and both may rewrite the line in place. The outcome lands in a shared Task under its
 * mutex, where relay_ended and stop read it. Cancellation is posted to the task's strand, and stop
 * or the destructor removes the container.
 */
#include "client/tools/browser.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <variant>

#include "client/async/hand_over.hpp"
#include "client/async/notify.hpp"
#include "client/async/race.hpp"
#include "client/async/strand.hpp"
#include "client/launch/process.hpp"
#include "client/launch/runtime_server.hpp"
#include "client/state/confined.hpp"
#include "client/state/platform.hpp"
#include "client/tools/write_all.hpp"
#include "proto/brand.hpp"
#include "runtime/browser_image.hpp"

namespace parlox_client::browser {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using parlox_client::async::race;

constexpr std::size_t kReadPiece = 8192;
constexpr std::size_t kStderrLimit = 65'536;

// Compact JSON plus the line feed that ends a message. Line feeds inside strings come out escaped,
// so the result stays one line, and invalid UTF-8 is replaced instead of making dump throw.
std::string dumped(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// One line of input, its line feed included; a last line without one at the end of input.
struct Line {
  // `text` is filled only for kLine and `error` only for kFailed.
  enum class Kind : std::uint8_t { kLine, kEnd, kTooLong, kFailed } kind = Kind::kEnd;
  std::string text;
  std::error_code error;
};

// Reads lines through pieces of 8,192 bytes; a line longer than `kMaxLine` is refused as soon
// as that many bytes are held without a line feed.
class LineSplitter {
 public:
  // `read_some` yields a byte count, with 0 for the end of input, or an error. It is taken by
  // value so that the closure lives in this coroutine's frame while its reads are pending. Bytes
  // after a line feed stay in `pending_` for the next call, so one splitter must serve one stream
  // from start to end.
  template <class ReadSome>
  asio::awaitable<Line> next(ReadSome read_some) {
    for (;;) {
      // The search resumes where the last one stopped. A 32 MiB line arriving in 8 KiB pieces is
      // thus scanned once, not again from its start after every read.
      const std::size_t feed = pending_.find('\n', scanned_);
      if (feed != std::string::npos) {
        // A single read can bring both the surplus bytes and the line feed, so the length is
        // checked here too. With 33,554,432 bytes held and the feed arriving next, feed + 1 is
        // 33,554,433 and the line is refused.
        if (feed + 1 > kMaxLine) {
          co_return Line{Line::Kind::kTooLong, {}, {}};
        }
        Line line{Line::Kind::kLine, pending_.substr(0, feed + 1), {}};
        pending_.erase(0, feed + 1);
        // The erase moved the remaining bytes to the front, and they may already hold another
        // whole line, so the search must begin at 0 again.
        scanned_ = 0;
        co_return line;
      }
      scanned_ = pending_.size();
      // Bounds the memory held for a peer that sends no line feed. The bytes stay in `pending_`,
      // so the splitter is of no further use after kTooLong; both callers end their loop on it.
      if (pending_.size() > kMaxLine) {
        co_return Line{Line::Kind::kTooLong, {}, {}};
      }
      auto got = co_await read_some(std::span<char>(buffer_));
      if (!got) {
        co_return Line{Line::Kind::kFailed, {}, got.error()};
      }
      // Leftover bytes at the end of input form a last line without a line feed. The call after
      // that finds `pending_` empty, reads again and reports kEnd on the next 0.
      if (*got == 0) {
        if (pending_.empty()) {
          co_return Line{Line::Kind::kEnd, {}, {}};
        }
        scanned_ = 0;
        co_return Line{Line::Kind::kLine, std::exchange(pending_, {}), {}};
      }
      pending_.append(buffer_.data(), *got);
    }
  }

 private:
  std::string pending_;
  std::size_t scanned_ = 0;
  std::array<char, kReadPiece> buffer_{};
};

// The closure refers to `stream`, which must outlive it.
auto duplex_reader(ipc::Duplex& stream) {
  return [&stream](std::span<char> into) { return stream.read(into); };
}

// Asio reports the end of a pipe as an error, while LineSplitter expects a count of 0. The
// translation here gives both readers the same contract.
auto descriptor_reader(asio::posix::stream_descriptor& fd) {
  return
      [&fd](std::span<char> into) -> asio::awaitable<std::expected<std::size_t, std::error_code>> {
        auto [ec, n] = co_await fd.async_read_some(asio::buffer(into.data(), into.size()),
                                                   asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
          co_return 0;
        }
        if (ec) {
          co_return std::unexpected(std::error_code(ec));
        }
        co_return n;
      };
}

asio::awaitable<std::expected<void, std::error_code>> write_pipe(asio::posix::stream_descriptor& fd,
                                                                 std::string_view bytes) {
  // async_write goes on until all bytes are out or an error occurs, so short writes need no loop
  // here. The caller must keep `bytes` alive until the await returns.
  auto [ec, n] = co_await asio::async_write(fd, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    co_return std::unexpected(std::error_code(ec));
  }
  co_return std::expected<void, std::error_code>{};
}

using Relayed = std::expected<void, std::string>;

// Takes requests to the container's standard input. The agent closing its end is the normal finish
// and the only success either direction reports; other ends carry a text.
asio::awaitable<Relayed> agent_to_browser(ipc::Duplex& agent, asio::posix::stream_descriptor& in) {
  LineSplitter lines;
  for (;;) {
    Line line = co_await lines.next(duplex_reader(agent));
    switch (line.kind) {
      case Line::Kind::kEnd:
        co_return Relayed{};
      case Line::Kind::kTooLong:
        co_return std::unexpected(std::string("browser MCP request exceeded 32 MiB"));
      case Line::Kind::kFailed:
        co_return std::unexpected(line.error.message());
      case Line::Kind::kLine:
        break;
    }
    // Works on line.text in place, so the write below sends either the untouched bytes or the
    // rewritten message.
    if (auto rewritten = inline_screenshot(line.text); !rewritten) {
      co_return std::unexpected(rewritten.error());
    }
    if (auto wrote = co_await write_pipe(in, line.text); !wrote) {
      co_return std::unexpected(wrote.error().message());
    }
  }
}

asio::awaitable<Relayed> browser_to_agent(asio::posix::stream_descriptor& out, ipc::Duplex& agent,
                                          fs::path outbox, std::string tag) {
  LineSplitter lines;
  // One counter for the whole connection, handed to capture by reference, so the image budget
  // spans responses instead of starting again with each.
  unsigned counter = 0;
  for (;;) {
    Line line = co_await lines.next(descriptor_reader(out));
    switch (line.kind) {
      case Line::Kind::kEnd:
        // The container is expected to outlast the agent, so its end of output counts as a
        // failure, unlike the end of input in agent_to_browser.
        co_return std::unexpected(std::string("browser MCP closed its output unexpectedly"));
      case Line::Kind::kTooLong:
        co_return std::unexpected(std::string("browser MCP response exceeded 32 MiB"));
      case Line::Kind::kFailed:
        co_return std::unexpected(line.error.message());
      case Line::Kind::kLine:
        break;
    }
    // Must come before the write: the agent gets the notes about saved files within the same
    // response, and a refused image ends the relay before its response is passed on.
    if (auto captured = capture(line.text, outbox, tag, counter); !captured) {
      co_return std::unexpected(captured.error());
    }
    if (auto wrote = co_await ipc::write_all(agent, line.text); !wrote) {
      co_return std::unexpected(wrote.error().message());
    }
    // The agent may be waiting for this answer before it sends more, so the line is flushed before
    // the next one is read.
    if (auto flushed = co_await agent.flush(); !flushed) {
      co_return std::unexpected(flushed.error().message());
    }
  }
}

// Both directions of one connection, on the connection's strand.
asio::awaitable<Relayed> relay_lines(std::shared_ptr<ipc::Duplex> agent, process::Fd to_browser,
                                     process::Fd from_browser, fs::path outbox, std::string tag) {
  auto executor = co_await asio::this_coro::executor;
  // release gives up the descriptor and the stream takes it over, closing it when this frame ends.
  // Both loops borrow `in`, `out` and `*agent` from this frame.
  asio::posix::stream_descriptor in(executor, to_browser.release());
  asio::posix::stream_descriptor out(executor, from_browser.release());
  auto ended = co_await race(agent_to_browser(*agent, in),
                             browser_to_agent(out, *agent, std::move(outbox), std::move(tag)));
  // Both alternatives of the variant are Relayed, so one generic visitor can move out whichever
  // loop ended first.
  co_return std::visit([](auto& r) { return std::move(r); }, ended);
}

std::string exit_text(const process::Exit& exit) {
  return exit.code ? fmt::format("exit status: {}", *exit.code)
                   : fmt::format("signal: {}", exit.signal);
}

// The browser task: the one connection, or the container's early end.
asio::awaitable<Relayed> browser_task(ipc::Listener listener, process::GuardedChild child,
                                      process::Capture errors, fs::path outbox, std::string tag,
                                      std::chrono::milliseconds grace) {
  // Waiting for the peer alone would hang if the container died first, so its exit is awaited at
  // the same time. Index 1 means that the exit won.
  auto first = co_await race(listener.accept(), child.child().wait());
  if (auto* exited = std::get_if<1>(&first)) {
    // The standard error gathered so far explains the early exit; `grace` is handed on as the time
    // allowed for finishing it.
    const std::string text = co_await std::move(errors).finish(grace);
    co_return std::unexpected(
        fmt::format("browser exited before MCP connected: {}: {}", exit_text(*exited), text));
  }
  auto& accepted = std::get<0>(first);
  if (!accepted) {
    co_return std::unexpected(accepted.error().message());
  }
  std::shared_ptr<ipc::Duplex> agent = std::move(*accepted);
  // The relay runs on the connection's own executor, as its reads and writes belong there. The
  // frame here keeps the child alive meanwhile and shares ownership of the connection.
  auto relayed = co_await async::spawn_on(
      agent->executor(), relay_lines(agent, child.child().take_stdin(), child.child().take_stdout(),
                                     std::move(outbox), std::move(tag)));
  if (!relayed) {
    // The container's standard error is appended to the relay's error, so a failure with nothing
    // on standard error ends in ": ".
    const std::string text = co_await std::move(errors).finish(grace);
    co_return std::unexpected(fmt::format("{}: {}", relayed.error(), text));
  }
  co_return Relayed{};
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  // The timer's error is taken as a value, so an aborted wait does not throw from here.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Strict standard base64 with padding.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Whole groups of four are required. Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) {
    return std::unexpected(std::string("invalid base64: length is not a multiple of 4"));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Four characters of 6 bits make 24 bits, or three bytes. "TWFu" has the values 19, 22, 5 and
  // 46, which join to 0x4D616E, "Man". "MQ==" joins to 0x310000 with two pads, so only the top
  // byte, "1", is kept.
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int pads = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::uint32_t value = 0;
      // Padding is accepted only as the third or fourth character of the last group. Once a pad
      // was seen, `pads == 0` below refuses a further letter, so "ab=c" fails at offset 3.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pads;
      } else if (const auto at = kAlphabet.find(c); at != std::string_view::npos && pads == 0) {
        value = static_cast<std::uint32_t>(at);
      } else {
        return std::unexpected(fmt::format("invalid base64 byte at offset {}", i + j));
      }
      group = (group << 6) | value;
    }
    out.push_back(static_cast<char>((group >> 16) & 0xff));
    if (pads < 2) {
      out.push_back(static_cast<char>((group >> 8) & 0xff));
    }
    if (pads < 1) {
      out.push_back(static_cast<char>(group & 0xff));
    }
  }
  return out;
}

// Creates `name` new in the run's outbox `dir` with mode 0600 and writes it; the outbox lies in
// the task's scratch folder, and neither is followed when the run replaced it with a link.
std::expected<void, std::error_code> save_new(const fs::path& dir, const std::string& name,
                                              std::string_view bytes) {
  // The outbox is named relative to its parent: for "task/outbox" the root is "task" and the path
  // "outbox/<name>". That way the outbox folder itself is covered by the link check, not just the
  // file in it.
  auto saved =
      confined::write_new(dir.parent_path(), dir.filename() / name, bytes, confined::Make::kNone);
  if (!saved) {
    return std::unexpected(saved.error().error);
  }
  return {};
}

std::optional<std::string_view> image_extension(const json& item) {
  // value throws on anything but an object, hence the first test. The json() default accepts a
  // member of whatever type, where a string default would throw on a number; a missing member
  // compares as null.
  if (!item.is_object() || item.value("type", json()) != "image") {
    return std::nullopt;
  }
  const json mime = item.value("mimeType", json());
  if (mime == "image/png") {
    return "png";
  }
  if (mime == "image/jpeg") {
    return "jpg";
  }
  if (mime == "image/webp") {
    return "webp";
  }
  return std::nullopt;
}

}  // namespace

// Shared by the Browser, the relay's completion handler and the posted cancellations, so it
// outlives whichever goes first. `mutex` guards `finished` and `result`, which the strand writes
// and other threads read; `done` wakes a waiting stop.
struct Browser::Task {
  asio::cancellation_signal signal;  // emitted only on the task's strand
  asio::any_io_executor strand;
  parlox_client::async::Notify done;
  std::mutex mutex;
  bool finished = false;
  Relayed result;
};

std::vector<std::string> create_args(const std::string& container) {
  // Order matters: what precedes the image is for docker, what follows it goes to the program in
  // the container. The root is read-only with /tmp as a 256 MiB tmpfs, so home, cache and output
  // folder all point there. `-i` keeps standard input open for the messages, and `--pull=never`
  // makes a missing image fail instead of being downloaded.
  return {"create",
          "--pull=never",
          "--init",
          "-i",
          "--name",
          container,
          "--label",
          fmt::format("com.{}.browser=true", parlox_proto::brand::current().cli),
          "--memory",
          "1g",
          "--cpus",
          "2",
          "--pids-limit",
          "256",
          "--cap-drop=ALL",
          "--security-opt=no-new-privileges",
          "--read-only",
          "--tmpfs",
          "/tmp:rw,size=268435456,mode=1777",
          "--shm-size",
          "256m",
          "--workdir",
          "/tmp",
          "--env",
          "HOME=/tmp",
          "--env",
          "XDG_CACHE_HOME=/tmp/cache",
          "--add-host",
          "host.docker.internal:host-gateway",
          std::string(parlox_runtime::browser::kImage),
          "--isolated",
          "--output-dir",
          "/tmp",
          "--block-service-workers"};
}

std::expected<void, std::string> inline_screenshot(std::string& line) {
  // With exceptions off, invalid JSON gives a discarded value, and such a line is passed on
  // unchanged.
  json message = json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object() ||
      message.value("method", json()) != "tools/call") {
    return {};
  }
  auto params = message.find("params");
  if (params == message.end() || !params->is_object() ||
      params->value("name", json()) != "browser_take_screenshot") {
    return {};
  }
  auto arguments = params->find("arguments");
  if (arguments == params->end() || !arguments->is_object()) {
    return {};
  }
  auto filename = arguments->find("filename");
  if (filename == arguments->end()) {
    return {};
  }
  // Must be copied before the erase, which invalidates `filename`. A value that is not a string
  // counts as an empty name and so leads to "png".
  const std::string name = filename->is_string() ? filename->get<std::string>() : "";
  arguments->erase(filename);
  if (!arguments->contains("type")) {
    // "a/shot.jpg" has the extension ".jpg" and gives "jpeg". The comparison is case-sensitive, so
    // "x.JPG" gives "png".
    const std::string ext = fs::path(name).extension().string();
    (*arguments)["type"] = (ext == ".jpeg" || ext == ".jpg") ? "jpeg"
                           : ext == ".webp"                  ? "webp"
                                                             : "png";
  }
  // The whole message is written anew, so spacing is lost and object keys come out sorted. Only
  // requests that had a "filename" get this far.
  line = dumped(message);
  return {};
}

std::expected<void, std::string> capture(std::string& line, const fs::path& outbox,
                                         std::string_view tag, unsigned& counter) {
  json message = json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return {};
  }
  auto result = message.find("result");
  if (result == message.end() || !result->is_object()) {
    return {};
  }
  auto content = result->find("content");
  if (content == result->end() || !content->is_array() || content->empty()) {
    return {};
  }
  // Notes are gathered apart because appending to `content` inside the loop would invalidate its
  // iterators.
  std::vector<std::string> notes;
  for (const json& item : *content) {
    const auto ext = image_extension(item);
    if (!ext) {
      continue;
    }
    // Tested before the data is looked at, so images over the budget are neither decoded nor
    // checked for size.
    if (counter >= kSavedImages) {
      notes.emplace_back(
          "Vemo: screenshot attachment budget exhausted; this image was NOT saved for delivery.");
      continue;
    }
    const auto data = item.find("data");
    if (data == item.end() || !data->is_string()) {
      continue;
    }
    auto bytes = base64_decode(data->get_ref<const std::string&>());
    // An error here, or further down, leaves `line` as it was, but images saved earlier in the
    // same response remain on disk and counted.
    if (!bytes) {
      return std::unexpected(bytes.error());
    }
    if (bytes->size() > kMaxImage) {
      return std::unexpected(std::string("browser screenshot exceeds 5 MiB"));
    }
    const std::string name = fmt::format("browser-{}-{}.{}", tag, counter + 1, *ext);
    if (auto saved = save_new(outbox, name, *bytes); !saved) {
      return std::unexpected(saved.error().message());
    }
    // Counted only once the file is written, so names run from 1 without gaps: a counter of 0
    // gives "browser-<tag>-1".
    ++counter;
    notes.push_back(fmt::format(
        "Vemo: saved {} in the task outbox; it will be delivered as an attachment. Do not copy "
        "it again.",
        name));
  }
  // Without a note the original bytes go on, with no new serialization.
  if (notes.empty()) {
    return {};
  }
  for (std::string& note : notes) {
    content->push_back(json{{"text", std::move(note)}, {"type", "text"}});
  }
  line = dumped(message);
  return {};
}

// The arguments are taken by value because the destructor spawns this on its own, after the
// Browser's members are gone.
asio::awaitable<void> remove(std::string container, Options options) {
  auto command = platform::command(options.docker);
  command.args({"rm", "-f", container});
  (void)co_await process::run_to_end(std::move(command), std::nullopt, options.remove_limit, 0,
                                     process::RunOptions{0, std::chrono::milliseconds(100)});
}

asio::awaitable<std::expected<std::size_t, std::error_code>> relay(
    std::shared_ptr<ipc::Duplex> stream, int input, int output) {
  auto executor = co_await asio::this_coro::executor;
  // Duplicates are used because the stream descriptors close what they own; the caller's `input`
  // and `output` stay open. Both lambdas below borrow from this frame, which lives until the race
  // is over.
  asio::posix::stream_descriptor in(executor, ::dup(input));
  asio::posix::stream_descriptor out(executor, ::dup(output));
  using Copied = std::expected<std::size_t, std::error_code>;
  auto up = [&]() -> asio::awaitable<Copied> {
    std::array<char, kReadPiece> buffer{};
    std::size_t total = 0;
    for (;;) {
      auto [ec, n] =
          co_await in.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        (void)co_await stream->shutdown();
        co_return total;
      }
      if (ec) {
        co_return std::unexpected(std::error_code(ec));
      }
      if (auto wrote = co_await ipc::write_all(*stream, std::string_view(buffer.data(), n));
          !wrote) {
        co_return std::unexpected(wrote.error());
      }
      total += n;
    }
  };
  auto down = [&]() -> asio::awaitable<Copied> {
    std::array<char, kReadPiece> buffer{};
    std::size_t total = 0;
    for (;;) {
      auto n = co_await stream->read(buffer);
      if (!n) {
        co_return std::unexpected(n.error());
      }
      if (*n == 0) {
        co_return total;
      }
      if (auto wrote = co_await write_pipe(out, std::string_view(buffer.data(), *n)); !wrote) {
        co_return std::unexpected(wrote.error());
      }
      total += *n;
    }
  };
  // The count returned covers one direction only, that of the copy which ended first.
  auto ended = co_await race(up(), down());
  co_return std::visit([](auto& r) { return std::move(r); }, ended);
}

Browser::Browser(asio::any_io_executor executor, fs::path socket, std::string container,
                 Options options)
    : executor_(std::move(executor)),
      socket_(std::move(socket)),
      container_(std::move(container)),
      options_(std::move(options)) {}

Browser::~Browser() {
  // Without a task, start failed before the relay was spawned, which selects the repeated removals
  // below.
  const bool held = task_ != nullptr;
  if (task_) {
    // A cancellation signal must not be emitted while its strand works with the slot, so the emit
    // is posted there. The captured pointer keeps the Task alive until it runs.
    asio::post(task_->strand,
               [task = task_] { task->signal.emit(asio::cancellation_type::terminal); });
  }
  ipc::cleanup(socket_);
  // stop empties the name, so a stopped browser is not removed twice.
  if (container_.empty()) {
    return;
  }
  // Without a relay the container may still be in creation: try again a little later.
  asio::co_spawn(
      executor_,
      [container = container_, options = options_, held]() -> asio::awaitable<void> {
        // A destructor cannot await, so the removal runs by itself on copies of the members.
        // Without a relay it is tried at once, 250 ms after that attempt ends, and 1,000 ms after
        // the second ends.
        co_await remove(container, options);
        if (!held) {
          co_await pause(std::chrono::milliseconds(250));
          co_await remove(container, options);
          co_await pause(std::chrono::milliseconds(1'000));
          co_await remove(container, options);
        }
      },
      [](const std::exception_ptr& e) {
        if (e) {
          spdlog::warn("browser container removal ended abnormally");
        }
      });
}

bool Browser::relay_ended() const {
  if (!task_) {
    return false;
  }
  std::lock_guard lock(task_->mutex);
  return task_->finished;
}

asio::awaitable<std::optional<std::string>> Browser::stop() {
  std::optional<std::string> failure;
  // Emptying `task_` first means that a second stop, or the destructor, finds no relay to cancel.
  if (auto task = std::exchange(task_, nullptr)) {
    bool finished = false;
    {
      std::lock_guard lock(task->mutex);
      finished = task->finished;
      if (finished && !task->result) {
        failure = task->result.error();
      }
    }
    if (!finished) {
      // The completion handler notifies `done` for an aborted relay as well, so the wait below
      // ends once the relay is over and before the container is removed.
      asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
      co_await task->done.ready();
    }
  }
  if (!container_.empty()) {
    // The name is emptied before the await suspends, so a destructor that runs later starts no
    // second removal.
    co_await remove(std::exchange(container_, {}), options_);
  }
  co_return failure;
}

asio::awaitable<std::expected<std::unique_ptr<Browser>, std::string>> Browser::start(
    fs::path home, fs::path outbox, Options options) {
  auto executor = co_await asio::this_coro::executor;
  const fs::path run = home / "run";
  if (auto made = create_private_dir(run); !made) {
    co_return std::unexpected(made.error().message());
  }
  auto dir = platform::real_path(run);
  if (!dir) {
    co_return std::unexpected(dir.error().message());
  }
  auto secret = runtime_server::secret();
  if (!secret) {
    co_return std::unexpected(secret.error().display());
  }
  // The socket and the saved images carry this short tag, while the container name carries the
  // whole secret.
  const std::string tag = secret->substr(0, 12);
  const fs::path socket = *dir / ("b" + tag);
  // Bound before the container exists, so the path can be connected to as soon as start returns.
  auto listener = ipc::Listener::bind(executor, socket);
  if (!listener) {
    co_return std::unexpected(listener.error().message());
  }
  // From here on the record guards the socket and the container of this name.
  std::unique_ptr<Browser> browser(
      new Browser(executor, socket, "vemo-browser-" + *secret, options));

  auto create = platform::command(options.docker);
  create.args(create_args(browser->container_));
  // The limit of 24 hours leaves slow creation ample time. An error means that the command did not
  // run to its end; a result without `success` carries docker's own message. Either return
  // destroys `browser`, which cleans up.
  auto created =
      co_await process::run_to_end(std::move(create), std::nullopt, std::chrono::hours(24), 0);
  if (!created) {
    co_return std::unexpected(created.error().message());
  }
  if (!created->success) {
    co_return std::unexpected(
        fmt::format("browser container creation failed; install Docker and pull {}: {}",
                    parlox_runtime::browser::kImage, created->stderr_text));
  }

  auto attach = platform::command(options.docker);
  // Attached with standard input, so the pipes of this docker client are the message channel to
  // the container.
  attach.args({"start", "-ai", browser->container_});
  auto child = process::Child::spawn(
      attach, process::Stdios{process::Stdio::kPipe, process::Stdio::kPipe, process::Stdio::kPipe},
      executor);
  if (!child) {
    co_return std::unexpected(child.error().message());
  }
  auto errors = process::Capture::spawn(executor, child->take_stderr(), kStderrLimit);

  // The handler below holds its own reference, so the relay can still store its result after the
  // Browser is gone.
  auto task = std::make_shared<Task>();
  task->strand = async::new_strand(executor);
  asio::co_spawn(
      task->strand,
      browser_task(std::move(*listener), process::GuardedChild(std::move(*child)),
                   std::move(errors), std::move(outbox), tag, options.stderr_grace),
      asio::bind_cancellation_slot(
          task->signal.slot(), [task](const std::exception_ptr& e, Relayed result) {
            {
              // The lock covers just the two fields and is released before notify, so a woken stop
              // does not run into a held mutex. An exception becomes a plain error text, as
              // `result` has no other way to carry it.
              std::lock_guard lock(task->mutex);
              task->finished = true;
              task->result =
                  e ? Relayed(std::unexpected(std::string("the browser relay ended abnormally")))
                    : std::move(result);
            }
            task->done.notify();
          }));
  // From here on the destructor cancels the relay and removes the container once instead of three
  // times.
  browser->task_ = std::move(task);
  co_return browser;
}

}  // namespace parlox_client::browser
