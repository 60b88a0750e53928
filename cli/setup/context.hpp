// What the setup wizard is given besides the home and its options: the terminal its questions
// go to (results on its `out`), App mode, the registration's context, the service manager, the
// runtime probes and the pairing's wait. The program fills it from the process; tests put fakes
// in their place.
#pragma once

#include "cli/helpers.hpp"
#include "cli/join/pair.hpp"
#include "cli/join/runtime.hpp"
#include "cli/owner/terminal.hpp"
#include "cli/registration.hpp"
#include "cli/service.hpp"

namespace parlox::setup {

struct Context {
  owner::Terminal terminal;
  owner::AppCells app;   // App mode when `app.root` is set
  SettleContext settle;  // its streams are the terminal's
  ServiceOptions service;
  join::Detection detection;
  join::PairOptions pairing;  // its streams are the terminal's

  [[nodiscard]] bool app_mode() const { return app.root != nullptr; }
};

}  // namespace parlox::setup
