// A launcher for task-engine tests: it keeps every launch it is given and answers with a plain
// host command (the invocation's program and arguments, its environment plus the set names of
// `env_pass` and TMPDIR), with switches to report the machine unable to confine runs and to
// refuse launches the way the sandbox does.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/tasks/launch.hpp"

namespace parlox_testkit {

class RecordingLauncher final : public parlox_client::tasks::Launcher {
 public:
  // What `available` answers (default true).
  void set_available(bool available);
  // Every later `command` fails with "sandbox: " followed by `text`; nothing restores success.
  void refuse(std::string text);
  // The launches given to `command`, in call order (refused ones included).
  std::vector<parlox_client::tasks::Launch> launches() const;

  bool available() const override;
  std::expected<parlox_client::tasks::Launched, parlox_client::error::Error> command(
      const parlox_client::tasks::Launch& launch) const override;

 private:
  mutable std::mutex mutex_;
  bool available_ = true;
  std::optional<std::string> refusal_;
  mutable std::vector<parlox_client::tasks::Launch> launches_;
};

}  // namespace parlox_testkit
