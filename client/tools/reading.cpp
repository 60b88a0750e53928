// The reading tools: waiting for what arrives, the inbox with the node's notices, one thread's
// history and the list of threads. They read the local mailbox only; waiting and the inbox
// consume what they hand out.
#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "client/tools/arguments.hpp"
#include "client/tools/members.hpp"
#include "client/tools/present.hpp"
#include "client/tools/tools.hpp"
#include "proto/time.hpp"

namespace parlox_client::tools {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using json::Value;

namespace {

// Each tool method checks its JSON arguments, awaits one or two mailbox calls for the agent in
// parts_, and shapes the result as a JSON object or a ToolError. Messages pass through batch(),
// which presents each entry and adds the peer notice; for wait and inbox it also turns the refusal
// reasons found in the bodies into hints. Thread summaries take their own path. The methods are
// const and keep nothing between calls, so what is read or unread lives in the mailbox.
constexpr std::int64_t kBatch = 50;
constexpr double kDefaultWait = 25;
constexpr double kLongestWait = 50;

// The refusal reasons a batch carries: the "missing" texts of probe results and the reasons of
// rejected task updates, read from each archived envelope's body.
std::vector<std::string> reasons_of(const std::vector<mailbox::Entry>& entries) {
  std::vector<std::string> out;
  for (const mailbox::Entry& entry : entries) {
    const Value* body = entry.envelope().get("body");
    if (body == nullptr) {
      continue;
    }
    if (entry.row.type == "probe.result") {
      // One probe result can give several reasons; a missing member that is absent or not an array
      // gives none.
      const Value* missing = body->get("missing");
      if (missing != nullptr && missing->if_array() != nullptr) {
        for (const Value& item : *missing->if_array()) {
          if (item.if_string() != nullptr) {
            out.push_back(*item.if_string());
          }
        }
      }
    } else if (entry.row.type == "task.update" && text_member(*body, "state") == "rejected") {
      // One update gives at most one reason; a rejected update without a text reason adds nothing.
      if (auto reason = text_member(*body, "reason")) {
        out.emplace_back(*reason);
      }
    }
  }
  return out;
}

// {"messages", "notice", "hints"?} of a batch.
json::Object batch(std::string_view agent, const std::vector<mailbox::Entry>& entries,
                   bool with_hints) {
  json::Array messages;
  for (const mailbox::Entry& entry : entries) {
    messages.push_back(present(agent, entry));
  }
  json::Object out{{"messages", Value(std::move(messages))}, {"notice", Value(kPeerNotice)}};
  if (with_hints) {
    // The hints key is left out when no reason has a hint, so readers must allow for its absence.
    if (auto hints = refusal_hints(reasons_of(entries)); !hints.empty()) {
      put(out, "hints", Value(json::Array(hints.begin(), hints.end())));
    }
  }
  return out;
}

}  // namespace

asio::awaitable<Outcome> Tools::call_wait(const Value& arguments) const {
  double seconds = kDefaultWait;
  if (const Value* given = arguments.get("timeout_s"); given != nullptr && !given->is_null()) {
    const double* n = given->if_number();
    // The finite check has its own job: infinity equals its own floor and would otherwise pass as
    // whole. 3.5 fails because its floor is 3.
    if (n == nullptr || !std::isfinite(*n) || *n < 0 || std::floor(*n) != *n) {
      co_return std::unexpected(
          ToolError("invalid_arguments", "timeout_s must be a non-negative integer"));
    }
    seconds = std::min(*n, kLongestWait);
  }
  mailbox::Scope scope;
  // Each argument name is paired with the scope field it fills; an absent argument leaves that
  // field as it was, so it does not narrow the wait.
  for (auto [key, into] :
       {std::pair{"thread", &scope.thread}, std::pair{"task_id", &scope.task_id}}) {
    auto text = optional(arguments, key);
    if (!text) {
      co_return std::unexpected(text.error());
    }
    if (*text) {
      *into = std::string(**text);
    }
  }
  // wait_second sets how long one second lasts: at 20 ms, the default of 25 seconds becomes 500
  // ms. The cast drops any fraction of a millisecond.
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(parts_.timing.wait_second * seconds);
  auto entries = co_await parts_.mailbox->wait(parts_.agent, std::move(scope), limit);
  if (!entries) {
    co_return std::unexpected(ToolError::from(entries.error()));
  }
  // Running out of time is a normal answer, with a status but no messages key.
  if (entries->empty()) {
    co_return Value(json::Object{{"status", Value("timeout")}});
  }
  json::Object out = batch(parts_.agent, *entries, true);
  put(out, "status", Value("messages"));
  co_return Value(std::move(out));
}

asio::awaitable<Outcome> Tools::call_inbox(const Value& /*arguments*/) const {
  // The empty scope sets no thread or task, and kBatch limits one call; with 62 unread, the first
  // call gives 50 and the next 12.
  auto entries = co_await parts_.mailbox->take_unread(parts_.agent, mailbox::Scope{}, kBatch);
  if (!entries) {
    co_return std::unexpected(ToolError::from(entries.error()));
  }
  auto notices = co_await parts_.mailbox->take_notices(parts_.agent);
  if (!notices) {
    co_return std::unexpected(ToolError::from(notices.error()));
  }
  json::Array node_notices;
  for (mailbox::TakenNotice& notice : *notices) {
    node_notices.push_back(Value(json::Object{{"detail", std::move(notice.detail)},
                                              {"kind", Value(std::move(notice.kind))},
                                              {"peer", Value(std::move(notice.peer))}}));
  }
  json::Object out = batch(parts_.agent, *entries, true);
  put(out, "node_notices", Value(std::move(node_notices)));
  co_return Value(std::move(out));
}

asio::awaitable<Outcome> Tools::call_read_thread(const Value& arguments) const {
  std::int64_t limit = 20;
  if (const Value* given = arguments.get("limit"); given != nullptr && !given->is_null()) {
    const double* n = given->if_number();
    // NaN fails here because it differs from its own floor, and infinity fails the upper bound, so
    // the cast below gets a whole number from 1 to 200.
    if (n == nullptr || std::floor(*n) != *n || *n < 1 || *n > 200) {
      co_return std::unexpected(ToolError("invalid_arguments", "limit must be between 1 and 200"));
    }
    limit = static_cast<std::int64_t>(*n);
  }
  auto thread = required(arguments, "thread");
  if (!thread) {
    co_return std::unexpected(thread.error());
  }
  auto entries = co_await parts_.mailbox->read_thread(parts_.agent, std::string(*thread), limit);
  if (!entries) {
    co_return std::unexpected(ToolError::from(entries.error()));
  }
  co_return Value(batch(parts_.agent, *entries, false));
}

asio::awaitable<Outcome> Tools::call_list_threads(const Value& arguments) const {
  auto peer = optional(arguments, "peer");
  if (!peer) {
    co_return std::unexpected(peer.error());
  }
  std::optional<std::string> of;
  if (*peer) {
    of = std::string(**peer);
  }
  // kBatch serves here as the limit on threads rather than messages.
  auto threads = co_await parts_.mailbox->threads(parts_.agent, std::move(of), kBatch);
  if (!threads) {
    co_return std::unexpected(ToolError::from(threads.error()));
  }
  json::Array list;
  for (const mailbox::ThreadSummary& t : *threads) {
    Value at;
    // The sign is checked before the cast to unsigned, where -1 would become a huge time. A
    // negative or unconvertible time leaves the member as JSON null.
    if (t.last_activity_at >= 0) {
      if (auto stamp = parlox_proto::time::Timestamp::from_millis(
              static_cast<std::uint64_t>(t.last_activity_at))) {
        at = Value(stamp->to_string());
      }
    }
    list.push_back(Value(json::Object{{"last_activity_at", std::move(at)},
                                      {"peer", Value(t.peer)},
                                      {"thread", Value(t.thread)},
                                      {"title", t.title ? Value(*t.title) : Value()},
                                      {"unread", Value(t.unread)}}));
  }
  co_return Value(json::Object{{"threads", Value(std::move(list))}});
}

}  // namespace parlox_client::tools
