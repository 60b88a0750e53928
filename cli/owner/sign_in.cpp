/*
 * Signs an owner in at the node and stores the session token under the home. sign_in takes a
 * contact such as given_contact builds, gets a code from the options or from obtain_code, and
 * posts both for verification. When the node answers that it needs a username or names, the loop
 * asks for them, adds them to the same body and posts again. Without a terminal nothing can be
 * asked, so the run ends with a text naming the option to add. The caller gets the reply only
 * after its token has been saved.
 */
#include "cli/owner/sign_in.hpp"

#include <fmt/format.h>

#include <utility>

#include "cli/explain.hpp"
#include "cli/helpers.hpp"
#include "cli/owner/endpoints.hpp"
#include "client/link/owner_session.hpp"
#include "proto/brand.hpp"

namespace parlox::owner {
namespace {

using parlox_proto::json::Object;
using parlox_proto::json::Value;
using Reply = std::expected<Value, std::string>;

constexpr std::string_view kAccessCodeQuestion =
    "有邀请码或登录码吗？有就输入；没有直接回车，改往这个地址发验证码：";
constexpr std::string_view kAccessCodeOnly =
    "这个站点凭邀请码或登录码登录。拿到之后加上 --code <邀请码或登录码> 再执行一次";
constexpr std::string_view kCodeQuestion = "验证码已经发出。请输入验证码：";
constexpr std::string_view kCodeSent = "验证码已经发出。收到之后加上 --code <验证码> 再执行一次";
constexpr std::string_view kUsernameQuestion =
    "这是一个新账号。选一个用户名（也是你的个人命名空间）：";
constexpr std::string_view kUsernameNeeded =
    "这是一个新账号，要选一个用户名（也是个人命名空间）：加上 --username <用户名> 再执行一次";
constexpr std::string_view kFirstNameQuestion = "你的名（比如\"子涵\"或 \"Zihan\"）：";
constexpr std::string_view kLastNameQuestion = "你的姓（比如\"欧阳\"或 \"Ouyang\"）：";
constexpr std::string_view kNicknameQuestion = "昵称（可以不填，直接回车）：";
constexpr std::string_view kNamesNeeded =
    "这是一个新账号，要填名和姓（好友靠它认出你）：加上 --first-name <名> --last-name "
    "<姓>（可以再加 --nickname <昵称>）再执行一次";

// Replaces a key already in the body instead of adding it twice, because the loop in sign_in sets
// the same keys on each turn. An absent value changes nothing. A username learned after the first
// post is appended on the second turn and merely overwritten on a third.
void set(Object& body, std::string_view key, const std::optional<std::string>& value) {
  if (!value) {
    return;
  }
  for (auto& member : body) {
    if (member.key == key) {
      member.value = *value;
      return;
    }
  }
  body.push_back({std::string(key), Value(*value)});
}

// The view points into the error and must not outlive it. A failure without a node error gives an
// empty code, which matches no case in sign_in.
std::string_view node_code(const parlox_client::error::Error& error) {
  const auto* node = error.node_error();
  return node != nullptr ? std::string_view(node->code) : std::string_view();
}

// The code to verify with: the owner's, an access code typed at the first question, or one
// the node has just sent. Nothing when the node is to send one and this run cannot take it.
boost::asio::awaitable<std::expected<std::string, std::string>> obtain_code(
    const parlox_client::owner_api::OwnerApi& client, const Value& contact,
    const Terminal& terminal) {
  if (co_await hands_out_access_codes(client)) {
    if (!terminal.interactive()) {
      co_return std::unexpected(std::string(kAccessCodeOnly));
    }
    auto answer = co_await terminal.ask(std::string(kAccessCodeQuestion));
    // A failed question and a typed code both leave here; only an empty answer goes on to have a
    // code sent.
    if (!answer || !answer->empty()) {
      co_return answer;
    }
  }
  auto sent = co_await client.post(std::string(endpoints::kLoginCode), contact);
  if (!sent) {
    co_return std::unexpected(explain(std::move(sent.error())));
  }
  // The code has already been requested at this point. The next run brings it in options.code,
  // which skips this function and so avoids sending another.
  if (!terminal.interactive()) {
    co_return std::unexpected(std::string(kCodeSent));
  }
  co_return co_await terminal.ask(std::string(kCodeQuestion));
}

// Asks a new account's names; an empty nickname stays unknown.
boost::asio::awaitable<std::expected<void, std::string>> ask_names(SignInOptions& options,
                                                                   const Terminal& terminal) {
  auto first = co_await terminal.ask(std::string(kFirstNameQuestion));
  if (!first) {
    co_return std::unexpected(std::move(first.error()));
  }
  auto last = co_await terminal.ask(std::string(kLastNameQuestion));
  if (!last) {
    co_return std::unexpected(std::move(last.error()));
  }
  // Both are set only after both questions succeeded, and both are replaced even if one had been
  // given as an option.
  options.first_name = std::move(*first);
  options.last_name = std::move(*last);
  if (!options.nickname) {
    auto nickname = co_await terminal.ask(std::string(kNicknameQuestion));
    if (!nickname) {
      co_return std::unexpected(std::move(nickname.error()));
    }
    if (!nickname->empty()) {
      options.nickname = std::move(*nickname);
    }
  }
  co_return std::expected<void, std::string>{};
}

// The session token of a verify reply, saved over the old one.
std::expected<void, std::string> keep_session(const std::filesystem::path& home,
                                              const Value& reply) {
  const Value* token = reply.get("session_token");
  // A token that the next command would not load is as good as none, and must not replace
  // a working session.
  if (token == nullptr || token->if_string() == nullptr ||
      !parlox_client::owner_api::valid_session_token(*token->if_string())) {
    return std::unexpected(std::string(kNoSessionToken));
  }
  // Without a stored session the sign-in counts as failed, although the node has already accepted
  // the code.
  if (auto saved = parlox_client::owner_api::save_session(home, *token->if_string()); !saved) {
    return std::unexpected("没能保存登录状态：" + saved.error().message());
  }
  return {};
}

}  // namespace

boost::asio::awaitable<bool> hands_out_access_codes(
    const parlox_client::owner_api::OwnerApi& client) {
  auto reply = co_await client.get(std::string(endpoints::kPolicies));
  // A failed request for the policies counts as no, so sign-in goes on by sending a code.
  if (!reply) {
    co_return false;
  }
  const Value* policies = reply->get("policies");
  const Value* codes = policies != nullptr ? policies->get("access_codes") : nullptr;
  // Only a boolean true counts; a missing key, null or text means no.
  co_return codes != nullptr && codes->if_bool() != nullptr && *codes->if_bool();
}

std::expected<Value, std::string> given_contact(const std::optional<std::string>& phone,
                                                const std::optional<std::string>& email) {
  // Equal means that neither or both were given. Past this check email is set whenever phone is
  // not, which makes the dereferences below valid.
  if (phone.has_value() == email.has_value()) {
    return std::unexpected(std::string("用 --phone 或 --email 给出一种联系方式"));
  }
  if (phone) {
    return contact(*phone);
  }
  if (email->find('@') == std::string::npos) {
    return std::unexpected(std::string("这不像一个邮箱"));
  }
  return contact(*email);
}

// `client` and `terminal` are held by reference across suspensions, so they must outlive the
// returned task.
boost::asio::awaitable<Reply> sign_in(std::filesystem::path home,
                                      const parlox_client::owner_api::OwnerApi& client,
                                      Value contact, SignInOptions options,
                                      const Terminal& terminal) {
  if (!options.code) {
    auto code = co_await obtain_code(client, contact, terminal);
    if (!code) {
      co_return std::unexpected(std::move(code.error()));
    }
    options.code = std::move(*code);
  }
  // One body for every retry: the contact, code and client stay as first set.
  Object body = contact.if_object() != nullptr ? *contact.if_object() : Object{};
  set(body, "code", options.code);
  set(body, "client", std::string("console"));
  // At most three posts are made, because each branch that continues fills in the very fields
  // whose absence it requires. The longest path is username_required, then name_required, then a
  // reply or an error that ends the loop.
  for (;;) {
    set(body, "username", options.username);
    set(body, "first_name", options.first_name);
    set(body, "last_name", options.last_name);
    set(body, "nickname", options.nickname);
    auto reply = co_await client.post(std::string(endpoints::kLoginVerify), Value(body));
    if (reply) {
      if (auto kept = keep_session(home, *reply); !kept) {
        co_return std::unexpected(std::move(kept.error()));
      }
      co_return std::move(*reply);
    }
    const std::string_view code = node_code(reply.error());
    if (code == "username_required" && !options.username) {
      fmt::print(terminal.err,
                 "这个地址还没有注册过。如果你以前用另一个手机号或邮箱注册过，那是另一个账号：按 "
                 "Ctrl-C 退出，改用它登录，之后可以用 {} owner bind 把这个也绑上去。\n",
                 parlox_proto::brand::current().cli);
      // The notice must be visible before the question appears, while the owner can still leave
      // and use the other account.
      std::fflush(terminal.err);
      if (!terminal.interactive()) {
        co_return std::unexpected(std::string(kUsernameNeeded));
      }
      auto username = co_await terminal.ask(std::string(kUsernameQuestion));
      if (!username) {
        co_return std::unexpected(std::move(username.error()));
      }
      options.username = std::move(*username);
      continue;
    }
    if (code == "name_required" && (!options.first_name || !options.last_name)) {
      if (!terminal.interactive()) {
        co_return std::unexpected(std::string(kNamesNeeded));
      }
      if (auto asked = co_await ask_names(options, terminal); !asked) {
        co_return std::unexpected(std::move(asked.error()));
      }
      continue;
    }
    // Other failures end here, and so does username_required once a username has been sent, which
    // keeps the loop from asking again.
    co_return std::unexpected(explain(std::move(reply.error())));
  }
}

}  // namespace parlox::owner
