// The name a new Agent asks for: given, typed, or made from the runtime and this machine's name.
#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace parlox::join {

inline constexpr std::string_view kBadName = "名称要用 2–32 个小写字母、数字或连字符";

// "{runtime}-{machine}": the machine name up to its first "." in lower-case ASCII letters and
// digits, every run of other characters one "-", cut to 32 bytes and trimmed of "-"; the
// runtime name alone when that is no valid Agent name.
[[nodiscard]] std::string suggested_name(std::string_view runtime, std::string_view machine);

// `given` as it is; otherwise the suggestion, taken as it is with `no_questions`, else offered
// once on `err` ("给这个 Agent 起个名字 [{}]：", an empty answer taking it) with the answer read
// from `in`. The result must be a valid Agent name (kBadName); a read failure is ask's text.
[[nodiscard]] std::expected<std::string, std::string> choose_name(
    std::optional<std::string> given, std::string_view runtime, std::string_view machine,
    bool no_questions, std::FILE* in = stdin, std::FILE* err = stderr);

}  // namespace parlox::join
