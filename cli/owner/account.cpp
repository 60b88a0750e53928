/*
 * Carries out the owner subcommands: signing in and out, showing and changing the profile, binding
 * a contact, and handing out codes. owner_command_of turns parsed arguments into a command, and
 * owner sends it to login, logout or signed_in, which builds one API client and passes it to the
 * handler. Failures travel back as ready-made text, with API errors put into words by explain.
 * Text from the node goes through plain before it is printed, so it cannot control the terminal.
 */
#include "cli/owner/account.hpp"

#include <fmt/format.h>

#include <utility>

#include "cli/explain.hpp"
#include "cli/helpers.hpp"
#include "cli/owner/endpoints.hpp"
#include "cli/owner/runner.hpp"
#include "cli/owner/sign_in.hpp"
#include "client/link/owner_session.hpp"
#include "proto/brand.hpp"

namespace parlox::owner {
namespace {

namespace fs = std::filesystem;
namespace oc = owner_command;
using parlox_client::owner_api::OwnerApi;
using parlox_proto::json::Object;
using parlox_proto::json::Value;
using Outcome = std::expected<void, std::string>;

// Read from the current brand at each use, so the printed commands carry the name this program
// goes by.
std::string_view program() { return parlox_proto::brand::current().cli; }

// A text of the node, flattened for the terminal.
std::string node_text(const Value& record, std::string_view key) {
  return plain(text(record, key));
}

// Called after a block of output so that it appears before a later question or anything written to
// the other stream.
void flush(std::FILE* f) { std::fflush(f); }

// Order matters: the contact is checked before a client is built, and nothing is printed until
// sign_in has succeeded, so a failure leaves `terminal.out` without a success line from here.
boost::asio::awaitable<Outcome> login(const fs::path& home,
                                      const parlox_client::config::Settings& settings,
                                      const oc::Login& args, const Terminal& terminal,
                                      const AppCells& app) {
  auto contact = given_contact(args.phone, args.email);
  if (!contact) {
    co_return std::unexpected(std::move(contact.error()));
  }
  // The flag is false because signing in starts without a session; signed_in passes true.
  auto client = api(home, settings, false, app);
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  auto reply = co_await sign_in(
      home, *client, std::move(*contact),
      SignInOptions{args.code, args.username, args.first_name, args.last_name, args.nickname},
      terminal);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // A new account may have no owner member, no username, or one that is no string; these cases
  // share the second message, and the sign-in still counts as done.
  const Value* owner = reply->get("owner");
  const Value* username = owner != nullptr ? owner->get("username") : nullptr;
  if (username != nullptr && username->if_string() != nullptr) {
    fmt::print(terminal.out, "已登录：{}\n", plain(*username->if_string()));
  } else {
    fmt::print(terminal.out, "已登录（这个账号还没有用户名）\n");
  }
  fmt::print(terminal.out, "登录状态保存在本机，到 {} 为止。\n", node_text(*reply, "expires_at"));
  flush(terminal.out);
  co_return Outcome{};
}

// One command both reads and writes: with no option it fetches and prints the profile, with at
// least one it patches and prints what the node returns.
boost::asio::awaitable<Outcome> profile(const OwnerApi& client, const oc::Profile& args,
                                        const Terminal& terminal) {
  Object body;
  // The pairs hold pointers to the optionals, so *value asks whether the option was given and
  // **value is its text. An option given as empty text is therefore sent, while one left out stays
  // out of the body and is not touched.
  for (const auto& [key, value] :
       {std::pair{"first_name", &args.first_name}, std::pair{"last_name", &args.last_name},
        std::pair{"nickname", &args.nickname}}) {
    if (*value) {
      body.push_back({key, Value(**value)});
    }
  }
  if (args.searchable) {
    // "on" gives true and other text gives false.
    body.push_back({"searchable", Value(*args.searchable == "on")});
  }
  if (body.empty()) {
    auto me = co_await client.get(std::string(endpoints::kMe));
    if (!me) {
      co_return std::unexpected(explain(std::move(me.error())));
    }
    // kMe nests the profile under "profile", while the patch reply further down is the profile
    // itself. Without that member an empty Value is printed, which yields the hints for an
    // unfilled profile.
    const Value* record = me->get("profile");
    print_profile(record != nullptr ? *record : Value(), terminal.out);
    co_return Outcome{};
  }
  auto patched = co_await client.patch(std::string(endpoints::kProfile), Value(std::move(body)));
  if (!patched) {
    co_return std::unexpected(explain(std::move(patched.error())));
  }
  print_profile(*patched, terminal.out);
  co_return Outcome{};
}

// Works on the local session file alone, with no client and no request, so it succeeds even when
// the node can't be reached.
Outcome logout(const fs::path& home, const Terminal& terminal) {
  auto removed = parlox_client::owner_api::remove_session(home);
  if (!removed) {
    // The session is still on disk: saying it is gone would leave the owner signed in unaware.
    return std::unexpected(removed.error().message());
  }
  // The bool tells whether there was a session to remove. Having none is a success too, so logging
  // out twice does no harm.
  std::fputs(*removed ? "已退出登录。\n" : "本来就没有登录。\n", terminal.out);
  flush(terminal.out);
  return {};
}

// One request feeds all three parts, so the name, the identities and the profile come from the
// same reply.
boost::asio::awaitable<Outcome> show(const OwnerApi& client, const Terminal& terminal) {
  auto me = co_await client.get(std::string(endpoints::kMe));
  if (!me) {
    co_return std::unexpected(explain(std::move(me.error())));
  }
  const Value* username = me->get("username");
  if (username != nullptr && username->if_string() != nullptr) {
    fmt::print(terminal.out, "已登录：{}\n", plain(*username->if_string()));
  } else {
    fmt::print(terminal.out, "已登录（这个账号还没有用户名）\n");
  }
  print_identities(*me, terminal.out);
  const Value* record = me->get("profile");
  print_profile(record != nullptr ? *record : Value(), terminal.out);
  co_return Outcome{};
}

// Shows the consent window and, when allowed, asks for the code and prints it with its
// instructions; `refused` is the failure when the owner says no.
boost::asio::awaitable<Outcome> hand_out_code(const OwnerApi& client,
                                              const parlox_client::config::Settings& settings,
                                              std::string review, std::optional<Value> body,
                                              std::string_view refused, bool for_owner,
                                              const Terminal& terminal) {
  // `allowed` has two layers: the outer one fails when the question could not be asked, the inner
  // one is empty when the owner declined. Both end here, before any code is requested.
  auto allowed = co_await widen(std::move(review), client, terminal);
  if (!allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  if (!*allowed) {
    co_return std::unexpected(std::string(refused));
  }
  // The first star opens the expected, the second the optional, which gives the client that widen
  // returned.
  auto record = co_await access_code(**allowed, std::move(body));
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  // The code stands alone on `terminal.out` and its explanation goes to `terminal.err`, so
  // redirecting the output captures just the code.
  fmt::print(terminal.out, "{}\n", node_text(*record, "code"));
  flush(terminal.out);
  explain_access_code(settings, *record, for_owner, terminal.err);
  co_return Outcome{};
}

// Binding takes two requests: one has a code sent to the contact, the other returns that code with
// the contact. A caller who brings a code skips the first, so no new one is sent.
boost::asio::awaitable<Outcome> bind_contact(const OwnerApi& client, Value contact,
                                             std::optional<std::string> code,
                                             const Terminal& terminal) {
  if (!code) {
    // `contact` is not moved here because the verifying request below needs it again.
    auto sent = co_await client.post(std::string(endpoints::kContactsCode), contact);
    if (!sent) {
      co_return std::unexpected(explain(std::move(sent.error())));
    }
    // With nobody to ask, the run ends as a failure although the code was sent. The next run
    // brings it with --code and goes straight to verification.
    if (!terminal.interactive()) {
      co_return std::unexpected(
          std::string("验证码已经发到要绑定的地址。收到之后加上 --code <验证码> 再执行一次"));
    }
    auto typed = co_await terminal.ask("验证码已经发到要绑定的地址。请输入验证码：");
    if (!typed) {
      co_return std::unexpected(std::move(typed.error()));
    }
    code = std::move(*typed);
  }
  // The node gets the same members as in the first request plus "code", so an email contact
  // becomes an object with "email" and "code".
  Object body = contact.if_object() != nullptr ? *contact.if_object() : Object{};
  body.push_back({"code", Value(*code)});
  auto bound =
      co_await client.post(std::string(endpoints::kContactsVerify), Value(std::move(body)));
  if (!bound) {
    co_return std::unexpected(explain(std::move(bound.error())));
  }
  std::fputs("已绑定。现在这个账号可以用下面任何一个登录：\n", terminal.out);
  print_identities(*bound, terminal.out);
  co_return Outcome{};
}

// The reply's content is not used; the request is made so that a session the node rejects gives an
// error in place of the message.
boost::asio::awaitable<Outcome> second_factor_gone(const OwnerApi& client,
                                                   const Terminal& terminal) {
  auto me = co_await client.get(std::string(endpoints::kMe));
  if (!me) {
    co_return std::unexpected(explain(std::move(me.error())));
  }
  std::fputs("Authenticator 二次验证已取消，登录后即可操作。\n", terminal.out);
  flush(terminal.out);
  co_return Outcome{};
}

// The subcommands that act on the signed-in account.
boost::asio::awaitable<Outcome> signed_in(const fs::path& home,
                                          const parlox_client::config::Settings& settings,
                                          const OwnerCommand& command, const Terminal& terminal,
                                          const AppCells& app) {
  // The contact is checked before anything else, as sign-in does.
  std::optional<Value> contact;
  // These pointers look into `command`, which owner keeps alive while this coroutine runs. A
  // variant holds one alternative, so at most one of them is set.
  const auto* invite = std::get_if<oc::Invite>(&command);
  const auto* bound = std::get_if<oc::Bind>(&command);
  if (invite != nullptr || bound != nullptr) {
    auto given = invite != nullptr ? given_contact(invite->phone, invite->email)
                                   : given_contact(bound->phone, bound->email);
    if (!given) {
      co_return std::unexpected(std::move(given.error()));
    }
    contact = std::move(*given);
  }
  // Built once for all the branches below; a failure stops every one of them before a request is
  // made.
  auto client = api(home, settings, true, app);
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  if (const auto* args = std::get_if<oc::Profile>(&command)) {
    co_return co_await profile(*client, *args, terminal);
  }
  if (std::holds_alternative<oc::Show>(command)) {
    co_return co_await show(*client, terminal);
  }
  if (invite != nullptr) {
    // The email is named in the question when it is there, otherwise the phone number.
    const std::string_view to =
        !text(*contact, "email").empty() ? text(*contact, "email") : text(*contact, "phone");
    // `contact` is the request body here, and it tells the node whom the code is for.
    co_return co_await hand_out_code(
        *client, settings,
        fmt::format("给 {} 发一个邀请码（或登录码）？\n拿到它的人可以用这个地址注册、登录。", to),
        contact, "没有确认，没有发邀请码", false, terminal);
  }
  if (std::holds_alternative<oc::LoginCode>(command)) {
    // No body is sent, as the code is for the signed-in account itself; `true` selects the
    // matching explanation.
    co_return co_await hand_out_code(*client, settings,
                                     "发一个登录码，可以在另一台机器上登录你的账号？\n拿到它的人 "
                                     "15 分钟内可以登录你的账号一次。",
                                     std::nullopt, "没有确认，没有发登录码", true, terminal);
  }
  if (bound != nullptr) {
    co_return co_await bind_contact(*client, std::move(*contact), bound->code, terminal);
  }
  // totp and step-up: the second factor is switched off; the session is still checked.
  co_return co_await second_factor_gone(*client, terminal);
}

}  // namespace

// Maps a subcommand's name and options to its command type. Options that were not given stay
// empty, and whether they make sense is left to the handlers.
std::expected<OwnerCommand, std::string> owner_command_of(const args::Matches& m) {
  const auto one = [&](std::string_view id) { return m.one(id); };
  if (m.name == "login") {
    // The fields are filled by position, so this order must follow the struct's. Swapping two text
    // options would still compile and send a value under the wrong name.
    return oc::Login{one("phone"),     one("email"),    one("username"), one("first_name"),
                     one("last_name"), one("nickname"), one("code")};
  }
  if (m.name == "profile") {
    return oc::Profile{one("first_name"), one("last_name"), one("nickname"), one("searchable")};
  }
  if (m.name == "logout") {
    return oc::Logout{};
  }
  if (m.name == "show") {
    return oc::Show{};
  }
  if (m.name == "invite") {
    return oc::Invite{one("phone"), one("email")};
  }
  if (m.name == "login-code") {
    return oc::LoginCode{};
  }
  if (m.name == "totp") {
    return oc::Totp{one("code")};
  }
  if (m.name == "step-up") {
    return oc::StepUp{one("code")};
  }
  if (m.name == "bind") {
    return oc::Bind{one("phone"), one("email"), one("code")};
  }
  return std::unexpected(fmt::format("unrecognized subcommand '{}'", m.name));
}

// `home`, `settings` and `command` are owned by this coroutine, and the helpers take references to
// them; that holds because each helper is awaited before this frame ends. `terminal` is a
// reference, so the caller must keep it alive until the end.
boost::asio::awaitable<Outcome> owner(fs::path home, parlox_client::config::Settings settings,
                                      OwnerCommand command, const Terminal& terminal,
                                      AppCells app) {
  // Login and logout are picked out first because they must work without a session, which
  // signed_in would ask for.
  if (const auto* args = std::get_if<oc::Login>(&command)) {
    co_return co_await login(home, settings, *args, terminal, app);
  }
  if (std::holds_alternative<oc::Logout>(command)) {
    co_return logout(home, terminal);
  }
  co_return co_await signed_in(home, settings, command, terminal, app);
}

std::expected<void, std::string> run_owner(const fs::path& home, const args::Matches& matches,
                                           boost::asio::io_context* runtime) {
  // An unknown subcommand travels along as the error half of the expected, so run_command receives
  // either a command or its failure text.
  return owner::run_command(home, owner_command_of(matches), runtime, owner);
}

// Asks for consent and returns one of three results: an error when asking failed, an empty
// optional when the owner declined, or a copy of the client when allowed. Callers must check both
// layers before using it.
boost::asio::awaitable<std::expected<std::optional<OwnerApi>, std::string>> widen(
    std::string review, const OwnerApi& client, const Terminal& terminal) {
  auto allowed = co_await terminal.allow(std::move(review));
  if (!allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  if (!*allowed) {
    co_return std::optional<OwnerApi>();
  }
  co_return std::optional<OwnerApi>(client);
}

boost::asio::awaitable<std::expected<Value, std::string>> access_code(const OwnerApi& client,
                                                                      std::optional<Value> body) {
  // An empty `body` is passed on as it is, which is how a code for the owner's own account is
  // requested.
  auto record = co_await client.call("POST", std::string(endpoints::kAccessCodes), std::move(body));
  if (!record) {
    // node_error is null when the failure did not come as an answer from the node. A not_found
    // answer is taken to mean that this site issues no codes, so the advice names another way to
    // sign in; other errors keep their general explanation.
    const auto* node = record.error().node_error();
    if (node != nullptr && node->code == "not_found") {
      co_return std::unexpected(
          std::string("这个站点不发邀请码和登录码：用手机号或邮箱收验证码登录"));
    }
    co_return std::unexpected(explain(std::move(record.error())));
  }
  co_return std::move(*record);
}

void explain_access_code(const parlox_client::config::Settings& settings, const Value& record,
                         bool for_owner, std::FILE* err) {
  // Without a configured domain, or with an empty one, a placeholder is printed in the commands
  // for the reader to fill in.
  const std::string domain = settings.node && !settings.node->domain.empty()
                                 ? settings.node->domain
                                 : std::string("<节点域名>");
  const std::string value = node_text(record, "value");
  const std::string expires = node_text(record, "expires_at");
  // `for_owner` is tested before the purpose in the record, so the owner's own code gets its text
  // whatever the node calls it. Otherwise "invite" means a new account, and another purpose is
  // explained as a login code.
  if (for_owner) {
    // The numbered fields let one argument appear in several places, so the argument order must
    // stay in step with the numbers in all three texts.
    fmt::print(
        err,
        "这是你自己的登录码：到 {0} 为止有效，只能用一次。\n在另一台机器上执行安装命令（或者 "
        "{1} setup {2}），选「登录」，填 {3}，在问邀请码或登录码的地方填它。\n",
        expires, program(), domain, value);
  } else if (text(record, "purpose") == "invite") {
    fmt::print(err,
               "这是给 {0} 的邀请码：到 {1} 为止有效，只能用一次。把下面这段发给他：\n\n    在 Mac "
               "的终端里执行：curl -fsSL https://{2}/install.sh | sh\n    选「登录」，填 "
               "{0}，在问邀请码的地方填上面这个码，再给自己选一个用户名。\n\n他注册之后就是一个独"
               "立的账号：再加机器、再加 Agent "
               "都不用再找你。他哪里都没有登录着的时候，再执行一次这条命令可以给他一个新的登录码"
               "。\n",
               value, expires, domain);
  } else {
    fmt::print(err,
               "这是给 {0} 的登录码：到 {1} 为止有效，只能用一次。他执行 {2} setup {3}（或者 {2} "
               "owner login），在问邀请码或登录码的地方填它。\n",
               value, expires, program(), domain);
  }
  flush(err);
}

// Also accepts a Value without members: the missing name then turns into a hint on how to set it,
// and a missing nickname prints nothing.
void print_profile(const Value& profile, std::FILE* out) {
  const Value* name = profile.get("name");
  if (name != nullptr && name->if_string() != nullptr) {
    fmt::print(out, "  姓名：{}\n", plain(*name->if_string()));
  } else {
    fmt::print(out,
               "  姓名：还没有填。好友靠它认出你：{} owner profile --first-name <名> --last-name "
               "<姓>\n",
               program());
  }
  const Value* nickname = profile.get("nickname");
  if (nickname != nullptr && nickname->if_string() != nullptr) {
    fmt::print(out, "  昵称：{}\n", plain(*nickname->if_string()));
  }
  const Value* searchable = profile.get("searchable");
  // The owner counts as hidden just when the node says false outright. A missing or non-bool value
  // gives the text for a profile that can be found.
  if (searchable != nullptr && searchable->if_bool() != nullptr && !*searchable->if_bool()) {
    std::fputs("  别人找不到你：只有知道你用户名或 Agent 地址的人能加你为好友\n", out);
  } else {
    fmt::print(out,
               "  别人可以按昵称、姓名、邮箱找到你，加你为好友（不想的话：{} owner profile "
               "--searchable off）\n",
               program());
  }
  flush(out);
}

void print_identities(const Value& record, std::FILE* out) {
  const Value* identities = record.get("identities");
  // A record without the array prints nothing, so callers need not check for it first.
  if (identities == nullptr || identities->if_array() == nullptr) {
    return;
  }
  for (const Value& identity : *identities->if_array()) {
    const Value* kind = identity.get("kind");
    std::string label;
    if (kind != nullptr && kind->if_string() != nullptr) {
      const std::string& k = *kind->if_string();
      // The two known kinds get a translated label; another kind is shown as the node wrote it,
      // flattened. A missing kind leaves the label blank, and the value is still printed.
      label = k == "phone" ? "手机号" : k == "email" ? "邮箱" : plain(k);
    }
    fmt::print(out, "  {}  {}\n", label, node_text(identity, "value"));
  }
  flush(out);
}

}  // namespace parlox::owner
