/*
 * Sends owner requests and turns their failures into ready texts, and reads replies without
 * trusting their shape. The readers check that a member exists and has the expected kind before
 * using it, so a malformed reply gives false or an empty result instead of an error. Text meant
 * for the terminal is passed through plain() first.
 */
#include "cli/owner/social.hpp"

#include "cli/explain.hpp"
#include "cli/helpers.hpp"
#include "client/state/platform.hpp"

namespace parlox::owner {

using parlox_proto::json::Array;
using parlox_proto::json::Value;

boost::asio::awaitable<std::expected<Value, std::string>> request(
    const parlox_client::owner_api::OwnerApi& client, std::string_view method,
    endpoints::Built path, std::optional<Value> body) {
  if (!path) {
    co_return std::unexpected(std::move(path.error()));
  }
  auto reply = co_await client.call(std::string(method), std::move(*path), std::move(body));
  if (!reply) {
    co_return std::unexpected(explain(std::move(reply.error())));
  }
  co_return std::move(*reply);
}

bool is_true(const Value& record, std::string_view key) {
  const Value* found = record.get(key);
  return found != nullptr && found->if_bool() != nullptr && *found->if_bool();
}

bool is_text(const Value& record, std::string_view key) {
  const Value* found = record.get(key);
  return found != nullptr && found->if_string() != nullptr;
}

// With `lowest` '2', " l3 " gives "L3", while "L1", "L5" and "L03" give the refusal. The size is
// checked first, so both characters exist when they are read.
std::expected<std::string, std::string> level_from(std::string_view typed, char lowest,
                                                   std::string_view refusal) {
  std::string level(parlox_client::platform::trim_space(typed));
  for (char& c : level) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (level.size() == 2 && level[0] == 'L' && level[1] >= lowest && level[1] <= '4') {
    return level;
  }
  return std::unexpected(std::string(refusal));
}

std::string shown(const Value& record, std::string_view key) { return plain(text(record, key)); }

const Array& list(const Value& record, std::string_view key) {
  // Static because the function returns a reference, which must outlive the call. Otherwise the
  // reference points into `record`, which the caller has to keep alive.
  static const Array kNone;
  const Value* found = record.get(key);
  return found != nullptr && found->if_array() != nullptr ? *found->if_array() : kNone;
}

std::string joined(const Value& record, std::string_view key) {
  std::string out;
  bool first = true;
  for (const Value& item : list(record, key)) {
    if (const std::string* s = item.if_string()) {
      out += first ? "" : "、";
      out += plain(*s);
      // Cleared only once a text was added, so skipped elements leave no stray separator:
      // ["a",7,"b"] gives "a、b".
      first = false;
    }
  }
  return out;
}

boost::asio::awaitable<std::expected<bool, std::string>> agreed_on_terminal(
    const Terminal& terminal, std::string prompt, bool skip) {
  if (skip || !terminal.interactive()) {
    co_return true;
  }
  // Flushes what was printed so far, so that it is visible before the question, which goes to
  // another stream.
  std::fflush(terminal.out);
  auto answer = co_await terminal.ask(std::move(prompt));
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  co_return join::confirmed(*answer, false);
}

}  // namespace parlox::owner
