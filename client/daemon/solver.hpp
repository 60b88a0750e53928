// The interface that answers the node's registration challenge: given the quiz prompt and the
// challenge, it gives the answer object or an error whose text becomes the registration's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "client/state/error.hpp"
#include "proto/json.hpp"

namespace parlox_client {

class Solver {
 public:
  virtual ~Solver() = default;
  // The answer (a JSON object) to `prompt`; `challenge` is read for its "deadline_ms".
  virtual boost::asio::awaitable<std::expected<parlox_proto::json::Value, error::Error>> solve(
      std::string prompt, parlox_proto::json::Value challenge) = 0;
};

}  // namespace parlox_client
