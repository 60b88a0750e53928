#include "client/launch/runtime_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "runtime/include_config.hpp"
#include "sandbox/policy.hpp"

namespace parlox_client::runtime_install {

namespace fs = std::filesystem;
using parlox_sandbox::policy::inside;

namespace {

// The kernel reads no more of a `#!` line than this.
constexpr std::size_t kShebangBytes = 256;
constexpr std::size_t kMaxPackageJson = 1 << 20;
constexpr int kMaxWalk = 16;

// The first `limit` bytes of the regular file `file`, opened without following a final link and
// without blocking on a FIFO; `whole` is set when that was all of it.
struct Head {
  std::string bytes;
  bool whole = false;
};
std::optional<Head> read_head(const fs::path& file, std::size_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Head out;
  // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
  out.bytes.resize(limit + 1);
  std::size_t size = 0;
  while (size < out.bytes.size()) {
    const ssize_t got = ::read(fd, out.bytes.data() + size, out.bytes.size() - size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  out.whole = size <= limit;
  out.bytes.resize(std::min(size, limit));
  return out;
}

// Whether `dir` is a package folder as npm lays them out: directly in "node_modules", or in a
// scope folder there.
bool in_node_modules(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  if (parent.filename() == "node_modules") {
    return true;
  }
  return parent.filename().string().starts_with('@') &&
         parent.parent_path().filename() == "node_modules";
}

// Whether the "package.json" of `dir` has a `bin` entry (its one path, or one of its named paths)
// that leads to `real`.
bool bin_names(const fs::path& dir, const fs::path& real) {
  const auto head = read_head(dir / "package.json", kMaxPackageJson);
  const auto manifest = head && head->whole
                            ? parlox_runtime::include_config::parse_strict(head->bytes)
                            : std::nullopt;
  if (!manifest || !manifest->is_object() || !manifest->contains("bin")) {
    return false;
  }
  const auto& bin = (*manifest)["bin"];
  std::vector<std::string> entries;
  if (bin.is_string()) {
    entries.push_back(bin.get<std::string>());
  } else if (bin.is_object()) {
    for (const auto& [name, entry] : bin.items()) {
      if (entry.is_string()) {
        entries.push_back(entry.get<std::string>());
      }
    }
  }
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    std::error_code ec;
    const fs::path target = fs::canonical(dir / entry, ec);
    return !ec && target == real;
  });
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
  const auto head = read_head(file, kShebangBytes);
  if (!head) {
    return std::nullopt;
  }
  std::string_view line = head->bytes;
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
    if (in_node_modules(dir) && bin_names(dir, real)) {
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
  std::vector<fs::path> wanted{real};
  if (!untrusted(real, bounds)) {
    if (auto package = package_folder(real, bounds); package && !untrusted(*package, bounds)) {
      wanted.push_back(std::move(*package));
    }
    const auto shebang = read_shebang(real);
    const auto interpreter = shebang ? interpreter_of(*shebang, path_var) : std::nullopt;
    if (interpreter && !untrusted(*interpreter, bounds)) {
      wanted.push_back(*interpreter);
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
