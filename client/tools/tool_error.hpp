// The failure of one agent tool call: a lower_snake_case machine code and an English message
// for the agent. Errors of the client library become tool errors through `ToolError::from`,
// which keeps the node's own codes, words network and input faults, and hides every local
// fault behind "internal_error" (the real cause goes to the log only).
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "client/state/error.hpp"

namespace parlox_client::tools {

struct ToolError {
  std::string code;
  std::string message;

  ToolError(std::string code_word, std::string text)
      : code(std::move(code_word)), message(std::move(text)) {}

  // Node refusal: its code and message unchanged; network: "network" with the error's text
  // (no "network: " prefix); invalid input: "invalid_arguments" with its text; anything else:
  // "internal_error" with "parloxd failed to carry out this call", after logging the client
  // error's display text at error level as "a tool call failed".
  static ToolError from(const error::Error& e);

  friend bool operator==(const ToolError&, const ToolError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ToolError& e) {
    return os << e.code << ": " << e.message;
  }
};

}  // namespace parlox_client::tools
