// The task engine's launcher over the sandboxed launcher: each run's description is handed to
// `Sandboxed` field by field and its command comes back in the engine's form, with the egress
// proxy (or whatever else the run needs kept alive) as the guard.
#pragma once

#include <expected>
#include <memory>

#include "client/launch/sandboxed.hpp"
#include "client/tasks/launch.hpp"

namespace parlox_client::daemon {

// `launch` as the sandboxed launcher describes a run: the invocation's program, arguments and
// environment; the run directory as the workspace; the scratch directory as the run's own;
// its temporary directory; and every list under the sandbox's name for it.
sandboxed::Launch describe(const tasks::Launch& launch);

class SandboxedLauncher final : public tasks::Launcher {
 public:
  explicit SandboxedLauncher(sandboxed::Sandboxed sandboxed) : sandboxed_(std::move(sandboxed)) {}

  bool available() const override { return sandboxed_.available(); }
  std::expected<tasks::Launched, error::Error> command(const tasks::Launch& launch) const override;

 private:
  sandboxed::Sandboxed sandboxed_;
};

}  // namespace parlox_client::daemon
