#include "client/tools/local_server.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "client/async/notify.hpp"
#include "client/async/race.hpp"
#include "client/async/strand.hpp"
#include "client/tools/json_line.hpp"
#include "client/tools/line_reader.hpp"
#include "client/tools/tool_names.hpp"

namespace parlox_client::local {

namespace asio = boost::asio;
namespace json = parlox_proto::json;

namespace {

using async::Strand;

// Logs how a task ended when it ended by an exception; an abort is the normal way to stop.
void log_task_end(std::string_view task, std::exception_ptr e) {
  if (!e) {
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) {
      spdlog::error("a local socket task failed task={} error={}", task, error.what());
    }
  } catch (const std::exception& error) {
    spdlog::error("a local socket task failed task={} error={}", task, error.what());
  } catch (...) {
    spdlog::error("a local socket task failed task={}", task);
  }
}

void log_call_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& error) {
    spdlog::error("a tool call failed error={}", error.what());
  } catch (...) {
    spdlog::error("a tool call failed error=unknown exception");
  }
}

json::Value error_object(int code, std::string message) {
  return json::Object{{"code", code}, {"message", std::move(message)}};
}

// The tool a "tools.call" names, in its internal form.
std::string called_tool(const json::Value& params) {
  const json::Value* name = params.get("name");
  return tools::internal_name(name != nullptr && name->if_string() ? *name->if_string() : "");
}

// The tool that only waits for what arrives: nothing is lost when it stops early, and its
// answer is worth nothing once its caller has gone.
constexpr std::string_view kWaitTool = "parlox_wait";

// One call, in a task of its own: it holds the set and the writer, so the stream outlives the
// connection's reader for as long as a call may still answer. A wait abandoned because its
// caller hung up ends without a word.
asio::awaitable<void> run_call(std::shared_ptr<ToolSet> set, std::shared_ptr<Writer> writer,
                               json::Value id, json::Value params) {
  std::string internal = called_tool(params);
  const json::Value* arguments = params.get("arguments");
  std::optional<CallOutcome> called;
  std::exception_ptr failed;
  try {
    called.emplace(co_await set->call(std::move(internal),
                                      arguments != nullptr ? *arguments : json::Object{}));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    log_call_failure(failed);
  }
  // A call that threw is answered like any local fault, so its caller does not wait for ever.
  CallOutcome outcome = called ? std::move(*called)
                               : CallOutcome(std::unexpected(tools::ToolError(
                                     "internal_error", "parloxd failed to carry out this call")));
  std::expected<json::Value, json::Value> reply =
      outcome ? std::expected<json::Value, json::Value>(std::move(*outcome))
              : std::unexpected(failure(outcome.error()));
  // Nobody is left to tell when the answer cannot be written.
  (void)co_await respond(*writer, std::move(id), std::move(reply));
}

// Tasks each on a strand of its own with an abort signal of its own: the connections of a
// server, the waits of a connection.
class Tasks : public std::enable_shared_from_this<Tasks> {
 public:
  // How a task starts: entered at once on this thread when this thread may enter its strand,
  // or queued there (posted: another thread may take it up at once; deferred: this thread
  // takes it up when it is done with what it does now).
  enum class Start : std::uint8_t { kAtOnce, kPosted, kDeferred };

  // Runs `task` on `strand` as a member of the set from now on; `what` names it in the log.
  void spawn(asio::any_io_executor strand, asio::awaitable<void> task, std::string_view what,
             Start start = Start::kAtOnce) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t key = 0;
    {
      std::lock_guard held(mutex_);
      key = next_key_++;
      live_.emplace(key, Live{strand, signal});
    }
    auto run = [self = shared_from_this(), key, strand, signal, what,
                task = std::move(task)]() mutable {
      asio::co_spawn(strand, std::move(task),
                     asio::bind_cancellation_slot(
                         signal->slot(), [self, key, strand, signal, what](std::exception_ptr e) {
                           log_task_end(what, e);
                           self->finished(key);
                           // The finished task's frame may still reach into the signal's slot while
                           // this handler returns: let the signal go only after that.
                           asio::post(strand, [signal] {});
                         }));
    };
    switch (start) {
      case Start::kAtOnce:
        run();
        break;
      case Start::kPosted:
        asio::post(strand, std::move(run));
        break;
      case Start::kDeferred:
        asio::defer(strand, std::move(run));
        break;
    }
  }

  bool empty() {
    std::lock_guard held(mutex_);
    return live_.empty();
  }

  // Aborts every task of the set.
  void abort() {
    std::lock_guard held(mutex_);
    for (const auto& [key, live] : live_) {
      // A task's signal is only emitted on the task's own strand.
      asio::dispatch(live.strand,
                     [signal = live.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }

  // Waits until no task of the set is left.
  asio::awaitable<void> idle() {
    while (!empty()) {
      co_await idle_.wait();
    }
  }

 private:
  struct Live {
    asio::any_io_executor strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  void finished(std::uint64_t key) {
    std::lock_guard held(mutex_);
    live_.erase(key);
    if (live_.empty()) {
      idle_.notify();
    }
  }

  std::mutex mutex_;
  std::map<std::uint64_t, Live> live_;
  std::uint64_t next_key_ = 0;
  async::Notify idle_;
};

// The state of one connection between lines.
class Connection {
 public:
  Connection(Binding binding, std::shared_ptr<Writer> writer, asio::any_io_executor runtime,
             std::shared_ptr<Tasks> waits)
      : binding_(std::move(binding)),
        writer_(std::move(writer)),
        runtime_(std::move(runtime)),
        waits_(std::move(waits)) {}

  // Answers one request line; false when the connection has to end. `more` tells whether
  // another whole line is already read behind it.
  asio::awaitable<bool> handle(std::string_view line, bool more) {
    auto parsed = json::parse(line);
    if (!parsed) {
      // Bytes that are not UTF-8 count as a failed read, not as a bad request.
      if (parsed.error().code == json::Code::kInvalidUtf8) {
        co_return false;
      }
      co_return co_await answer(json::Value(),
                                std::unexpected(error_object(-32700, "not valid JSON")));
    }
    const json::Value* id_member = parsed->get("id");
    json::Value id = id_member != nullptr ? *id_member : json::Value();
    const json::Value* params_member = parsed->get("params");
    json::Value params = params_member != nullptr ? *params_member : json::Object{};
    const json::Value* method_member = parsed->get("method");
    const std::string* method = method_member != nullptr ? method_member->if_string() : nullptr;
    if (method == nullptr) {
      co_return co_await answer(std::move(id),
                                std::unexpected(error_object(-32600, "not a request")));
    }
    if (*method == "hello") {
      co_return co_await hello(std::move(id), params);
    }
    if (!bound_) {
      co_return co_await answer(std::move(id),
                                std::unexpected(failure(tools::ToolError(
                                    "hello_required", "the first request must be hello"))));
    }
    if (*method == "tools.list") {
      json::Value tools = tools::branded(bound_->specs());
      co_return co_await answer(std::move(id), json::Object{{"tools", std::move(tools)}});
    }
    if (*method == "tools.call") {
      // Spawned from here, the call would enter its new strand at once on this thread and hold
      // the next line back until its first wait (a store read on this thread has none). So a
      // call with another line behind it is posted, for another thread to take up while this
      // one goes on reading; the last one read is deferred, and runs on this thread as soon as
      // the reader waits for input again, without waking another.
      // A wait is one of the connection's waits from here on, so that a hang-up right after
      // this line finds it.
      Strand strand = async::new_strand(runtime_);
      const bool wait = called_tool(params) == kWaitTool;
      auto call = run_call(bound_, writer_, std::move(id), std::move(params));
      if (wait) {
        waits_->spawn(strand, std::move(call), "tool call",
                      more ? Tasks::Start::kPosted : Tasks::Start::kDeferred);
        co_return true;
      }
      auto start = [strand, call = std::move(call)]() mutable {
        asio::co_spawn(strand, std::move(call),
                       [](std::exception_ptr e) { log_task_end("tool call", e); });
      };
      if (more) {
        asio::post(strand, std::move(start));
      } else {
        asio::defer(strand, std::move(start));
      }
      co_return true;
    }
    co_return co_await answer(std::move(id),
                              std::unexpected(error_object(-32601, "no such method")));
  }

 private:
  asio::awaitable<bool> hello(json::Value id, const json::Value& params) {
    std::shared_ptr<ToolSet> chosen;
    if (const One* one = std::get_if<One>(&binding_)) {
      chosen = one->set;
    } else {
      const AgentSets& sets = *std::get<Agents>(binding_).sets;
      const json::Value* agent = params.get("agent");
      if (agent != nullptr && agent->if_string() != nullptr) {
        if (auto it = sets.find(*agent->if_string()); it != sets.end()) {
          chosen = it->second;
        }
      }
    }
    if (!chosen) {
      co_return co_await answer(
          std::move(id),
          std::unexpected(failure(tools::ToolError(
              "unknown_agent",
              "set PARLOX_AGENT to the address of an agent hosted on this machine"))));
    }
    bound_ = std::move(chosen);
    co_return co_await answer(std::move(id),
                              json::Object{{"agent", std::string(bound_->agent())},
                                           {"session", std::string(bound_->session())}});
  }

  asio::awaitable<bool> answer(json::Value id, std::expected<json::Value, json::Value> outcome) {
    auto written = co_await respond(*writer_, std::move(id), std::move(outcome));
    co_return written.has_value();
  }

  Binding binding_;
  std::shared_ptr<Writer> writer_;
  asio::any_io_executor runtime_;
  std::shared_ptr<Tasks> waits_;
  std::shared_ptr<ToolSet> bound_;
};

asio::awaitable<void> accept_connections(ipc::Listener& listener, Tasks& connections,
                                         const Binding& binding,
                                         const asio::any_io_executor& runtime,
                                         const ServerOptions& options) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto stream = co_await listener.accept();
    if (stream) {
      // On the stream's own strand: the connection task is the one that gets aborted.
      asio::any_io_executor strand = (*stream)->executor();
      connections.spawn(std::move(strand), serve(std::move(*stream), binding, runtime),
                        "connection");
      continue;
    }
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    spdlog::warn("the local socket could not accept a connection error={}",
                 stream.error().message());
    pause.expires_after(options.accept_retry);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// The accept loop owns the listener and the connection tasks; when it is aborted, the
// connections are aborted with it and awaited.
asio::awaitable<void> accept_loop(ipc::Listener listener, Binding binding,
                                  asio::any_io_executor runtime, ServerOptions options) {
  auto connections = std::make_shared<Tasks>();
  std::exception_ptr failed;
  try {
    co_await accept_connections(listener, *connections, binding, runtime, options);
  } catch (...) {
    failed = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  connections->abort();
  co_await connections->idle();
  if (failed) {
    std::rethrow_exception(failed);
  }
}

}  // namespace

struct Writer::Lock {
  explicit Lock(const asio::any_io_executor& executor) : channel(executor, 1) {}
  // One slot: a send takes the lock, a receive gives it back; waiting senders queue in order.
  // Only writers that have to await the stream take it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  // Held for a write made at once on the writer's thread, and to join or leave the awaiting
  // writers; never across an await.
  std::mutex mutex;
  // Writers that have to await the stream, holding the channel or waiting for it. While there
  // is one, nobody writes at once: a line may be half out.
  int awaiting = 0;  // under `mutex`
};

Writer::Writer(std::shared_ptr<ipc::Duplex> stream, const asio::any_io_executor& executor)
    : stream_(std::move(stream)), lock_(std::make_unique<Lock>(executor)) {}

Writer::~Writer() = default;

asio::awaitable<std::expected<void, std::error_code>> Writer::write_line(std::string line) {
  line.push_back('\n');
  std::span<const char> rest(line);
  // The channel is taken here at once when this writer goes on with a line it has begun.
  bool holding = false;
  {
    std::lock_guard held(lock_->mutex);
    if (lock_->awaiting == 0) {
      auto written = stream_->try_write(rest);
      if (!written) {
        co_return std::unexpected(written.error());
      }
      rest = rest.subspan(*written);
      if (rest.empty()) {
        co_return std::expected<void, std::error_code>();
      }
      // Nobody else awaits, so the channel is free: the rest of this line goes out before any
      // other line.
      holding = *written > 0 && lock_->channel.try_send(boost::system::error_code());
    }
    ++lock_->awaiting;
  }
  struct Leave {
    Lock& lock;
    bool holding;
    ~Leave() {
      if (holding) {
        lock.channel.try_receive([](boost::system::error_code) {});
      }
      std::lock_guard held(lock.mutex);
      --lock.awaiting;
    }
  } leave{*lock_, holding};
  if (!leave.holding) {
    co_await lock_->channel.async_send(boost::system::error_code(), asio::use_awaitable);
    leave.holding = true;
  }
  while (!rest.empty()) {
    auto written = co_await stream_->write(rest);
    if (!written) {
      co_return std::unexpected(written.error());
    }
    if (*written == 0) {
      co_return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    rest = rest.subspan(*written);
  }
  co_return std::expected<void, std::error_code>();
}

json::Value failure(const tools::ToolError& error) {
  return json::Object{
      {"code", -32000}, {"data", json::Object{{"code", error.code}}}, {"message", error.message}};
}

asio::awaitable<std::expected<void, std::error_code>> respond(
    Writer& writer, json::Value id, std::expected<json::Value, json::Value> outcome) {
  json::Object response{{"id", std::move(id)}, {"jsonrpc", "2.0"}};
  if (outcome) {
    response.push_back({"result", std::move(*outcome)});
  } else {
    response.push_back({"error", std::move(outcome.error())});
  }
  co_return co_await writer.write_line(compact(json::Value(std::move(response))));
}

asio::awaitable<void> serve(std::unique_ptr<ipc::Duplex> stream, Binding binding,
                            asio::any_io_executor runtime) {
  std::shared_ptr<ipc::Duplex> shared(std::move(stream));
  auto waits = std::make_shared<Tasks>();
  {
    Connection connection(std::move(binding), std::make_shared<Writer>(shared, runtime), runtime,
                          waits);
    LineReader reader(shared, kMaxLineBytes);
    for (;;) {
      auto line = co_await reader.next();
      if (!line || !co_await connection.handle(*line, reader.has_line())) {
        break;
      }
    }
  }
  // A peer that stopped sending may still read its answers, but one that has hung up reads
  // nothing: its waits end then, and with them the descriptor they hold, rather than when
  // something arrives or their time runs out.
  if (!waits->empty()) {
    auto ended = co_await async::race(shared->hung_up(), waits->idle());
    if (ended.index() == 0 && std::get<0>(ended)) {
      waits->abort();
    }
  }
}

struct LocalServer::Loop : std::enable_shared_from_this<Loop> {
  explicit Loop(const asio::any_io_executor& runtime) : strand(async::new_strand(runtime)) {}

  // Emits the abort once, on the loop's strand.
  void abort() {
    if (aborted.exchange(true)) {
      return;
    }
    asio::dispatch(strand, [self = shared_from_this()] {
      self->signal.emit(asio::cancellation_type::terminal);
    });
  }

  Strand strand;
  std::atomic<bool> aborted{false};
  asio::cancellation_signal signal;  // emitted on `strand` only
  async::Notify ended;
};

LocalServer::LocalServer(std::filesystem::path path, ipc::FileId file, std::shared_ptr<Loop> loop)
    : path_(std::move(path)), file_(file), loop_(std::move(loop)) {}

LocalServer::LocalServer(LocalServer&&) noexcept = default;

LocalServer& LocalServer::operator=(LocalServer&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    file_ = other.file_;
    loop_ = std::move(other.loop_);
  }
  return *this;
}

LocalServer::~LocalServer() { release(); }

void LocalServer::release() {
  if (loop_) {
    loop_->abort();
    loop_.reset();
    ipc::cleanup(path_, file_);
  }
}

std::expected<LocalServer, std::error_code> LocalServer::start(const asio::any_io_executor& runtime,
                                                               std::filesystem::path path,
                                                               Binding binding,
                                                               ServerOptions options) {
  auto listener = ipc::Listener::bind(runtime, path);
  if (!listener) {
    return std::unexpected(listener.error());
  }
  const ipc::FileId file = listener->file();
  auto loop = std::make_shared<Loop>(runtime);
  asio::co_spawn(loop->strand,
                 accept_loop(std::move(*listener), std::move(binding), runtime, options),
                 asio::bind_cancellation_slot(loop->signal.slot(), [loop](std::exception_ptr e) {
                   log_task_end("accept loop", e);
                   loop->ended.notify();
                   // As for connections: the signal outlives the finished task's frame.
                   asio::post(loop->strand, [loop] {});
                 }));
  return LocalServer(std::move(path), file, std::move(loop));
}

asio::awaitable<void> LocalServer::stop() {
  if (!loop_) {
    co_return;
  }
  std::shared_ptr<Loop> loop = loop_;
  loop->abort();
  co_await loop->ended.ready();
}

}  // namespace parlox_client::local
