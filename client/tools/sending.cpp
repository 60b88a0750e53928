// The sending tools: a text, a task (with its follow-up agreement), the answer to a peer's
// question, a cancellation and a readiness probe. All queue through the outbox and wait a
// bounded time for the node's verdict, so the agent learns at once what became of its message.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <utility>

#include "client/async/race.hpp"
#include "client/tools/arguments.hpp"
#include "client/tools/members.hpp"
#include "client/tools/tools.hpp"
#include "proto/brand.hpp"
#include "proto/time.hpp"

namespace parlox_client::tools {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using json::Value;

namespace {

// Checks a tool's arguments, builds a draft and hands it to the outbox, then races the node's
// answer against a timer. Texts, tasks, answers and cancel messages go through deliver_following,
// which words the outcome as sent, queued or an error; a probe queues its own message and then
// polls its thread for a reply. Resolving a recipient can give a ready answer instead of an
// address, which is returned with nothing queued. Cancelling tries the local outbox, then the
// node, then a message to the peer. The refusal texts sit in one table that the reading tools use
// too.
constexpr std::string_view kPostponedNote =
    "节点暂时不收这条消息，对方还没有收到。它留在发件箱里，到 retry_at 会自动再发，不要重复发送。";
constexpr std::string_view kFollowUpNote =
    "已记下。对方有了结果而你没有在等的时候，后台的跟进会话会照它处理，结论进收件箱（parlox_inbox "
    "的 node_notices 里 kind 为 follow_up 的那一条）。现在可以结束本轮，不用空等。";
constexpr std::string_view kOutboundOnlyFollowUp =
    "仅发起模式不支持后台 follow_up；请在当前会话使用 wait、inbox 或 thread 查看结果";
constexpr std::string_view kRuntimeUnusable =
    "对方的运行时现在用不了（没有装好，或者登录过期了），要对方的 Owner 处理。";

// Both members are views, so a row must point at storage that lasts as long as the table, as
// string literals do.
struct Hint {
  std::string_view reason;
  std::string_view text;
};
// Reasons are looked up by exact text, so a new reason gives no hint until it has a row here.
// auth_expired and runtime_missing share one text but remain separate hints, because the reason
// begins the line.
constexpr std::array<Hint, 6> kHints = {{
    {"paused", "对方的 Owner 暂停了这个 agent。"},
    {"auth_expired", kRuntimeUnusable},
    {"runtime_missing", kRuntimeUnusable},
    {"sandbox_unavailable", "对方那台机器现在不能执行任务（没有可用的隔离环境），只能收发文字。"},
    {"grant_insufficient",
     "你要的等级超过了对方给你的：对方给你的好友授权不足，或运行时不支持此等级；旧节点还可能保留本"
     "机"
     "上限。任务没有执行。降低等级重发，或者请你的用户让对方的 Owner 提高。"},
    {"workspace_denied",
     "对方的机器没有把这个工作区开放给你（没有这个名字的工作区，或者没有对你开放）。任务没有执行。"
     "这"
     "要由对方的 Owner 在那台机器上开放目录（他对自己的 agent 说\"把某目录开放给 "
     "<你的地址>\"即可）；"
     "告诉你的用户，不要换个写法重发。"},
}};

// The local withdrawal of a task that never left: its row, its outgoing task and its agreement
// go together, so nothing stays waiting for a message that no longer exists.
constexpr std::string_view kWithdrawRow =
    "DELETE FROM outbox WHERE id = ? AND agent = ? AND status = 'pending'";
// The state and ended_at conditions keep this from touching a task that has moved on or already
// ended. The parameters are bound by position: time, task id, agent.
constexpr std::string_view kWithdrawTask =
    "UPDATE tasks SET state = 'canceled', reason = 'withdrawn', ended_at = ? WHERE task_id = ? "
    "AND agent = ? AND direction = 'out' AND state = 'pending_send' AND ended_at IS NULL";
// A task without an agreement matches no row, which the callers accept: they check for an error,
// not for a count.
constexpr std::string_view kWithdrawAgreement =
    "UPDATE follow_ups SET state = 'done' WHERE task_id = ? AND agent = ?";
// A task the node withdrew before delivering it: no result will ever come for it.
constexpr std::string_view kWithdrawnByNode =
    "UPDATE tasks SET state = 'canceled', reason = 'withdrawn', ended_at = ? WHERE task_id = ? "
    "AND agent = ? AND direction = 'out' AND ended_at IS NULL";

ToolError invalid(std::string message) {
  return ToolError("invalid_arguments", std::move(message));
}

// A whole, non-negative number within `top`, or nothing. The parser keeps numbers as doubles,
// so 2.0 reads as 2.
std::optional<std::int64_t> whole(const Value& value, double top) {
  const double* n = value.if_number();
  // The finite check keeps out NaN and infinity before the floor is compared. With top 5, the
  // value 5 passes, while 6 or 2.5 gives nothing.
  if (n == nullptr || !std::isfinite(*n) || *n < 0 || std::floor(*n) != *n || *n > top) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*n);
}

Value text_part(std::string_view text) {
  return Value(json::Object{{"kind", Value("text")}, {"text", Value(text)}});
}

bool is_group(std::string_view address) { return address.starts_with("grp_"); }

std::int64_t now_millis() {
  return static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis());
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple turns the wait's error code into a value that is dropped here, so a cancelled timer
  // ends the pause without throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Copies the optional text `key` of `arguments` into `body`.
std::expected<void, ToolError> copy_text(const Value& arguments, std::string_view key,
                                         json::Object& body) {
  // The outer layer is an argument error, the inner one absence: an absent text leaves body as it
  // was and still succeeds.
  auto text = optional(arguments, key);
  if (!text) {
    return std::unexpected(text.error());
  }
  if (*text) {
    put(body, key, Value(**text));
  }
  return {};
}

// The recipient the required "to" names.
asio::awaitable<std::expected<Resolved, ToolError>> recipient_of(const Tools& tools,
                                                                 const Value& arguments,
                                                                 std::uint8_t level) {
  auto to = required(arguments, "to");
  if (!to) {
    co_return std::unexpected(to.error());
  }
  co_return co_await tools.recipient(std::string(*to), level);
}

// The draft of `body` to `address`, with the files of "files" attached, in the optional
// "thread".
asio::awaitable<std::expected<compose::Draft, ToolError>> drafted(const Tools& tools,
                                                                  const Value& arguments,
                                                                  const std::string& address,
                                                                  std::string type, Value body) {
  // attach takes body by reference, so it must finish before body moves into the draft.
  auto attached = co_await tools.attach(arguments, body);
  if (!attached) {
    co_return std::unexpected(attached.error());
  }
  auto thread = optional(arguments, "thread");
  if (!thread) {
    co_return std::unexpected(thread.error());
  }
  compose::Draft draft(address, std::move(type), std::move(body));
  if (*thread) {
    draft.thread = std::string(**thread);
  }
  co_return draft;
}

}  // namespace

// Hints follow the order in which their reasons first appear, and reasons outside the table are
// skipped. Two rejections for grant_insufficient give one line; auth_expired with runtime_missing
// gives two.
std::vector<std::string> refusal_hints(const std::vector<std::string>& reasons) {
  std::vector<std::string> out;
  for (const std::string& reason : reasons) {
    for (const Hint& hint : kHints) {
      if (hint.reason != reason) {
        continue;
      }
      std::string line = fmt::format("{}：{}", hint.reason, hint.text);
      if (std::ranges::find(out, line) == out.end()) {
        out.push_back(std::move(line));
      }
    }
  }
  return out;
}

// Has three outcomes: an error for a malformed agreement, an empty optional when none was asked
// for, and a checked FollowUp. Nothing is stored here; deliver_following turns the value into a
// record.
std::expected<std::optional<FollowUp>, ToolError> follow_up(const Value& arguments) {
  const Value* given = arguments.get("follow_up");
  if (given == nullptr || given->is_null()) {
    return std::nullopt;
  }
  const json::Object* object = given->if_object();
  if (object == nullptr) {
    return std::unexpected(invalid("follow_up must be an object"));
  }
  const std::string* unknown = nullptr;
  // Picks the unknown key that sorts first, so the error does not depend on member order: zeta and
  // alpha in either order report alpha.
  for (const json::Member& m : *object) {
    if (m.key != "instruction" && m.key != "max_rounds" && m.key != "collaborators" &&
        (unknown == nullptr || m.key < *unknown)) {
      unknown = &m.key;
    }
  }
  if (unknown != nullptr) {
    return std::unexpected(
        ToolError("unsupported", fmt::format("follow_up.{} is not supported yet; only instruction, "
                                             "max_rounds and collaborators take effect",
                                             *unknown)));
  }
  auto instruction = required(*given, "instruction");
  if (!instruction) {
    return std::unexpected(instruction.error());
  }
  FollowUp out;
  std::string_view trimmed = *instruction;
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!trimmed.empty() && blank(trimmed.front())) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && blank(trimmed.back())) {
    trimmed.remove_suffix(1);
  }
  // The text came through the JSON reader, so it is valid UTF-8: one character per lead byte.
  const auto chars = std::ranges::count_if(
      trimmed, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  // Counted after trimming, so blank text counts 0 and is refused. Continuation bytes are skipped,
  // so a three-byte Chinese character counts once and 4000 of them pass at 12000 bytes.
  if (chars < 1 || chars > 4000) {
    return std::unexpected(invalid("follow_up.instruction must be 1 to 4000 characters"));
  }
  out.instruction = std::string(trimmed);
  if (const Value* rounds = given->get("max_rounds"); rounds != nullptr && !rounds->is_null()) {
    // 0 is a valid number of rounds; an absent or null member leaves the default of FollowUp.
    auto n = whole(*rounds, 5);
    if (!n) {
      return std::unexpected(invalid("follow_up.max_rounds must be between 0 and 5"));
    }
    out.max_rounds = *n;
  }
  if (const Value* list = given->get("collaborators"); list != nullptr && !list->is_null()) {
    const json::Array* items = list->if_array();
    if (items == nullptr) {
      return std::unexpected(invalid("follow_up.collaborators must be a list of addresses"));
    }
    for (const Value& item : *items) {
      // The size is tested with each item, so a list of six fails at its first; an empty list
      // passes without entering the loop.
      if (item.if_string() == nullptr || items->size() > 5) {
        return std::unexpected(
            invalid("follow_up.collaborators must be a list of at most 5 addresses"));
      }
      out.collaborators.push_back(*item.if_string());
    }
  }
  return out;
}

// The shared last step of the sending calls other than the probe. key names the result member that
// holds the message id: task_id for a task, id for the rest. A value means the message was queued
// or accepted; a ToolError means it was refused or could not be queued.
asio::awaitable<Outcome> Tools::deliver_following(compose::Draft draft,
                                                  std::optional<FollowUp> follow,
                                                  std::string key) const {
  std::optional<connection::FollowRecord> record;
  if (follow) {
    // The record repeats what the body says about level, workspace and title, so it must be filled
    // before the draft is moved into the outbox. A body without required_level is recorded as L1.
    record.emplace();
    record->instruction = std::move(follow->instruction);
    record->max_rounds = follow->max_rounds;
    record->collaborators = std::move(follow->collaborators);
    record->level = std::string(text_member(draft.body, "required_level").value_or("L1"));
    if (auto workspace = text_member(draft.body, "workspace")) {
      record->workspace = std::string(*workspace);
    }
    record->title = std::string(text_member(draft.body, "title").value_or(""));
  }
  auto queued = co_await parts_.outbox.send_following(std::move(draft), std::move(record));
  if (!queued) {
    co_return std::unexpected(ToolError::from(queued.error()));
  }
  // The id and thread are copied out first, because queued is moved into the race below.
  json::Object result{{key, Value(queued->id)}, {"thread", Value(queued->thread)}};
  asio::steady_timer timer(co_await asio::this_coro::executor, parts_.timing.verdict);
  auto raced = co_await async::race(connection::verdict(std::move(*queued)),
                                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  const std::optional<connection::Verdict>* verdict = std::get_if<0>(&raced);
  // The timer winning and a verdict that ends empty are reported alike. This is a result and not
  // an error, because the message has already been queued.
  if (verdict == nullptr || !verdict->has_value()) {
    put(result, "status", Value("queued"));
    put(result, "reason", Value("node_unreachable"));
    co_return Value(std::move(result));
  }
  if (const auto* accepted = std::get_if<connection::Accepted>(&**verdict)) {
    // Written a second time, now with the id from the node's acceptance in place of the one known
    // at queueing.
    put(result, key, Value(accepted->id));
    put(result, "status", Value("sent"));
    put(result, "recipient_state", Value(accepted->recipient_state));
    if (accepted->coalesced_into) {
      put(result, "coalesced_into", Value(*accepted->coalesced_into));
    }
    co_return Value(std::move(result));
  }
  if (const auto* refused = std::get_if<error::NodeError>(&**verdict)) {
    co_return std::unexpected(ToolError(refused->code, refused->message));
  }
  // Accepted and NodeError are handled above, so Postponed is what remains. std::get throws if the
  // verdict gains another alternative that is not handled first.
  const auto& postponed = std::get<connection::Postponed>(**verdict);
  put(result, "status", Value("queued"));
  put(result, "reason", Value(postponed.code));
  if (auto at = parlox_proto::time::Timestamp::from_millis(postponed.next_attempt_at)) {
    put(result, "retry_at", Value(at->to_string()));
  }
  put(result, "note", Value(kPostponedNote));
  co_return Value(std::move(result));
}

asio::awaitable<std::expected<std::pair<std::string, std::string>, ToolError>> Tools::sent_task(
    std::string task_id) const {
  store::Store pool = parts_.store;
  // Confirms that this agent sent the task and finds where it went. Matching on agent and
  // direction keeps another agent's task, or a received one, from passing as its own.
  auto rows = co_await pool.query(
      "SELECT peer, thread FROM archive_index WHERE agent = ? AND id = ? AND direction = 'out' "
      "AND type = 'task'",
      {parts_.agent, task_id});
  if (!rows) {
    co_return std::unexpected(ToolError::from(rows.error()));
  }
  if (rows->empty()) {
    co_return std::unexpected(
        ToolError("unknown_task", "this agent has not sent a task with that id"));
  }
  // Positions follow the column order of the SELECT, so the two must change together. A column
  // that is not text is answered like an unknown task.
  const auto& values = rows->front().values();
  const auto* peer = std::get_if<std::string>(&values.at(0).variant());
  const auto* thread = std::get_if<std::string>(&values.at(1).variant());
  if (peer == nullptr || thread == nullptr) {
    co_return std::unexpected(
        ToolError("unknown_task", "this agent has not sent a task with that id"));
  }
  co_return std::pair<std::string, std::string>(*peer, *thread);
}

asio::awaitable<Outcome> Tools::call_send_text(const Value& arguments) const {
  auto text = required(arguments, "text");
  if (!text) {
    co_return std::unexpected(text.error());
  }
  json::Object body{{"parts", Value(json::Array{text_part(*text)})}};
  auto resolved = co_await recipient_of(*this, arguments, 0);
  if (!resolved) {
    co_return std::unexpected(resolved.error());
  }
  // Resolution can end in a ready answer for the agent instead of an address. It goes back as a
  // normal result, and nothing has been queued.
  if (auto* choice = std::get_if<Value>(&*resolved)) {
    co_return std::move(*choice);
  }
  const std::string address = std::get<std::string>(*resolved);
  if (const Value* mentions = arguments.get("mentions");
      mentions != nullptr && !mentions->is_null()) {
    const json::Array* list = mentions->if_array();
    if (list == nullptr) {
      co_return std::unexpected(invalid("mentions must be a list of addresses"));
    }
    // An empty list is dropped, even for a single peer; a list with items needs a group.
    if (!list->empty()) {
      if (!is_group(address)) {
        co_return std::unexpected(invalid("mentions can only be used in a message to a group"));
      }
      for (const Value& item : *list) {
        if (item.if_string() == nullptr) {
          co_return std::unexpected(invalid("mentions must be a list of addresses"));
        }
      }
      put(body, "mentions", *mentions);
    }
  }
  auto draft = co_await drafted(*this, arguments, address, "text", Value(std::move(body)));
  if (!draft) {
    co_return std::unexpected(draft.error());
  }
  co_return co_await deliver_following(std::move(*draft), std::nullopt, "id");
}

asio::awaitable<Outcome> Tools::call_send_task(const Value& arguments) const {
  auto title = required(arguments, "title");
  if (!title) {
    co_return std::unexpected(title.error());
  }
  auto text = required(arguments, "text");
  if (!text) {
    co_return std::unexpected(text.error());
  }
  auto level = optional(arguments, "required_level");
  if (!level) {
    co_return std::unexpected(level.error());
  }
  // The default is settled once, so the body and the level used for resolving the recipient agree.
  const std::string required_level(level->value_or("L1"));
  json::Object body{{"parts", Value(json::Array{text_part(*text)})},
                    {"required_level", Value(required_level)},
                    {"title", Value(*title)}};
  for (std::string_view key : {"workspace", "based_on", "collapse_key"}) {
    if (auto copied = copy_text(arguments, key, body); !copied) {
      co_return std::unexpected(copied.error());
    }
  }
  if (const Value* schema = arguments.get("output_schema");
      schema != nullptr && !schema->is_null()) {
    put(body, "output_schema", *schema);
  }
  if (const Value* timeout = arguments.get("timeout_s");
      timeout != nullptr && !timeout->is_null()) {
    // The flat timeout_s argument moves under limits in the body, with its value passed on as
    // given.
    put(body, "limits", Value(json::Object{{"timeout_s", *timeout}}));
  }
  auto resolved = co_await recipient_of(*this, arguments, level_number(required_level));
  if (!resolved) {
    co_return std::unexpected(resolved.error());
  }
  if (auto* choice = std::get_if<Value>(&*resolved)) {
    co_return std::move(*choice);
  }
  const std::string address = std::get<std::string>(*resolved);
  auto assignee = optional(arguments, "assignee");
  if (!assignee) {
    co_return std::unexpected(assignee.error());
  }
  // A group requires an assignee and a single peer forbids one, so a task to grp_1 without an
  // assignee is refused.
  if (is_group(address) && address.size() >= 4) {
    if (!*assignee) {
      co_return std::unexpected(
          invalid("a task sent to a group needs an assignee: the member who should carry it out"));
    }
    put(body, "assignee", Value(**assignee));
  } else if (*assignee) {
    co_return std::unexpected(invalid("assignee is only used when the task is sent to a group"));
  }
  auto agreement = follow_up(arguments);
  if (!agreement) {
    co_return std::unexpected(agreement.error());
  }
  // The agent's row is read just when an agreement was asked for. A store error stops the call; an
  // agent without a row is not held back.
  if (*agreement) {
    store::Store pool = parts_.store;
    auto row = co_await pool.agent(parts_.agent);
    if (!row) {
      co_return std::unexpected(ToolError::from(row.error()));
    }
    if (*row && (*row)->outbound_only) {
      co_return std::unexpected(invalid(std::string(kOutboundOnlyFollowUp)));
    }
  }
  auto draft = co_await drafted(*this, arguments, address, "task", Value(std::move(body)));
  if (!draft) {
    co_return std::unexpected(draft.error());
  }
  // This is the last check before queueing, so a refusal here leaves nothing in the outbox. An
  // empty collaborators list is accepted for a single peer.
  if (*agreement && !(*agreement)->collaborators.empty() && !is_group(address)) {
    co_return std::unexpected(
        invalid("follow_up.collaborators is only for a task sent to a group"));
  }
  // Noted before the agreement is moved away, so the test below does not look at a moved-from
  // object.
  const bool agreed = agreement->has_value();
  auto delivered = co_await deliver_following(std::move(*draft), std::move(*agreement), "task_id");
  if (delivered && agreed) {
    // Added for a queued task as well as a sent one, since the agreement was handed to the outbox
    // together with the draft.
    put(*delivered->if_object(), "follow_up",
        Value(parlox_proto::brand::rebrand(kFollowUpNote, parlox_proto::brand::current())));
  }
  co_return delivered;
}

asio::awaitable<Outcome> Tools::call_answer_input(const Value& arguments) const {
  auto task_id = required(arguments, "task_id");
  if (!task_id) {
    co_return std::unexpected(task_id.error());
  }
  // The answer goes to the peer and thread found for the task, so the caller supplies neither.
  auto task = co_await sent_task(std::string(*task_id));
  if (!task) {
    co_return std::unexpected(task.error());
  }
  auto text = required(arguments, "text");
  if (!text) {
    co_return std::unexpected(text.error());
  }
  Value body(
      json::Object{{"parts", Value(json::Array{text_part(*text)})}, {"task_id", Value(*task_id)}});
  auto attached = co_await attach(arguments, body);
  if (!attached) {
    co_return std::unexpected(attached.error());
  }
  compose::Draft draft(task->first, "task.input", std::move(body));
  draft.thread = task->second;
  co_return co_await deliver_following(std::move(draft), std::nullopt, "id");
}

// Works in three stages, each tried when the one before does not settle it: delete the row from
// the local outbox, delete the message at the node, or send the peer a task.cancel. The first two
// answer withdrawn, the last cancel_sent.
asio::awaitable<Outcome> Tools::call_cancel_task(const Value& arguments) const {
  auto task_id = required(arguments, "task_id");
  if (!task_id) {
    co_return std::unexpected(task_id.error());
  }
  const std::string id(*task_id);
  const Value withdrawn(json::Object{{"status", Value("withdrawn")}, {"task_id", Value(id)}});
  {
    // The enclosing block ends the transaction before the node is called; when no pending row was
    // removed, it is left without a commit.
    store::Store pool = parts_.store;
    auto tx = co_await pool.begin();
    if (!tx) {
      co_return std::unexpected(ToolError::from(tx.error()));
    }
    auto removed = co_await tx->execute(kWithdrawRow, {id, parts_.agent});
    if (!removed) {
      co_return std::unexpected(ToolError::from(removed.error()));
    }
    // One removed row shows the message was still pending here. The task and its agreement change
    // in the same transaction, so an error on the way returns before any of the three is
    // committed.
    if (*removed == 1) {
      for (auto [sql, params] :
           {std::pair{kWithdrawTask, store::Params{now_millis(), id, parts_.agent}},
            std::pair{kWithdrawAgreement, store::Params{id, parts_.agent}}}) {
        auto done = co_await tx->execute(sql, std::move(params));
        if (!done) {
          co_return std::unexpected(ToolError::from(done.error()));
        }
      }
      auto committed = co_await tx->commit();
      if (!committed) {
        co_return std::unexpected(ToolError::from(committed.error()));
      }
      co_return withdrawn;
    }
  }
  // Nothing was pending, so the task must be one this agent sent; an unknown id stops here, before
  // the node is asked. The peer and thread found are used for task.cancel below.
  auto task = co_await sent_task(id);
  if (!task) {
    co_return std::unexpected(task.error());
  }
  // The id comes from the arguments, so it is encoded to remain one path segment.
  auto deleted = co_await parts_.node.del(parts_.identity,
                                          "/v0/messages/" + connection::encode_path_segment(id));
  if (deleted) {
    store::Store pool = parts_.store;
    // Both updates run in one transaction. The lambda captures by reference, which holds because
    // it is awaited to its end within this statement.
    auto ended = co_await pool.transact([&](store::Transaction& tx) -> store::Async<void> {
      for (auto [sql, params] :
           {std::pair{kWithdrawnByNode, store::Params{now_millis(), id, parts_.agent}},
            std::pair{kWithdrawAgreement, store::Params{id, parts_.agent}}}) {
        if (auto done = co_await tx.execute(sql, std::move(params)); !done) {
          co_return std::unexpected(done.error());
        }
      }
      co_return std::expected<void, error::Error>();
    });
    if (!ended) {
      co_return std::unexpected(ToolError::from(ended.error()));
    }
    co_return withdrawn;
  }
  const error::NodeError* refusal = deleted.error().node_error();
  // already_delivered is the one refusal that leads on to a cancel message. Another code, or a
  // failure that carries no node error, is returned as it is.
  if (refusal == nullptr || refusal->code != "already_delivered") {
    co_return std::unexpected(ToolError::from(deleted.error()));
  }
  json::Object body{{"task_id", Value(id)}};
  if (auto copied = copy_text(arguments, "reason", body); !copied) {
    co_return std::unexpected(copied.error());
  }
  compose::Draft draft(task->first, "task.cancel", Value(std::move(body)));
  draft.thread = task->second;
  auto delivered = co_await deliver_following(std::move(draft), std::nullopt, "id");
  if (delivered) {
    // The id in the result names the cancel message itself, so task_id is added to name the task.
    put(*delivered->if_object(), "task_id", Value(id));
    put(*delivered->if_object(), "status", Value("cancel_sent"));
  }
  co_return delivered;
}

// Does not use deliver_following: it needs recipient_state from the acceptance, and silence from
// the node is an error here, not a queued result. It then polls the probe's thread until a
// probe.result arrives or probe_reply runs out.
asio::awaitable<Outcome> Tools::call_probe(const Value& arguments) const {
  auto resolved = co_await recipient_of(*this, arguments, 0);
  if (!resolved) {
    co_return std::unexpected(resolved.error());
  }
  if (auto* choice = std::get_if<Value>(&*resolved)) {
    co_return std::move(*choice);
  }
  auto level = optional(arguments, "required_level");
  if (!level) {
    co_return std::unexpected(level.error());
  }
  json::Object body{{"required_level", Value(level->value_or("L1"))}};
  if (auto copied = copy_text(arguments, "workspace", body); !copied) {
    co_return std::unexpected(copied.error());
  }
  auto queued = co_await parts_.outbox.send_following(
      compose::Draft(std::get<std::string>(*resolved), "probe", Value(std::move(body))),
      std::nullopt);
  if (!queued) {
    co_return std::unexpected(ToolError::from(queued.error()));
  }
  // Copied before queued is moved into the race; the polling below needs it.
  const std::string thread = queued->thread;
  asio::steady_timer timer(co_await asio::this_coro::executor, parts_.timing.probe_acceptance);
  auto raced = co_await async::race(connection::outcome(std::move(*queued)),
                                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  const std::optional<connection::Outcome>* answer = std::get_if<0>(&raced);
  if (answer == nullptr || !answer->has_value()) {
    co_return std::unexpected(ToolError("network", "cannot reach the node right now"));
  }
  if (const auto* refused = std::get_if<error::NodeError>(&**answer)) {
    co_return std::unexpected(ToolError(refused->code, refused->message));
  }
  const std::string state = std::get<connection::Accepted>(**answer).recipient_state;
  // An offline recipient is answered at once, in the same shape as a real reply, with no polling.
  if (state == "offline") {
    co_return Value(json::Object{{"missing", Value(json::Array{Value("offline")})},
                                 {"ready", Value(false)},
                                 {"recipient_state", Value(state)}});
  }
  // The time for a reply starts after acceptance, and the steady clock is not affected by changes
  // to the system time.
  const auto until = std::chrono::steady_clock::now() + parts_.timing.probe_reply;
  for (;;) {
    // Reading history consumes nothing, so a reply found here also stays unread for wait and
    // inbox.
    auto entries = co_await parts_.mailbox->read_thread(parts_.agent, thread, 10);
    if (!entries) {
      co_return std::unexpected(ToolError::from(entries.error()));
    }
    for (const mailbox::Entry& entry : *entries) {
      if (entry.row.type != "probe.result") {
        continue;
      }
      const Value* reply_body = entry.envelope().get("body");
      // A reply without a body or without the member gives null, so the keys missing and ready are
      // present either way.
      const Value missing =
          reply_body != nullptr ? member_or_null(*reply_body, "missing") : Value();
      json::Object result{
          {"missing", missing},
          {"ready", reply_body != nullptr ? member_or_null(*reply_body, "ready") : Value()},
          {"recipient_state", Value(state)}};
      std::vector<std::string> reasons;
      if (const json::Array* items = missing.if_array()) {
        for (const Value& item : *items) {
          if (item.if_string() != nullptr) {
            reasons.push_back(*item.if_string());
          }
        }
      }
      if (auto hints = refusal_hints(reasons); !hints.empty()) {
        put(result, "hints", Value(json::Array(hints.begin(), hints.end())));
      }
      co_return Value(std::move(result));
    }
    // Tested after reading, so the thread is read at least once, and once more after the last
    // pause.
    if (std::chrono::steady_clock::now() >= until) {
      break;
    }
    co_await sleep_for(parts_.timing.probe_poll);
  }
  // no_answer takes the place of a reason from the peer, and ready is false, so silence has the
  // same shape as a refusal.
  co_return Value(json::Object{{"missing", Value(json::Array{Value("no_answer")})},
                               {"ready", Value(false)},
                               {"recipient_state", Value(state)}});
}

}  // namespace parlox_client::tools
