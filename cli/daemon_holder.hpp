// The daemon that holds a home, as the command line tells of it: how this process was started
// (recorded when it takes the home), the refusal a second daemon prints, naming the holder and
// how to stop it, and the note `status` adds to its daemon line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "client/daemon/home_lock.hpp"

namespace parlox {

// The login service (service::runs_as_service), a child of `service run` (it sets
// background::kSupervisedVariable to "1"), or otherwise started.
[[nodiscard]] parlox_client::daemon::StartedBy started_by();

// One line: the daemon already runs `home`, the holder's process id and how it was started
// when known, and the way to stop it: the service manager's stop for the login service,
// `service stop` for the supervisor's child, `kill` of the process otherwise.
[[nodiscard]] std::string refusal(const std::filesystem::path& home,
                                  const std::optional<parlox_client::daemon::Holder>& holder);

// "（进程 N）", "（进程 N，登录服务）" or "（进程 N，由 {cli} service run 看护）"; empty without a
// holder.
[[nodiscard]] std::string holder_note(const std::optional<parlox_client::daemon::Holder>& holder);

}  // namespace parlox
