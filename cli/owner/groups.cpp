/*
 * Carries out the `group` subcommands by turning each into requests to the node and printing the
 * result. Parsed matches become one alternative of GroupCommand, with_session supplies a client,
 * and overload resolution picks the `handle` for that alternative. Handlers that take a group
 * first pass it through `resolve`, so that a title becomes an address before a path is built from
 * it, and those that need consent ask before sending the change. A failed step ends the handler
 * with its error text, while a refusal ends it as a success with nothing changed. The handlers
 * keep no state between them; what they print comes from the reply and the arguments.
 */
#include "cli/owner/groups.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "cli/owner/account.hpp"
#include "cli/owner/endpoints.hpp"
#include "cli/owner/runner.hpp"
#include "cli/owner/social.hpp"
#include "client/state/platform.hpp"
#include "proto/brand.hpp"

namespace parlox::groups {
namespace {

namespace fs = std::filesystem;
namespace gc = group_command;
namespace endpoints = owner::endpoints;
using owner::is_text;
using owner::is_true;
using owner::request;
using owner::shown;
using owner::Terminal;
using parlox_client::owner_api::OwnerApi;
using parlox_proto::json::Array;
using parlox_proto::json::Object;
using parlox_proto::json::Value;
using Outcome = std::expected<void, std::string>;

std::string_view program() { return parlox_proto::brand::current().cli; }

// The result is a view, so the typed string must outlive it; callers here pass command fields or
// parameters that stay alive throughout.
std::string_view trimmed(std::string_view typed) {
  return parlox_client::platform::trim_space(typed);
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::List&,
                                       const Terminal& terminal) {
  auto reply = co_await request(client, "GET", std::string(endpoints::kGroups));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // The list is held by reference and may point into the reply, so the reply has to stay in scope
  // until the loop is done.
  const Array& groups = owner::list(*reply, "groups");
  if (groups.empty()) {
    fmt::print(terminal.out,
               "你名下还没有协作组。建一个：{} group create --agent <你的 Agent> --title <标题>\n",
               program());
  }
  for (const Value& group : groups) {
    show(group, terminal.out);
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::Create& args,
                                       const Terminal& terminal) {
  Object body{{"agent", Value(args.agent)}, {"title", Value(args.title)}};
  // The purpose goes out as typed, without the trimming that Edit applies, and the key is left out
  // when the option was not given.
  if (args.purpose) {
    body.push_back({"purpose", Value(*args.purpose)});
  }
  auto made =
      co_await request(client, "POST", std::string(endpoints::kGroups), Value(std::move(body)));
  if (!made) {
    co_return std::unexpected(std::move(made.error()));
  }
  // The reply is itself a group record, so it supplies the address for the invitation hint and
  // also goes straight to show.
  const std::string address = shown(*made, "address");
  fmt::print(terminal.out, "已建组：{}\n", address);
  show(*made, terminal.out);
  fmt::print(terminal.out, "邀请别的 Agent 入组：{} group invite {} <对方的地址>\n", program(),
             address);
  co_return Outcome{};
}

// The question of joining is left to the invited Agent's Owner, so there is no prompt here; the
// reply's invitation number is printed for reference.
boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::Invite& args,
                                       const Terminal& terminal) {
  auto group = co_await resolve(client, args.group);
  if (!group) {
    co_return std::unexpected(std::move(group.error()));
  }
  auto invited = co_await request(client, "POST", endpoints::group_invite(*group),
                                  Value(Object{{"agent", Value(args.agent)}}));
  if (!invited) {
    co_return std::unexpected(std::move(invited.error()));
  }
  fmt::print(terminal.out, "已邀请 {} 加入 {}，等它的 Owner 答复（编号 {}）。\n",
             shown(*invited, "agent"), *group, shown(*invited, "invitation"));
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::Invitations&,
                                       const Terminal& terminal) {
  auto reply = co_await request(client, "GET", std::string(endpoints::kGroupInvitations));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  const Array& invited = owner::list(*reply, "invitations");
  const Array& transfers = owner::list(*reply, "admin_transfers");
  // One reply carries two kinds of pending question. The "nothing pending" line is right only when
  // both lists are empty; testing invitations alone would hide an offered admin role.
  if (invited.empty() && transfers.empty()) {
    std::fputs("没有等你答复的入组邀请。\n", terminal.out);
    co_return Outcome{};
  }
  for (const Value& transfer : transfers) {
    const std::string id = shown(transfer, "id");
    fmt::print(terminal.out,
               "{} 想把协作组「{}」（{}）的管理员交给你（经由你名下的 {}）\n"
               "  接手：{} group take-admin {}\n"
               "  不接：{} group decline-admin {}\n",
               shown(transfer, "by"), shown(transfer, "title"), shown(transfer, "group"),
               shown(transfer, "member"), program(), id, program(), id);
  }
  for (const Value& invitation : invited) {
    show_invitation(invitation, terminal.out);
    const std::string id = shown(invitation, "id");
    // The numbered placeholders let the program name and the id each be passed once although both
    // commands print them.
    fmt::print(terminal.out,
               "  同意：{0} group accept {1}（默认给全体成员 L1）\n"
               "  拒绝：{0} group decline {1}\n",
               program(), id);
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::Accept& args,
                                       const Terminal& terminal) {
  // The level is checked before the first request, so a mistyped one costs no traffic and asks no
  // question.
  auto level = checked_level(args.level);
  if (!level) {
    co_return std::unexpected(std::move(level.error()));
  }
  // The pending list is fetched because the question must name the Agent and the group title, and
  // the command line holds just an id. It also stops an id that is not pending before the user is
  // asked anything.
  auto reply = co_await request(client, "GET", std::string(endpoints::kGroupInvitations));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  const std::string_view id = trimmed(args.invitation);
  // Points into the reply's list, so the reply must neither be moved nor replaced while this is in
  // use.
  const Value* invitation = nullptr;
  for (const Value& item : owner::list(*reply, "invitations")) {
    // The type check comes first so that an item without a text id cannot match a blank argument.
    if (is_text(item, "id") && text(item, "id") == id) {
      invitation = &item;
      break;
    }
  }
  if (invitation == nullptr) {
    co_return std::unexpected(
        fmt::format("没有这个等你答复的入组邀请：{}。用 {} group invitations 查看", args.invitation,
                    program()));
  }
  // The result has two layers: an error means that asking failed, an empty optional means the user
  // refused, and a filled one holds the client to use for the change.
  auto confirmed =
      co_await owner::widen(fmt::format("让 {} 加入协作组「{}」？组内派任务沿用好友授权。",
                                        shown(*invitation, "agent"), shown(*invitation, "title")),
                            client, terminal);
  if (!confirmed) {
    co_return std::unexpected(std::move(confirmed.error()));
  }
  if (!*confirmed) {
    co_return Outcome{};
  }
  // Sent through the client that widen returned, not the one passed in, so that the request
  // carries the confirmation just given.
  auto joined = co_await request(**confirmed, "POST", endpoints::group_invitation_accept(id),
                                 Value(Object{{"level", Value(*level)}}));
  if (!joined) {
    co_return std::unexpected(std::move(joined.error()));
  }
  // The nested group record may be absent; the address then prints as empty text instead of a null
  // pointer being followed.
  const Value* group = joined->get("group");
  fmt::print(terminal.out, "{} 已加入 {}。组内任务统一使用好友授权。\n", shown(*joined, "agent"),
             group != nullptr ? shown(*group, "address") : std::string());
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::Decline& args,
                                       const Terminal& terminal) {
  // Unlike Accept, this neither looks the id up nor asks, so an unknown id shows up as a failed
  // request.
  auto declined = co_await request(client, "POST",
                                   endpoints::group_invitation_decline(trimmed(args.invitation)));
  if (!declined) {
    co_return std::unexpected(std::move(declined.error()));
  }
  std::fputs("已拒绝这个入组邀请。\n", terminal.out);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::Leave& args,
                                       const Terminal& terminal) {
  auto group = co_await resolve(client, args.group);
  if (!group) {
    co_return std::unexpected(std::move(group.error()));
  }
  // Leave and Remove send the same DELETE for a member. They differ in that leaving is done at
  // once, while removing asks first.
  auto left = co_await request(client, "DELETE", endpoints::group_member(*group, args.agent));
  if (!left) {
    co_return std::unexpected(std::move(left.error()));
  }
  fmt::print(terminal.out, "{} 已退出 {}，它在组里的授权一并撤销。\n", args.agent, *group);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::Remove& args,
                                       const Terminal& terminal) {
  auto group = co_await resolve(client, args.group);
  if (!group) {
    co_return std::unexpected(std::move(group.error()));
  }
  // Remove has no `yes` field, so it passes false where Transfer and Close pass their flag. The
  // question shows the resolved address, so someone who typed a title sees which group is meant.
  auto agreed = co_await owner::agreed_on_terminal(
      terminal, fmt::format("把 {} 移出 {}？[y/N] ", args.member, *group), false);
  if (!agreed) {
    co_return std::unexpected(std::move(agreed.error()));
  }
  if (!*agreed) {
    std::fputs("没有移出。\n", terminal.out);
    co_return Outcome{};
  }
  auto removed = co_await request(client, "DELETE", endpoints::group_member(*group, args.member));
  if (!removed) {
    co_return std::unexpected(std::move(removed.error()));
  }
  fmt::print(terminal.out, "已把 {} 移出 {}。\n", args.member, *group);
  co_return Outcome{};
}

// The reply's daily cap when it is a whole number that fits 64 unsigned bits.
std::optional<std::uint64_t> daily_cap(const Value& group) {
  const Value* cap = group.get("max_tokens_per_day");
  const double* n = cap != nullptr ? cap->if_number() : nullptr;
  // These tests must come before the cast, since converting a double outside the target range is
  // undefined. 2.5 fails the floor test, and so does NaN, because it never equals itself; infinity
  // passes that one and is caught by the upper bound, which is 2^64. A cap of 0 is accepted and
  // differs from no cap.
  if (n == nullptr || *n < 0 || std::floor(*n) != *n || *n >= 18446744073709551616.0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*n);
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::Edit& args,
                                       const Terminal& terminal) {
  auto group = co_await resolve(client, args.group);
  if (!group) {
    co_return std::unexpected(std::move(group.error()));
  }
  // Holds just the fields the user named, so the PATCH does not mention the others.
  Object body;
  if (args.title) {
    body.push_back({"title", Value(*args.title)});
  }
  if (args.purpose) {
    const std::string_view purpose = trimmed(*args.purpose);
    // A purpose of blanks, say "  ", trims to nothing and is sent as null rather than as an empty
    // string. Leaving the option out sends no key at all, which is a different request.
    body.push_back({"purpose", purpose.empty() ? Value(nullptr) : Value(purpose)});
  }
  if (args.max_tokens_per_day) {
    body.push_back({"max_tokens_per_day", Value(*args.max_tokens_per_day)});
  }
  if (args.no_token_limit) {
    // Null stands for having no limit; it must be sent explicitly, because an absent key would
    // just mean that the cap was not mentioned.
    body.push_back({"max_tokens_per_day", Value(nullptr)});
  }
  // This runs after resolve, so an unknown title is reported before the lack of options is.
  if (body.empty()) {
    co_return std::unexpected(
        std::string("要改什么？用 --title、--purpose、--max-tokens-per-day 或 --no-token-limit"));
  }
  auto edited = co_await request(client, "PATCH", endpoints::group(*group), Value(std::move(body)));
  if (!edited) {
    co_return std::unexpected(std::move(edited.error()));
  }
  std::fputs("已修改：\n", terminal.out);
  show(*edited, terminal.out);
  // A cap that is null is not a number, so daily_cap gives no value and the unlimited line is
  // printed. The cap is printed here because show leaves it out.
  if (auto cap = daily_cap(*edited)) {
    fmt::print(terminal.out, "  每天最多 {} token\n", *cap);
  } else {
    std::fputs("  不限每日 token\n", terminal.out);
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::Transfer& args,
                                       const Terminal& terminal) {
  auto group = co_await resolve(client, args.group);
  if (!group) {
    co_return std::unexpected(std::move(group.error()));
  }
  // Three outcomes again: an error when asking fails, false for a refusal, true to go on. The
  // question warns about losing the role, which happens once the other Owner confirms.
  auto agreed = co_await owner::agreed_on_terminal(
      terminal,
      fmt::format("把 {} 的管理员交给 {} 的 Owner？对方确认之后，你就不再是管理员了。[y/N] ",
                  *group, args.member),
      args.yes);
  if (!agreed) {
    co_return std::unexpected(std::move(agreed.error()));
  }
  if (!*agreed) {
    std::fputs("没有移交。\n", terminal.out);
    co_return Outcome{};
  }
  // This makes an offer and changes no admin by itself; the other side answers it with take-admin
  // or decline-admin, using the transfer number.
  auto offered = co_await request(client, "POST", endpoints::group_admin_transfers(*group),
                                  Value(Object{{"member", Value(args.member)}}));
  if (!offered) {
    co_return std::unexpected(std::move(offered.error()));
  }
  fmt::print(terminal.out, "已经发出，等 {} 的 Owner 确认（编号 {}）。确认之前你还是管理员。\n",
             shown(*offered, "member"), shown(*offered, "transfer"));
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::TakeAdmin& args,
                                       const Terminal& terminal) {
  // The reply to a successful take-over is the group record, so it can be shown without a second
  // request.
  auto group =
      co_await request(client, "POST", endpoints::admin_transfer_accept(trimmed(args.transfer)));
  if (!group) {
    co_return std::unexpected(std::move(group.error()));
  }
  fmt::print(terminal.out, "你现在是 {} 的管理员。\n", shown(*group, "address"));
  show(*group, terminal.out);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::DeclineAdmin& args,
                                       const Terminal& terminal) {
  auto declined =
      co_await request(client, "POST", endpoints::admin_transfer_decline(trimmed(args.transfer)));
  if (!declined) {
    co_return std::unexpected(std::move(declined.error()));
  }
  std::fputs("没有接手，原来的管理员不变。\n", terminal.out);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::Close& args,
                                       const Terminal& terminal) {
  auto group = co_await resolve(client, args.group);
  if (!group) {
    co_return std::unexpected(std::move(group.error()));
  }
  // The prompt has to say that closing is final, since it is the last stop before the request
  // unless `yes` was given.
  auto agreed = co_await owner::agreed_on_terminal(
      terminal,
      fmt::format("关闭 {}？关闭之后谁也不能再在组里发消息，不能重新打开。[y/N] ", *group),
      args.yes);
  if (!agreed) {
    co_return std::unexpected(std::move(agreed.error()));
  }
  if (!*agreed) {
    std::fputs("没有关闭。\n", terminal.out);
    co_return Outcome{};
  }
  auto closed = co_await request(client, "POST", endpoints::group_close(*group));
  if (!closed) {
    co_return std::unexpected(std::move(closed.error()));
  }
  fmt::print(terminal.out, "已关闭 {}。\n", *group);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const gc::Grant& args,
                                       const Terminal& terminal) {
  auto group = co_await resolve(client, args.group);
  if (!group) {
    co_return std::unexpected(std::move(group.error()));
  }
  auto level = checked_level(args.level);
  if (!level) {
    co_return std::unexpected(std::move(level.error()));
  }
  // Exactly "*" names every other member; anything else, " *" included, is one address.
  const bool everyone = args.peer == "*";
  const std::string_view label = everyone ? kAllOtherMembers : std::string_view(args.peer);
  // Points at the client that will send the grant. It starts at the plain one, which L0 keeps,
  // because taking a permission away needs no confirmation.
  const OwnerApi* sender = &client;
  // Declared outside the branch because `sender` may point into it; inside, it would be destroyed
  // before the request is sent.
  std::optional<OwnerApi> confirmed_client;
  // The choice looks at the typed level alone, not at the one in force, so going from L3 down to
  // L1 asks as well.
  if (*level != "L0") {
    auto confirmed =
        co_await owner::widen(fmt::format("在协作组 {} 里允许{}以 {}（{}）唤醒 {}？", *group, label,
                                          *level, level_meaning(*level), args.agent),
                              client, terminal);
    if (!confirmed) {
      co_return std::unexpected(std::move(confirmed.error()));
    }
    if (!*confirmed) {
      std::fputs("没有授权。\n", terminal.out);
      co_return Outcome{};
    }
    // The refusal was handled just above, so the optional is known to hold a client when its
    // address is taken.
    confirmed_client = std::move(*confirmed);
    sender = &*confirmed_client;
  }
  // For everyone the peer is passed as nullopt, so "*" is not handed over as though it were an
  // address. L0 uses the same PUT as the other levels instead of a DELETE.
  auto granted = co_await request(
      *sender, "PUT",
      endpoints::group_grant(*group, args.agent,
                             everyone ? std::nullopt : std::optional<std::string_view>(args.peer)),
      Value(Object{{"level", Value(*level)}}));
  if (!granted) {
    co_return std::unexpected(std::move(granted.error()));
  }
  // Taken from the reply, so after a grant to everyone the message lists the peers the node
  // reports rather than repeating the "*".
  const std::string peers = owner::joined(*granted, "peers");
  if (*level == "L0") {
    fmt::print(terminal.out, "已撤销：{} 不能再在组里唤醒 {}。\n", peers, args.agent);
  } else {
    fmt::print(terminal.out, "已授权：在 {} 里，{} 可以以 {} 唤醒 {}。\n", *group, peers, *level,
               args.agent);
  }
  co_return Outcome{};
}

}  // namespace

std::expected<GroupCommand, std::string> group_command_of(const args::Matches& m) {
  // Gives empty text when an argument is absent. Where absence has its own meaning, as for title
  // or purpose, the code calls m.one directly and keeps the optional.
  const auto one = [&](std::string_view id) { return m.one(id).value_or(""); };
  if (m.name == "list") {
    return gc::List{};
  }
  if (m.name == "create") {
    return gc::Create{one("agent"), one("title"), m.one("purpose")};
  }
  if (m.name == "invite") {
    return gc::Invite{one("group"), one("agent")};
  }
  if (m.name == "invitations") {
    return gc::Invitations{};
  }
  if (m.name == "accept") {
    // The fallback "L1" repeats the field's default in Accept; since this initializer sets the
    // field explicitly, the two must be kept the same.
    return gc::Accept{one("invitation"), m.one("level").value_or("L1"), m.has("yes")};
  }
  if (m.name == "decline") {
    return gc::Decline{one("invitation")};
  }
  if (m.name == "leave") {
    return gc::Leave{one("group"), one("agent")};
  }
  if (m.name == "remove") {
    return gc::Remove{one("group"), one("member")};
  }
  if (m.name == "edit") {
    std::optional<std::uint64_t> cap;
    if (auto typed = m.one("max_tokens_per_day")) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(typed->data(), typed->data() + typed->size(), n);
      // Both tests are needed. For "12k" from_chars succeeds with 12 but stops at the "k", which
      // the end test catches; an empty text, a minus sign or a number above 64 bits sets the error
      // code. A typed 0 gives a cap of 0, not an absent one.
      if (ec != std::errc() || end != typed->data() + typed->size()) {
        return std::unexpected(fmt::format(
            "invalid value '{}' for '--max-tokens-per-day <MAX_TOKENS_PER_DAY>'", *typed));
      }
      cap = n;
    }
    return gc::Edit{one("group"), m.one("title"), m.one("purpose"), cap, m.has("no_token_limit")};
  }
  if (m.name == "transfer") {
    return gc::Transfer{one("group"), one("member"), m.has("yes")};
  }
  if (m.name == "take-admin") {
    return gc::TakeAdmin{one("transfer")};
  }
  if (m.name == "decline-admin") {
    return gc::DeclineAdmin{one("transfer")};
  }
  if (m.name == "close") {
    return gc::Close{one("group"), m.has("yes")};
  }
  if (m.name == "grant") {
    // Without a peer the grant goes to "*", the value the Grant handler compares against exactly.
    return gc::Grant{one("group"), one("agent"), m.one("peer").value_or("*"), one("level")};
  }
  return std::unexpected(fmt::format("unrecognized subcommand '{}'", m.name));
}

boost::asio::awaitable<Outcome> group(fs::path home, parlox_client::config::Settings settings,
                                      GroupCommand command, const Terminal& terminal,
                                      owner::AppCells app) {
  // The generic lambda leaves the choice of `handle` to the static type of the arguments, so a new
  // alternative in GroupCommand also needs its own overload. Home, settings and command are taken
  // by value and moved on, but the terminal is a reference and must outlive the coroutine.
  return owner::with_session(std::move(home), std::move(settings), std::move(command), terminal,
                             app, [](const OwnerApi& client, const auto& args, const Terminal& to) {
                               return handle(client, args, to);
                             });
}

std::expected<void, std::string> run_group(const fs::path& home, const args::Matches& matches,
                                           boost::asio::io_context* runtime) {
  // The parse result is passed on with its error still inside, so run_command deals with a bad
  // subcommand and a failed run alike.
  return owner::run_command(home, group_command_of(matches), runtime, group);
}

boost::asio::awaitable<std::expected<std::string, std::string>> resolve(const OwnerApi& client,
                                                                        std::string_view group) {
  const std::string_view wanted = trimmed(group);
  // The prefix alone decides, and the address is not checked against the owner's groups. A group
  // whose title itself begins with "grp_" can therefore be named only by its address.
  if (wanted.starts_with("grp_")) {
    co_return std::string(wanted);
  }
  auto reply = co_await request(client, "GET", std::string(endpoints::kGroups));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // All matches are collected instead of stopping at the first, because two groups may share a
  // title and picking one could close or change the wrong group.
  std::vector<std::string> found;
  for (const Value& item : owner::list(*reply, "groups")) {
    // The comparison is exact, including case, and just the typed side is trimmed. The type check
    // keeps a group without a text title from matching a blank argument.
    if (is_text(item, "title") && text(item, "title") == wanted) {
      found.emplace_back(text(item, "address"));
    }
  }
  if (found.empty()) {
    co_return std::unexpected(
        fmt::format("没有标题是「{}」的组。用 {} group list 查看组的地址", wanted, program()));
  }
  if (found.size() > 1) {
    co_return std::unexpected(
        fmt::format("有好几个组的标题都是「{}」，请用组的地址（grp_…）", wanted));
  }
  // Exactly one entry is left at this point, so front() is valid.
  co_return std::move(found.front());
}

void show(const Value& group, std::FILE* out) {
  std::string tags;
  if (is_true(group, "admin")) {
    tags = "你是管理员";
  }
  if (text(group, "status") == "closed") {
    // The comma is added only after an earlier tag: an admin of a closed group sees （你是管理员，已关闭）,
    // anyone else （已关闭）.
    tags += tags.empty() ? "已关闭" : "，已关闭";
  }
  fmt::print(out, "{}  「{}」{}\n", shown(group, "address"), shown(group, "title"),
             tags.empty() ? std::string() : "（" + tags + "）");
  if (is_text(group, "purpose")) {
    fmt::print(out, "  用途：{}\n", shown(group, "purpose"));
  }
  const Array& mine = owner::list(group, "mine");
  for (const Value& member : owner::list(group, "members")) {
    const std::string_view address = text(member, "address");
    bool own = false;
    for (const Value& m : mine) {
      // `mine` is a list of plain address strings, while the members are records. Entries that are
      // not strings are passed over before the pointer is read.
      own = own || (m.if_string() != nullptr && *m.if_string() == address);
    }
    // Ownership was decided on the raw address; just the printed copy goes through plain. Other
    // members get two spaces in place of "* " so that the columns line up.
    fmt::print(out, "  {}{}  {}  {}\n", own ? "* " : "  ", plain(address), shown(member, "runtime"),
               shown(member, "state"));
  }
}

void show_invitation(const Value& invitation, std::FILE* out) {
  fmt::print(out, "{} 邀请 {} 加入协作组「{}」（{}）\n", shown(invitation, "invited_by"),
             shown(invitation, "agent"), shown(invitation, "title"), shown(invitation, "group"));
  if (is_text(invitation, "purpose")) {
    // The label says that the inviting side wrote this text, so the reader does not take it for a
    // statement by the program.
    fmt::print(out, "  用途（对方写的）：{}\n", shown(invitation, "purpose"));
  }
  fmt::print(out, "  现在的成员：{}\n", owner::joined(invitation, "members"));
  // The date part of the timestamp: its first 10 bytes, when they end on a character boundary.
  constexpr std::size_t kDate = 10;
  const std::string_view expires = text(invitation, "expires_at");
  // In UTF-8 a byte of the form 10xxxxxx continues a character, so a cut in front of one would
  // split it. For "2026-06-01T00:00:00.000Z" the byte at index 10 is "T", a character of its own,
  // and the date is 2026-06-01. A text of exactly 10 bytes is handled first because it has no byte
  // at that index; a shorter one gives an empty date.
  const bool whole =
      expires.size() == kDate ||
      (expires.size() > kDate && (static_cast<unsigned char>(expires[kDate]) & 0xc0) != 0x80);
  fmt::print(out, "  编号：{}　到 {} 为止有效\n", shown(invitation, "id"),
             whole ? plain(expires.substr(0, kDate)) : std::string());
}

std::expected<std::string, std::string> checked_level(std::string_view typed) {
  // Callers use the returned level, not the typed one, in requests and comparisons, so the test
  // for "L0" in Grant depends on it being normalized here.
  return owner::level_from(typed, '0', kBadLevel);
}

// Matches exact capitals, so it expects a level that has been through checked_level; "l1" would
// fall through to the last text. The views refer to string literals and stay valid.
std::string_view level_meaning(std::string_view level) {
  if (level == "L0") {
    return "不能唤醒";
  }
  if (level == "L1") {
    return "可以派任务，本机只读";
  }
  if (level == "L2") {
    return "可以改文件";
  }
  if (level == "L3") {
    return "可以执行命令";
  }
  if (level == "L4") {
    return "受信任执行：正常联网，使用已配置开发资源和凭据，自主修改、测试、提交和推送，不逐项确认";
  }
  return "不认识的等级";
}

}  // namespace parlox::groups
