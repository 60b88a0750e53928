#include "client/launch/runtime_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "client/launch/link_walk.hpp"
#include "client/launch/runtime_install.hpp"
#include "client/state/health.hpp"
#include "client/state/platform.hpp"
#include "client/state/workspaces.hpp"
#include "runtime/builtin.hpp"
#include "sandbox/policy.hpp"

namespace parlox_client::runtime_files {

namespace fs = std::filesystem;
using parlox_sandbox::policy::inside;
using parlox_sandbox::policy::resolve_existing_part;

namespace {

// The runtimes of the catalogue that start a program of this machine.
constexpr std::array<std::string_view, 8> kRuntimes = {
    "claude", "codex", "gemini", "hermes", "opencode", "openclaw", "codebuddy", "workbuddy"};

// Where the kernel goes to reach `path`: each link met on the way, in any component, and last
// the path reached. A link chain the kernel would not follow ends the walk at that link.
std::vector<fs::path> walk(const fs::path& path) {
  auto walked = link_walk::walk(path);
  if (walked.complete) {
    walked.links.push_back(std::move(walked.reached));
  }
  return std::move(walked.links);
}

bool executable_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The writable folder that the entry `p` itself lies in, its folder taken as it is.
std::optional<fs::path> holds_entry(const fs::path& p, const Places& places) {
  for (const fs::path& folder : places.writable) {
    if (inside(p, folder)) {
      return folder;
    }
  }
  return std::nullopt;
}

// The writable folder that `p` (named as it is and resolved) lies in.
std::optional<fs::path> lies_in(const fs::path& p, const Places& places) {
  if (auto folder = holds_entry(p, places)) {
    return folder;
  }
  return holds_entry(resolve_existing_part(p), places);
}

// The writable folder that the folder `p` lies in or holds.
std::optional<fs::path> lies_in_or_holds(const fs::path& p, const Places& places) {
  if (auto folder = lies_in(p, places)) {
    return folder;
  }
  const fs::path resolved = resolve_existing_part(p);
  for (const fs::path& folder : places.writable) {
    if (inside(folder, p) || inside(folder, resolved)) {
      return folder;
    }
  }
  return std::nullopt;
}

fs::path absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::absolute(p, ec);
  return ec ? p : out.lexically_normal();
}

// A file found, or the first of the runtime's places a run can write.
struct Found {
  std::optional<fs::path> file;
  std::optional<Exposed> exposed;
};

// `name` looked up as posix_spawnp and `env` do: each folder of PATH in order (an empty or
// relative one against the working folder), the first executable file wins. Every folder
// searched before it is one where a run could put a program of that name first.
Found look_up(std::string_view name, const Places& places) {
  if (name.find('/') != std::string_view::npos) {
    return Found{absolute_path(fs::path(name)), std::nullopt};
  }
  if (places.path_var.empty()) {
    return {};  // the system's default folders, which no run writes
  }
  std::string_view rest = places.path_var;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    std::error_code ec;
    const fs::path dir = entry.empty() ? fs::current_path(ec) : absolute_path(fs::path(entry));
    if (auto folder = lies_in(dir, places)) {
      return Found{std::nullopt, Exposed{Exposed::Kind::kSearched, dir, *folder}};
    }
    if (executable_file(dir / name)) {
      return Found{dir / name, std::nullopt};
    }
    if (colon == std::string_view::npos) {
      return {};
    }
    rest.remove_prefix(colon + 1);
  }
}

// The first link or the real file on the way to `file` that lies where a run can write; the real
// file when none does.
Found follow(const fs::path& file, const Places& places) {
  const auto way = walk(file);
  for (const fs::path& step : way) {
    if (auto folder = holds_entry(step, places)) {
      return Found{std::nullopt, Exposed{Exposed::Kind::kFile, step, *folder}};
    }
  }
  return Found{way.back(), std::nullopt};
}

// The program or interpreter `name`: found, every way to it checked; its real file.
Found locate(std::string_view name, const Places& places) {
  const Found found = look_up(name, places);
  if (!found.file) {
    return found;
  }
  return follow(*found.file, places);
}

}  // namespace

Places places(const fs::path& home, const config::Settings& fallback) {
  Places out;
  out.writable.push_back(home);
  auto settings = workspaces::current(home, fallback);
  for (const config::Workspace& w : (settings ? *settings : fallback).workspaces) {
    out.writable.push_back(w.path);
  }
  for (fs::path& p : out.writable) {
    p = resolve_existing_part(absolute_path(p));
  }
  if (const auto user = platform::home_var()) {
    out.homes.emplace_back(*user);
  }
  out.homes.push_back(home);
  for (fs::path& p : out.homes) {
    p = resolve_existing_part(absolute_path(p));
  }
  const char* path = std::getenv("PATH");
  out.path_var = path != nullptr ? path : "";
  return out;
}

std::optional<Exposed> exposed(std::string_view program, const Places& places) {
  const Found found = locate(program, places);
  if (!found.file) {
    return found.exposed;
  }
  const fs::path& real = *found.file;
  runtime_install::Bounds bounds;
  bounds.tops = places.homes;
  if (auto package = runtime_install::package_folder(real, bounds)) {
    if (auto folder = lies_in_or_holds(*package, places)) {
      return Exposed{Exposed::Kind::kPackage, *package, *folder};
    }
  }
  const auto shebang = runtime_install::read_shebang(real);
  if (!shebang) {
    return std::nullopt;
  }
  const std::string interpreter = shebang->via_env.value_or(shebang->interpreter.string());
  if (shebang->via_env) {
    // `env` itself is started first, from where the line names it.
    if (auto way = follow(shebang->interpreter, places); way.exposed) {
      return way.exposed;
    }
  }
  return locate(interpreter, places).exposed;
}

std::string fix(const Exposed& exposed, std::string_view runtime) {
  const std::string folder = platform::path_text(exposed.folder);
  const std::string path = platform::path_text(exposed.path);
  if (exposed.kind == Exposed::Kind::kSearched) {
    return fmt::format(
        "take {} out of the daemon's PATH: a task can write {} and put a {} there, which the "
        "daemon would run outside the sandbox",
        path, folder, runtime);
  }
  if (exposed.kind == Exposed::Kind::kPackage && exposed.folder != exposed.path &&
      inside(exposed.folder, exposed.path)) {
    return fmt::format(
        "move the runtime out of {}, or the workspace {} out of it: a task can change the "
        "runtime's files there, which the daemon would run outside the sandbox",
        path, folder);
  }
  return fmt::format(
      "move the runtime out of {}: a task can change {} there, which the daemon would run "
      "outside the sandbox",
      folder, path);
}

std::optional<Held> held_by(const fs::path& dir, const fs::path& home) {
  const auto settings = workspaces::current(home, {});
  Places around = places(home, {});
  around.writable = {resolve_existing_part(absolute_path(dir))};
  for (const std::string_view name : kRuntimes) {
    const auto tmpl = parlox_runtime::builtin::template_(name);
    if (!tmpl) {
      continue;
    }
    std::vector<std::string> programs{settings ? settings->customize(*tmpl).first.program
                                               : tmpl->program};
    for (const std::string& candidate : tmpl->candidates) {
      if (const auto path = health::expand(candidate); path && executable_file(*path)) {
        programs.push_back(path->string());
      }
    }
    for (const std::string& program : programs) {
      if (auto found = exposed(program, around)) {
        return Held{std::string(name), std::move(*found)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace parlox_client::runtime_files
