// What the owner commands' tests share: a fake node with its owner API, a temporary home with
// a config.toml naming that node, captured output and error streams, and a terminal whose
// input is a pty, a file or nothing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/owner/terminal.hpp"
#include "client/link/owner_api.hpp"
#include "client/link/owner_session.hpp"
#include "client/state/config.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_owner.hpp"
#include "testkit/pty.hpp"

namespace parlox::owner::testing_support {

// A stream the code under test writes to; `text` reads everything written so far.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* get() const { return file_; }
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) {
      out.append(buf, n);
    }
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

// A command's outcome: success, or its failure text.
using Outcome = std::expected<void, std::string>;
inline const Outcome kDone{};
inline std::unexpected<std::string> fails(std::string_view text) {
  return std::unexpected(std::string(text));
}

class OwnerFixture : public testing::Test {
 protected:
  OwnerFixture() : api_(node_) {
    terminal_.in = no_input_.get();
    terminal_.out = out_.get();
    terminal_.err = err_.get();
    terminal_.waits = &waits_;
  }

  const std::filesystem::path& home() const { return home_.path(); }

  parlox_client::config::Settings settings() const {
    return parlox_client::config::Settings::parse(
               "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\napi_url = \"" +
                   node_.api() + "\"\n",
               home())
        .value();
  }

  parlox_client::owner_api::OwnerApi client(std::optional<std::string> session) const {
    return parlox_client::owner_api::OwnerApi::create(*settings().node, std::move(session)).value();
  }

  // Answers are read from the pty from now on.
  void on_terminal() { terminal_.in = pty_.terminal(); }
  // Not a terminal: input comes from a file holding `text`.
  void from_file(const std::string& text) {
    std::fputs(text.c_str(), no_input_.get());
    std::rewind(no_input_.get());
  }

  // The consent window answers with `body` (shell commands) and logs what it was shown.
  void window(const std::string& body) {
    const std::filesystem::path program = home_.write(
        "window", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log_.string() + "'\n" + body + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    terminal_.dialog.window = confirm::Window{program.string(), {}};
    terminal_.dialog.limit = std::chrono::seconds(5);
    terminal_.dialog.poll = std::chrono::milliseconds(10);
  }
  // Everything the consent window was shown so far; empty when it never opened.
  std::string shown() const { return contents(log_).value_or(""); }

  void sign_in_as(const std::string& token) const {
    ASSERT_TRUE(parlox_client::owner_api::save_session(home(), token).has_value());
  }

  std::string session_file() const { return contents(home() / "owner.session").value_or("<none>"); }

  // A file's bytes; nothing when it cannot be opened.
  static std::optional<std::string> contents(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      return std::nullopt;
    }
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) {
      out.append(buf, n);
    }
    std::fclose(f);
    return out;
  }

  // Runs `make()` on a two-thread context, as the program's runtime has several threads.
  template <class F>
  auto run(F&& make) {
    return parlox_testkit::run_async(std::forward<F>(make), 2);
  }

  parlox_testkit::FakeNode node_;
  parlox_testkit::FakeOwnerApi api_;
  parlox_testkit::TempDir home_;
  parlox_testkit::Pty pty_;
  parlox_client::async::BlockingPool waits_{1};
  Captured no_input_;
  Captured out_;
  Captured err_;
  Terminal terminal_;
  std::filesystem::path log_ = home_.path() / "window.log";
};

}  // namespace parlox::owner::testing_support
