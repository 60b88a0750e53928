// What the setup wizard is given besides the home and its options: the terminal its questions
// go to (results on its `out`), App mode, the registration's context and the service manager.
// The program fills it from the process; tests put fakes in its place.
#pragma once

#include "cli/helpers.hpp"
#include "cli/owner/terminal.hpp"
#include "cli/registration.hpp"
#include "cli/service.hpp"

namespace parlox::setup {

struct Context {
  owner::Terminal terminal;
  owner::AppCells app;   // App mode when `app.root` is set
  SettleContext settle;  // its streams are the terminal's
  ServiceOptions service;

  [[nodiscard]] bool app_mode() const { return app.root != nullptr; }
};

}  // namespace parlox::setup
