// The one way the daemon touches a folder that a confined run can write (a run's scratch with
// its outbox, inbox and logs, the private runtime home, the folders two processes share ports
// through). Every call starts from a folder the daemon owns (`base`, whose own path is trusted)
// and opens each component below it with O_NOFOLLOW | O_DIRECTORY, creating, replacing and
// removing entries with mkdirat, renameat and unlinkat: a link the run planted is never walked
// through, and a path string below `base` is never handed to the kernel as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "client/state/fd.hpp"

namespace parlox_client::confined {

namespace fs = std::filesystem;

// Why a call did not do its work: the operating system's error, and whether the entry was
// refused because of what it is (a link, a folder where a file belongs or the reverse, a
// special file, a file over the limit). Every refusal is logged where it is found.
struct Failure {
  std::error_code error;
  bool refused = false;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// What to do with a folder on the way that is not there as a folder.
enum class Make : std::uint8_t {
  kNone,    // a missing one fails with ENOENT, a link or non-folder is refused
  kCreate,  // a missing one is made (0700); a link or non-folder is refused
  kRepair,  // the daemon owns it: also a link or non-folder there is removed (the entry itself,
            // never what a link points to) and the folder made anew
};

// `path` as plain components relative to `base`: either relative already or absolute below
// `base`; EINVAL (refused) when it is empty, climbs out or holds "." or "..".
[[nodiscard]] std::expected<fs::path, Failure> below(const fs::path& base, const fs::path& path);

// `path` lexically normal ("." and "a/.." taken out) and without a trailing separator: the
// form in which a path written by someone (a configured workspace) is walked and compared.
[[nodiscard]] fs::path plain_path(const fs::path& path);

// `path` (as plain_path gives it) with a leading `home` replaced by the home's real path, when
// it lies in or under `home` as written: the home and the folders above it are the owner's,
// never a run's, so their links (a `/home` that is a link to `/var/home`) are followed, once,
// here; below the home nothing is resolved. Any other path, and a home that cannot be resolved,
// come back plain.
[[nodiscard]] fs::path under_real_home(const fs::path& path, const fs::path& home);

// The folder `path` below `base` (`base` itself when `path` is `base` or empty), every
// component met as `make` says.
[[nodiscard]] std::expected<Fd, Failure> open_dir(const fs::path& base, const fs::path& path,
                                                  Make make);

// The regular file `path` below `base`, opened for reading without following a link in any
// component and without blocking on a FIFO.
[[nodiscard]] std::expected<Fd, Failure> open_file(const fs::path& base, const fs::path& path);

// The Unix socket `path` below `base`, opened as a path alone (O_PATH) without following a
// link in any component; a link or anything but a socket there is refused with ENOTSOCK. A
// connection made through "/proc/self/fd/<descriptor>" reaches the very socket that was checked,
// whatever has taken its name since.
[[nodiscard]] std::expected<Fd, Failure> open_socket(const fs::path& base, const fs::path& path);

// The content of the regular file `path` below `base` (as `open_file`), when it is at most
// `limit` bytes long; a longer one is refused with EFBIG.
[[nodiscard]] std::expected<std::string, Failure> read(const fs::path& base, const fs::path& path,
                                                       std::size_t limit);

// Replaces the file `path` below `base` with `bytes`: written (mode 0600, flushed to disk) to
// "<stem>.parlox-partial" beside it, whatever was at that name removed first, then renamed over
// the entry, so a link there is replaced, never written through. The folders on the way are met
// as `make` says. The temporary file is removed when a step fails.
[[nodiscard]] std::expected<void, Failure> write(const fs::path& base, const fs::path& path,
                                                 std::string_view bytes, Make make);

// Creates the file `path` below `base` exclusively (mode 0600; EEXIST when anything, a link
// included, is there) and writes `bytes`; nothing is synced. Folders on the way as `make` says.
[[nodiscard]] std::expected<void, Failure> write_new(const fs::path& base, const fs::path& path,
                                                     std::string_view bytes, Make make);

// Removes the entry `path` below `base` itself: a file or a link is unlinked; a folder is
// emptied (links inside removed, never followed; at most 64 levels deep) and removed. True when
// something was removed, false when nothing was there. A link or non-folder on the way is
// refused and nothing is removed.
[[nodiscard]] std::expected<bool, Failure> remove(const fs::path& base, const fs::path& path);

}  // namespace parlox_client::confined
