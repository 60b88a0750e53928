// A model provider on loopback for the real runtime CLIs: HTTPS with a test CA's certificate,
// answering the Anthropic Messages API (streamed as server-sent events or whole), the OpenAI
// Responses API (streamed) and Gemini's generateContent / streamGenerateContent, each with a
// fixed text, and the renewal of an OAuth login (a refresh-token grant) with fixed new tokens. A
// conversation whose user text holds "[[tool:NAME]]" is first answered with a call of the offered
// tool whose name ends in NAME (e.g. "mcp__parlox__parlox_whoami"), and once the tool's result is
// in the conversation, with "tool said: " and that result. Every request is recorded. Connections
// are kept alive; each is served by a coroutine on its own strand of a multi-threaded io_context;
// every member is safe to call from the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testkit/test_ca.hpp"

namespace parlox_testkit {

class FakeModel {
 public:
  struct Options {
    TestCa ca;  // the server certificate must name the hosts it serves
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: one the system picks
    std::string text = "Hello from the fake model.";
  };

  // The tokens a renewed login gets.
  static constexpr const char* kRenewedAccessToken = "sk-ant-oat01-e2e-renewed";
  static constexpr const char* kRenewedRefreshToken = "sk-ant-ort01-e2e-renewed";

  struct Request {
    // "anthropic", "openai", "gemini", "oauth" (a login renewal), or "" for any other request
    std::string api;
    std::string method;
    std::string target;
    std::string host;
    std::string credential;  // the Authorization, x-api-key or x-goog-api-key header's value
    std::string body;
    std::string encoding;             // the body's Content-Encoding
    std::vector<std::string> tools;   // the names of the tools the request offers
    std::string answer;               // what it was answered: the text, or "call NAME"
    std::chrono::milliseconds at{0};  // when it came, after the server started
  };

  explicit FakeModel(Options options);
  ~FakeModel();
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  std::uint16_t port() const;
  std::vector<Request> requests() const;
  // Waits until `done` holds for the requests so far, or `limit` passes; whether it held.
  bool wait_for(const std::function<bool(const std::vector<Request>&)>& done,
                std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlox_testkit
