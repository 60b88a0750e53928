#include "client/link/workspaces_poll.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <future>
#include <optional>

#include "client/async/hand_over.hpp"
#include "client/state/workspaces.hpp"
#include "proto/time.hpp"

namespace parlox_client::workspaces_poll {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using parlox_proto::json::Value;
using workspaces::complete;
using workspaces::kInterrupted;

// Touched only on the executor, except `aborted` and `ended`, which belong to the owner.
struct Poller::State {
  explicit State(asio::any_io_executor ex) : executor(ex), timer(ex) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  bool stopping = false;
  // Started with the first command: most polls bring none, and an idle thread per Agent would
  // keep its stack resident for nothing.
  std::optional<asio::thread_pool> blocking;
  std::promise<void> ended;
  bool aborted = false;
};

namespace {

asio::awaitable<Value> complete_command(fs::path home, Value command, std::uint64_t now_ms) {
  co_return complete(home, command, now_ms);
}

// One command on the blocking thread, started if need be (most polls bring no command); a
// failure of the thread itself is the interrupted text. The handing-over thread holds the state
// (and with it the pool) until the hand-over has returned.
asio::awaitable<Value> run_command(std::shared_ptr<Poller::State> state, fs::path home,
                                   Value command, std::uint64_t now_ms) {
  try {
    if (!state->blocking) {
      state->blocking.emplace(1);
    }
    auto executor = state->blocking->get_executor();
    co_return co_await async::spawn_held(std::move(state), executor,
                                         complete_command(std::move(home), command, now_ms));
  } catch (const std::exception&) {
    const Value* request = command.get("request");
    const Value* id = request ? request->get("id") : nullptr;
    co_return Value(parlox_proto::json::Object{
        {"id", id ? *id : Value()},
        {"result", Value(parlox_proto::json::Object{{"error", Value(std::string(kInterrupted))},
                                                    {"ok", Value(false)}})}});
  }
}

asio::awaitable<void> poll_forever(std::shared_ptr<Poller::State> state, node::Node node,
                                   node::Identity identity, fs::path home, PollOptions options) {
  const auto now = [&] {
    return options.now_ms ? options.now_ms() : parlox_proto::time::Timestamp::now().millis();
  };
  for (;;) {
    auto answer = co_await node.call(identity, "POST", "/v0/workspaces/poll", std::string("{}"));
    if (state->stopping) {
      co_return;
    }
    const Value* commands = answer ? answer->get("commands") : nullptr;
    if (commands != nullptr && commands->if_array() != nullptr) {
      for (const Value& command : *commands->if_array()) {
        const Value body = co_await run_command(state, home, command, now());
        (void)co_await node.call(identity, "POST", "/v0/workspaces/complete",
                                 node::write_body(body));
        if (state->stopping) {
          co_return;
        }
      }
    }
    state->timer.expires_after(options.interval);
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopping) {
      co_return;
    }
  }
}

}  // namespace

Poller::Poller(asio::any_io_executor executor, node::Node node, node::Identity identity,
               fs::path home, PollOptions options)
    : state_(std::make_shared<State>(executor)) {
  asio::co_spawn(executor,
                 poll_forever(state_, std::move(node), std::move(identity), std::move(home),
                              std::move(options)),
                 [state = state_](std::exception_ptr) { state->ended.set_value(); });
}

void Poller::abort() {
  if (state_->aborted) {
    return;
  }
  state_->aborted = true;
  // A request in flight finishes (within its time limit); the wait between polls ends at once.
  asio::post(state_->executor, [state = state_] {
    state->stopping = true;
    state->timer.cancel();
  });
  state_->ended.get_future().wait();
}

Poller::~Poller() { abort(); }

std::unique_ptr<Poller> start(asio::any_io_executor executor, node::Node node,
                              node::Identity identity, fs::path home, PollOptions options) {
  return std::make_unique<Poller>(std::move(executor), std::move(node), std::move(identity),
                                  std::move(home), std::move(options));
}

}  // namespace parlox_client::workspaces_poll
