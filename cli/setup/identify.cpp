/*
 * Finds out which owner a machine belongs to, as a chain of coroutines that share the settings and
 * the terminal in `ctx`. `identify` first tries the saved session and falls through to `sign_in`
 * when there is none or it has expired. `sign_in` takes the contact from the arguments or from
 * `choose_route`, has the node verify it, and ends in `listed`, which opens a new client on the
 * session just saved. Results have three states: an error, an owner, or an empty optional that
 * means pairing.
 */
#include "cli/setup/identify.hpp"

#include <fmt/format.h>

#include "cli/explain.hpp"
#include "cli/helpers.hpp"
#include "cli/owner/endpoints.hpp"
#include "cli/owner/sign_in.hpp"
#include "proto/brand.hpp"

namespace parlox::setup {

namespace fs = std::filesystem;
using parlox_client::owner_api::OwnerApi;
using parlox_proto::json::Value;

namespace {

using Signed = std::expected<std::optional<Owner>, std::string>;

// The contact prompt from the node's verification kinds; a failed request asks for either.
boost::asio::awaitable<std::string> contact_prompt(const OwnerApi& client) {
  bool phone = false;
  bool email = false;
  if (auto reply = co_await client.get(std::string(owner::endpoints::kPolicies)); reply) {
    const Value* policies = reply->get("policies");
    const Value* kinds = policies != nullptr ? policies->get("owner_verification") : nullptr;
    const auto* list = kinds != nullptr ? kinds->if_array() : nullptr;
    if (list != nullptr) {
      for (const Value& kind : *list) {
        if (const std::string* text = kind.if_string()) {
          // Phone kinds match by prefix and e-mail only exactly: `["phone_sms", 1]` asks for a
          // phone number, while `["emails"]` matches neither and asks for either. Entries that are
          // not strings are skipped.
          phone = phone || text->starts_with("phone");
          email = email || *text == "email";
        }
      }
    }
  }
  if (email && !phone) {
    co_return "邮箱：";
  }
  if (phone && !email) {
    co_return "手机号：";
  }
  co_return "手机号或邮箱：";
}

// The way the owner chooses: a contact, or none for pairing.
boost::asio::awaitable<std::expected<std::optional<Value>, std::string>> choose_route(
    const OwnerApi& client, const owner::Terminal& terminal) {
  std::fputs("这台机器要先认得你。两种办法：\n", terminal.err);
  if (co_await owner::hands_out_access_codes(client)) {
    std::fputs(
        "  1) 登录：用别人给你的邀请码，或者往手机号或邮箱发一个验证码。第一次用的话，账号也在"
        "这一步建好\n",
        terminal.err);
  } else {
    std::fputs("  1) 登录：往手机号或邮箱发一个验证码。第一次用的话，账号也在这一步建好\n",
               terminal.err);
  }
  std::fputs("  2) 配对码：你已经在另一台机器上登录过，到那边批准一下，这台机器不用登录\n",
             terminal.err);
  auto route = co_await terminal.ask("选哪一种？[1] ");
  if (!route) {
    co_return std::unexpected(std::move(route.error()));
  }
  if (*route == "2") {
    co_return std::nullopt;
  }
  // An empty answer takes the default shown in brackets, which is 1.
  if (!route->empty() && *route != "1") {
    co_return std::unexpected(
        fmt::format("没有这个选项。重新执行 {} setup", parlox_proto::brand::Cli{}));
  }
  // The node is asked for its verification kinds only now, once the owner has chosen to sign in.
  auto typed = co_await terminal.ask(co_await contact_prompt(client));
  if (!typed) {
    co_return std::unexpected(std::move(typed.error()));
  }
  auto contact = owner::contact(*typed);
  if (!contact) {
    co_return std::unexpected(std::move(contact.error()));
  }
  co_return std::move(*contact);
}

// The signed-in owner with the Agents the node lists.
boost::asio::awaitable<Signed> listed(const fs::path& home,
                                      const parlox_client::config::Settings& settings,
                                      const Context& ctx) {
  // The `true` asks for a client that carries the saved session, so after a sign-in this must run
  // once the new session is stored.
  auto client = owner::api(home, settings, true, ctx.app);
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  auto owned = co_await agents::owned_agents(*client);
  if (!owned) {
    co_return std::unexpected(owner::explain(owned.error()));
  }
  co_return Owner{std::move(*client), std::move(*owned)};
}

boost::asio::awaitable<Signed> sign_in(const fs::path& home,
                                       const parlox_client::config::Settings& settings,
                                       const SetupArgs& args, const Context& ctx) {
  // Refused before a client is made, so App mode sends no login request.
  if (ctx.app_mode()) {
    co_return std::unexpected(std::string("请在 Vemo App 中重新登录，再接入 Agent"));
  }
  // Made without the saved session, which at this point is missing, expired or being replaced.
  auto client = owner::api(home, settings, false, ctx.app);
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  std::expected<std::optional<Value>, std::string> contact = std::nullopt;
  if (args.phone) {
    contact = owner::contact(*args.phone);
  } else if (args.email) {
    contact = owner::contact(*args.email);
  } else {
    contact = co_await choose_route(*client, ctx.terminal);
  }
  if (!contact) {
    co_return std::unexpected(std::move(contact.error()));
  }
  // The outer check above was for an error; an empty inner value means the owner chose pairing,
  // which is a result and not a failure.
  if (!*contact) {
    co_return std::nullopt;
  }
  auto reply = co_await owner::sign_in(home, *client, std::move(**contact), {}, ctx.terminal);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // The reply may lack the owner or the name; the sign-in still counts and only the message gets
  // shorter.
  const Value* who = reply->get("owner");
  const Value* name = who != nullptr ? who->get("username") : nullptr;
  if (const std::string* username = name != nullptr ? name->if_string() : nullptr) {
    fmt::print(ctx.terminal.err, "已登录：{}\n", *username);
  } else {
    std::fputs("已登录\n", ctx.terminal.err);
  }
  co_return co_await listed(home, settings, ctx);
}

}  // namespace

// `home`, `settings` and `args` are taken by value so that they live in the coroutine's frame,
// where the helpers' references stay valid across each suspension. `ctx` is a reference and must
// outlive the awaited call.
boost::asio::awaitable<Signed> identify(fs::path home, parlox_client::config::Settings settings,
                                        SetupArgs args, const Context& ctx) {
  if (args.pair) {
    co_return std::nullopt;
  }
  if (!args.phone && !args.email) {
    // A client that cannot be made is not an error here: control goes on to the sign-in below.
    if (auto client = owner::api(home, settings, true, ctx.app); client) {
      auto owned = co_await agents::owned_agents(*client);
      if (owned) {
        std::fputs("这台机器已经登录。\n", ctx.terminal.err);
        co_return Owner{std::move(*client), std::move(*owned)};
      }
      const auto* refusal = owned.error().node_error();
      // `refusal` is null when the failure was not an answer from the node. Signing in again would
      // not cure that, so only `invalid_session` goes on.
      if (refusal == nullptr || refusal->code != "invalid_session") {
        co_return std::unexpected(owner::explain(owned.error()));
      }
      std::fputs("这台机器上的登录已经失效，要重新来。\n", ctx.terminal.err);
    }
  }
  co_return co_await sign_in(home, settings, args, ctx);
}

}  // namespace parlox::setup
