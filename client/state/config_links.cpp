/*
 * Finds configured folders whose path runs through a link and logs each one with the real path to
 * write instead. `find` compares the workspace paths and the runtimes' read folders with their
 * canonical form, and log_found turns its result into warnings, with paths shortened to "~" where
 * they lie under the home. Settings and folders are only read, never changed.
 */
#include "client/state/config_links.hpp"

#include <optional>
#include <system_error>

#include "client/state/confined.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"

namespace parlox_client::config_links {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModule = "parlox_client::config_links";

// The rest of `path` below `home`, when it lies in or under it.
std::optional<fs::path> rest_below(const fs::path& path, const fs::path& home) {
  if (home.empty() || !home.is_absolute()) {
    return std::nullopt;
  }
  // Works on the text of the paths alone. Under /home/ann, /home/ann/src gives src, the home
  // itself gives ".", and /home/bob gives ../bob, which is refused.
  const fs::path rel = path.lexically_relative(home);
  if (rel.empty() || *rel.begin() == "..") {
    return std::nullopt;
  }
  return rel;
}

// Where `path` leads when the way to it, named by the home's real path, holds a link; nothing
// when it holds none, or when it leads nowhere or to something other than a folder.
std::optional<fs::path> leads_elsewhere(const fs::path& path, const fs::path& user_home) {
  const fs::path named = confined::under_real_home(path, user_home);
  if (!named.is_absolute()) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::path real = fs::canonical(named, ec);
  // `ec` has to be tested first: it holds the error of canonical, for instance for a missing
  // folder, until is_directory overwrites it.
  if (ec || real == named || !fs::is_directory(real, ec)) {
    return std::nullopt;
  }
  return real;
}

}  // namespace

std::string written(const fs::path& path, const fs::path& user_home) {
  const fs::path plain = confined::plain_path(path);
  const fs::path home = confined::plain_path(user_home);
  std::error_code ec;
  const fs::path real_home = fs::weakly_canonical(home, ec);
  // The home is tried as given and then with its links resolved. If /home/ann links to /data/ann,
  // then /data/ann/src is written as ~/src as well. A failed resolution gives an empty base, which
  // rest_below refuses.
  for (const fs::path& base : {home, ec ? fs::path() : real_home}) {
    if (auto rest = rest_below(plain, base)) {
      return *rest == "." ? std::string("~") : "~/" + platform::path_text(*rest);
    }
  }
  return platform::path_text(plain);
}

std::vector<Linked> find(const config::Settings& settings, const fs::path& user_home) {
  std::vector<Linked> out;
  // Each entry keeps the path from the settings beside the real one, so the warning can show what
  // to replace and with what.
  for (const config::Workspace& w : settings.workspaces) {
    if (auto real = leads_elsewhere(w.path, user_home)) {
      out.push_back({Linked::Kind::kWorkspace, w.name, w.path, std::move(*real)});
    }
  }
  for (const auto& [runtime, dirs] : settings.runtime_read_dirs) {
    for (const fs::path& dir : dirs) {
      if (auto real = leads_elsewhere(dir, user_home)) {
        out.push_back({Linked::Kind::kReadDir, runtime, dir, std::move(*real)});
      }
    }
  }
  return out;
}

void log_found(const std::vector<Linked>& found, const fs::path& user_home) {
  for (const Linked& l : found) {
    const bool workspace = l.kind == Linked::Kind::kWorkspace;
    log::event(spdlog::level::warn, kModule,
               workspace ? "a workspace's path goes through a link, so its tasks are refused; "
                           "write its real path in config.toml in its place"
                         : "a read folder of a runtime goes through a link; write its real path "
                           "in config.toml in its place",
               {log::field(workspace ? "workspace" : "runtime", l.owner),
                log::field("path", written(l.path, user_home)),
                log::field("real_path", written(l.real, user_home))});
  }
}

}  // namespace parlox_client::config_links
