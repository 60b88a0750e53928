/*
 * Picks the scheme by prefix alone; an empty `api` gives "http".
 */
#include "client/state/config_node.hpp"

namespace parlox_client::config {

std::string_view NodeEndpoint::scheme() const {
  return api.size() >= 8 && api.starts_with("https://") ? "https" : "http";
}

}  // namespace parlox_client::config
