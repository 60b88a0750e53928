// The brand table: every user- or OS-visible name that differs between the two products
// (program, daemon, home directory, tool prefix, service names) comes from here. The brand is
// chosen once per process; texts written with the first brand's words are converted with
// `rebrand`. Protocol strings never depend on the brand.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlox_proto::brand {

struct Brand {
  std::string_view display_name;
  std::string_view cli;
  std::string_view home_dir;
  std::string_view home_env;
  std::string_view mcp_name;
  std::string_view tool_prefix;
  std::string_view message_tag;
  std::string_view launchd_label;
  std::string_view systemd_unit;
  std::string_view autostart_name;
  std::string_view keychain_service;
  std::string_view program;

  // The daemon's name: `cli` followed by "d".
  std::string daemon() const;
  // For a name starting with `tool_prefix`, the rest of it; otherwise nothing.
  std::optional<std::string_view> short_tool(std::string_view tool_name) const;

  friend bool operator==(const Brand&, const Brand&) = default;
};

inline constexpr Brand kParlox{
    "Parlox",          "parlox",  ".parlox",        "PARLOX_HOME",
    "parlox",          "parlox_", "parlox_message", "com.parlox.parloxd",
    "parloxd.service", "Parlox",  "parlox",         "parlox",
};

inline constexpr Brand kVemo{
    "Vemo",         "vemo",           ".vemo",         "VEMO_HOME", "vemo", "vemo_",
    "vemo_message", "com.vemo.vemod", "vemod.service", "Vemo",      "vemo", "vemo",
};

// The selection rule with its inputs given: `env_value` is PARLOX_BRAND (nothing when unset),
// `executable` the running program's path (nothing when it cannot be read). PARLOX_BRAND
// decides when it is exactly "vemo" or "parlox"; otherwise the lower-cased file stem "vemo"
// gives the second brand and everything else the first.
const Brand& select(std::optional<std::string_view> env_value,
                    const std::optional<std::filesystem::path>& executable);

// The process-wide brand, chosen on first use from PARLOX_BRAND and /proc/self/exe and fixed
// for the life of the process. Safe to call from any thread.
const Brand& current();

// `text`, written with the first brand's words, converted for `brand`: "Parlox", "parlox_",
// "parloxd" and "parlox" become the brand's display name, tool prefix, daemon and program
// name, except "parlox" directly followed by '-' or '.', which stays. Case-sensitive.
// Under the first brand the text comes back unchanged.
std::string rebrand(std::string_view text, const Brand& brand);

// Display markers: format any of them to print that name of the current brand, e.g.
// fmt::format("{} is not running", brand::Daemon{}).
struct Name {};    // display_name
struct Cli {};     // cli
struct Daemon {};  // cli + "d"
struct Tool {};    // tool_prefix

}  // namespace parlox_proto::brand

template <>
struct fmt::formatter<parlox_proto::brand::Name> : fmt::formatter<std::string_view> {
  auto format(parlox_proto::brand::Name, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(parlox_proto::brand::current().display_name,
                                                    ctx);
  }
};

template <>
struct fmt::formatter<parlox_proto::brand::Cli> : fmt::formatter<std::string_view> {
  auto format(parlox_proto::brand::Cli, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(parlox_proto::brand::current().cli, ctx);
  }
};

template <>
struct fmt::formatter<parlox_proto::brand::Daemon> : fmt::formatter<std::string_view> {
  auto format(parlox_proto::brand::Daemon, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(parlox_proto::brand::current().daemon(), ctx);
  }
};

template <>
struct fmt::formatter<parlox_proto::brand::Tool> : fmt::formatter<std::string_view> {
  auto format(parlox_proto::brand::Tool, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(parlox_proto::brand::current().tool_prefix,
                                                    ctx);
  }
};
