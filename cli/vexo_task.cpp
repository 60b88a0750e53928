/*
 * Turns a parsed subcommand into an action and carries it out through the account's daemon. A run
 * first confirms in the local store that the identity is an enabled bot, then makes its tool calls
 * through one wrapper that compares the App's current account with the one given at start. A send
 * prints the daemon's reply and goes on to the same polling search that a result lookup uses.
 * Failures travel back as text in the expected value, and a search that runs out of polls counts
 * as success.
 */
#include "cli/vexo_task.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "cli/mcp_backend.hpp"
#include "client/daemon/daemon.hpp"
#include "client/state/store.hpp"
#include "client/tools/json_line.hpp"

namespace parlox::vexo_task {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bridge = parlox_client::desktop_bridge;
using parlox_proto::json::Member;
using parlox_proto::json::Object;
using parlox_proto::json::Value;

using Called = std::expected<Value, std::string>;

Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

void print(std::FILE* out, const Value& value) {
  fmt::print(out, "{}\n", parlox_client::local::compact(value));
  // Flushing makes the send reply visible to a reader of a pipe while the search is still polling.
  std::fflush(out);
}

// The tool call with the App's account checked before and after it.
class Caller {
 public:
  Caller(const fs::path& root, bridge::Active active, std::shared_ptr<mcp::Backend> backend)
      : root_(root), active_(std::move(active)), backend_(std::move(backend)) {}

  asio::awaitable<Called> call(std::string tool, Object arguments) const {
    if (!same_account()) {
      co_return std::unexpected(std::string(kGoneBefore));
    }
    auto reply = co_await backend_->request(
        "tools.call", Value(Object{Member{"arguments", Value(std::move(arguments))},
                                   Member{"name", Value(std::move(tool))}}));
    if (!reply) {
      co_return std::unexpected(fmt::format("{}: {}", reply.error().code, reply.error().message));
    }
    // The daemon may already have acted by now, so a switch during the call drops the reply and
    // gives a different text from the one used when nothing was sent.
    if (!same_account()) {
      co_return std::unexpected(std::string(kGoneAfter));
    }
    co_return std::move(*reply);
  }

 private:
  // The bridge is read afresh each time. A failed read counts as a change, and so does a new
  // generation under the same home.
  bool same_account() const {
    auto now = bridge::read(root_);
    return now && now->home == active_.home && now->generation == active_.generation;
  }

  fs::path root_;
  bridge::Active active_;
  std::shared_ptr<mcp::Backend> backend_;
};

// Accepts null, so a member missing from a message simply fails to match.
bool is_text(const Value* value, std::string_view text) {
  const std::string* s = value ? value->if_string() : nullptr;
  return s != nullptr && *s == text;
}

// The newest verified incoming result of `task` in the thread-reading tool's answer.
const Value* matching_result(const Value& answer, const std::string& thread,
                             const std::string& task) {
  // The returned pointer refers into `answer`, which must outlive it. A missing or non-array
  // `messages` is treated as no match.
  const Value* messages = answer.get("messages");
  const auto* list = messages ? messages->if_array() : nullptr;
  if (list == nullptr) {
    return nullptr;
  }
  // Walking backwards returns the last match in the array, which relies on the tool listing
  // messages oldest first.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    const Value* verified = it->get("verified");
    if (is_text(it->get("type"), "task.result") && verified && verified->if_bool() &&
        *verified->if_bool() && is_text(it->get("direction"), "in") &&
        is_text(it->get("task_id"), task) && is_text(it->get("thread"), thread)) {
      return &*it;
    }
  }
  return nullptr;
}

// Polls until a match, a failed call or the poll limit; a failed call is not retried. With the
// default options, 12 polls and 2-second pauses add up to about 24 seconds plus the time of the
// calls.
asio::awaitable<std::expected<void, std::string>> search(const Caller& caller, std::string thread,
                                                         std::string task, std::FILE* out,
                                                         const Options& options) {
  for (int poll = 0; poll < options.polls; ++poll) {
    auto answer = co_await caller.call(
        "vemo_read_thread", Object{Member{"limit", Value(200)}, Member{"thread", Value(thread)}});
    if (!answer) {
      co_return std::unexpected(std::move(answer.error()));
    }
    if (const Value* found = matching_result(*answer, thread, task)) {
      print(out, *found);
      co_return std::expected<void, std::string>{};
    }
    // The pause also follows the last poll, just before the pending notice. as_tuple hands a timer
    // error back as a value instead of throwing it.
    asio::steady_timer timer(co_await asio::this_coro::executor, options.pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  print(out, Value(Object{Member{"next", Value("请用 result 查询，不要重复派发")},
                          Member{"status", Value("pending")}, Member{"task_id", Value(task)},
                          Member{"thread", Value(thread)}}));
  co_return std::expected<void, std::string>{};
}

// Whether `identity` is an enabled bot of the account; the store's error text otherwise.
asio::awaitable<std::expected<bool, std::string>> enabled_bot(const fs::path& home,
                                                              std::string identity) {
  auto store = co_await parlox_client::store::Store::open_read_only(home / "state.db");
  if (!store) {
    co_return std::unexpected(store.error().display());
  }
  auto row = co_await store->agent(std::move(identity));
  // Closing before the row is examined releases the store on the error path as well.
  co_await store->close();
  if (!row) {
    co_return std::unexpected(row.error().display());
  }
  // An identity without a row yields false, not an error, so the caller reports it the same way as
  // a paused bot.
  co_return row->has_value() && (*row)->runtime == "vexo-bot" && !(*row)->paused;
}

}  // namespace

std::expected<Action, std::string> action(const args::Matches& m) {
  const auto need = [&m](std::string_view id) -> std::expected<std::string, std::string> {
    if (auto value = m.one(id)) {
      return *value;
    }
    return std::unexpected(
        fmt::format("the following required argument was not provided: --{}", id));
  };
  if (m.name == "send") {
    // All three are looked up first, then the first one missing in the order to, title, text is
    // reported.
    auto to = need("to");
    auto title = need("title");
    auto text = need("text");
    if (!to || !title || !text) {
      return std::unexpected(!to ? to.error() : !title ? title.error() : text.error());
    }
    return Send{
        *to, *title, *text, m.one("level").value_or("L1"), m.one("workspace"), m.one("thread")};
  }
  // Every subcommand name other than `send` ends up here and is read as a result lookup.
  auto thread = need("thread");
  auto task = need("task");
  if (!thread || !task) {
    return std::unexpected(!thread ? thread.error() : task.error());
  }
  return Result{*thread, *task};
}

asio::awaitable<std::expected<void, std::string>> run(std::string identity, const fs::path* root,
                                                      const bridge::Active* active, Action action,
                                                      std::FILE* out, Options options) {
  if (root == nullptr || active == nullptr) {
    co_return std::unexpected(std::string(kUseTheApp));
  }
  auto enabled = co_await enabled_bot(active->home, identity);
  if (!enabled) {
    co_return std::unexpected(std::move(enabled.error()));
  }
  if (!*enabled) {
    co_return std::unexpected(std::string(kNotEnabled));
  }
  // The Backend goes straight to the account's socket; the account checks are the Caller's.
  const Caller caller(
      *root, *active,
      std::make_shared<mcp::Backend>(active->home / std::string(parlox_client::daemon::kSocketName),
                                     identity));
  if (const auto* result = std::get_if<Result>(&action)) {
    co_return co_await search(caller, result->thread, result->task, out, options);
  }
  const auto& send = std::get<Send>(action);
  // An absent thread or workspace is sent as an explicit null, so the argument object has the same
  // members for every send.
  auto sent = co_await caller.call(
      "vemo_send_task",
      Object{Member{"required_level", Value(send.level)}, Member{"text", Value(send.text)},
             Member{"thread", optional_text(send.thread)}, Member{"title", Value(send.title)},
             Member{"to", Value(send.to)}, Member{"workspace", optional_text(send.workspace)}});
  if (!sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // Printing before the search leaves the caller with the task's ids even if a later poll fails.
  print(out, *sent);
  const Value* thread = sent->get("thread");
  const Value* task = sent->get("task_id");
  // Without both ids as strings there is nothing to search for, so the printed reply is the whole
  // outcome and the run succeeds.
  if (thread == nullptr || task == nullptr || !thread->if_string() || !task->if_string()) {
    co_return std::expected<void, std::string>{};
  }
  co_return co_await search(caller, *thread->if_string(), *task->if_string(), out, options);
}

}  // namespace parlox::vexo_task
