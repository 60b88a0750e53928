/*
 * Works out how this process was started, and words the texts that name the process holding a
 * home. The start kind drives both halves: started_by finds it for the running process, while who
 * and how_to_stop switch on the kind stored in a Holder. refusal joins the two into one line
 * ending in a command to paste; holder_note needs only the first.
 */
#include "cli/daemon_holder.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "cli/background.hpp"
#include "cli/service.hpp"
#include "client/state/platform.hpp"
#include "proto/brand.hpp"

namespace parlox {

namespace fs = std::filesystem;
using parlox_client::daemon::Holder;
using parlox_client::daemon::StartedBy;

namespace {

const parlox_proto::brand::Brand& brand() { return parlox_proto::brand::current(); }

std::string who(const Holder& holder) {
  switch (holder.started_by) {
    case StartedBy::kLoginService:
      return fmt::format("进程 {}，登录服务", holder.pid);
    case StartedBy::kSupervisor:
      return fmt::format("进程 {}，由 {} service run 看护", holder.pid, brand().cli);
    case StartedBy::kOther:
      break;
  }
  return fmt::format("进程 {}", holder.pid);
}

// Stopping the process alone is not enough where a manager starts it again.
std::string how_to_stop(const fs::path& home, const Holder& holder) {
  switch (holder.started_by) {
    case StartedBy::kLoginService:
      // launchctl addresses a job through its user's domain, hence the numeric id: user 501 gives
      // gui/501/ followed by the label.
      if (service::native_kind() == service::Kind::kLaunchd) {
        return fmt::format("launchctl bootout gui/{}/{}", ::getuid(), brand().launchd_label);
      }
      return fmt::format("systemctl --user stop {}", brand().systemd_unit);
    case StartedBy::kSupervisor:
      return fmt::format("{} --home {} service stop", brand().cli,
                         parlox_client::platform::utf8_lossy(home.native()));
    case StartedBy::kOther:
      break;
  }
  return fmt::format("kill {}", holder.pid);
}

}  // namespace

StartedBy started_by() {
  // Checked first, so a process that is a service and also carries the supervisor's variable
  // counts as the login service.
  if (service::runs_as_service()) {
    return StartedBy::kLoginService;
  }
  const char* supervised = std::getenv(background::kSupervisedVariable);
  if (supervised != nullptr && std::string_view(supervised) == "1") {
    return StartedBy::kSupervisor;
  }
  return StartedBy::kOther;
}

std::string refusal(const fs::path& home, const std::optional<Holder>& holder) {
  const std::string at = parlox_client::platform::utf8_lossy(home.native());
  // With no holder known there is no process id to kill, so the line ends at the advice.
  if (!holder) {
    return fmt::format("{} 已经在运行这个主目录（{}），这一个没有启动。要改用这一个，先停下那一个",
                       brand().daemon(), at);
  }
  return fmt::format(
      "{} 已经在运行这个主目录（{}，{}），这一个没有启动。要改用这一个，先停下那一个：{}",
      brand().daemon(), at, who(*holder), how_to_stop(home, *holder));
}

std::string holder_note(const std::optional<Holder>& holder) {
  return holder ? fmt::format("（{}）", who(*holder)) : std::string();
}

}  // namespace parlox
