/*
 * Settles an agent name from a given value, checked once, or from a dialogue of at most three
 * answers. Both ways check the form first and then ask name_taken, which compares against the
 * agent part of the owner's addresses.
 */
#include "cli/setup/name.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/join/name.hpp"
#include "proto/address.hpp"
#include "proto/brand.hpp"

namespace parlox::setup {

namespace address = parlox_proto::address;

bool name_taken(std::string_view name, const std::optional<std::vector<std::string>>& taken) {
  if (!taken) {
    return false;
  }
  return std::any_of(taken->begin(), taken->end(), [&](const std::string& text) {
    auto parsed = address::Address::parse(text);
    return parsed && parsed->agent == name;
  });
}

boost::asio::awaitable<std::expected<std::string, std::string>> choose_name(
    std::optional<std::string> given, std::string runtime, std::string machine,
    std::optional<std::vector<std::string>> taken, const owner::Terminal& terminal) {
  if (given) {
    if (!address::is_name(*given)) {
      co_return std::unexpected(std::string(join::kBadName));
    }
    if (name_taken(*given, taken)) {
      co_return std::unexpected(fmt::format("名称 {} 你已经用过了。用 --name 另起一个", *given));
    }
    co_return *given;
  }
  // Without a list a clash can't be ruled out, so the bare runtime name isn't offered. The machine
  // form isn't compared with the list here; the loop does that once it is accepted.
  const std::string suggestion =
      taken && !name_taken(runtime, taken) ? runtime : join::suggested_name(runtime, machine);
  // A rejected answer uses up an attempt, while a failed read ends the dialogue at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto answer = co_await terminal.ask(fmt::format("给这个 Agent 起个名字 [{}]：", suggestion));
    if (!answer) {
      co_return std::unexpected(std::move(answer.error()));
    }
    const std::string name = answer->empty() ? suggestion : *answer;
    if (!address::is_name(name)) {
      fmt::print(terminal.err, "{}。\n", join::kBadName);
    } else if (name_taken(name, taken)) {
      fmt::print(terminal.err, "{} 你已经用过了，换一个。\n", name);
    } else {
      co_return name;
    }
  }
  co_return std::unexpected(
      fmt::format("没有定下名称。重新执行 {} setup", parlox_proto::brand::Cli{}));
}

}  // namespace parlox::setup
