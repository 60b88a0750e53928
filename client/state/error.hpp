// The client library's error values: `Error`, returned by every fallible operation of the
// local state and the node link, and `NodeError`, the node's own refusal, which travels inside
// `Error` and is examined on its own by senders deciding whether to retry. Both are plain
// values; their display texts are shown to people as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace parlox_client::error {

// A refusal by the node: a status outside 200..299 with an {"error": {...}} body (or none).
struct NodeError {
  std::optional<std::uint64_t> retry_after;  // seconds the node asked us to wait
  std::string code;                          // machine-readable, e.g. "rate_limited"
  std::string message;                       // may be empty
  std::uint16_t status = 0;                  // HTTP status of the answer

  // "node refused: {code} ({message})".
  std::string display() const;

  // True exactly for "inbox_full", "clock_skew", "unavailable", "rate_limited" and
  // "internal_error", compared byte for byte; every other code is a final refusal.
  static bool is_transient(std::string_view code);

  friend bool operator==(const NodeError&, const NodeError&) = default;
};

// The SQL layer's error: SQLite's (extended) result code, or -1 for failures of the store
// itself (closed, connection wait timed out, a row that cannot be mapped), and its text.
struct SqlError {
  int code = -1;
  std::string message;
  std::string display() const { return message; }
  friend bool operator==(const SqlError&, const SqlError&) = default;
};

// The schema migration runner's error.
struct MigrationError {
  std::string message;
  std::string display() const { return message; }
  friend bool operator==(const MigrationError&, const MigrationError&) = default;
};

// The operating system's entropy source failed.
struct RandomError {
  std::string message;
  std::string display() const { return message; }
  friend bool operator==(const RandomError&, const RandomError&) = default;
};

class Error {
 public:
  enum class Kind : std::uint8_t { kNode, kNetwork, kStore, kMigration, kKeys, kInvalid, kRandom };

  static Error node(NodeError e);
  static Error network(std::string text);
  static Error store(SqlError e);
  static Error store(std::string text) { return store(SqlError{-1, std::move(text)}); }
  static Error migration(std::string text);
  static Error keys(std::string text);
  static Error invalid(std::string text);
  static Error random(std::string text);

  Kind kind() const { return kind_; }
  // The refusal when kind() is kNode, else nullptr.
  const NodeError* node_error() const { return std::get_if<NodeError>(&payload_); }
  // The SQL layer's error when kind() is kStore, else nullptr.
  const SqlError* sql_error() const { return std::get_if<SqlError>(&payload_); }
  // The plain text of kNetwork, kKeys and kInvalid (and the payload's text otherwise).
  const std::string& text() const;

  // Node: the refusal's text; Network "network: {}"; Store "local store: {}"; Migration
  // "local store migration: {}"; Keys "key store: {}"; Invalid "{}"; Random
  // "no random source: {}".
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.display(); }

 private:
  using Payload = std::variant<NodeError, std::string, SqlError, MigrationError, RandomError>;
  Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace parlox_client::error
