// The name of a new Agent: `--name` checked, or asked with a suggestion. A name is taken when one
// of the owner's Agents already has it; while pairing nothing is known to be taken.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/owner/terminal.hpp"

namespace parlox::setup {

// Whether one of `taken` parses as an Agent address whose agent name is `name`; never without a
// list.
[[nodiscard]] bool name_taken(std::string_view name,
                              const std::optional<std::vector<std::string>>& taken);

// `given` when it is a valid name not taken (else "名称 {} 你已经用过了。用 --name 另起一个" or
// join::kBadName, without a question). Otherwise up to three answers to the question "给这个 Agent
// 起个名字 [{}]：", an empty one taking the suggestion: the runtime name when a list exists and
// does not take it, else the pairing form of runtime and machine name. A taken or invalid answer is
// said and asked again; the third gives "没有定下名称。重新执行 {} setup". A read error is
// returned.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> choose_name(
    std::optional<std::string> given, std::string runtime, std::string machine,
    std::optional<std::vector<std::string>> taken, const owner::Terminal& terminal);

}  // namespace parlox::setup
