// Test helper: a fake `docker` program (a shell script in its own temporary directory) that
// logs every call's arguments and answers "image inspect", "run", "rm", "create" and
// "start -ai" (an MCP echo standing in for the browser container) as a test sets it up.
//   FakeDocker docker;
//   docker.set_image("sha256:...");  docker.set_run(FakeDocker::Run::kResults);
//   market_cad::Docker{docker.program()}
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/env_guard.hpp"

namespace parlox_testkit {

class FakeDocker {
 public:
  enum class Run {
    kResults,    // writes the four result files into the mounted workspace, exits 0
    kNoPreview,  // the same without "preview.svg"
    kEmptyJson,  // the same with an empty "model.json"
    kFail,       // exits 1 without writing
    kHang,       // sleeps far beyond any test's limit
  };

  FakeDocker();

  std::string program() const { return (dir_.path() / "docker").string(); }
  // The id "image inspect" prints (with a line feed); without it the inspection exits 1.
  void set_image(const std::string& id) const;
  // "image inspect" sleeps 30 s before answering.
  void set_image_hang() const;
  void set_run(Run run) const;
  // "create" exits 1 with `err` on standard error.
  void set_create_failure(const std::string& err) const;
  // "start" exits 1 at once with `err` on standard error.
  void set_start_failure(const std::string& err) const;
  // What "start" answers to every request line (the line itself when unset); `line` ends with
  // a line feed.
  void set_response(const std::string& line) const;
  // The request lines "start" received, without their line feeds.
  std::vector<std::string> requests() const;

  // Each call's arguments, one vector per call, in call order.
  std::vector<std::vector<std::string>> calls() const;
  // The calls whose first argument is `first`.
  std::vector<std::vector<std::string>> calls(const std::string& first) const;

 private:
  TempDir dir_;
};

}  // namespace parlox_testkit
