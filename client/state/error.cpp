/*
 * Builds the client's error values and turns them into text. Each factory pairs a kind with the
 * payload alternative that `Error::display` later reads back with `std::get`, so the factories and
 * that switch must change together. A node refusal is printed through `NodeError::display`, which
 * flattens the node's strings first, while `Error::text` hands out the payload's text as stored.
 */
#include "client/state/error.hpp"

#include <fmt/format.h>

#include <array>

#include "client/state/terminal_text.hpp"

namespace parlox_client::error {

std::string NodeError::display() const {
  // Both come from the node as it chose them, and this text is printed as it is.
  return fmt::format("node refused: {} ({})", terminal_text::flatten(code),
                     terminal_text::flatten(message));
}

bool NodeError::is_transient(std::string_view code) {
  static constexpr std::array<std::string_view, 5> kTransient = {
      "inbox_full", "clock_skew", "unavailable", "rate_limited", "internal_error"};
  for (std::string_view t : kTransient) {
    if (code == t) {
      return true;
    }
  }
  return false;
}

Error Error::node(NodeError e) { return Error(Kind::kNode, std::move(e)); }
Error Error::network(std::string text) { return Error(Kind::kNetwork, std::move(text)); }
Error Error::store(SqlError e) { return Error(Kind::kStore, std::move(e)); }
// The wrapper type matters: a bare string would select the payload's `std::string` alternative,
// and `display` would then throw `std::bad_variant_access` at its `std::get<MigrationError>`.
Error Error::migration(std::string text) {
  return Error(Kind::kMigration, MigrationError{std::move(text)});
}
Error Error::keys(std::string text) { return Error(Kind::kKeys, std::move(text)); }
Error Error::invalid(std::string text) { return Error(Kind::kInvalid, std::move(text)); }
Error Error::random(std::string text) { return Error(Kind::kRandom, RandomError{std::move(text)}); }

// The reference points into `payload_`, so it must not outlive this `Error` or an assignment to
// it.
const std::string& Error::text() const {
  // The lambda names its reference return type because a deduced one would copy the string and
  // leave the caller with a reference to a temporary.
  return std::visit(
      [](const auto& p) -> const std::string& {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return p;
        } else if constexpr (std::is_same_v<T, NodeError>) {
          return p.message;
        } else {
          return p.message;
        }
      },
      payload_);
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::kNode:
      return std::get<NodeError>(payload_).display();
    case Kind::kNetwork:
      return fmt::format("network: {}", text());
    case Kind::kStore:
      return fmt::format("local store: {}", std::get<SqlError>(payload_).display());
    case Kind::kMigration:
      return fmt::format("local store migration: {}", std::get<MigrationError>(payload_).display());
    case Kind::kKeys:
      return fmt::format("key store: {}", text());
    case Kind::kInvalid:
      return text();
    case Kind::kRandom:
      return fmt::format("no random source: {}", std::get<RandomError>(payload_).display());
  }
  // Reached when `kind_` matches no case; without a default label, compilers can warn about a kind
  // that the switch leaves out.
  return text();
}

}  // namespace parlox_client::error
