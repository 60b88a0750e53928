/*
 * Answers an agent's tool calls: it finds the handler for a name, runs it and attaches the unread
 * summary to the result. Tools::call is the entry; it passes an empty optional down through
 * dispatch so that call_whoami can fill in the summary from its own store read, and reads the
 * summary itself when the optional comes back empty. The directory handlers send requests to the
 * node under parts_.identity and turn failures into ToolErrors, except that call_workspaces
 * reports a network failure as a result of unknown status. A recipient written as a person's name
 * goes from recipient to choose, which matches contacts, filters them by grant level and yields an
 * address, a list of candidates or an error.
 */
#include "client/tools/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "client/async/blocking.hpp"
#include "client/state/log.hpp"
#include "client/tools/arguments.hpp"
#include "client/tools/members.hpp"
#include "proto/address.hpp"
#include "proto/brand.hpp"
#include "proto/id.hpp"
#include "proto/time.hpp"

namespace parlox_client::tools {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using error::Error;
using json::Value;

namespace {

constexpr std::string_view kModule = "parlox_client::tools";

// Tells the agent that the network did not confirm the outcome: look it up under the same id and,
// if it is not there, resend this same request without making a new id. It relies on
// call_workspaces returning both "id" and "request" beside it.
constexpr std::string_view kWorkspacesUnknown =
    "网络未确认结果。用同一 id 查询；若不存在，复用此请求重试，不要生成新编号。";
// Tells the agent that nothing was sent and that the user, not the agent, must pick from the
// candidates. The details it asks the agent to list are the ones candidate() copies out, so change
// the two together.
constexpr std::string_view kChooseNote =
    "这个人名下有好几个可以联系的 Agent，这次什么都没有发出去。把候选逐个列给用户（地址、运行时、"
    "在不在线、名片里说它擅长什么），请用户选一个，再用选中的地址重新调用。不要替用户选。";

// The cast matters because a negative char, such as a byte of UTF-8 text, is undefined behaviour
// when passed to std::isspace.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') {
      out += c;
    }
  }
  return out;
}

// Compares `person`, which recipient has already trimmed, with one contact in three ways: the
// trimmed owner, alias or nickname; the owner's name with spaces dropped on both sides, so
// "zhangsan" finds "Zhang San"; and the part of the address between the first dot and the "@".
// Each comparison needs the whole text, so a prefix does not match.
bool matches(const Value& entry, std::string_view person) {
  for (std::string_view key : {"owner", "owner_alias", "owner_nickname"}) {
    if (auto text = text_member(entry, key); text && equal_ignoring_case(trim(*text), person)) {
      return true;
    }
  }
  if (auto name = text_member(entry, "owner_name");
      name && equal_ignoring_case(without_spaces(*name), without_spaces(person))) {
    return true;
  }
  if (auto address = text_member(entry, "address")) {
    const auto at = address->find('@');
    const auto dot = address->find('.');
    if (at != std::string_view::npos && dot < at &&
        equal_ignoring_case(trim(address->substr(dot + 1, at - dot - 1)), person)) {
      return true;
    }
  }
  return false;
}

// What a granted level text allows: "L1" to "L4" up to that number, anything else only 0.
bool covers(std::string_view granted, std::uint8_t level) {
  static constexpr std::array<std::string_view, 4> kLevels = {"L1", "L2", "L3", "L4"};
  std::uint8_t top = 0;
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    if (granted == kLevels[i]) {
      // The index is one less than the level: "L3" sits at 2 and gives 3, which covers levels 0 to
      // 3.
      top = static_cast<std::uint8_t>(i + 1);
    }
  }
  return level <= top;
}

// Whether the contact lets this agent do something of `level`. Level 0 skips the outbound-only
// check but still needs "granted_to_me" with a text "level". The two flags count only when they
// are booleans, so a missing "outbound_only" does not block and a missing "in_force" leaves the
// grant standing.
bool usable(const Value& entry, std::uint8_t level) {
  if (level > 0) {
    const Value* outbound = entry.get("outbound_only");
    if (outbound != nullptr && outbound->if_bool() != nullptr && *outbound->if_bool()) {
      return false;
    }
  }
  const Value* granted = entry.get("granted_to_me");
  if (granted == nullptr) {
    return false;
  }
  const Value* in_force = granted->get("in_force");
  if (in_force != nullptr && in_force->if_bool() != nullptr && !*in_force->if_bool()) {
    return false;
  }
  auto granted_level = text_member(*granted, "level");
  return granted_level && covers(*granted_level, level);
}

// One entry of the choice shown to the user. Members the contact lacks are given as null, so each
// candidate has the same shape.
Value candidate(const Value& entry) {
  const Value* granted = entry.get("granted_to_me");
  const Value* card = entry.get("card");
  return Value(json::Object{
      {"address", member_or_null(entry, "address")},
      {"level", granted != nullptr ? member_or_null(*granted, "level") : Value()},
      {"runtime", member_or_null(entry, "runtime")},
      {"state", member_or_null(entry, "state")},
      {"summary", card != nullptr ? member_or_null(*card, "summary") : Value()},
  });
}

}  // namespace

std::expected<Resolved, ToolError> choose(std::string_view person, const Value& contacts,
                                          std::uint8_t level) {
  // These pointers refer into `contacts`, which the caller keeps alive for the whole call. A reply
  // without a "contacts" array leaves the list empty and ends as "unknown_person".
  std::vector<const Value*> matching;
  const Value* list = contacts.get("contacts");
  if (list != nullptr && list->if_array() != nullptr) {
    for (const Value& entry : *list->if_array()) {
      const auto kind = text_member(entry, "kind");
      if (kind && *kind == "agent" && matches(entry, person)) {
        matching.push_back(&entry);
      }
    }
  }
  if (matching.empty()) {
    return std::unexpected(ToolError(
        "unknown_person",
        fmt::format("no friend or contact is called {}; check parlox_contacts. If they are not a "
                    "friend yet, the user can add them with `parlox friend add`",
                    person)));
  }
  // Matching and filtering are separate passes so that a person who is unknown and one whose
  // agents may not do this get different errors.
  std::vector<const Value*> usable_ones;
  for (const Value* entry : matching) {
    if (usable(*entry, level)) {
      usable_ones.push_back(entry);
    }
  }
  if (usable_ones.empty()) {
    return std::unexpected(ToolError(
        "grant_insufficient",
        fmt::format("{} has agents, but none of them currently lets this agent do that", person)));
  }
  // Matches that were filtered out do not count here: a person with five agents, one of them
  // usable, needs no choice.
  if (usable_ones.size() == 1) {
    return Resolved(std::string(text_member(*usable_ones.front(), "address").value_or("")));
  }
  json::Array candidates;
  for (const Value* entry : usable_ones) {
    candidates.push_back(candidate(*entry));
  }
  return Resolved(Value(json::Object{
      {"candidates", Value(std::move(candidates))},
      {"note", Value(parlox_proto::brand::rebrand(kChooseNote, parlox_proto::brand::current()))},
      {"person", Value(std::string(person))},
      {"status", Value(std::string("choose_agent"))},
  }));
}

// make_shared needs the complete BlockingPool, which the header only forward-declares, so the
// constructor is defined here.
Tools::Tools(ToolsParts parts)
    : parts_(std::move(parts)), pool_(std::make_shared<async::BlockingPool>(1)) {}

Tools::~Tools() = default;

Value Tools::whoami() const {
  return Value(json::Object{
      {"address", Value(parts_.agent)},
      {"connection", Value(connection::state_text(parts_.link.get()))},
      {"runtime", Value(parts_.runtime)},
  });
}

namespace {

// The unread summary of `agent`, read on `c` (inside the caller's job).
std::expected<Value, Error> unread_summary(store::Connection& c, const std::string& agent) {
  // A failure in this or either later query fails the whole summary; partial figures are not
  // returned.
  auto figures = mailbox::unread_on(c, agent);
  if (!figures) {
    return std::unexpected(figures.error());
  }
  json::Array from;
  for (const std::string& peer : figures->peers) {
    from.emplace_back(peer);
  }
  Value oldest;
  if (figures->earliest_at) {
    // Clamping to 0 keeps a negative time from wrapping to a huge unsigned value. If the time
    // cannot be converted, "oldest_at" stays null, as it does when there is no earliest message.
    if (auto at = parlox_proto::time::Timestamp::from_millis(
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, *figures->earliest_at)))) {
      oldest = Value(at->to_string());
    }
  }
  json::Object summary{{"count", Value(figures->count)},
                       {"from", Value(std::move(from))},
                       {"oldest_at", std::move(oldest)}};
  auto groups = c.query(kUnreadExtras[0], {agent});
  if (!groups) {
    return std::unexpected(groups.error());
  }
  // "groups" is left out when no group has unread messages. Group peers are counted by their own
  // query, in addition to the overall figures above.
  if (!groups->empty()) {
    json::Object by_group;
    for (const auto& row : *groups) {
      const auto* peer = std::get_if<std::string>(&row.values().at(0).variant());
      const auto* count = std::get_if<std::int64_t>(&row.values().at(1).variant());
      if (peer != nullptr && count != nullptr) {
        by_group.push_back(json::Member{*peer, Value(*count)});
      }
    }
    put(summary, "groups", Value(std::move(by_group)));
  }
  auto reports = c.query(kUnreadExtras[1], {agent});
  if (!reports) {
    return std::unexpected(reports.error());
  }
  if (!reports->empty()) {
    const auto* count = std::get_if<std::int64_t>(&reports->front().values().at(0).variant());
    // count(*) returns a row even when nothing matches, so the zero has to be tested to leave the
    // member out.
    if (count != nullptr && *count > 0) {
      put(summary, "follow_up_reports", Value(*count));
    }
  }
  return Value(std::move(summary));
}

}  // namespace

store::Async<Value> Tools::unread() const {
  // The local handle lives in the coroutine frame across the await. The job also uses `this`, so
  // the Tools must outlive the read; AgentToolSet::call holds a shared_ptr for that.
  store::Store pool = parts_.store;
  co_return co_await pool.read(
      [this](store::Connection& c) { return unread_summary(c, parts_.agent); });
}

asio::awaitable<Outcome> Tools::call(std::string name, Value arguments) {
  std::optional<Summary> summary;
  // `name` and `arguments` are passed on by reference and stay valid because this frame owns them
  // until the handler finishes.
  Outcome result = co_await dispatch(name, arguments, summary);
  if (!result || result->if_object() == nullptr) {
    co_return result;
  }
  // Reading after the handler has finished means the figures include whatever it changed in the
  // store.
  if (!summary) {
    summary = co_await unread();
  }
  // The optional is filled by now; this tests the expected inside it, and `**summary` below
  // reaches the value.
  if (!*summary) {
    log::event(spdlog::level::err, kModule, "the unread summary could not be read",
               {log::field("agent", parts_.agent), log::field("tool", name),
                log::field("error", summary->error().display())});
    co_return result;
  }
  put(*result->if_object(), "unread", std::move(**summary));
  co_return result;
}

asio::awaitable<Outcome> Tools::call_whoami(std::optional<Summary>& summary) const {
  Value me = whoami();
  store::Store pool = parts_.store;
  // The Agent's row and the unread summary are one read of the store.
  auto row = co_await pool.read([&](store::Connection& c) {
    // The summary is read only once the row query has succeeded. A failed summary is stored as an
    // error and left for call to log, so it does not fail whoami.
    auto found = store::agent_on(c, parts_.agent);
    if (found) {
      summary.emplace(unread_summary(c, parts_.agent));
    }
    return found;
  });
  if (!row) {
    summary.reset();
    co_return std::unexpected(ToolError::from(row.error()));
  }
  // A store without a row for this agent reports false rather than an error.
  put(*me.if_object(), "outbound_only", Value(*row && (*row)->outbound_only));
  co_return me;
}

asio::awaitable<Outcome> Tools::dispatch(const std::string& name, const Value& arguments,
                                         std::optional<Summary>& summary) {
  if (name == "parlox_whoami") {
    co_return co_await call_whoami(summary);
  }
  if (name == "parlox_workspaces") {
    co_return co_await call_workspaces(arguments);
  }
  if (name == "parlox_contacts") {
    co_return co_await listing("/v0/contacts");
  }
  if (name == "parlox_groups") {
    co_return co_await listing("/v0/groups");
  }
  if (name == "parlox_leave_group") {
    co_return co_await call_leave_group(arguments);
  }
  using Handler = asio::awaitable<Outcome> (Tools::*)(const Value&) const;
  // Tools whose handler is a const member taking just the arguments need only a row here. The ones
  // above are handled apart because whoami fills the summary, workspaces takes its arguments by
  // value and the listings take a path.
  static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
      {"parlox_send", &Tools::call_send_text},
      {"parlox_send_task", &Tools::call_send_task},
      {"parlox_answer_input", &Tools::call_answer_input},
      {"parlox_cancel_task", &Tools::call_cancel_task},
      {"parlox_probe", &Tools::call_probe},
      {"parlox_wait", &Tools::call_wait},
      {"parlox_inbox", &Tools::call_inbox},
      {"parlox_read_thread", &Tools::call_read_thread},
      {"parlox_list_threads", &Tools::call_list_threads},
      {"parlox_get_attachment", &Tools::call_get_attachment},
  };
  for (const auto& [tool, handler] : kHandlers) {
    if (tool == name) {
      co_return co_await (this->*handler)(arguments);
    }
  }
  co_return std::unexpected(
      ToolError("unknown_tool", fmt::format("there is no tool named {}", name)));
}

asio::awaitable<Outcome> Tools::call_workspaces(Value arguments) const {
  // Other operations than "status" get a generated id here, before sending, so that a request
  // whose outcome is lost can be looked up or repeated under it. An "id" that is present but null
  // counts as given, and arguments that are not an object are sent unchanged.
  if (json::Object* object = arguments.if_object()) {
    const Value* op = arguments.get("op");
    const bool status = op != nullptr && op->if_string() != nullptr && *op->if_string() == "status";
    if (arguments.get("id") == nullptr && !status) {
      auto id = parlox_proto::id::Ulid::generate();
      if (!id) {
        co_return std::unexpected(ToolError("invalid_arguments", id.error().message()));
      }
      put(*object, "id", Value(id->to_string()));
    }
  }
  auto reply = co_await parts_.node.send(parts_.identity, "POST", "/v0/workspaces",
                                         node::write_body(arguments));
  if (reply) {
    co_return std::move(*reply);
  }
  // The node may have carried out the request even though no answer came, so this is a result and
  // not an error. "request" holds the arguments as sent, including a generated id.
  if (reply.error().kind() == Error::Kind::kNetwork) {
    co_return Value(json::Object{
        {"id", member_or_null(arguments, "id")},
        {"message", Value(std::string(kWorkspacesUnknown))},
        {"request", arguments},
        {"status", Value(std::string("unknown"))},
    });
  }
  co_return std::unexpected(ToolError::from(reply.error()));
}

asio::awaitable<Outcome> Tools::listing(std::string path) const {
  auto reply = co_await parts_.node.get(parts_.identity, std::move(path));
  if (!reply) {
    co_return std::unexpected(ToolError::from(reply.error()));
  }
  if (json::Object* object = reply->if_object()) {
    put(*object, "notice", Value(std::string(kPeerNotice)));
  }
  co_return std::move(*reply);
}

asio::awaitable<Outcome> Tools::call_leave_group(const Value& arguments) const {
  auto group = required(arguments, "group");
  if (!group) {
    co_return std::unexpected(group.error());
  }
  // Only a whole, valid group address may become a path segment; it is still encoded so that
  // nothing the agent wrote can change the request's path.
  const auto parsed = parlox_proto::address::GroupAddress::parse(*group);
  // Parsing alone is not enough: the text must also equal the parsed address printed back, so any
  // other spelling the parser might accept is refused before a request is made.
  if (!parsed || parsed->to_string() != *group) {
    co_return std::unexpected(
        ToolError("invalid_arguments", "group must be a group address (grp_…)"));
  }
  auto reply = co_await parts_.node.del(parts_.identity,
                                        "/v0/groups/" + connection::encode_path_segment(*group));
  if (!reply) {
    co_return std::unexpected(ToolError::from(reply.error()));
  }
  co_return Value(json::Object{{"group", member_or_null(*reply, "group")},
                               {"status", member_or_null(*reply, "status")}});
}

asio::awaitable<std::expected<Resolved, ToolError>> Tools::recipient(std::string to,
                                                                     std::uint8_t level) const {
  // The view points into `to`, which is taken by value and so lives in this coroutine's frame
  // across the await below.
  const std::string_view trimmed = trim(to);
  // Addresses and groups are returned without being validated, without asking the node and without
  // using `level`; only names of persons are checked against a grant here.
  if (trimmed.find('@') != std::string_view::npos || trimmed.starts_with("grp_")) {
    co_return Resolved(std::string(trimmed));
  }
  auto contacts = co_await parts_.node.get(parts_.identity, "/v0/contacts");
  if (!contacts) {
    co_return std::unexpected(ToolError::from(contacts.error()));
  }
  co_return choose(trimmed, *contacts, level);
}

}  // namespace parlox_client::tools
