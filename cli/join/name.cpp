/*
 * Builds an Agent name out of the runtime and machine names, and settles which name a new Agent
 * asks for. A given name skips the question, an answer replaces the suggestion, and both meet the
 * same is_name check at the end. A bad name is refused there, not repaired.
 */
#include "cli/join/name.hpp"

#include <fmt/format.h>

#include "cli/helpers.hpp"
#include "proto/address.hpp"

namespace parlox::join {
namespace {

std::string_view trim_hyphens(std::string_view text) {
  const auto first = text.find_first_not_of('-');
  // Empty or all-hyphen text ends here; substr would throw on an npos start. For "-a-b-" the start
  // is 1 and the last kept index 3, so the length is 3.
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of('-') - first + 1);
}

}  // namespace

std::string suggested_name(std::string_view runtime, std::string_view machine) {
  machine = machine.substr(0, machine.find('.'));
  std::string cleaned;
  for (const char c : machine) {
    if (c >= 'A' && c <= 'Z') {
      cleaned += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cleaned += c;
    } else if (!cleaned.ends_with('-')) {
      // Every byte of a non-ASCII character lands here, so it too becomes one "-".
      cleaned += '-';
    }
  }
  std::string joined = fmt::format("{}-{}", runtime, trim_hyphens(cleaned));
  // The cut comes before the trim because it can leave a hyphen last: "workbuddy-" and 21 letters
  // make 31 bytes, and byte 32 is the "-".
  if (joined.size() >= 32) {
    joined.resize(32);
  }
  std::string name(trim_hyphens(joined));
  if (parlox_proto::address::is_name(name)) {
    return name;
  }
  // The runtime goes back unchecked; choose_name refuses it if it is no valid name.
  return std::string(runtime);
}

std::expected<std::string, std::string> choose_name(std::optional<std::string> given,
                                                    std::string_view runtime,
                                                    std::string_view machine, bool no_questions,
                                                    std::FILE* in, std::FILE* err) {
  std::string name;
  if (given) {
    name = std::move(*given);
  } else {
    name = suggested_name(runtime, machine);
    if (!no_questions) {
      auto answer = owner::ask(fmt::format("给这个 Agent 起个名字 [{}]：", name), in, err);
      if (!answer) {
        return std::unexpected(std::move(answer.error()));
      }
      if (!answer->empty()) {
        name = std::move(*answer);
      }
    }
  }
  if (!parlox_proto::address::is_name(name)) {
    return std::unexpected(std::string(kBadName));
  }
  return name;
}

}  // namespace parlox::join
