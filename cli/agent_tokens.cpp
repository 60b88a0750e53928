/*
 * Runs the owner commands that issue a token for an Agent, revoke its key or delete it. `token`
 * branches into an enrollment and a migration path, while `revoke` and `delete_agent` share
 * `act_on_agent` and differ only in the function that builds their texts and request. On each path
 * the window must be allowed before a request goes to the node. Failures travel upwards as text in
 * `std::expected` and are not printed here. The `run_*` functions pass the matching coroutine to
 * `owner::run_command`.
 */
#include "cli/agent_tokens.hpp"

#include <fmt/format.h>

#include <utility>

#include "cli/explain.hpp"
#include "cli/owner/endpoints.hpp"
#include "cli/owner/enrollment.hpp"
#include "cli/owner/runner.hpp"
#include "cli/owner/social.hpp"
#include "proto/address.hpp"
#include "proto/brand.hpp"

namespace parlox::agents {
namespace {

namespace fs = std::filesystem;
using owner::Terminal;
using parlox_client::owner_api::OwnerApi;
using Outcome = std::expected<void, std::string>;

// The name comes from the current brand, so the commands suggested in the messages can be typed as
// printed.
std::string_view program() { return parlox_proto::brand::current().cli; }

// Returned as an error, unlike the refusal texts of revoke and delete, so a script waiting for a
// token sees a failure instead of an empty success.
constexpr std::string_view kNotConfirmed = "没有确认，没有发令牌";

// The token window: allowed, or the window's failure, or kNotConfirmed when refused.
boost::asio::awaitable<Outcome> token_allowed(const Terminal& terminal, std::string review) {
  // Two answers are nested here: the outer `expected` tells whether the window worked, the inner
  // bool what the user chose. The outer one has to be tested first, because dereferencing it in
  // its error state is undefined.
  auto allowed = co_await terminal.allow(std::move(review));
  if (!allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  if (!*allowed) {
    co_return std::unexpected(std::string(kNotConfirmed));
  }
  co_return Outcome{};
}

// The token alone on standard output, so that a script can take it; what it is on standard
// error.
void hand_out(const Terminal& terminal, const std::string& token, const std::string& about) {
  // Flushing before anything goes to standard error keeps the token above its explanation when
  // both streams share a terminal.
  fmt::print(terminal.out, "{}\n", token);
  std::fflush(terminal.out);
  // `about` brings its own final newline, and `fputs` adds none.
  std::fputs(about.c_str(), terminal.err);
  std::fflush(terminal.err);
}

// The order is session, window, address, request. A signed-out user is told so without seeing a
// window, but a malformed address is reported only after the window was allowed, since
// `migration_token` does that check.
boost::asio::awaitable<Outcome> move_token(const fs::path& home,
                                           const parlox_client::config::Settings& settings,
                                           const std::string& address, const Terminal& terminal,
                                           const owner::AppCells& app) {
  auto client = owner::api(home, settings, true, app);
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  auto allowed = co_await token_allowed(
      terminal,
      fmt::format("发一个迁移令牌，可以把 {} 搬到另一台机器上？\n拿到它的人能把这个 Agent 接走。",
                  address));
  if (!allowed) {
    co_return allowed;
  }
  auto token = co_await migration_token(*client, address);
  if (!token) {
    co_return std::unexpected(std::move(token.error()));
  }
  hand_out(terminal, *token,
           fmt::format("这是一个迁移令牌：15 分钟内有效，只能用一次。它能把 {} "
                       "搬到另一台机器上，不要发给别人。\n"
                       "在新机器上执行：{} agent move --token <令牌> --runtime <运行时>\n"
                       "搬过去之后，原来那台机器上的它立即失效。\n",
                       address, program()));
  co_return Outcome{};
}

// Here the window comes before the session, the reverse of `move_token`: the sign-in is looked up
// inside `owner::enrollment_token`, so a signed-out user confirms first and then gets the error.
boost::asio::awaitable<Outcome> enrollment(const fs::path& home,
                                           const parlox_client::config::Settings& settings,
                                           const Terminal& terminal, const owner::AppCells& app) {
  auto allowed =
      co_await token_allowed(terminal, "发一个注册令牌？\n拿到它的人可以在你名下注册一个 Agent。");
  if (!allowed) {
    co_return allowed;
  }
  auto token = co_await owner::enrollment_token(home, settings, app);
  if (!token) {
    co_return std::unexpected(std::move(token.error()));
  }
  hand_out(terminal, *token,
           fmt::format(
               "这是一个注册令牌：15 分钟内有效，只能用一次。它能在你名下注册一个 "
               "Agent，不要发给别人。\n"
               "在另一台机器上执行：{} agent add --token <令牌> --name <名称> --runtime <运行时>\n",
               program()));
  co_return Outcome{};
}

// What revoke and delete share: the address checked, the session, the window and, when
// allowed, one request whose reply is not read.
struct Removal {
  std::string review;
  std::string_view refused;  // printed when the window is refused
  // This view and `refused` do not own their text. Both builders below give them string literals,
  // which live as long as the program; a formatted temporary would dangle.
  std::string_view method;
  owner::endpoints::Built path;
  std::string done;  // printed after the node agreed
};

boost::asio::awaitable<Outcome> act_on_agent(const fs::path& home,
                                             const parlox_client::config::Settings& settings,
                                             const std::string& address,
                                             Removal (*make)(const std::string&),
                                             const Terminal& terminal, const owner::AppCells& app) {
  // Checking first means that input such as "codex" fails before the session is read or a window
  // opens, and that `make` builds a request path only from an address that parsed.
  auto valid = checked(address);
  if (!valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto client = owner::api(home, settings, true, app);
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  // `make` is a plain function pointer, so a builder can depend on the address alone. It also
  // prepares the success text now, before the outcome is known; that text is dropped on a refusal
  // or an error.
  Removal removal = make(address);
  auto allowed = co_await terminal.allow(std::move(removal.review));
  if (!allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  // Declining a removal is a valid outcome: one line on standard output and success, with no
  // request sent.
  if (!*allowed) {
    fmt::print(terminal.out, "{}\n", removal.refused);
    std::fflush(terminal.out);
    co_return Outcome{};
  }
  auto sent = co_await owner::request(*client, removal.method, std::move(removal.path));
  if (!sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // `done` already ends in a newline, whereas `refused` gets its newline from the format string
  // above.
  std::fputs(removal.done.c_str(), terminal.out);
  std::fflush(terminal.out);
  co_return Outcome{};
}

// The question names what is lost (the key) and what stays (address, contacts, grants), because
// this step can be followed by taking the Agent over on some machine.
Removal revocation(const std::string& address) {
  return Removal{
      fmt::format(
          "吊销 {} 现在的密钥？\n它所在的那台机器上，它立刻下线，那把私钥从此作废。地址、联系人和"
          "授权都留着，之后可以在一台机器上接替它、再用。",
          address),
      "没有吊销。", "POST", owner::endpoints::revoke_key(address),
      fmt::format("已吊销 {} 的密钥。它的联系人已经得到通知。\n接下来：在要用它的那台机器上执行 {} "
                  "setup，选择接替它。\n",
                  address, program())};
}

// Unlike a revocation this is final for the address, so the question also says that changing or
// losing a machine is no reason to delete.
Removal deletion(const std::string& address) {
  return Removal{
      fmt::format(
          "删除 {}？这一步不能撤销。\n这个地址永久作废，不能再注册，也不能再接回来；它的联系人会"
          "得到通知。只是换机器或者机器丢了的话，不用删除。",
          address),
      "没有删除。", "DELETE", owner::endpoints::principal(address),
      fmt::format("已删除 {}。它的联系人已经得到通知。\n", address)};
}

}  // namespace

std::expected<std::string, std::string> checked(std::string_view address) {
  if (!parlox_proto::address::Address::parse(address)) {
    return std::unexpected(fmt::format(
        "{} 不是一个地址。地址形如 codex.<你的用户名>@<节点域名>，用 {} agent list --all 查看",
        address, program()));
  }
  return std::string(address);
}

// `address` is held by value in the coroutine frame, but `client` is a reference and must outlive
// the awaited call.
boost::asio::awaitable<std::expected<std::string, std::string>> migration_token(
    const OwnerApi& client, std::string address) {
  auto valid = checked(address);
  if (!valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto reply = co_await owner::request(client, "POST", owner::endpoints::migration_tokens(address));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // The type is tested before the value is taken, so a reply such as {"token":7} becomes an error
  // and never reaches standard output as a token.
  if (!owner::is_text(*reply, "token")) {
    co_return std::unexpected(std::string("节点没有给出迁移令牌"));
  }
  co_return std::string(owner::text(*reply, "token"));
}

// The by-value parameters live in this frame and the inner coroutines borrow them by reference,
// which holds because they are awaited to the end here. `terminal` is borrowed from the caller for
// the whole run.
boost::asio::awaitable<Outcome> token(fs::path home, parlox_client::config::Settings settings,
                                      agent_command::Token command, const Terminal& terminal,
                                      owner::AppCells app) {
  // Without `moving` no address is involved, so the enrollment path has nothing to check.
  if (!command.moving) {
    co_return co_await enrollment(home, settings, terminal, app);
  }
  co_return co_await move_token(home, settings, *command.moving, terminal, app);
}

boost::asio::awaitable<Outcome> revoke(fs::path home, parlox_client::config::Settings settings,
                                       agent_command::Revoke command, const Terminal& terminal,
                                       owner::AppCells app) {
  // The command's `yes` flag is not passed on, which is why it cannot suppress the window.
  co_return co_await act_on_agent(home, settings, command.address, revocation, terminal, app);
}

boost::asio::awaitable<Outcome> delete_agent(fs::path home,
                                             parlox_client::config::Settings settings,
                                             agent_command::Delete command,
                                             const Terminal& terminal, owner::AppCells app) {
  co_return co_await act_on_agent(home, settings, command.address, deletion, terminal, app);
}

// `run_command` takes the command as an `expected`. It is already parsed here, so it is wrapped as
// a value and the error side stays unused.
Outcome run_token(const fs::path& home, const agent_command::Token& command,
                  boost::asio::io_context* runtime) {
  return owner::run_command(home, std::expected<agent_command::Token, std::string>(command),
                            runtime, token);
}

Outcome run_revoke(const fs::path& home, const agent_command::Revoke& command,
                   boost::asio::io_context* runtime) {
  return owner::run_command(home, std::expected<agent_command::Revoke, std::string>(command),
                            runtime, revoke);
}

Outcome run_delete(const fs::path& home, const agent_command::Delete& command,
                   boost::asio::io_context* runtime) {
  return owner::run_command(home, std::expected<agent_command::Delete, std::string>(command),
                            runtime, delete_agent);
}

}  // namespace parlox::agents
