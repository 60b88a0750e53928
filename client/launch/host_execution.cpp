/*
 * Builds an environment from the values a lookup supplies, in layers whose order matters.
 * Whitelisted names come first; in the managed case some are dropped and members of a JSON object
 * are laid over the rest. HOME is then always set from the given home, and the XDG folders get
 * defaults where still unset. PATH is extended last, so it builds on whichever value the earlier
 * layers left.
 */
#include "client/launch/host_execution.hpp"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "client/state/platform.hpp"

namespace parlox_client::host_execution {

namespace fs = std::filesystem;

const std::string_view kWhitelist[61] = {
    "PATH",
    "SystemRoot",
    "SystemDrive",
    "windir",
    "ComSpec",
    "PATHEXT",
    "USERPROFILE",
    "USERNAME",
    "USERDOMAIN",
    "HOMEDRIVE",
    "HOMEPATH",
    "APPDATA",
    "LOCALAPPDATA",
    "ProgramData",
    "ProgramFiles",
    "ProgramFiles(x86)",
    "ProgramW6432",
    "LANG",
    "LC_ALL",
    "LC_CTYPE",
    "USER",
    "LOGNAME",
    "SHELL",
    "SSH_AUTH_SOCK",
    "SSH_AGENT_PID",
    "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_SYSTEM",
    "GIT_ASKPASS",
    "SSH_ASKPASS",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "ALIBABA_CLOUD_PROFILE",
    "ALIBABA_CLOUD_CONFIG_FILE",
    "ALIBABA_CLOUD_CREDENTIALS_FILE",
    "ALIBABA_CLOUD_ACCESS_KEY_ID",
    "ALIBABA_CLOUD_ACCESS_KEY_SECRET",
    "ALIBABA_CLOUD_SECURITY_TOKEN",
    "ALIYUN_CONFIG_FILE",
    "AWS_PROFILE",
    "AWS_CONFIG_FILE",
    "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_REGION",
    "AWS_DEFAULT_REGION",
    "AZURE_CONFIG_DIR",
    "CLOUDSDK_CONFIG",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "KUBECONFIG",
    "DOCKER_CONFIG",
    "DOCKER_HOST",
    "DOCKER_CONTEXT",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "NO_PROXY",
    "http_proxy",
    "https_proxy",
    "all_proxy",
    "no_proxy",
};

namespace {

// Erased in the managed case before the JSON members are applied, so a looked-up value cannot
// survive here. A name the JSON lacks stays unset, except the two XDG ones, which get defaults
// under the home.
constexpr std::string_view kHomeDerived[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "USERPROFILE",
                                             "APPDATA",         "LOCALAPPDATA",  "HOMEDRIVE",
                                             "HOMEPATH"};

bool whitelisted(std::string_view name) {
  return std::find(std::begin(kWhitelist), std::end(kWhitelist), name) != std::end(kWhitelist);
}

// The members of a JSON object whose values are all strings, or nothing.
std::optional<std::map<std::string, std::string>> string_object(const std::string& text) {
  // The false turns off exceptions: malformed text comes back as a discarded value.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string()) {
      // One non-string value rejects the whole object, so {"LANG": "C", "USER": 1} applies neither
      // member.
      return std::nullopt;
    }
    out[name] = value.get<std::string>();
  }
  return out;
}

}  // namespace

std::optional<std::string> process_lookup(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // Text that the lossy conversion would change is not valid UTF-8 and is treated as unset.
  if (value == nullptr || platform::utf8_lossy(value) != value) {
    return std::nullopt;
  }
  return std::string(value);
}

std::map<std::string, std::string> environment(const fs::path& home, const Lookup& lookup) {
  std::map<std::string, std::string> env;
  for (const std::string_view name : kWhitelist) {
    if (auto value = lookup(name)) {
      env[std::string(name)] = std::move(*value);
    }
  }
  if (lookup("VEMO_DESKTOP_MANAGED") == "1") {
    for (const std::string_view name : kHomeDerived) {
      env.erase(std::string(name));
    }
    if (auto host = lookup("VEMO_HOST_ENV")) {
      if (auto members = string_object(*host)) {
        for (auto& [name, value] : *members) {
          // The JSON passes the same whitelist, so it cannot bring in names the lookup pass would
          // not.
          if (whitelisted(name)) {
            env[name] = std::move(value);
          }
        }
      }
    }
  }
  const std::string home_text = platform::utf8_lossy(home.string());
  env["HOME"] = home_text;
  env.try_emplace("XDG_CONFIG_HOME", (home / ".config").string());
  env.try_emplace("XDG_DATA_HOME", (home / ".local/share").string());

  const std::string old_path = env.contains("PATH") ? env["PATH"] : std::string();
  std::vector<std::string> entries;
  if (!old_path.empty()) {
    for (std::size_t start = 0;;) {
      const std::size_t colon = old_path.find(':', start);
      // On the last entry colon is npos, and substr cuts the oversized count at the end of the
      // text. Empty entries are kept: "/a::/b" gives "/a", "" and "/b".
      entries.push_back(old_path.substr(start, colon - start));
      if (colon == std::string::npos) {
        break;
      }
      start = colon + 1;
    }
  }
  const std::string additions[] = {(home / ".local/bin").string(),
                                   (home / ".cargo/bin").string(),
                                   "/opt/homebrew/bin",
                                   "/usr/local/bin",
                                   "/usr/bin",
                                   "/bin"};
  bool joinable = true;
  for (const std::string& add : additions) {
    // Missing folders go at the end, so existing entries keep their precedence. With home "/h",
    // "/usr/bin:/x" gains "/h/.local/bin", "/h/.cargo/bin", "/opt/homebrew/bin", "/usr/local/bin"
    // and "/bin", in that order.
    if (std::find(entries.begin(), entries.end(), add) == entries.end()) {
      joinable = joinable && add.find(':') == std::string::npos;
      entries.push_back(add);
    }
  }
  // A home such as "/a:b" would split into two entries once joined, so PATH is then left as it
  // was, or unset if it was unset.
  if (joinable) {
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      joined += (i == 0 ? "" : ":") + entries[i];
    }
    env["PATH"] = joined;
  }
  return env;
}

}  // namespace parlox_client::host_execution
