/*
 * Turns a client error into the sentence shown to the person. An error that is not a node refusal
 * keeps its own display text. A refusal is looked up by its code in a fixed table: a hit gives the
 * table's sentence adapted to the brand, a miss falls back on the node's own code and message,
 * flattened. The shorter `explain` only supplies the current brand, and no state is kept between
 * calls.
 */
#include "cli/explain.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

#include "client/state/terminal_text.hpp"

namespace parlox::owner {
namespace {

struct Known {
  std::string_view code;
  std::string_view text;
};

// Written with the first brand's words; `rebrand` adapts the program names in the hints.
constexpr std::array<Known, 32> kKnown{{
    {"agent_limit", "你名下的 Agent 已经到上限了"},
    {"already_bound", "它已经绑在你的账号上了"},
    {"already_friends", "你们已经是好友了"},
    {"already_invited", "已经邀请过它了，还在等它的 Owner 答复"},
    {"already_member", "它已经是这个组的成员了"},
    {"already_requested", "已经向对方发过好友请求了，还在等对方答复"},
    {"ambiguous_person", "不止一个人对得上：先用 parlox friend search 找，再用对方的用户名加"},
    {"declined_recently", "对方最近拒绝过你的好友请求，过几天再试"},
    {"delivery_failed", "验证码没有发出去，过一会儿再试"},
    {"domain_not_verified", "在 TXT 记录和验证文件里都没有找到 token；DNS 生效可能要等几分钟"},
    {"group_closed", "这个协作组已经关闭了"},
    {"group_full", "这个协作组的成员已经到上限了"},
    {"identity_taken", "这个地址已经是另一个账号的了"},
    {"invalid_code", "验证码不对，或者已经过期（邀请码、登录码也一样，而且只能用一次）"},
    {"invalid_session", "登录状态失效了，请重新登录：parlox owner login"},
    {"invalid_token", "令牌不对、过期了，或者已经用过了"},
    {"invite_not_allowed",
     "你只能给自己的账号要登录码；邀请别人要由站点指定的邀请人来做，而且只能邀请还没有注册过的地"
     "址、或者给自己邀请来的人重发"},
    {"key_revoked", "它现在没有有效的密钥（已经吊销过了）"},
    {"name_required", "这是一个新账号，要用 --first-name 和 --last-name 填上名和姓"},
    {"name_taken", "这个名称你已经用过了，用 --name 另起一个"},
    {"not_friends", "你们还不是好友"},
    {"not_member", "它不是这个组的成员"},
    {"rate_limited", "操作太频繁了，过一会儿再试"},
    {"unknown_friend_request",
     "没有这个等着答复的好友请求，或者它已经过期：parlox friend requests 查看"},
    {"unknown_group", "没有这个协作组，或者你不是它的管理员：parlox group list 查看"},
    {"unknown_invitation",
     "没有这个等你答复的入组邀请，或者它已经过期：parlox group invitations 查看"},
    {"unknown_pairing", "没有这个配对码，或者它已经过期了（配对码 10 分钟内有效）"},
    {"unknown_principal", "你名下没有这个 Agent。用 parlox agent list --all 查看"},
    {"unknown_rule", "没有这条规则：parlox friend list 查看"},
    {"unknown_transfer", "没有这个等你确认的管理员移交，或者它已经过期、被换掉了"},
    {"unsupported_identity",
     "这个站点不接受这种联系方式（比如没有配置邮件，或者不是 +86 的手机号）"},
    {"username_required", "这是一个新账号，要用 --username 选一个用户名"},
}};

// These bounds must cover the table: "name_taken" has 10 characters and "unknown_friend_request"
// has 22. A code added outside the range is not found until they are widened.
constexpr std::size_t kShortestCode = 10;
constexpr std::size_t kLongestCode = 22;

// Returns a pointer into the constant table, valid for the whole run, or null for a code that is
// not listed.
const Known* lookup(std::string_view code) {
  if (code.size() < kShortestCode || code.size() > kLongestCode) {
    return nullptr;
  }
  for (const Known& known : kKnown) {
    if (known.code.size() == code.size() && known.code == code) {
      return &known;
    }
  }
  return nullptr;
}

}  // namespace

std::string explain(parlox_client::error::Error error) {
  return explain(std::move(error), parlox_proto::brand::current());
}

std::string explain(parlox_client::error::Error error, const parlox_proto::brand::Brand& brand) {
  // Points into `error`, which is taken by value and so lives until the text is built.
  const auto* node = error.node_error();
  if (node == nullptr) {
    return error.display();
  }
  // The test is for presence, not for the number, so a delay of 0 is still shown; without a delay
  // the part is empty.
  const std::string retry =
      node->retry_after ? fmt::format("（{} 秒后可以重试）", *node->retry_after) : std::string();
  if (const Known* known = lookup(node->code)) {
    // Only the table's sentence is rebranded; the code follows unchanged. A `rate_limited` refusal
    // with a delay of 30 ends in "（30 秒后可以重试）（rate_limited）".
    return fmt::format("{}{}（{}）", parlox_proto::brand::rebrand(known->text, brand), retry,
                       node->code);
  }
  // The node's own words reach the terminal only here, so they are flattened first.
  return fmt::format("{}：{}{}", plain(node->code), plain(node->message), retry);
}

std::string plain(std::string_view text) { return parlox_client::terminal_text::flatten(text); }

}  // namespace parlox::owner
