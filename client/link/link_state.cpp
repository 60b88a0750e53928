/*
 * Turns the published state of a link into the text shown for it, by visiting the variant and
 * choosing the branch for the held alternative at compile time.
 */
#include "client/link/link_state.hpp"

#include <type_traits>

namespace parlox_client::connection {

std::string state_text(const State& state) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, state::Connecting>) {
          return "connecting";
        } else if constexpr (std::is_same_v<S, state::Online>) {
          return "online";
        } else if constexpr (std::is_same_v<S, state::Offline>) {
          return "offline";
        } else if constexpr (std::is_same_v<S, state::Rejected>) {
          return "rejected: " + s.code;
        } else if constexpr (std::is_same_v<S, state::Superseded>) {
          return "superseded";
        } else {
          // Stopped is the one alternative left here; a newly added one would also compile and
          // read "stopped" until it gets its own branch.
          return "stopped";
        }
      },
      state);
}

}  // namespace parlox_client::connection
