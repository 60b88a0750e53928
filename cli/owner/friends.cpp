/*
 * Turns parsed friend subcommands into owner API calls and prints the outcome on the terminal.
 * friend_command_of picks a command struct, run_friend passes it with run to the shared runner,
 * and the session calls the handle overload for that struct's type. Handlers that can widen access
 * ask through owner::widen first and send the change with the client it returns; the others use
 * the session's own client. Failures travel back as error text, while a refusal at the prompt
 * counts as success and changes nothing. The lookups near the end resolve typed names before a
 * change is sent.
 */
#include "cli/owner/friends.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <utility>

#include "cli/owned_agents.hpp"
#include "cli/owner/account.hpp"
#include "cli/owner/runner.hpp"
#include "cli/owner/social.hpp"
#include "client/state/platform.hpp"
#include "proto/brand.hpp"

namespace parlox::friends {
namespace {

namespace fs = std::filesystem;
namespace fc = friend_command;
using owner::explain;
using owner::is_text;
using owner::is_true;
using owner::shown;
using owner::Terminal;
using owner::text;
using parlox_client::owner_api::OwnerApi;
using parlox_proto::json::Array;
using parlox_proto::json::Object;
using parlox_proto::json::Value;
using Outcome = std::expected<void, std::string>;

std::string_view program() { return parlox_proto::brand::current().cli; }

// Gives a view into the caller's text, not a copy, so that text has to live as long as the result
// is used.
std::string_view trimmed(std::string_view typed) {
  return parlox_client::platform::trim_space(typed);
}

boost::asio::awaitable<std::expected<std::string, std::string>> default_level(
    const OwnerApi& client) {
  auto reply = co_await owner::request(client, "GET", std::string(owner::endpoints::kDefaultLevel));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // Copied into a string of its own, because the reply ends with this coroutine.
  co_return std::string(text(*reply, "level"));
}

// The level a new friend gets: the owner's default, which the window names. The typed level
// is only checked, before anything is sent.
boost::asio::awaitable<std::expected<std::string, std::string>> new_friends_level(
    const OwnerApi& client, std::string_view typed) {
  if (auto level = checked_level(typed); !level) {
    co_return std::unexpected(std::move(level.error()));
  }
  // With a default of L2 and a typed L3, the result is L2, and that is what both the window and
  // the request carry.
  co_return co_await default_level(client);
}

std::string not_found(std::string_view who) {
  return fmt::format(
      "没有找到「{}」。对方可能还没注册，或者设置了不让别人找到：请他把用户名或一个 Agent "
      "的地址告诉你",
      who);
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Search& args,
                                       const Terminal& terminal) {
  auto people = co_await search(client, args.query);
  if (!people) {
    co_return std::unexpected(std::move(people.error()));
  }
  // Finding nobody is an answer here, so it is printed and the command succeeds. The same text is
  // an error in chosen, where a person is needed to go on.
  if (people->empty()) {
    fmt::print(terminal.out, "{}。\n", not_found(args.query));
    co_return Outcome{};
  }
  for (const Value& person : *people) {
    fmt::print(terminal.out, "{}\n", describe_person(person));
  }
  // With a single hit there is nothing to choose between, so the hint is left out.
  if (people->size() > 1) {
    fmt::print(terminal.out, "加其中一位：{} friend add <用户名>\n", program());
  }
  co_return Outcome{};
}

// The person `who` names: the only exact user name, else the only person found.
std::expected<const Value*, std::string> chosen(const Array& people, std::string_view who,
                                                const Terminal& terminal) {
  // The result points into `people`, so the caller has to keep that array alive. Example: for the
  // typed " ann " and the user names "ann" and "anna", trimming leaves one exact match, and "ann"
  // is taken although two people were found.
  const Value* exact = nullptr;
  std::size_t exact_count = 0;
  for (const Value& person : people) {
    if (is_text(person, "username") && text(person, "username") == trimmed(who)) {
      exact = &person;
      ++exact_count;
    }
  }
  if (exact_count == 1) {
    return exact;
  }
  // Covers a search that matched on something other than the user name, such as an Agent's
  // address: one hit is clear enough without an exact match.
  if (exact_count == 0 && people.size() == 1) {
    return &people.front();
  }
  if (people.empty()) {
    return std::unexpected(not_found(who));
  }
  // Reached with several people and either no exact user name or more than one. They are listed
  // and the command fails, so that a friend request is not sent to a guess.
  fmt::print(terminal.out, "「{}」对上了好几个人：\n", who);
  for (const Value& person : people) {
    fmt::print(terminal.out, "{}\n", describe_person(person));
  }
  return std::unexpected(
      fmt::format("请确认是哪一位，再用他的用户名加：{} friend add <用户名>", program()));
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Add& args,
                                       const Terminal& terminal) {
  // The level is settled before the search and the window, because the same value is named in the
  // question and sent in the body. What the owner agrees to is therefore what goes out.
  auto level = co_await new_friends_level(client, args.level);
  if (!level) {
    co_return std::unexpected(std::move(level.error()));
  }
  auto people = co_await search(client, args.who);
  if (!people) {
    co_return std::unexpected(std::move(people.error()));
  }
  auto person = chosen(*people, args.who, terminal);
  if (!person) {
    co_return std::unexpected(std::move(person.error()));
  }
  // Ends before the window, so the owner is not asked to confirm a friendship that already exists.
  if (is_true(**person, "friend")) {
    std::fputs("你们已经是好友了。\n", terminal.out);
    co_return Outcome{};
  }
  // The result has three outcomes: an error, an empty value when the owner says no, and a client
  // when the owner says yes. The request below has to go through that client, not through
  // `client`. describe_person starts its line with two blanks for lists, hence the trimming inside
  // the sentence.
  auto confirmed = co_await owner::widen(
      fmt::format("和 {} 加为好友？\n对方同意之后，你名下的全部 Agent（包括以后新接入的）都可以和"
                  "对方名下的 Agent 往来，你这一边给对方的等级是 {}（{}）。这个等级覆盖全部 "
                  "Agent 和工作区，以后可单独调整这位好友的等级。",
                  trimmed(describe_person(**person)), *level, meaning(*level)),
      client, terminal);
  if (!confirmed) {
    co_return std::unexpected(std::move(confirmed.error()));
  }
  if (!*confirmed) {
    std::fputs("没有发出。\n", terminal.out);
    co_return Outcome{};
  }
  // Sends the user name of the person found, not what was typed, so an Agent address typed by the
  // owner is already resolved to its owner here.
  Object body{{"to", Value(text(**person, "username"))}, {"level", Value(*level)}};
  // Without a note the key is left out altogether instead of being sent empty.
  if (args.note) {
    body.push_back({"note", Value(*args.note)});
  }
  auto sent = co_await owner::request(
      **confirmed, "POST", std::string(owner::endpoints::kFriendRequests), Value(std::move(body)));
  if (!sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // The node answers "accepted" when the other side had already asked, which makes this request a
  // consent. That reply is read through "friend", the pending one through "to" and "id".
  if (text(*sent, "status") == "accepted") {
    fmt::print(terminal.out, "{} 之前已经向你发了好友请求，这次就是同意：你们现在是好友了。\n",
               shown(*sent, "friend"));
  } else {
    fmt::print(terminal.out,
               "已经向 {} 发出好友请求（编号 {}），等对方同意。对方名下的 Agent 会收到通知。\n",
               shown(*sent, "to"), shown(*sent, "id"));
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Requests&,
                                       const Terminal& terminal) {
  auto reply =
      co_await owner::request(client, "GET", std::string(owner::endpoints::kFriendRequests));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  const Array& incoming = owner::list(*reply, "incoming");
  const Array& outgoing = owner::list(*reply, "outgoing");
  // Both directions have to be empty; a list with only outgoing requests is still printed.
  if (incoming.empty() && outgoing.empty()) {
    std::fputs("没有等着答复的好友请求。\n", terminal.out);
    co_return Outcome{};
  }
  for (const Value& request : incoming) {
    const std::string from = shown(request, "from");
    std::string label = from;
    // The nickname is shown only together with a name. A request that has just a nickname keeps
    // the plain "from" label.
    if (is_text(request, "from_name") && is_text(request, "from_nickname")) {
      label = fmt::format("{}（{}，昵称 {}）", from, shown(request, "from_name"),
                          shown(request, "from_nickname"));
    } else if (is_text(request, "from_name")) {
      label = fmt::format("{}（{}）", from, shown(request, "from_name"));
    }
    fmt::print(terminal.out, "{} 想加你为好友（对方那一边给你的 Agent {}）\n", label,
               shown(request, "level"));
    if (is_text(request, "note")) {
      fmt::print(terminal.out, "  附言（对方写的）：{}\n", shown(request, "note"));
    }
    // Prints `from` and not the decorated label, because the line is meant to be typed back and
    // find_request matches on the "from" field.
    fmt::print(terminal.out, "  同意：{0} friend accept {1}　拒绝：{0} friend decline {1}\n",
               program(), from);
  }
  for (const Value& request : outgoing) {
    fmt::print(terminal.out, "你向 {} 发出的好友请求，等对方答复（编号 {}）\n",
               shown(request, "to"), shown(request, "id"));
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Accept& args,
                                       const Terminal& terminal) {
  // As in `add`, a badly typed level stops the command before any request, and the level read here
  // is used for both the question and the body.
  auto level = co_await new_friends_level(client, args.level);
  if (!level) {
    co_return std::unexpected(std::move(level.error()));
  }
  // Looks only among incoming requests: the owner's own outgoing request cannot be accepted from
  // this side.
  auto request = co_await find_request(client, args.request, true);
  if (!request) {
    co_return std::unexpected(std::move(request.error()));
  }
  auto confirmed = co_await owner::widen(
      fmt::format("和 {} 加为好友？\n你名下的全部 Agent（包括以后新接入的）都可以和对方名下的 "
                  "Agent 往来，你这一边给对方的等级是 {}（{}）。",
                  shown(*request, "from"), *level, meaning(*level)),
      client, terminal);
  if (!confirmed) {
    co_return std::unexpected(std::move(confirmed.error()));
  }
  if (!*confirmed) {
    std::fputs("没有同意，请求还在。\n", terminal.out);
    co_return Outcome{};
  }
  // The endpoint takes the id from the request found, since the owner may have typed a user name
  // instead of an id.
  auto accepted = co_await owner::request(
      **confirmed, "POST", owner::endpoints::friend_request_accept(text(*request, "id")),
      Value(Object{{"level", Value(*level)}}));
  if (!accepted) {
    co_return std::unexpected(std::move(accepted.error()));
  }
  const std::string new_friend = shown(*accepted, "friend");
  fmt::print(terminal.out, "你和 {} 现在是好友了：你给对方 {}，对方给你 {}。\n", new_friend,
             shown(*accepted, "my_level"), shown(*accepted, "their_level"));
  // The alias is a second request, made after the acceptance because it needs the friend's name
  // from that reply. If it fails, the command reports an error, but the friendship is already made
  // and announced.
  if (args.alias) {
    auto named = co_await owner::request(**confirmed, "PUT",
                                         owner::endpoints::friend_of(text(*accepted, "friend")),
                                         Value(Object{{"alias", Value(*args.alias)}}));
    if (!named) {
      co_return std::unexpected(std::move(named.error()));
    }
    fmt::print(terminal.out, "你给对方起的名字是「{}」。\n", *args.alias);
  }
  fmt::print(terminal.out,
             "要让某个 Agent 不参加：{0} friend exclude <它的名字> --from {1}；看谁能跟谁往来：{0} "
             "friend list\n",
             program(), new_friend);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Decline& args,
                                       const Terminal& terminal) {
  auto request = co_await find_request(client, args.request, true);
  // This branch is taken for any failure of the first lookup, and if the second one fails too, its
  // error is the one reported.
  if (!request) {
    // Not addressed to the owner: perhaps the owner's own request, to be withdrawn.
    request = co_await find_request(client, args.request, false);
    if (!request) {
      co_return std::unexpected(std::move(request.error()));
    }
  }
  // One endpoint serves both cases, turning down an incoming request and withdrawing an outgoing
  // one. Neither gives access, so there is no window.
  auto declined = co_await owner::request(
      client, "POST", owner::endpoints::friend_request_decline(text(*request, "id")));
  if (!declined) {
    co_return std::unexpected(std::move(declined.error()));
  }
  std::fputs("好的，这个好友请求不再有效。\n", terminal.out);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::List&,
                                       const Terminal& terminal) {
  auto reply = co_await owner::request(client, "GET", std::string(owner::endpoints::kFriends));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  const Array& friends = owner::list(*reply, "friends");
  if (friends.empty()) {
    fmt::print(terminal.out,
               "还没有好友。加好友：{} friend add <对方一个 Agent 的地址，或者用户名>\n",
               program());
    co_return Outcome{};
  }
  for (const Value& one : friends) {
    std::string label = shown(one, "username");
    if (is_text(one, "name")) {
      label += " " + shown(one, "name");
    }
    if (is_text(one, "alias")) {
      // The owner's own name for the friend, though as the node hands it back.
      label += fmt::format("（你叫他「{}」）", shown(one, "alias"));
    }
    fmt::print(terminal.out, "{}　你给对方 {}，对方给你 {}\n", label, shown(one, "my_level"),
               shown(one, "their_level"));
    // The order matters: a friend whose old authorization still awaits review is shown as such
    // even if "use_default" is also true. Only when neither flag is set is the level called
    // individually set.
    fmt::print(terminal.out, "  {}\n",
               is_true(one, "authorization_review_required") ? "旧授权待确认"
               : is_true(one, "use_default")                 ? "继承缺省授权"
                                                             : "单独设置");
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Alias& args,
                                       const Terminal& terminal) {
  auto reply = co_await owner::request(client, "PUT", owner::endpoints::friend_of(args.friend_name),
                                       Value(Object{{"alias", Value(args.name)}}));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // The reply decides the message, not the typed name: a text alias means one is now set, anything
  // else is reported as cleared.
  if (is_text(*reply, "alias")) {
    const std::string name = shown(*reply, "alias");
    fmt::print(terminal.out, "{} 现在叫「{}」：对你的 Agent 说\"给{}发个任务\"就能找到他。\n",
               args.friend_name, name, name);
  } else {
    fmt::print(terminal.out, "清掉了 {} 的名字。\n", args.friend_name);
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Remove& args,
                                       const Terminal& terminal) {
  // Removing a friend takes access away, so a plain question on the terminal is enough, and the
  // session's client sends the DELETE. The yes flag is handed to the question; the request is sent
  // only once it reports agreement.
  auto agreed = co_await owner::agreed_on_terminal(
      terminal, fmt::format("删除好友 {}？由好友关系带来的往来全部失效。[y/N] ", args.friend_name),
      args.yes);
  if (!agreed) {
    co_return std::unexpected(std::move(agreed.error()));
  }
  if (!*agreed) {
    std::fputs("没有删除。\n", terminal.out);
    co_return Outcome{};
  }
  auto removed =
      co_await owner::request(client, "DELETE", owner::endpoints::friend_of(args.friend_name));
  if (!removed) {
    co_return std::unexpected(std::move(removed.error()));
  }
  fmt::print(terminal.out, "已删除好友 {}。\n", args.friend_name);
  co_return Outcome{};
}

// Reads the level from the node each time, so after a change it shows what the node now holds and
// not what was sent.
boost::asio::awaitable<Outcome> print_default(const OwnerApi& client, const Terminal& terminal) {
  auto level = co_await default_level(client);
  if (!level) {
    co_return std::unexpected(std::move(level.error()));
  }
  fmt::print(terminal.out, "缺省授权：{}\n", owner::plain(*level));
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Default& args,
                                       const Terminal& terminal) {
  // `default` without a level is a query and stops here, with no window and no write.
  if (!args.level) {
    co_return co_await print_default(client, terminal);
  }
  auto level = checked_level(*args.level);
  if (!level) {
    co_return std::unexpected(std::move(level.error()));
  }
  // The current level is read first so that choosing the same one again costs no window and no
  // write. If the default is L2 and L2 is typed, the command reports that nothing changed and
  // ends.
  auto current =
      co_await owner::request(client, "GET", std::string(owner::endpoints::kDefaultLevel));
  if (!current) {
    co_return std::unexpected(std::move(current.error()));
  }
  if (is_text(*current, "level") && text(*current, "level") == *level) {
    fmt::print(terminal.out, "缺省授权：{}，没有重复修改或验证\n", *level);
    co_return Outcome{};
  }
  auto confirmed = co_await owner::widen(
      fmt::format("缺省授权改为 {}，适用于全部 Agent 和工作区？", *level), client, terminal);
  if (!confirmed) {
    co_return std::unexpected(std::move(confirmed.error()));
  }
  // A refusal prints nothing here, and the old default stays in force.
  if (!*confirmed) {
    co_return Outcome{};
  }
  auto changed =
      co_await owner::request(**confirmed, "PUT", std::string(owner::endpoints::kDefaultLevel),
                              Value(Object{{"level", Value(*level)}}));
  if (!changed) {
    co_return std::unexpected(std::move(changed.error()));
  }
  co_return co_await print_default(client, terminal);
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Level& args,
                                       const Terminal& terminal) {
  // The checked value is used from here on in the window, the body and the final message, so all
  // three name the same level.
  auto level = checked_level(args.level);
  if (!level) {
    co_return std::unexpected(std::move(level.error()));
  }
  auto confirmed = co_await owner::widen(fmt::format("把你给好友 {} 的 Agent 的等级改成 {}（{}）？",
                                                     args.friend_name, *level, meaning(*level)),
                                         client, terminal);
  if (!confirmed) {
    co_return std::unexpected(std::move(confirmed.error()));
  }
  if (!*confirmed) {
    std::fputs("没有改。\n", terminal.out);
    co_return Outcome{};
  }
  // Sends only "level" to the endpoint that also takes the alias and the default flag, so each
  // command names just the field it changes.
  auto changed =
      co_await owner::request(**confirmed, "PUT", owner::endpoints::friend_of(args.friend_name),
                              Value(Object{{"level", Value(*level)}}));
  if (!changed) {
    co_return std::unexpected(std::move(changed.error()));
  }
  fmt::print(terminal.out, "你给 {} 的等级现在是 {}。\n", args.friend_name, *level);
  co_return Outcome{};
}

// Going back to the default can raise what the friend may do, if the default is above the level
// set individually, so it goes through the window too.
boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Inherit& args,
                                       const Terminal& terminal) {
  auto confirmed = co_await owner::widen(fmt::format("让 {} 恢复使用缺省授权？", args.friend_name),
                                         client, terminal);
  if (!confirmed) {
    co_return std::unexpected(std::move(confirmed.error()));
  }
  if (!*confirmed) {
    co_return Outcome{};
  }
  auto changed =
      co_await owner::request(**confirmed, "PUT", owner::endpoints::friend_of(args.friend_name),
                              Value(Object{{"use_default", Value(true)}}));
  if (!changed) {
    co_return std::unexpected(std::move(changed.error()));
  }
  fmt::print(terminal.out, "{} 已使用缺省授权。\n", args.friend_name);
  co_return Outcome{};
}

// `exclude` and `only` take access away: no window.
boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Exclude& args,
                                       const Terminal& terminal) {
  auto agent = co_await my_agent(client, args.agent);
  if (!agent) {
    co_return std::unexpected(std::move(agent.error()));
  }
  Object rule{{"agent", Value(*agent)}, {"exclude", Value(true)}};
  // Without `from` the rule carries no "friend" key, which makes it apply to every friend, as the
  // message below says.
  if (args.from) {
    rule.push_back({"friend", Value(*args.from)});
  }
  auto sent = co_await owner::request(client, "POST", std::string(owner::endpoints::kFriendRules),
                                      Value(std::move(rule)));
  if (!sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  if (args.from) {
    fmt::print(terminal.out, "{} 不再参加和 {} 的往来（两个方向都不行）。\n", *agent, *args.from);
  } else {
    fmt::print(terminal.out, "{} 不再参加和任何好友的往来（两个方向都不行）。\n", *agent);
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Only& args,
                                       const Terminal& terminal) {
  auto agent = co_await my_agent(client, args.agent);
  if (!agent) {
    co_return std::unexpected(std::move(agent.error()));
  }
  Array with;
  std::string names;
  for (const std::string& address : args.with) {
    // The separator is chosen before the address is added, so the first name gets none: two
    // addresses A and B give "A、B".
    names += with.empty() ? "" : "、";
    names += address;
    with.emplace_back(address);
  }
  auto sent = co_await owner::request(client, "POST", std::string(owner::endpoints::kFriendRules),
                                      Value(Object{{"agent", Value(*agent)},
                                                   {"friend", Value(args.friend_name)},
                                                   {"only", Value(std::move(with))}}));
  if (!sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  fmt::print(terminal.out, "{} 和 {} 那边只跟 {} 往来。\n", *agent, args.friend_name, names);
  co_return Outcome{};
}

// The reply's "removed" when it is a whole number of at least 0 that fits in 64 bits; else 0.
// The reset is done whatever the node counts: an unusable count is no reason to fail.
std::uint64_t removed_count(const Value& reply) {
  const Value* removed = reply.get("removed");
  const double* n = removed != nullptr ? removed->if_number() : nullptr;
  // The null test comes first because the others read the number. The floor comparison drops
  // fractions and NaN, and the upper bound is 2 to the power of 64, the first value the cast could
  // not hold. So 3.0 gives 3, while 2.5, -1 and infinity give 0.
  if (n == nullptr || *n < 0 || std::floor(*n) != *n || *n >= 18446744073709551616.0) {
    return 0;
  }
  return static_cast<std::uint64_t>(*n);
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const fc::Reset& args,
                                       const Terminal& terminal) {
  auto agent = co_await my_agent(client, args.agent);
  if (!agent) {
    co_return std::unexpected(std::move(agent.error()));
  }
  // Unlike `exclude` and `only`, a reset opens access again, so it needs the window. The question
  // differs by scope: one friend's rules, or all of them.
  auto confirmed = co_await owner::widen(
      args.friend_name
          ? fmt::format("清掉 {} 针对 {} 的规则，让它和对方的全部 Agent 往来？", *agent,
                        *args.friend_name)
          : fmt::format("清掉 {} 的全部好友规则，让它和所有好友的全部 Agent 往来？", *agent),
      client, terminal);
  if (!confirmed) {
    co_return std::unexpected(std::move(confirmed.error()));
  }
  if (!*confirmed) {
    std::fputs("没有改。\n", terminal.out);
    co_return Outcome{};
  }
  Object body{{"agent", Value(*agent)}};
  // Mirrors the question above: with no friend named, the key is omitted and the reset covers all
  // friends.
  if (args.friend_name) {
    body.push_back({"friend", Value(*args.friend_name)});
  }
  auto reply =
      co_await owner::request(**confirmed, "POST", std::string(owner::endpoints::kFriendRulesReset),
                              Value(std::move(body)));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  fmt::print(terminal.out, "清掉了 {} 条规则，{} 回到缺省。\n", removed_count(*reply), *agent);
  co_return Outcome{};
}

}  // namespace

// Maps the subcommand name to its struct without checking the values; levels and names are checked
// later by the handlers. A new subcommand needs a branch here and a handle overload for its
// struct.
std::expected<FriendCommand, std::string> friend_command_of(const args::Matches& m) {
  // Turns an absent argument into an empty string. Fields where absence has a meaning of its own,
  // such as the level of `default` or the friend of `reset`, call m.one directly to keep the
  // optional.
  const auto one = [&](std::string_view id) { return m.one(id).value_or(""); };
  if (m.name == "default") {
    return fc::Default{m.one("level")};
  }
  if (m.name == "inherit") {
    return fc::Inherit{one("friend")};
  }
  if (m.name == "search") {
    return fc::Search{one("query")};
  }
  if (m.name == "add") {
    return fc::Add{one("who"), m.one("level").value_or("L1"), m.one("note"), m.has("yes")};
  }
  if (m.name == "requests") {
    return fc::Requests{};
  }
  if (m.name == "accept") {
    return fc::Accept{one("request"), m.one("level").value_or("L1"), m.one("alias"), m.has("yes")};
  }
  if (m.name == "decline") {
    return fc::Decline{one("request")};
  }
  if (m.name == "list") {
    return fc::List{};
  }
  if (m.name == "level") {
    return fc::Level{one("friend"), one("level")};
  }
  if (m.name == "alias") {
    return fc::Alias{one("friend"), one("name")};
  }
  if (m.name == "remove") {
    return fc::Remove{one("friend"), m.has("yes")};
  }
  if (m.name == "exclude") {
    return fc::Exclude{one("agent"), m.one("from")};
  }
  if (m.name == "only") {
    return fc::Only{one("agent"), one("friend"), m.all("with")};
  }
  if (m.name == "reset") {
    return fc::Reset{one("agent"), m.one("friend")};
  }
  // Reached when no name above matches; the text then goes to the runner as the command's error.
  return std::unexpected(fmt::format("unrecognized subcommand '{}'", m.name));
}

boost::asio::awaitable<Outcome> run(fs::path home, parlox_client::config::Settings settings,
                                    FriendCommand command, const Terminal& terminal,
                                    owner::AppCells app) {
  // Home, settings and command are moved on, so they must not be used here afterwards. The generic
  // lambda lets overload resolution pick the handler from the type of `args`; it returns the
  // handler's coroutine without awaiting it, so the references have to stay valid until that has
  // finished.
  return owner::with_session(std::move(home), std::move(settings), std::move(command), terminal,
                             app, [](const OwnerApi& client, const auto& args, const Terminal& to) {
                               return handle(client, args, to);
                             });
}

std::expected<void, std::string> run_friend(const fs::path& home, const args::Matches& matches,
                                            boost::asio::io_context* runtime) {
  // The parse result is passed on whole, error included, so there is no separate failure path
  // here.
  return owner::run_command(home, friend_command_of(matches), runtime, run);
}

boost::asio::awaitable<std::expected<Array, std::string>> search(const OwnerApi& client,
                                                                 std::string_view query) {
  auto reply = co_await owner::request(client, "GET", owner::endpoints::people(query));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // The result is an Array of its own and stays valid after the reply is gone, which chosen relies
  // on for its pointer.
  co_return owner::list(*reply, "people");
}

boost::asio::awaitable<std::expected<Value, std::string>> find_request(const OwnerApi& client,
                                                                       std::string_view request,
                                                                       bool incoming) {
  auto reply =
      co_await owner::request(client, "GET", std::string(owner::endpoints::kFriendRequests));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // Only the comparison uses the trimmed text; the error below repeats the request as it was
  // typed.
  const std::string_view wanted = trimmed(request);
  const std::string_view party = incoming ? "from" : "to";
  for (const Value& item : owner::list(*reply, incoming ? "incoming" : "outgoing")) {
    // Either the id or the other party's name will do, and the first match in the node's order
    // wins. With `incoming` true, a typed "ann" matches an entry whose "from" is "ann"; with
    // false, "to" is compared instead.
    if ((is_text(item, "id") && text(item, "id") == wanted) ||
        (is_text(item, party) && text(item, party) == wanted)) {
      // Hands back a copy, since the list belongs to the reply, which ends with this coroutine.
      co_return item;
    }
  }
  co_return std::unexpected(fmt::format(
      "没有这个等着答复的好友请求：{}。用 {} friend requests 查看", request, program()));
}

std::string describe_person(const Value& person) {
  std::string line = "  " + shown(person, "username");
  if (is_text(person, "name")) {
    line += "　" + shown(person, "name");
  }
  if (is_text(person, "nickname")) {
    line += fmt::format("（昵称 {}）", shown(person, "nickname"));
  }
  // At most one remark is added, and friendship comes first: someone who is already a friend is
  // not also shown as having a request open.
  if (is_true(person, "friend")) {
    line += "　已经是好友";
  } else if (is_true(person, "requested")) {
    line += "　你已经发过请求";
  } else if (is_true(person, "asked_me")) {
    line += "　他在等你答复";
  }
  return line;
}

std::expected<std::string, std::string> checked_level(std::string_view typed) {
  // The shared parser does the checking, with this command's own error text for a bad level.
  // Callers should go on with the returned string instead of the typed one.
  return owner::level_from(typed, '1', kBadLevel);
}

// Wording for the confirmation windows. L1 has no branch and takes the last line, as does any
// other text, so a new level needs its own branch to be described correctly.
std::string_view meaning(std::string_view level) {
  if (level == "L2") {
    return "修改文件";
  }
  if (level == "L3") {
    return "执行命令";
  }
  if (level == "L4") {
    return "完整开发与联网，覆盖所有已配置工作区";
  }
  return "只读任务";
}

boost::asio::awaitable<std::expected<std::string, std::string>> my_agent(const OwnerApi& client,
                                                                         std::string_view agent) {
  const std::string_view wanted = trimmed(agent);
  // A text with an "@" counts as a full address and is returned without asking the node, so
  // whether the owner has such an Agent is not checked here.
  if (wanted.find('@') != std::string_view::npos) {
    co_return std::string(wanted);
  }
  auto agents = co_await agents::owned_agents(client);
  if (!agents) {
    co_return std::unexpected(explain(std::move(agents.error())));
  }
  // All matches are collected instead of stopping at the first, because one name can belong to
  // several of the owner's Agents and a rule must not land on an arbitrary one.
  std::vector<std::string> found;
  for (const agents::OwnedAgent& mine : *agents) {
    if (mine.name() == wanted) {
      found.push_back(mine.address);
    }
  }
  if (found.empty()) {
    co_return std::unexpected(
        fmt::format("你名下没有叫 {} 的 Agent。用 {} agent list --all 查看", wanted, program()));
  }
  // Two matches end in an error that asks for the full address, which then takes the short way
  // above.
  if (found.size() > 1) {
    co_return std::unexpected(fmt::format("你名下有好几个叫 {} 的 Agent，请写完整的地址", wanted));
  }
  // Exactly one address is left at this point, so taking the front is valid.
  co_return std::move(found.front());
}

}  // namespace parlox::friends
