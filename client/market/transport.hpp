// The one operation a budgeted call needs of its model provider: post a chat-completions body
// and get back the parsed reply, or a short text saying why the outcome is unknown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace parlox_client::model_budget {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the body's compact JSON text (`body.dump()`, the text the call hashed). Every failure
  // of the exchange is a failure text, never a typed error: the provider may have run it. `body`
  // must outlive the awaitable.
  virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send(
      const nlohmann::json& body) = 0;
};

}  // namespace parlox_client::model_budget
