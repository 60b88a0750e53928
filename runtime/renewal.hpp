// Taking a renewed login back from a run: the owner's login file with only the members a
// renewal changes (the template's `Renewal`) set from the copy the run leaves, each checked to
// be a non-empty value of the owner's type, and the account the file names kept. A run can
// write its copy as it likes, so nothing else of it is ever taken.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/template.hpp"

namespace parlox_runtime::renewal {

// Why a copy is not a renewal of the owner's login. Never carries a value of the file: they
// are secrets.
struct Refusal {
  std::string member;  // a JSON pointer ("/a/b"); empty for the whole file
  std::string reason;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The owner's file after the renewal `copy` holds: `owner` with each member of
// `renewal.tokens` that the owner's file holds as a text or a number replaced by the copy's
// value. Members the owner's file lacks or holds otherwise (null, as an API-key login does) are
// no part of a renewal; every other member keeps the owner's value, whatever the copy holds.
// Nothing when the copy renews nothing. Refused: a copy that is not strict JSON (a member
// twice, nested too deep) or no object; a renewed member missing, of another type or an empty
// text; a member of `renewal.accounts` that the owner's file names and the copy names otherwise;
// an owner's file that is no JSON object. The result keeps the owner's member order, indented
// as the owner's file is when that spans lines.
[[nodiscard]] std::expected<std::optional<std::string>, Refusal> take(
    const template_::Renewal& renewal, std::string_view owner, std::string_view copy);

}  // namespace parlox_runtime::renewal
