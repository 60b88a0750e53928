/*
 * Ties each folder to a process through its name alone, with no other record kept. Making a folder
 * writes the caller's process id into the name and lets mkdtemp fill in the rest; sweeping reads
 * the id back and asks the kernel whether that process exists. Both look up the temporary
 * directory afresh, so a sweep sees only folders under the current one.
 */
#include "client/launch/egress_dirs.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace parlox_client::sandboxed {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "parlox-egress-";

// The process id in a folder name of the form "parlox-egress-<pid>-XXXXXX", or 0.
pid_t owner_of(std::string_view name) {
  if (!name.starts_with(kPrefix)) {
    return 0;
  }
  name.remove_prefix(kPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) {
    return 0;
  }
  pid_t pid = 0;
  // The number must end exactly at the dash: "412-a1b2c3" gives 412, while "41x-a1b2c3" stops at
  // the x and gives 0.
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  return ec == std::errc() && end == name.data() + dash && pid > 0 ? pid : 0;
}

}  // namespace

std::expected<fs::path, std::error_code> make_egress_dir() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) {
    return std::unexpected(ec);
  }
  std::string tmpl = (tmp / fmt::format("{}{}-XXXXXX", kPrefix, ::getpid())).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return fs::path(tmpl);
}

std::size_t sweep_egress_dirs() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) {
    return 0;
  }
  std::size_t removed = 0;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = owner_of(it->path().filename().native());
    if (pid == 0 || pid == ::getpid()) {
      continue;
    }
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      continue;
    }
    // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists under
    // another user, so ESRCH alone counts as ended.
    if (::kill(pid, 0) == 0 || errno != ESRCH) {
      continue;
    }
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    removed += gone ? 0 : 1;
  }
  return removed;
}

}  // namespace parlox_client::sandboxed
