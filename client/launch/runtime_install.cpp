#include "client/launch/runtime_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "sandbox/policy.hpp"

namespace parlox_client::runtime_install {

namespace fs = std::filesystem;
using parlox_sandbox::policy::inside;

namespace {

// The kernel reads no more of a `#!` line than this.
constexpr std::size_t kShebangBytes = 256;
constexpr int kMaxWalk = 16;

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool executable_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Whether `p` is a top or holds one.
bool holds_top(const fs::path& p, const Bounds& bounds) {
  return std::any_of(bounds.tops.begin(), bounds.tops.end(),
                     [&](const fs::path& top) { return inside(top, p); });
}

bool untrusted(const fs::path& p, const Bounds& bounds) {
  return std::any_of(bounds.untrusted.begin(), bounds.untrusted.end(),
                     [&](const fs::path& place) { return inside(p, place); });
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      break;
    }
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find_first_of(" \t"), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

// The folder of the file `real` as a run may see it: the first of `wanted`, its folder and the
// file itself that holds no top.
std::optional<fs::path> bounded(const fs::path& wanted, const fs::path& real,
                                const Bounds& bounds) {
  for (const fs::path& p : {wanted, real.parent_path(), real}) {
    if (!p.empty() && !holds_top(p, bounds)) {
      return p;
    }
  }
  return std::nullopt;
}

// The real path of the interpreter `shebang` names, looked up in `path_var` for `env`.
std::optional<fs::path> interpreter_of(const Shebang& shebang, std::string_view path_var) {
  fs::path named = shebang.interpreter;
  if (shebang.via_env) {
    if (shebang.via_env->find('/') != std::string::npos) {
      named = *shebang.via_env;
    } else if (auto found = find_on_path(*shebang.via_env, path_var)) {
      named = *found;
    } else {
      return std::nullopt;
    }
  }
  std::error_code ec;
  fs::path real = fs::canonical(named, ec);
  if (ec || !real.is_absolute() || !executable_file(real)) {
    return std::nullopt;
  }
  return real;
}

}  // namespace

std::optional<Shebang> read_shebang(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::array<char, kShebangBytes> buffer{};
  std::size_t size = 0;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (size < buffer.size()) {
      const ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      size += static_cast<std::size_t>(got);
    }
  }
  ::close(fd);
  std::string_view line(buffer.data(), size);
  if (!line.starts_with("#!")) {
    return std::nullopt;
  }
  line.remove_prefix(2);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  const auto parts = words(line);
  if (parts.empty() || !parts.front().starts_with('/') ||
      parts.front().find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  Shebang out{fs::path(parts.front()), std::nullopt};
  if (out.interpreter.filename() == "env") {
    // The kernel hands env the rest of the line as one argument; "-S" splits it again.
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string_view w = parts[i];
      if (w.starts_with('-') || w.find('=') != std::string_view::npos) {
        continue;
      }
      if (w.find('\0') == std::string_view::npos) {
        out.via_env = std::string(w);
      }
      break;
    }
    if (!out.via_env) {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<fs::path> find_on_path(std::string_view name, std::string_view path_var) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  while (true) {
    const std::size_t colon = path_var.find(':');
    const fs::path dir(path_var.substr(0, colon));
    // A relative folder means the run's working folder, which is not the daemon's.
    if (dir.is_absolute() && executable_file(dir / name)) {
      return dir / name;
    }
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    path_var.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> package_folder(const fs::path& real, const Bounds& bounds) {
  fs::path dir = real.parent_path();
  for (int step = 0; step < kMaxWalk && !dir.empty() && !holds_top(dir, bounds); ++step) {
    if (exists_no_follow(dir / "package.json") || exists_no_follow(dir / "node_modules")) {
      return dir;
    }
    if (dir == dir.parent_path()) {
      break;
    }
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::vector<fs::path> visible(const fs::path& real, std::string_view path_var,
                              const Bounds& bounds) {
  std::vector<fs::path> wanted;
  if (auto own = bounded(real.parent_path(), real, bounds)) {
    wanted.push_back(std::move(*own));
  }
  if (!untrusted(real, bounds)) {
    if (auto package = package_folder(real, bounds); package && !untrusted(*package, bounds)) {
      wanted.push_back(std::move(*package));
    }
    const auto shebang = read_shebang(real);
    const auto interpreter = shebang ? interpreter_of(*shebang, path_var) : std::nullopt;
    if (interpreter && !untrusted(*interpreter, bounds)) {
      const fs::path dir = interpreter->parent_path();
      const fs::path prefix = dir.filename() == "bin" ? dir.parent_path() : dir;
      if (auto p = bounded(prefix, *interpreter, bounds); p && !untrusted(*p, bounds)) {
        wanted.push_back(std::move(*p));
      }
    }
  }
  std::sort(wanted.begin(), wanted.end());
  std::vector<fs::path> out;
  for (const fs::path& p : wanted) {
    // Sorted, an entry's parent comes before it.
    if (std::none_of(out.begin(), out.end(),
                     [&](const fs::path& kept) { return inside(p, kept); })) {
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace parlox_client::runtime_install
