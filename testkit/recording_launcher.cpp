/*
 * Records each launch under a mutex, then either refuses it or turns it into a plain command. The
 * switches and the list share that mutex, so a test may change or read them while the engine runs.
 * Availability is only reported: command() does not consult it.
 */
#include "testkit/recording_launcher.hpp"

#include <cstdlib>

namespace parlox_testkit {

using parlox_client::error::Error;
using parlox_client::tasks::Launch;
using parlox_client::tasks::Launched;

void RecordingLauncher::set_available(bool available) {
  std::lock_guard held(mutex_);
  available_ = available;
}

void RecordingLauncher::refuse(std::string text) {
  std::lock_guard held(mutex_);
  refusal_ = std::move(text);
}

std::vector<Launch> RecordingLauncher::launches() const {
  std::lock_guard held(mutex_);
  return launches_;
}

bool RecordingLauncher::available() const {
  std::lock_guard held(mutex_);
  return available_;
}

std::expected<Launched, Error> RecordingLauncher::command(const Launch& launch) const {
  std::lock_guard held(mutex_);
  launches_.push_back(launch);
  if (refusal_) {
    return std::unexpected(Error::invalid("sandbox: " + *refusal_));
  }
  Launched out;
  out.command.program = launch.invocation.program;
  out.command.args = launch.invocation.args;
  for (const auto& name : launch.env_pass) {
    if (const char* value = std::getenv(name.c_str())) {
      out.command.env[name] = value;
    }
  }
  // Later writes win: a name in both env_pass and the invocation's own environment ends with the
  // invocation's value, and TMPDIR comes from launch.tmp whatever either said.
  for (const auto& [name, value] : launch.invocation.env) {
    out.command.env[name] = value;
  }
  out.command.env["TMPDIR"] = launch.tmp.string();
  return out;
}

}  // namespace parlox_testkit
