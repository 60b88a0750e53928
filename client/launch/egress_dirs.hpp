// The private folders of the egress proxy's socket, one per confined run, under the temporary
// directory. Each is named after the process that made it, so that a later daemon can tell the
// folders a killed daemon never removed from those of a daemon that still runs.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

namespace parlox_client::sandboxed {

// Makes a new private (0700) folder "parlox-egress-<pid>-XXXXXX" under the temporary directory.
// Errors: the temporary directory cannot be found, or the folder cannot be made.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> make_egress_dir();

// Removes this user's egress folders whose process no longer runs, everything inside them
// included; folders of running processes, of this process, of other users, links and names of
// another form are left. Returns how many were removed. Blocking; never fails.
std::size_t sweep_egress_dirs();

}  // namespace parlox_client::sandboxed
