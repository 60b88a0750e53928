// The link supervisor: one long-running task per Agent that makes connection attempts one after
// another (open, authenticate, then the online loop or, when the node demands it, the reliable
// HTTP inbox), publishes the link's state and decides the wait before the next attempt from
// how the last one ended: none for the final ends, exactly the node's time for "reconnect",
// `backoff_max` after a refusal, a jittered doubling backoff after a lost connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "client/link/link_state.hpp"
#include "client/link/session.hpp"

namespace parlox_client::connection {

// Fills the bytes from the operating system's entropy source; false when it fails.
using EntropySource = std::function<bool(std::span<std::uint8_t>)>;
bool os_entropy(std::span<std::uint8_t> out);

// d × (0.8 + 0.4 × r / 65535) with r two random bytes (first most significant); 0.8 × d when
// the entropy source fails.
std::chrono::nanoseconds jittered(std::chrono::nanoseconds d,
                                  const EntropySource& entropy = os_entropy);

// What the supervisor does after an attempt ended.
struct Reaction {
  State published;
  std::optional<std::chrono::nanoseconds> wait;  // none: the supervisor returns
  std::chrono::nanoseconds backoff;              // the backoff for the next lost attempt
};

// The reaction table. `backoff` is the current backoff; logs the refusals.
Reaction react(const SessionEnd& end, std::chrono::nanoseconds backoff,
               const LinkSettings& settings, const std::string& agent,
               const EntropySource& entropy = os_entropy);

// One attempt: open (limited to connect_timeout), authenticate (a fresh connect_timeout), then
// the online loop, or the reliable inbox after the refusal "http_receiving_required".
boost::asio::awaitable<SessionEnd> session(SessionLink& link);

// Runs attempts until a final end (Stopped, Superseded, Rejected "key_revoked").
boost::asio::awaitable<void> run(SessionLink& link, EntropySource entropy = os_entropy);

}  // namespace parlox_client::connection
