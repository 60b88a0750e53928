// A stand-in for the desktop App's cloud bot: an HTTP/1.1 server on a Unix-domain socket
// ("vexo.sock" or "vexo-bot.sock" in a directory) that records every request and answers from
// a handler (200 "fake bot answer" by default). It serves on its own thread, one connection at
// a time; every member is safe to call from the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace parlox_testkit {

class FakeVexoBot {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
  };
  struct Reply {
    std::uint16_t status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // waited before the reply is written
  };
  using Handler = std::function<Reply(const Request&)>;

  // Listens on `dir`/`name`.
  explicit FakeVexoBot(const std::filesystem::path& dir, const std::string& name = "vexo.sock");
  ~FakeVexoBot();
  FakeVexoBot(const FakeVexoBot&) = delete;
  FakeVexoBot& operator=(const FakeVexoBot&) = delete;

  const std::filesystem::path& path() const;
  void set_handler(Handler handler);
  std::vector<Request> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlox_testkit
