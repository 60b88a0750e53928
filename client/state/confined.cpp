/*
 * Opens, reads, writes and removes entries below a base folder without following a link found
 * there. below() reduces a path to plain components, open_dir walks them one at a time, each
 * opened relative to the descriptor of the folder before, and parent_of hands the last folder and
 * the final name to the operation. Work on descriptors means that a folder swapped for a link
 * during the walk cannot lead it elsewhere. The base itself is opened normally, links included.
 * The flag in a Failure separates a refusal from an ordinary system error.
 */
#include "client/state/confined.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "client/state/write_fully.hpp"

namespace parlox_client::confined {
namespace {

constexpr std::string_view kModule = "parlox_client::confined";
// Deeper trees a run left are not emptied: every level holds a descriptor open.
constexpr int kMaxDepth = 64;

// Must run before any other call that may change errno, logging included.
std::error_code last_error() { return {errno, std::generic_category()}; }

Failure failed() { return Failure{last_error(), false}; }

Failure refused(std::errc why) { return Failure{std::make_error_code(why), true}; }

// A trailing slash yields an empty last component, so "a/" is refused as well.
bool plain(const fs::path& component) {
  return !component.empty() && component != "." && component != ".." &&
         component != component.root_path();
}

std::string shown(const fs::path& base, const fs::path& rel) {
  // open_kind may pass an absolute path; joining then yields that path alone, without the base.
  return platform::utf8_lossy((base / rel).native());
}

// A link, or something else where a folder or a regular file belongs, as openat reports it.
bool wrong_kind(const std::error_code& ec) {
  // O_NOFOLLOW reports a link as ELOOP, and O_DIRECTORY reports anything that is not a folder as
  // ENOTDIR.
  return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory;
}

void log_refused(const fs::path& base, const fs::path& rel, std::string_view what) {
  log::event(spdlog::level::warn, kModule,
             "a link or an entry of the wrong kind was found in a folder a run can write; it was "
             "not followed",
             {log::field("path", shown(base, rel)), log::field("action", what)});
}

int open_sub(int dir, const fs::path& name) {
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the folder `name` in `dir`, made as `make` says; `rel` is its path below `base`, for the
// log.
std::expected<Fd, Failure> step(int dir, const fs::path& name, Make make, const fs::path& base,
                                const fs::path& rel) {
  Fd next(open_sub(dir, name));
  if (next.get() >= 0) {
    return next;
  }
  const std::error_code ec = last_error();
  const bool missing = ec == std::errc::no_such_file_or_directory;
  if (wrong_kind(ec)) {
    // Only kRepair may delete what stands in the way; kNone and the other modes stop here.
    if (make != Make::kRepair) {
      log_refused(base, rel, "refused");
      return std::unexpected(Failure{ec, true});
    }
    log_refused(base, rel, "removed and made anew");
    // Removes the link or file itself, never a link's target. ENOENT is fine: the entry has gone
    // already.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(Failure{last_error(), true});
    }
  } else if (!missing) {
    return std::unexpected(Failure{ec, false});
  }
  // Only a missing folder gets here with kNone, since a wrong kind has returned above.
  if (make == Make::kNone) {
    return std::unexpected(Failure{ec, false});
  }
  // EEXIST means that another process made the entry first. The reopening below still decides
  // whether it is a real folder.
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(failed());
  }
  next = Fd(open_sub(dir, name));
  if (next.get() < 0) {
    const std::error_code again = last_error();
    if (wrong_kind(again)) {
      log_refused(base, rel, "refused");
    }
    return std::unexpected(Failure{again, wrong_kind(again)});
  }
  return next;
}

// The folder holding the last component of `rel`, and that component.
struct Parent {
  Fd dir;
  fs::path name;
};

// For "a/b/c" this opens a/b and returns it with the name "c". For a bare "c" the parent path is
// empty and open_dir returns the base.
std::expected<Parent, Failure> parent_of(const fs::path& base, const fs::path& path, Make make) {
  auto rel = below(base, path);
  if (!rel) {
    return std::unexpected(rel.error());
  }
  auto dir = open_dir(base, rel->parent_path(), make);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  return Parent{std::move(*dir), rel->filename()};
}

// Empties the folder `dir`: every entry unlinked, folders emptied first.
bool empty_out(int dir, int depth) {
  // The first call has depth 0. errno is set by hand because the caller reports the failure from
  // it.
  if (depth > kMaxDepth) {
    errno = ELOOP;
    return false;
  }
  // The names are collected before anything is unlinked, since changing a folder while reading it
  // can make readdir skip entries.
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, and dir is still needed for the unlinking. The
  // copy shares its read position with dir, hence the rewind.
  const int listed = ::dup(dir);
  if (listed < 0) {
    return false;
  }
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    return false;
  }
  ::rewinddir(listing);
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(listing);
  bool ok = true;
  for (const auto& name : names) {
    // Unlinking is tried before opening, so a link is removed as an entry and never entered.
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) {
      continue;
    }
    // EISDIR marks a folder. Other errors are remembered, but the loop goes on and removes what it
    // can.
    if (errno != EISDIR) {
      ok = false;
      continue;
    }
    Fd sub(open_sub(dir, name));
    const bool emptied = sub.get() >= 0 && empty_out(sub.get(), depth + 1);
    if (!emptied || ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
      ok = false;
    }
  }
  return ok;
}

// The entry `path` below `base`, opened with `flags` without following a link, when it is of
// the file type `kind`; any other is refused with `otherwise`.
std::expected<Fd, Failure> open_kind(const fs::path& base, const fs::path& path, int flags,
                                     mode_t kind, std::errc otherwise) {
  auto parent = parent_of(base, path, Make::kNone);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  Fd fd(::openat(parent->dir.get(), parent->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const std::error_code ec = last_error();
    if (wrong_kind(ec)) {
      log_refused(base, path, "refused");
    }
    return std::unexpected(Failure{ec, wrong_kind(ec)});
  }
  // Checks the descriptor already open, not the name, which could point to something else by now.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(failed());
  }
  if ((st.st_mode & S_IFMT) != kind) {
    log_refused(base, path, "refused");
    return std::unexpected(refused(otherwise));
  }
  return fd;
}

}  // namespace

// Works on the text alone. With base /b, "/b/x/y" becomes "x/y", while "/c" becomes "../c" and /b
// itself becomes ".", which are both refused.
std::expected<fs::path, Failure> below(const fs::path& base, const fs::path& path) {
  const fs::path rel = path.is_absolute() ? path.lexically_relative(base) : path;
  if (rel.empty() || !std::all_of(rel.begin(), rel.end(), plain)) {
    return std::unexpected(refused(std::errc::invalid_argument));
  }
  return rel;
}

// "/a/b/../" normalizes to "/a/" and loses the slash to become "/a". The root has no relative part
// and stays "/".
fs::path plain_path(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) {
    out = out.parent_path();
  }
  return out;
}

// Resolves links in the home part only. If /home/ann leads to /data/ann, "/home/ann/w" becomes
// "/data/ann/w"; links below home are left for the walk to refuse. Paths outside home, or a home
// that cannot be resolved, give the normalized path back.
fs::path under_real_home(const fs::path& path, const fs::path& home) {
  const fs::path plain = plain_path(path);
  const fs::path written = plain_path(home);
  if (!plain.is_absolute() || !written.is_absolute()) {
    return plain;
  }
  const fs::path rel = plain.lexically_relative(written);
  if (rel.empty() || *rel.begin() == "..") {
    return plain;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(written, ec);
  if (ec) {
    return plain;
  }
  // Joining "." would leave an extra component that below() refuses.
  return rel == "." ? real : real / rel;
}

std::expected<Fd, Failure> open_dir(const fs::path& base, const fs::path& path, Make make) {
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    return std::unexpected(failed());
  }
  if (path.empty() || path == base) {
    return dir;
  }
  auto rel = below(base, path);
  if (!rel) {
    return std::unexpected(rel.error());
  }
  // Grows with the walk and serves only the log.
  fs::path walked;
  for (const auto& name : *rel) {
    walked /= name;
    auto next = step(dir.get(), name, make, base, walked);
    if (!next) {
      return std::unexpected(next.error());
    }
    dir = std::move(*next);
  }
  return dir;
}

std::expected<Fd, Failure> open_file(const fs::path& base, const fs::path& path) {
  // O_NONBLOCK keeps the opening of a FIFO without a writer from hanging; the file type check then
  // refuses it.
  return open_kind(base, path, O_RDONLY | O_NONBLOCK, S_IFREG, std::errc::not_supported);
}

std::expected<Fd, Failure> open_socket(const fs::path& base, const fs::path& path) {
  // O_PATH with O_NOFOLLOW names a link itself rather than its target: the check sees it.
  return open_kind(base, path, O_PATH, S_IFSOCK, std::errc::not_a_socket);
}

std::expected<std::string, Failure> read(const fs::path& base, const fs::path& path,
                                         std::size_t limit) {
  auto fd = open_file(base, path);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  std::string out;
  char buffer[8192];
  // Runs on at exactly the limit, to see the end of the file. With a limit of 10000, a file of
  // 10000 bytes is read as 8192 and 1808, then 0, and returned; one more byte ends the loop and is
  // refused.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(failed());
    }
    if (n == 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::unexpected(refused(std::errc::file_too_large));
}

// Writes a temporary file beside the target and renames it into place, so readers see the old
// content or the new, never a part.
std::expected<void, Failure> write(const fs::path& base, const fs::path& path,
                                   std::string_view bytes, Make make) {
  auto parent = parent_of(base, path, make);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  const int dir = parent->dir.get();
  // "state.json" gives "state.parlox-partial". A leftover of that name is unlinked first, because
  // O_EXCL below would fail on it.
  const fs::path temp = fs::path(parent->name).replace_extension("parlox-partial");
  ::unlinkat(dir, temp.c_str(), 0);
  std::expected<void, Failure> written;
  {
    Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      return std::unexpected(failed());
    }
    if (auto all = platform::write_fully(fd.get(), bytes); !all) {
      // The bytes must reach the disk before the rename, or a crash could leave the final name on
      // an incomplete file.
      written = std::unexpected(Failure{{all.error(), std::generic_category()}, false});
    } else if (::fsync(fd.get()) != 0) {
      written = std::unexpected(failed());
    }
  }
  // The rename replaces the name itself, so a link standing there is overwritten rather than
  // followed.
  if (written && ::renameat(dir, temp.c_str(), dir, parent->name.c_str()) == 0) {
    return {};
  }
  // Records errno from the rename before the cleanup below can change it.
  if (written) {
    written = std::unexpected(failed());
  }
  ::unlinkat(dir, temp.c_str(), 0);
  return written;
}

// Never replaces anything: O_EXCL makes an existing entry, even a dangling link, fail with EEXIST.
std::expected<void, Failure> write_new(const fs::path& base, const fs::path& path,
                                       std::string_view bytes, Make make) {
  auto parent = parent_of(base, path, make);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  Fd fd(::openat(parent->dir.get(), parent->name.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return std::unexpected(failed());
  }
  if (auto all = platform::write_fully(fd.get(), bytes); !all) {
    return std::unexpected(Failure{{all.error(), std::generic_category()}, false});
  }
  return {};
}

// True means that something was removed, false that nothing was there; a missing parent folder
// counts as nothing there.
std::expected<bool, Failure> remove(const fs::path& base, const fs::path& path) {
  auto parent = parent_of(base, path, Make::kNone);
  if (!parent) {
    if (parent.error().error == std::errc::no_such_file_or_directory) {
      return false;
    }
    return std::unexpected(parent.error());
  }
  const int dir = parent->dir.get();
  const char* name = parent->name.c_str();
  if (::unlinkat(dir, name, 0) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  if (errno != EISDIR) {
    return std::unexpected(failed());
  }
  Fd sub(open_sub(dir, name));
  // AT_REMOVEDIR works only on an empty folder, hence the order. After a failure, part of the tree
  // may already be gone.
  if (sub.get() < 0 || !empty_out(sub.get(), 0) || ::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
    return std::unexpected(failed());
  }
  return true;
}

}  // namespace parlox_client::confined
