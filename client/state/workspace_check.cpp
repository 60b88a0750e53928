/*
 * Turns paths into lists of component names and refuses a folder when its list is a prefix of a
 * place's list, or the other way round. Each path gets two lists, one lexical and one with links
 * resolved; lists of the same kind are compared, and a match in either kind is enough.
 */
#include "client/state/workspace_check.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "client/state/keychain.hpp"
#include "runtime/builtin.hpp"

namespace parlox_client::workspace_check {
namespace {

namespace fs = std::filesystem;

// The named components of `path` made absolute lexically: "." and empty ones left out.
std::vector<std::string> parts(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  std::vector<std::string> out;
  // "/a/./b/" gives a, b. A ".." would stay as an ordinary component and spoil the prefix
  // comparison, hence the caller's duty to pass none.
  for (const auto& part : (ec ? path : absolute).relative_path()) {
    std::string text = part.string();
    if (!text.empty() && text != ".") {
      out.push_back(std::move(text));
    }
  }
  return out;
}

// The components of `path` with its links resolved as far as it exists.
std::vector<std::string> real_parts(const fs::path& path) {
  std::error_code ignored;
  const fs::path resolved = fs::weakly_canonical(path, ignored);
  // On failure weakly_canonical returns an empty path; the path as written then stands in for it.
  return parts(resolved.empty() ? path : resolved);
}

// Equal lists count as a prefix too. Comparing components keeps /home/ann from matching
// /home/anna.
bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& of) {
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

}  // namespace

std::optional<Refused> refused_place(const fs::path& dir, const fs::path& user_home,
                                     const fs::path& home, bool runtime_folders) {
  const std::vector<std::string> named = parts(dir);
  const std::vector<std::string> real = real_parts(dir);
  const auto holds = [&](const fs::path& place) {
    return is_prefix(named, parts(place)) || is_prefix(real, real_parts(place));
  };
  const auto inside = [&](const fs::path& place) {
    return is_prefix(parts(place), named) || is_prefix(real_parts(place), real);
  };
  std::vector<fs::path> secrets = {home, user_home / ".ssh",
                                   keychain::FileKeychain::user_root(user_home)};
  if (runtime_folders) {
    for (const std::string_view folder : parlox_runtime::builtin::kOwnFolders) {
      // What follows the first two characters must be relative: joining an absolute path would
      // discard `user_home`.
      secrets.push_back(user_home / folder.substr(2));
    }
  }
  if (holds(user_home)) {
    return Refused{Refused::Why::kHolds, user_home};
  }
  for (const fs::path& secret : secrets) {
    if (holds(secret)) {
      return Refused{Refused::Why::kHolds, secret};
    }
  }
  // `inside` is also true for the place itself, but the loop above has already answered that case
  // with kHolds.
  for (const fs::path& secret : secrets) {
    if (inside(secret)) {
      return Refused{Refused::Why::kInside, secret};
    }
  }
  return std::nullopt;
}

}  // namespace parlox_client::workspace_check
