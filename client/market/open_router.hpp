// The provider transport of budgeted calls: OpenRouter's chat-completions API over TLS with a
// bearer key from the environment, on libcurl with no proxy, no redirects, no retries and a
// 60 s limit per request. Success bodies are capped at 1 MiB; error bodies are kept up to
// 8 KiB and only classified, never passed on.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/market/model_budget.hpp"
#include "client/market/transport.hpp"

namespace parlox_client::model_budget {

inline constexpr std::string_view kOpenRouterOrigin = "https://openrouter.ai";
inline constexpr std::string_view kChatPath = "/api/v1/chat/completions";
inline constexpr std::size_t kMaxReplyBody = 1'048'576;
inline constexpr std::size_t kMaxErrorBody = 8'192;

struct OpenRouterOptions {
  std::string origin = std::string(kOpenRouterOrigin);  // tests point it at a local server
  std::chrono::milliseconds timeout{60'000};
};

// "model HTTP {status}: {label}; outcome requires review" for an error body's kept prefix.
std::string classify_refusal(long status, std::string_view body);

class OpenRouter final : public Transport {
 public:
  // The key from the variable `credential_env` names: "publisher model credential environment
  // variable is missing" when unset or not UTF-8; otherwise as `from_key`.
  [[nodiscard]] static std::expected<OpenRouter, error::Error> from_config(
      const config::ModelCallBudget& config, OpenRouterOptions options = {});
  // 1 to 8,192 bytes of visible ASCII (33 to 126), else "invalid publisher credential" (the
  // key is never put in a message); "cannot initialize direct model client" when libcurl fails.
  [[nodiscard]] static std::expected<OpenRouter, error::Error> from_key(
      std::string key, OpenRouterOptions options = {});

  // Failure texts: "model transport outcome unknown", "model response exceeds limit", "model
  // response interrupted", "invalid model JSON response", "model error response interrupted"
  // and the classified refusal. The transfer runs on the transport's own thread.
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send(
      const nlohmann::json& body) override;

  struct Shared;

 private:
  explicit OpenRouter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace parlox_client::model_budget
