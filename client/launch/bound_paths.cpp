#include "client/launch/bound_paths.hpp"

#include <system_error>

#include "client/state/confined.hpp"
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

}  // namespace

BoundPaths::BoundPaths(fs::path own) : own_(std::move(own)) {
  if (!own_.empty()) {
    std::error_code ec;
    own_real_ = fs::canonical(own_, ec);
    if (ec) {
      own_real_ = own_;
    }
  }
}

std::expected<fs::path, Refusal> BoundPaths::open(const fs::path& written, Open how) {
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
