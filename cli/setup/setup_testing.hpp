// What the setup tests share: the owner commands' fixture (fake node, temporary home, captured
// streams, pty) plus a user home of its own as HOME and the wizard's context over all of it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/hookup/hookup.hpp"
#include "cli/owner/owner_testing.hpp"
#include "cli/setup/context.hpp"
#include "testkit/env_guard.hpp"

namespace parlox::setup::testing_support {

class SetupFixture : public owner::testing_support::OwnerFixture {
 protected:
  SetupFixture() {
    ctx_.terminal = terminal_;
    ctx_.settle.out = out_.get();
    ctx_.settle.err = err_.get();
    ctx_.settle.hook.out = out_.get();
    ctx_.settle.hook.program = "/opt/parlox/bin/parlox";
    ctx_.settle.hook.skill_text = skill();
    ctx_.service.kind = service::Kind::kSystemd;
  }

  const std::filesystem::path& user() const { return user_.path(); }

  // The answers read by the questions from now on, one a line; not a terminal.
  void answers(const std::string& text) {
    input_ = std::make_unique<owner::testing_support::Captured>();
    std::fputs(text.c_str(), input_->get());
    std::rewind(input_->get());
    ctx_.terminal.in = input_->get();
  }
  // Answers come from the pty.
  void on_pty() {
    on_terminal();
    ctx_.terminal.in = terminal_.in;
  }

  std::string config() const { return contents(home() / "config.toml").value_or("<none>"); }

  std::unique_ptr<owner::testing_support::Captured> input_;
  parlox_testkit::TempDir user_;
  parlox_testkit::EnvGuard home_var_{"HOME", user_.path().c_str()};
  Context ctx_;
};

}  // namespace parlox::setup::testing_support
