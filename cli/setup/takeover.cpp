/*
 * Settles whether setup goes on with one of the owner's Agents or with a new one. Options are
 * looked at first; without them the owner's list is filtered, printed as a numbered menu and asked
 * about in at most three rounds. An empty optional means a new Agent, while an error ends setup.
 * The numbers count the filtered candidates, not the owner's full list.
 */
#include "cli/setup/takeover.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "cli/explain.hpp"
#include "cli/helpers.hpp"
#include "proto/brand.hpp"

namespace parlox::setup {
namespace {

using agents::OwnedAgent;

// The 1-based position an answer names among `count` entries: decimal digits with an optional
// leading "+"; nothing for anything else or a number out of range.
std::optional<std::size_t> position(std::string_view answer, std::size_t count) {
  // std::from_chars takes no leading plus. Only one is dropped, so "++2" fails the digit check and
  // "+" alone ends up empty.
  if (answer.starts_with('+')) {
    answer.remove_prefix(1);
  }
  if (answer.empty() ||
      !std::all_of(answer.begin(), answer.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), n);
  // A digit run too long for 64 bits is reported through ec. With three candidates "0" and "4" are
  // refused as well, so the caller can subtract 1 and index without a further check.
  if (ec != std::errc() || end != answer.data() + answer.size() || n < 1 || n > count) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(n);
}

// For runtime "claude", a codex Agent without a key is offered but a codex Agent with one is not.
bool offered(const OwnedAgent& agent, const std::string& runtime,
             const std::vector<std::string>& local) {
  if (!agent.has_key) {
    return true;
  }
  return agent.runtime == runtime &&
         std::find(local.begin(), local.end(), agent.address) == local.end();
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<OwnedAgent>, std::string>> choose_takeover(
    std::vector<OwnedAgent> owned, std::string runtime, std::vector<std::string> local,
    SetupArgs args, const owner::Terminal& terminal) {
  // Searches the full list, so neither the menu's filter nor the online question applies here. It
  // also comes before the name, and wins when both are given.
  if (args.take_over) {
    for (const OwnedAgent& agent : owned) {
      if (agent.address == *args.take_over) {
        co_return agent;
      }
    }
    co_return std::unexpected(fmt::format("你名下没有 {}。用 {} agent list --all 查看",
                                          *args.take_over, parlox_proto::brand::Cli{}));
  }
  if (args.name) {
    co_return std::nullopt;
  }
  std::vector<OwnedAgent> candidates;
  for (const OwnedAgent& agent : owned) {
    if (offered(agent, runtime, local)) {
      candidates.push_back(agent);
    }
  }
  if (candidates.empty()) {
    co_return std::nullopt;
  }
  std::string menu = "你名下已经有这些 Agent：\n";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    menu += fmt::format("  {}) {}（{}，{}）\n", i + 1, owner::plain(candidates[i].address),
                        owner::plain(candidates[i].runtime), candidates[i].describe());
  }
  menu +=
      "这台机器是来接替其中一个的吗（换了电脑，或者原来那台不能用了）？接替之后，它的地址、"
      "联系人和授权都到这台机器上，原来那台机器上的它立即失效。\n";
  // Printed once, outside the loop; later rounds repeat only the question.
  std::fputs(menu.c_str(), terminal.err);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto answer = co_await terminal.ask("输入序号接替；直接回车是另起一个新的：");
    if (!answer) {
      co_return std::unexpected(std::move(answer.error()));
    }
    if (answer->empty()) {
      co_return std::nullopt;
    }
    auto at = position(*answer, candidates.size());
    if (!at) {
      std::fputs("没有这个序号。\n", terminal.err);
      continue;
    }
    const OwnedAgent& chosen = candidates[*at - 1];
    // Every state other than "offline" leads to the warning, not just "online".
    if (!chosen.has_key || chosen.state == "offline") {
      co_return chosen;
    }
    auto sure = co_await terminal.ask(
        fmt::format("{} 现在在线。接替会让那台机器上的它立刻下线。确定吗？[y/N] ",
                    owner::plain(chosen.address)));
    if (!sure) {
      co_return std::unexpected(std::move(sure.error()));
    }
    // An empty reply counts as no. Declining uses up a round and leads back to the number
    // question.
    if (join::confirmed(*sure, false)) {
      co_return chosen;
    }
  }
  co_return std::unexpected(
      fmt::format("没有定下来。重新执行 {} setup", parlox_proto::brand::Cli{}));
}

}  // namespace parlox::setup
