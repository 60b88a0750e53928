// The environment of a run on the host (trusted execution): a fixed whitelist of the daemon's
// variables (locale, shell, SSH agent, Git, cloud and container credentials, proxies), HOME and
// the XDG directories of the workspace owner, and a PATH that also reaches the usual per-user
// and system program directories. Under the desktop App the App's own values can replace them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace parlox_client::host_execution {

// Answers a variable name with the daemon's value when it is set and valid UTF-8.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment (values that are not valid UTF-8 count as unset).
std::optional<std::string> process_lookup(std::string_view name);

// The 61 whitelisted names, in order.
extern const std::string_view kWhitelist[61];

// The map for a run whose HOME is `home`. Never fails: a broken VEMO_HOST_ENV is ignored, and
// a PATH that cannot be joined keeps its earlier value. An empty daemon PATH contributes no
// empty entry (which would mean the current directory).
std::map<std::string, std::string> environment(const std::filesystem::path& home,
                                               const Lookup& lookup = process_lookup);

}  // namespace parlox_client::host_execution
