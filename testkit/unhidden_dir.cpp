/*
 * Tries candidate folders in order and makes a uniquely named folder in the first that is outside
 * the hidden places and accepts one. Candidates and hidden places are resolved through symlinks
 * first, so the comparison is between real paths. The destructor removes what was made.
 */
#include "testkit/unhidden_dir.hpp"

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "sandbox/bwrap.hpp"

namespace parlox_testkit {
namespace {

namespace fs = std::filesystem;

fs::path real(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path : out;
}

bool in_or_under(const fs::path& path, const fs::path& place) {
  // For /tmp, "/tmp/a" gives "a" and /tmp itself gives ".", both inside; "/tmpfoo" gives
  // "../tmpfoo", outside.
  const fs::path rel = path.lexically_relative(place);
  return !rel.empty() && *rel.begin() != "..";
}

// The places a run never sees by their real paths: the sandbox's list, the owner's home and the
// session's runtime folder.
std::vector<fs::path> hidden() {
  std::vector<fs::path> out;
  for (const std::string_view place : parlox_sandbox::bwrap::kHidden) {
    out.push_back(fs::path(place));
    out.push_back(real(fs::path(place)));
  }
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
    // An unset or relative value names no fixed place and is left out.
    if (const char* value = std::getenv(name); value != nullptr && *value == '/') {
      out.push_back(real(value));
    }
  }
  return out;
}

}  // namespace

UnhiddenDir::UnhiddenDir() {
  std::error_code ec;
  std::vector<fs::path> candidates{fs::current_path(ec)};
  candidates.insert(candidates.end(), {"/var/cache", "/var/lib", "/opt", "/srv"});
  const std::vector<fs::path> places = hidden();
  for (const fs::path& candidate : candidates) {
    const fs::path at = real(candidate);
    if (at.empty() || !at.is_absolute() ||
        std::ranges::any_of(places, [&](const fs::path& p) { return in_or_under(at, p); })) {
      continue;
    }
    std::string tmpl = (at / "parlox-test-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself; on failure the next candidate is tried.
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
      return;
    }
  }
}

UnhiddenDir::~UnhiddenDir() {
  if (!path_.empty()) {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

}  // namespace parlox_testkit
