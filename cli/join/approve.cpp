/*
 * Takes a typed pairing code to an approval or a denial on the node. The code is cleaned, built
 * into the three paths the command needs and used to fetch the pairing's details, which are
 * validated before a word of them is printed. Then a requested denial is posted at once, or the
 * name is settled, the window is asked, the grant is decided and the approval is posted. That
 * order matters: nothing is posted before the details are on screen, and no approval before the
 * window's yes. Failures travel up as ready error texts.
 */
#include "cli/join/approve.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/explain.hpp"
#include "cli/join/name.hpp"
#include "cli/owner/endpoints.hpp"
#include "cli/owner/runner.hpp"
#include "client/state/platform.hpp"
#include "proto/address.hpp"
#include "proto/brand.hpp"

namespace parlox::join {
namespace {

namespace json = parlox_proto::json;

// Plain ASCII ranges do not depend on the locale, and every byte of a multi-byte UTF-8 character
// lies outside them, so one such character refuses the whole code.
bool code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The pairing details as the node must give them: an object whose "machine", "runtime" and
// "name" are texts and whose "name_taken" is true or false, each of them possibly missing. Read
// loosely, anything else would show the owner a window of blanks whose yes approves an Agent
// nobody has seen described.
std::expected<void, std::string> well_formed(const json::Value& details) {
  const auto refused = [](std::string_view why) {
    return std::unexpected(fmt::format("节点给的配对信息读不懂（{}），没有批准", why));
  };
  if (details.if_object() == nullptr) {
    return refused("不是一个 JSON 对象");
  }
  // A missing member passes and is later shown as an empty text; a member that is present but null
  // is refused, since it is not a text.
  for (const char* field : {"machine", "runtime", "name"}) {
    const json::Value* member = details.get(field);
    if (member != nullptr && member->if_string() == nullptr) {
      return refused(fmt::format("{} 不是文本", field));
    }
  }
  const json::Value* taken = details.get("name_taken");
  if (taken != nullptr && taken->if_bool() == nullptr) {
    return refused("name_taken 不是 true 或 false");
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> pairing_code(std::string_view typed) {
  std::string code;
  // Steps by UTF-8 character, not by byte, so that a wide blank reaches trim_space whole: U+3000
  // is E3 80 80, and the two bytes of the form 10xxxxxx are gathered behind the first.
  for (std::size_t i = 0; i < typed.size();) {
    std::size_t next = i + 1;
    while (next < typed.size() && (static_cast<unsigned char>(typed[next]) & 0xc0) == 0x80) {
      ++next;
    }
    const std::string_view ch = typed.substr(i, next - i);
    if (!parlox_client::platform::trim_space(ch).empty()) {
      code += ch;
    }
    i = next;
  }
  // all_of is true for an empty range, so a code made of blanks alone needs its own test.
  if (code.empty() || !std::all_of(code.begin(), code.end(), code_char)) {
    return std::unexpected(
        fmt::format("这不像一个配对码。配对码是 {} join 显示的那 8 个字符，例如 ABCD-EFGH",
                    parlox_proto::brand::current().cli));
  }
  return code;
}

boost::asio::awaitable<std::expected<void, std::string>> approve(
    std::filesystem::path home, parlox_client::config::Settings settings, ApproveArgs args,
    const owner::Terminal& terminal, owner::AppCells app) {
  auto client = owner::api(home, settings, true, app);
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  auto code = pairing_code(args.code);
  if (!code) {
    co_return std::unexpected(std::move(code.error()));
  }
  auto path = owner::endpoints::pairing(*code);
  auto deny_path = owner::endpoints::pairing_deny(*code);
  auto approve_path = owner::endpoints::pairing_approve(*code);
  // All three are checked before the first request, so a bad deny or approve path cannot surface
  // after the owner has already answered.
  for (const auto* built : {&path, &deny_path, &approve_path}) {
    if (!*built) {
      co_return std::unexpected(built->error());
    }
  }
  auto asked = co_await client->get(*path);
  if (!asked) {
    co_return std::unexpected(owner::explain(std::move(asked.error())));
  }
  if (auto readable = well_formed(*asked); !readable) {
    co_return std::unexpected(std::move(readable.error()));
  }
  // What the node sends is made plain before it reaches the terminal or the window: a tab or an
  // escape character in a machine name comes out as a space.
  const std::string machine = owner::plain(owner::text(*asked, "machine"));
  const std::string runtime = owner::plain(owner::text(*asked, "runtime"));
  const std::string requested = owner::plain(owner::text(*asked, "name"));
  fmt::print(terminal.out, "有一台机器想加入你的名下：\n  机器：{}\n  运行时：{}\n  名称：{}\n",
             machine.empty() ? "（没有报机器名）" : machine, runtime, requested);
  std::fflush(terminal.out);

  // A denial needs neither a name nor the window, so it leaves here, posted without a body.
  if (args.deny) {
    auto denied = co_await client->call("POST", *deny_path, std::nullopt);
    if (!denied) {
      co_return std::unexpected(owner::explain(std::move(denied.error())));
    }
    std::fputs("已拒绝。\n", terminal.out);
    std::fflush(terminal.out);
    co_return std::expected<void, std::string>{};
  }

  std::optional<std::string> name = args.name;
  const json::Value* taken = asked->get("name_taken");
  if (!name && taken != nullptr && taken->if_bool() != nullptr && *taken->if_bool()) {
    // With --yes there is no one to ask for another name; the command fails and the pairing stays
    // neither approved nor denied.
    if (args.yes) {
      co_return std::unexpected(fmt::format("名称 {} 你已经用过了。用 --name 另起一个", requested));
    }
    auto typed = co_await terminal.ask("这个名称你已经用过了，另起一个：");
    if (!typed) {
      co_return std::unexpected(std::move(typed.error()));
    }
    name = std::move(*typed);
  }
  // Checks a name from --name and one just typed alike; the name the machine requested is not
  // checked here.
  if (name && !parlox_proto::address::is_name(*name)) {
    co_return std::unexpected(std::string(kBadName));
  }

  auto allowed = co_await terminal.allow(
      fmt::format("批准这台机器加入你的名下？\n机器：{}\u3000运行时：{}\u3000名称：{}\n"
                  "只有是你自己正在那台机器上发起的才应当批准。",
                  machine, runtime, name ? *name : requested));
  if (!allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  // A no in the window is posted as a denial and ends the command successfully, while a window
  // that failed leaves the pairing undecided.
  if (!*allowed) {
    auto denied = co_await client->call("POST", *deny_path, std::nullopt);
    if (!denied) {
      co_return std::unexpected(owner::explain(std::move(denied.error())));
    }
    std::fputs("没有批准。\n", terminal.out);
    std::fflush(terminal.out);
    co_return std::expected<void, std::string>{};
  }

  bool grant = false;
  // --no-grant wins over --yes. A failed answer to the question ends the command with nothing
  // approved, although the window said yes.
  if (!args.no_grant) {
    if (args.yes) {
      grant = true;
    } else {
      auto answer =
          co_await terminal.ask("让它和你名下的其他 Agent 可以互相派任务吗（L1：只读）？[Y/n] ");
      if (!answer) {
        co_return std::unexpected(std::move(answer.error()));
      }
      grant = confirmed(*answer, true);
    }
  }
  // Both members are optional: no name means the requested one stands, and with no grant either
  // the body is {}.
  json::Object body;
  if (name) {
    body.emplace_back("name", json::Value(*name));
  }
  if (grant) {
    body.emplace_back("grant_level", json::Value("L1"));
  }
  auto approved = co_await client->post(*approve_path, json::Value(std::move(body)));
  if (!approved) {
    co_return std::unexpected(owner::explain(std::move(approved.error())));
  }
  fmt::print(terminal.out, "已批准：{}。那台机器会自己完成注册。\n",
             owner::plain(owner::text(*approved, "address")));
  if (grant) {
    std::fputs("注册完成后，它和你名下的其他 Agent 可以互相派任务（L1）。\n", terminal.out);
  }
  std::fflush(terminal.out);
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> run_approve(const std::filesystem::path& home, ApproveArgs args,
                                             boost::asio::io_context* runtime) {
  return owner::run_command(home, std::expected<ApproveArgs, std::string>(std::move(args)), runtime,
                            approve);
}

}  // namespace parlox::join
