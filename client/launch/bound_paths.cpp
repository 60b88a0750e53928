#include "client/launch/bound_paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "client/launch/link_walk.hpp"
#include "client/state/confined.hpp"
#include "client/state/workspace_check.hpp"
#include "sandbox/policy.hpp"

namespace parlox_client::bound_paths {

namespace fs = std::filesystem;

namespace {

Refusal refusal(const fs::path& path, const std::error_code& ec, std::string reason) {
  return Refusal{ec == std::errc::no_such_file_or_directory,
                 parlox_sandbox::SandboxError::invalid_path(path, std::move(reason)).display()};
}

Refusal refusal(const fs::path& path, const confined::Failure& failure) {
  return refusal(path, failure.error,
                 failure.refused ? "a link or something other than a folder is in its place"
                                 : failure.error.message());
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// The folders a run can write, each as written (in or under the home by the home's real path)
// and with its links resolved: another name of such a folder is the same folder. A run may have
// turned a folder nested in its workspace into a link, which only adds a place.
std::vector<fs::path> writable_roots(const ReadBounds& bounds) {
  std::vector<fs::path> out;
  std::vector<fs::path> given{bounds.program_home};
  given.insert(given.end(), bounds.writable.begin(), bounds.writable.end());
  for (const fs::path& p : given) {
    const fs::path written = confined::under_real_home(p, bounds.user_home);
    if (!written.is_absolute()) {
      continue;
    }
    out.push_back(written);
    std::error_code ec;
    if (const fs::path real = fs::weakly_canonical(written, ec); !ec && real != written) {
      out.push_back(confined::plain_path(real));
    }
  }
  return out;
}

// `path` (absolute, plain) with the links on its way followed up to the first part that lies in
// or under one of `roots`; from there on it is kept as written, to be walked without following
// anything.
std::expected<fs::path, std::error_code> resolve_outside(const fs::path& path,
                                                         const std::vector<fs::path>& roots) {
  const auto walked = link_walk::walk(path, [&](const fs::path& next) {
    return std::ranges::any_of(
        roots, [&](const fs::path& r) { return parlox_sandbox::policy::inside(next, r); });
  });
  if (walked.error) {
    return std::unexpected(walked.error);
  }
  return walked.reached;
}

}  // namespace

std::expected<fs::path, Refusal> resolve_read(const fs::path& written, const ReadBounds& bounds) {
  const fs::path path = confined::under_real_home(written, bounds.user_home);
  if (!path.is_absolute()) {
    return std::unexpected(refusal(written, {}, "not an absolute path"));
  }
  auto real = resolve_outside(path, writable_roots(bounds));
  if (!real) {
    return std::unexpected(refusal(written, real.error(), real.error().message()));
  }
  // Without a program home (a launcher that owns no folder) its place is not checked: an empty
  // path would hold everything. The SSH folder, checked anyway, stands in for it.
  const fs::path program_home =
      bounds.program_home.empty() ? bounds.user_home / ".ssh" : bounds.program_home;
  // Read-only, a folder may lie in a runtime's own folder (hermes' install does).
  if (auto place = workspace_check::refused_place(*real, bounds.user_home, program_home,
                                                  /*runtime_folders=*/false)) {
    return std::unexpected(
        refusal(written, {},
                fmt::format("{} the private place {}",
                            place->why == workspace_check::Refused::Why::kHolds ? "it is or holds"
                                                                                : "it lies inside",
                            place->place.string())));
  }
  if (!real->has_filename()) {
    return *real;
  }
  auto dir = confined::open_dir("/", real->parent_path(), confined::Make::kNone);
  if (!dir) {
    return std::unexpected(refusal(written, dir.error()));
  }
  struct stat st{};
  if (::fstatat(dir->get(), real->filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(refusal(written, ec, ec.message()));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(refusal(written, confined::Failure{{}, true}));
  }
  return *real;
}

std::expected<std::pair<Fd, fs::path>, Refusal> open_read(const fs::path& written,
                                                          const ReadBounds& bounds) {
  auto real = resolve_read(written, bounds);
  if (!real) {
    return std::unexpected(real.error());
  }
  // Walked again without following anything: what was checked is what is opened.
  auto fd = regular_file(*real) ? confined::open_file("/", *real)
                                : confined::open_dir("/", *real, confined::Make::kNone);
  if (!fd) {
    return std::unexpected(refusal(written, fd.error()));
  }
  return std::pair{std::move(*fd), std::move(*real)};
}

BoundPaths::BoundPaths(fs::path own, ReadBounds reads)
    : own_(std::move(own)), reads_(std::move(reads)) {
  if (reads_.program_home.empty()) {
    reads_.program_home = own_;
  }
  if (!own_.empty()) {
    std::error_code ec;
    own_real_ = fs::canonical(own_, ec);
    if (ec) {
      own_real_ = own_;
    }
  }
}

std::expected<fs::path, Refusal> BoundPaths::open(const fs::path& written, Open how) {
  if (how == Open::kRead) {
    auto opened = open_read(written, reads_);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    return keep(std::move(opened->first), std::move(opened->second));
  }
  const fs::path path = confined::plain_path(written);
  if (how == Open::kOwned && !own_.empty() && path != own_ &&
      parlox_sandbox::policy::inside(path, own_)) {
    auto dir = confined::open_dir(own_, path, confined::Make::kNone);
    if (!dir && dir.error().refused) {
      // The run's own folder was swapped for a link or a file: the entry is removed (never what
      // a link points to) and the folder made anew before anything is bound.
      dir = confined::open_dir(own_, path, confined::Make::kRepair);
    }
    if (!dir) {
      return std::unexpected(refusal(path, dir.error()));
    }
    return keep(std::move(*dir), own_real_ / *confined::below(own_, path));
  }
  fs::path exact = path;
  if (how == Open::kResolved) {
    std::error_code ec;
    exact = fs::canonical(path, ec);  // plain already
    if (ec) {
      return std::unexpected(refusal(path, ec, ec.message()));
    }
  }
  if (!exact.is_absolute()) {
    return std::unexpected(refusal(path, {}, "not an absolute path"));
  }
  auto fd = how == Open::kResolved && regular_file(exact)
                ? confined::open_file("/", exact)
                : confined::open_dir("/", exact, confined::Make::kNone);
  if (!fd) {
    return std::unexpected(refusal(path, fd.error()));
  }
  return keep(std::move(*fd), exact);
}

std::expected<fs::path, Refusal> BoundPaths::keep(Fd fd, fs::path real) {
  if (!descriptors_.contains(real)) {
    const int raw = fd.get();
    owned_[raw] = std::make_shared<const Fd>(std::move(fd));
    descriptors_[real] = raw;
  }
  return real;
}

std::shared_ptr<const Fd> BoundPaths::shared(int fd) const {
  const auto it = owned_.find(fd);
  return it == owned_.end() ? nullptr : it->second;
}

}  // namespace parlox_client::bound_paths
