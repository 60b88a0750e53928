// What one Agent's node link publishes and is started with: the settings of its waits, the
// `State` that the daemon and the agent tools follow, the `ReportedStatus` the task engine
// asks it to tell the node, and `SessionEnd`, how one connection attempt ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace parlox_client::connection {

// The four waits of a link (the daemon uses 1 s, 60 s, 10 s and 15 s).
struct LinkSettings {
  std::chrono::milliseconds backoff_initial{1'000};   // first wait after a lost connection
  std::chrono::milliseconds backoff_max{60'000};      // backoff cap; fixed wait after a refusal
  std::chrono::milliseconds ping_timeout{10'000};     // some frame must follow each ping
  std::chrono::milliseconds connect_timeout{15'000};  // opening; separately, authenticating
  // How long a sent row stays this process's alone (outbox_claims.hpp: kClaimLease).
  std::chrono::milliseconds claim_lease{30'000};
  // Whether another process may send from this Agent's outbox too (an MCP host's outbound-only
  // daemon beside the full daemon): rows then go out only under a claim. A daemon that holds
  // the home and the MCP host's lock is the only sender and needs none.
  bool shared_outbox = true;
};

namespace state {
struct Connecting {
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Online {
  friend bool operator==(const Online&, const Online&) = default;
};
struct Offline {
  friend bool operator==(const Offline&, const Offline&) = default;
};
struct Rejected {
  std::string code;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Superseded {
  friend bool operator==(const Superseded&, const Superseded&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
}  // namespace state

// The published state of a link. `Superseded` and `Stopped` are final.
using State = std::variant<state::Connecting, state::Online, state::Offline, state::Rejected,
                           state::Superseded, state::Stopped>;

// "connecting", "online", "offline", "rejected: {code}", "superseded" or "stopped": how the
// agent tools show the state.
std::string state_text(const State& state);

// The Agent status the node is told about; the values are the task engine's.
struct ReportedStatus {
  std::string state = "online";
  std::optional<std::string> reason;
  std::optional<std::uint32_t> queue;
  friend bool operator==(const ReportedStatus&, const ReportedStatus&) = default;
};

namespace end {
// The stop flag became true while the attempt was online or in the reliable inbox.
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
// Another connection of the same Agent took over.
struct Superseded {
  friend bool operator==(const Superseded&, const Superseded&) = default;
};
// The node refused the Agent with this code.
struct Rejected {
  std::string code;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
// The node asked to reconnect after this long.
struct Reconnect {
  std::chrono::milliseconds after;
  friend bool operator==(const Reconnect&, const Reconnect&) = default;
};
// The attempt failed or the connection dropped; `was_online` when it had reached the online
// loop.
struct Lost {
  bool was_online = false;
  friend bool operator==(const Lost&, const Lost&) = default;
};
}  // namespace end

// How one connection attempt ended.
using SessionEnd =
    std::variant<end::Stopped, end::Superseded, end::Rejected, end::Reconnect, end::Lost>;

}  // namespace parlox_client::connection
