/*
 * Carries out the grant subcommands against the node and prints their results. run_grant turns the
 * parsed arguments into a GrantCommand, grant runs it inside an owner session, and handle picks
 * the coroutine for the chosen alternative. Setting one grant and applying a file both go through
 * apply_grant_batch, so neither can skip the preview or the printed review. Failures travel
 * upwards as finished text in std::expected, while an owner who declines is a success without a
 * value.
 */
#include "cli/owner/grants.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/explain.hpp"
#include "cli/mcp_server.hpp"
#include "cli/owner/account.hpp"
#include "cli/owner/endpoints.hpp"
#include "cli/owner/grant_review.hpp"
#include "cli/owner/runner.hpp"
#include "cli/owner/social.hpp"
#include "proto/brand.hpp"
#include "proto/validate.hpp"

namespace parlox::owner {
namespace {

namespace fs = std::filesystem;
namespace gc = grant_command;
using parlox_client::owner_api::OwnerApi;
using parlox_proto::json::Array;
using parlox_proto::json::Object;
using parlox_proto::json::Value;
using Outcome = std::expected<void, std::string>;

std::string_view program() { return parlox_proto::brand::current().cli; }

// The integer under `key`, 0 when absent or not a whole number.
std::int64_t count_of(const Value& record, std::string_view key) {
  const Value* found = record.get(key);
  return found == nullptr
             ? 0
             : parlox_proto::validate::as_integer(*found, INT64_MIN, INT64_MAX).value_or(0);
}

// A grant's own fields are the owner's or their contacts' addresses and levels as the node
// returns them: flattened before they reach the terminal.
std::string field(const Value& record, std::string_view key) { return plain(text(record, key)); }

// Every value taken from a record passes through field() or count_of(), so no raw text from the
// reply reaches the terminal. The expiry is added only when the record holds it as text.
void print_list(const Value& reply, std::string_view key, bool with_limits, std::FILE* out) {
  const Array& items = list(reply, key);
  if (items.empty()) {
    std::fputs("  （没有）\n", out);
    return;
  }
  for (const Value& item : items) {
    fmt::print(out, "  {} → {}　{}", field(item, "peer"), field(item, "agent"),
               field(item, "level"));
    if (with_limits) {
      fmt::print(out, "，每小时最多唤醒 {} 次", count_of(item, "max_wakes_per_hour"));
      if (is_text(item, "expires_at")) {
        fmt::print(out, "，到 {} 为止", field(item, "expires_at"));
      }
    }
    std::fputs("\n", out);
  }
}

boost::asio::awaitable<Outcome> list_grants(const OwnerApi& client, const Terminal& terminal) {
  // One reply carries both directions, so the two lists printed below come from the same answer.
  auto reply = co_await request(client, "GET", std::string(endpoints::kGrants));
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  std::fputs("谁可以联系你名下的 Agent：\n", terminal.out);
  print_list(*reply, "granted", true, terminal.out);
  std::fputs("你名下的 Agent 可以联系谁：\n", terminal.out);
  print_list(*reply, "received", false, terminal.out);
  fmt::print(terminal.out,
             "这里只有明确给出的授权。你自己名下的 Agent 之间按默认规则互通，不在此列；对方实际能到"
             "的等级还受接任务那台机器的上限限制（{} agent limit）。\n",
             program());
  co_return Outcome{};
}

// Builds a batch of one item, so a single grant gets the same preview, review and consent as a
// file. The level is sent as typed.
boost::asio::awaitable<Outcome> set_grant(const OwnerApi& client, const gc::Set& args,
                                          const Terminal& terminal) {
  Object item{{"agent", args.agent}, {"peer", args.peer}, {"level", args.level}};
  // Without the option the key is left out entirely instead of being filled with a default here;
  // the review text then shows its own default of 10. Any 32-bit unsigned value fits the signed
  // 64-bit integer.
  if (args.wakes_per_hour) {
    item.push_back({"max_wakes_per_hour", Value(static_cast<std::int64_t>(*args.wakes_per_hour))});
  }
  const Value batch(Object{{"grants", Value(Array{Value(std::move(item))})}});
  auto applied = co_await apply_grant_batch(client, batch, terminal);
  if (!applied) {
    co_return std::unexpected(std::move(applied.error()));
  }
  // No value means the owner declined. apply_grant_batch has already printed that, so the command
  // ends quietly and successfully.
  if (!*applied) {
    co_return Outcome{};
  }
  const Array& grants = list(**applied, "grants");
  // An empty object replaces a missing first record, so the lookups below do not call front() on
  // an empty array.
  const Value result = grants.empty() ? Value(Object{}) : grants.front();
  if (is_true(result, "unchanged")) {
    std::fputs("授权已是所需设置，没有重复修改或验证。\n", terminal.out);
    co_return Outcome{};
  }
  // Level and wake limit come from the node's reply instead of the arguments, so the owner sees
  // the values returned for the grant, including a wake limit they did not type.
  fmt::print(terminal.out, "已授权：{} 可以以 {} 联系 {}，每小时最多唤醒 {} 次。\n", args.peer,
             field(result, "level"), args.agent, count_of(result, "max_wakes_per_hour"));
  fmt::print(terminal.out,
             "这份授权是单向的：要让 {0} 也能联系 {1}，得由 {1} 的 Owner 授权，或者你们两人加为好友"
             "（{2} friend add）。\n",
             args.agent, args.peer, program());
  co_return Outcome{};
}

// The whole file, or the system's text.
std::expected<std::string, std::string> read_file(const fs::path& file) {
  // Binary mode keeps the bytes as they are in the file, without line-ending translation on any
  // platform.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, not the bad bit on `in`, so it is returned as an
  // empty string and left to the JSON parser to judge.
  text << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return text.str();
}

boost::asio::awaitable<Outcome> batch_grants(const OwnerApi& client, const gc::Batch& args,
                                             const Terminal& terminal) {
  // The file read blocks, so it is run through terminal.waits and awaited. The path is captured by
  // value, so the task has its own copy.
  auto text = co_await terminal.waits->run([file = args.file] { return read_file(file); });
  if (!text) {
    co_return std::unexpected("读不了授权清单：" + text.error());
  }
  // Only JSON syntax is checked here; the shape and content of the items are judged by the preview
  // and the review inside apply_grant_batch.
  auto batch = parlox_proto::json::parse(*text);
  if (!batch) {
    co_return std::unexpected("授权清单不是有效 JSON：" + batch.error().display());
  }
  auto applied = co_await apply_grant_batch(client, *batch, terminal);
  if (!applied) {
    co_return std::unexpected(std::move(applied.error()));
  }
  // The node's reply is printed as formatted JSON only if the batch was applied; after a refusal
  // by the owner there is nothing to print.
  if (*applied) {
    fmt::print(terminal.out, "{}\n", mcp::pretty(**applied));
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> revoke_grant(const OwnerApi& client, const gc::Revoke& args,
                                             const Terminal& terminal) {
  // The typed values are built into the path as single segments, so neither can reach
  // another endpoint.
  auto done = co_await request(client, "DELETE", endpoints::grant(args.agent, args.peer));
  if (!done) {
    co_return std::unexpected(std::move(done.error()));
  }
  fmt::print(terminal.out, "已撤销：{} 不能再联系 {}。\n", args.peer, args.agent);
  co_return Outcome{};
}

// The last line assumes that whatever is left is a Revoke. A new alternative in GrantCommand needs
// its own branch above it, or std::get throws std::bad_variant_access.
boost::asio::awaitable<Outcome> handle(const OwnerApi& client, const GrantCommand& command,
                                       const Terminal& terminal) {
  if (std::holds_alternative<gc::List>(command)) {
    co_return co_await list_grants(client, terminal);
  }
  if (const auto* set = std::get_if<gc::Set>(&command)) {
    co_return co_await set_grant(client, *set, terminal);
  }
  if (const auto* batch = std::get_if<gc::Batch>(&command)) {
    co_return co_await batch_grants(client, *batch, terminal);
  }
  co_return co_await revoke_grant(client, std::get<gc::Revoke>(command), terminal);
}

}  // namespace

std::expected<GrantCommand, std::string> grant_command_of(const args::Matches& m) {
  // An option that was not given becomes an empty string here instead of an error.
  const auto one = [&](std::string_view id) { return m.one(id).value_or(""); };
  if (m.name == "list") {
    return gc::List{};
  }
  if (m.name == "set") {
    // The fields are filled by position and the first three are all strings, so swapping agent and
    // peer would still compile but grant the opposite direction.
    gc::Set set{one("agent"), one("peer"), one("level"), std::nullopt};
    if (auto wakes = m.one("wakes_per_hour")) {
      std::uint32_t n = 0;
      const auto [end, ec] = std::from_chars(wakes->data(), wakes->data() + wakes->size(), n);
      // Both tests are needed. The error code catches text without leading digits, such as "-1",
      // and overflow, such as 4294967296; the end pointer catches trailing characters, as in
      // "10x", where parsing stops successfully after 10.
      if (ec != std::errc() || end != wakes->data() + wakes->size()) {
        return std::unexpected(
            fmt::format("invalid value '{}' for '--wakes-per-hour <WAKES_PER_HOUR>'", *wakes));
      }
      set.wakes_per_hour = n;
    }
    return set;
  }
  if (m.name == "batch") {
    return gc::Batch{fs::path(one("file"))};
  }
  if (m.name == "revoke") {
    return gc::Revoke{one("agent"), one("peer")};
  }
  return std::unexpected(fmt::format("unrecognized subcommand '{}'", m.name));
}

// Home, settings and command are taken by value so that the coroutine frame owns them across
// suspensions. `terminal` is only a reference, so the caller must keep it alive until the
// coroutine finishes.
boost::asio::awaitable<Outcome> grant(fs::path home, parlox_client::config::Settings settings,
                                      GrantCommand command, const Terminal& terminal,
                                      AppCells app) {
  // `with_session` visits a variant of argument sets; the grant's handler takes the whole
  // command, so it is wrapped as the one alternative.
  co_return co_await with_session(std::move(home), std::move(settings),
                                  std::variant<GrantCommand>(std::move(command)), terminal, app,
                                  [](const OwnerApi& client, const GrantCommand& c,
                                     const Terminal& to) { return handle(client, c, to); });
}

std::expected<void, std::string> run_grant(const fs::path& home, const args::Matches& matches,
                                           boost::asio::io_context* runtime) {
  // The parse result is passed on unopened, so a bad argument is left for run_command to handle.
  return run_command(home, grant_command_of(matches), runtime, grant);
}

// The same `batch` object is previewed, reviewed and finally sent, which is what ties the text the
// owner reads to the request that takes effect. Changing it between these steps would break that
// link.
boost::asio::awaitable<std::expected<std::optional<Value>, std::string>> apply_grant_batch(
    const OwnerApi& client, const Value& batch, const Terminal& terminal) {
  auto preview = co_await request(client, "POST", std::string(endpoints::kGrantsPreview), batch);
  if (!preview) {
    co_return std::unexpected(std::move(preview.error()));
  }
  // Runs even if no verification is required, so a batch that cannot be described never reaches
  // the batch endpoint.
  auto review = grant_review::summary(batch);
  if (!review) {
    co_return std::unexpected(std::move(review.error()));
  }
  // Printing has to come before the text is moved into widen() below. The flush makes it visible
  // before the coroutine waits for the owner's answer.
  fmt::print(terminal.out, "{}\n", *review);
  std::fflush(terminal.out);
  // Starts as a copy of the caller's client and is replaced by the one widen() returns after
  // consent, so the final request always goes through `confirmed`.
  std::optional<OwnerApi> confirmed(client);
  if (is_true(*preview, "requires_verification")) {
    auto allowed = co_await widen(std::move(*review), client, terminal);
    if (!allowed) {
      co_return std::unexpected(std::move(allowed.error()));
    }
    // An empty result inside a successful one is the owner's refusal, kept apart from a failure of
    // the window. Returning here leaves the batch unsent.
    if (!*allowed) {
      std::fputs("没有授权，整批未执行。\n", terminal.out);
      co_return std::nullopt;
    }
    confirmed = std::move(*allowed);
  }
  auto applied = co_await request(*confirmed, "POST", std::string(endpoints::kGrantsBatch), batch);
  if (!applied) {
    co_return std::unexpected(std::move(applied.error()));
  }
  co_return std::optional<Value>(std::move(*applied));
}

}  // namespace parlox::owner
