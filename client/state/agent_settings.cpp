// Per-agent queries on the resolved settings: an agent's own settings, a runtime template
// adjusted by the user's [runtime.<name>] tables and the desktop App, and the workspace a peer
// may have a task run in.
#include <cstdlib>
#include <system_error>

#include "client/state/config.hpp"
#include "client/state/platform.hpp"

namespace parlox_client::config {
namespace {

namespace fs = std::filesystem;
using parlox_runtime::template_::Template;

// The `error_code` overload makes a missing or unreadable path count as false instead of throwing.
// Symbolic links are followed.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A variable set to an empty string gives an engaged optional, so it counts as present; only an
// unset one gives `nullopt`. The text is copied because a later change of the environment may
// invalidate the pointer.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

using platform::path_text;

// "~/rest" becomes `base`/rest; any other text stays.
void rebase(std::string& text, const fs::path& base) {
  // With base /u, "~/.codex" becomes /u/.codex, while "~", "~bob/x" and absolute paths stay.
  if (text.size() >= 2 && text.starts_with("~/")) {
    text = path_text(base / std::string_view(text).substr(2));
  }
}

bool contact_admits(std::string_view contact, std::string_view peer,
                    std::optional<std::string_view> group) {
  if (contact.size() >= 2 && contact.starts_with("*.")) {
    const std::size_t dot = peer.find('.');
    if (dot != std::string_view::npos && dot != 0 && peer.substr(dot + 1) == contact.substr(2)) {
      return true;
    }
  } else if (contact == peer) {
    return true;
  }
  return group && contact == *group;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

}  // namespace

// Returns a copy, and default settings for an unknown address, so callers cannot tell the two
// apart.
AgentSettings Settings::agent(std::string_view address) const {
  const auto it = agents.find(std::string(address));
  return it == agents.end() ? AgentSettings{} : it->second;
}

std::pair<Template, std::vector<fs::path>> Settings::customize(Template tmpl) const {
  // A configured program wins without a check that it exists.
  if (const auto bin = runtime_bins.find(tmpl.name); bin != runtime_bins.end()) {
    tmpl.program = bin->second;
  } else if (tmpl.name == "codex" && !platform::find_program(tmpl.program)) {
    // The first existing candidate wins; with none, the program keeps its name.
    for (const std::string& candidate : tmpl.candidates) {
      if (regular_file(candidate)) {
        tmpl.program = candidate;
        break;
      }
    }
  }
  // Presence alone counts, even with an empty value.
  if (env("VEMO_DESKTOP_MANAGED")) {
    const auto home = platform::home_var();
    if (const auto user_home = env("VEMO_WORKSPACE_USER_HOME"); home && user_home) {
      desktop_hermes_runtime(tmpl, *home, *user_home);
    }
    if (const auto codex_dir = env("VEMO_DEVICE_CODEX_DIR"); home && codex_dir) {
      desktop_codex_login(tmpl, *home, *codex_dir);
    }
  }
  if (const auto hosts = runtime_net_allow.find(tmpl.name); hosts != runtime_net_allow.end()) {
    // Appended after the template's own hosts, without removing duplicates.
    tmpl.hosts.insert(tmpl.hosts.end(), hosts->second.begin(), hosts->second.end());
  }
  // Looked up before the return moves `tmpl`, and its name, away.
  const auto dirs = runtime_read_dirs.find(tmpl.name);
  return {std::move(tmpl),
          dirs == runtime_read_dirs.end() ? std::vector<fs::path>{} : dirs->second};
}

void desktop_hermes_runtime(Template& tmpl, std::string_view home, std::string_view user_home) {
  const fs::path user(user_home);
  if (tmpl.name != "hermes" || !user.is_absolute()) {
    return;
  }
  // Only the bare name is searched for, so a configured path stays.
  if (tmpl.program == "hermes" && !platform::find_program("hermes")) {
    // Each candidate is copied, leaving the template's own list with its "~/".
    for (std::string candidate : tmpl.candidates) {
      rebase(candidate, user);
      if (regular_file(candidate)) {
        tmpl.program = candidate;
        break;
      }
    }
  }
  for (auto* paths : {&tmpl.read_paths, &tmpl.lock_paths}) {
    for (std::string& p : *paths) {
      rebase(p, user);
    }
  }
  for (auto& link : tmpl.links) {
    rebase(link.target, user);
  }
  // One file, config.yaml, picks the base for the seeds, the user files and HERMES_HOME together,
  // so they cannot point into different homes.
  const fs::path config_base =
      regular_file(fs::path(home) / ".hermes/config.yaml") ? fs::path(home) : user;
  for (auto& seed : tmpl.seeds) {
    rebase(seed.from, config_base);
  }
  if (tmpl.home_config) {
    rebase(tmpl.home_config->user_file, config_base);
  }
  if (tmpl.env_file) {
    rebase(tmpl.env_file->user_file, config_base);
  }
  tmpl.env["HERMES_HOME"] = path_text(config_base / ".hermes");
}

void desktop_codex_login(Template& tmpl, std::string_view home, std::string_view codex_dir) {
  const fs::path dir(codex_dir);
  if (tmpl.name != "codex" || !dir.is_absolute()) {
    return;
  }
  const fs::path own = fs::path(home) / ".codex";
  // The login file and config.toml below are chosen separately, so they may come from different
  // directories. The fallback path is used even if no file is there.
  const fs::path login = regular_file(own / "auth.json") ? own / "auth.json" : dir / "auth.json";
  for (auto& seed : tmpl.seeds) {
    if (seed.from == "~/.codex/auth.json") {
      seed.from = path_text(login);
      break;
    }
  }
  if (tmpl.model) {
    tmpl.model->config_file =
        path_text(regular_file(own / "config.toml") ? own / "config.toml" : dir / "config.toml");
  }
}

// Names may repeat: when one workspace does not admit the peer, the search goes on to the next,
// and the first match in configuration order wins. An empty agent or contact list matches nobody.
// The pointer refers into `workspaces` and is valid only while that vector is unchanged.
const Workspace* Settings::workspace_in(std::string_view agent, std::string_view peer,
                                        std::optional<std::string_view> group,
                                        std::string_view name) const {
  for (const Workspace& w : workspaces) {
    if (w.name != name || !contains(w.agents, agent)) {
      continue;
    }
    for (const std::string& contact : w.contacts) {
      if (contact_admits(contact, peer, group)) {
        return &w;
      }
    }
  }
  return nullptr;
}

const Workspace* Settings::workspace_for_authorization(std::string_view agent,
                                                       std::string_view peer,
                                                       std::optional<std::string_view> group,
                                                       std::string_view name, bool by_name) const {
  // By name, the agent, peer and group are ignored and the first workspace so named is returned.
  if (!by_name) {
    return workspace_in(agent, peer, group, name);
  }
  for (const Workspace& w : workspaces) {
    if (w.name == name) {
      return &w;
    }
  }
  return nullptr;
}

}  // namespace parlox_client::config
