// The folders (and the few files) the launcher binds into a confined run, opened by the daemon
// itself without following links, so that the sandbox binds the object that was checked rather
// than whatever a path names when it is mounted: a run can swap a folder of its runtime home or
// of a workspace for a link between two runs. Each is opened through the one no-follow walk
// (client/state/confined), from a root this process trusts by its path. A folder a run is shown
// read-only because the owner or a template names it is resolved without following a link that
// lies in a folder a run can write.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/state/fd.hpp"
#include "sandbox/bwrap.hpp"

namespace parlox_client::bound_paths {

// How a path is opened.
enum class Open : std::uint8_t {
  // Exactly as written, from "/": every component must be a folder, a link anywhere is refused
  // (a workspace, whose real path must be its configured path).
  kExact,
  // Resolved first (the owner's own links followed), then opened exactly: what was resolved is
  // what is bound (install folders, the owner's readable folders, this program's file). A file
  // is opened as a file.
  kResolved,
  // Below the daemon's own folder (trusted by its path), every component without following a
  // link; a link or non-folder there is removed and the folder made anew (the run's scratch
  // and private runtime home). A path outside that folder is opened as kExact.
  kOwned,
  // A folder (or file) shown read-only because the owner or a template names it: as `open_read`
  // opens it with the bounds the BoundPaths was made with.
  kRead,
};

// Why a path was not opened: missing (ENOENT) or anything else, with the text to show.
struct Refusal {
  bool missing = false;
  std::string text;  // "{path}: {reason}"
};

// What a read folder is checked against.
struct ReadBounds {
  // The owner's home: a path in or under it is named by the home's real path (the home and the
  // folders above it are the owner's, never a run's), and it may not be shown whole.
  std::filesystem::path user_home;
  // The program home: a private place, and the runs' scratch and private homes lie in it.
  std::filesystem::path program_home;
  // Further folders a run can write: every configured workspace, the run's own folders.
  std::vector<std::filesystem::path> writable;
};

// The real path of the absolute `path` that a run is to be shown read-only. Links on its way are
// followed as the kernel would, except where the way lies in or under a folder a run can write
// (`bounds.writable`, the program home): from there on it is taken as written, and a link or
// non-folder on the way (or a link as `path` itself) refuses it, since a run may have planted
// it. Refused too when the result is, holds or lies inside a private place
// (workspace_check::refused_place). `missing` when a part of it does not exist. `path` itself
// is not opened (it may be a socket).
[[nodiscard]] std::expected<std::filesystem::path, Refusal> resolve_read(
    const std::filesystem::path& path, const ReadBounds& bounds);

// The folder or regular file `path` as `resolve_read` finds it, opened without following a link
// on the way: the descriptor and the real path.
[[nodiscard]] std::expected<std::pair<Fd, std::filesystem::path>, Refusal> open_read(
    const std::filesystem::path& path, const ReadBounds& bounds);

class BoundPaths {
 public:
  // `own`: the daemon's own folder (the program home); empty when there is none, and every
  // kOwned path is then opened as kExact. `reads`: what kRead paths are checked against.
  explicit BoundPaths(std::filesystem::path own, ReadBounds reads = {});

  // Opens `path` as `how` says and keeps its descriptor. Gives the real path it was opened at,
  // which the policy names it by. Opening one real path twice keeps one descriptor.
  [[nodiscard]] std::expected<std::filesystem::path, Refusal> open(
      const std::filesystem::path& path, Open how);

  // Every real path opened, with its descriptor.
  const parlox_sandbox::bwrap::Descriptors& descriptors() const { return descriptors_; }

  // The owned descriptor behind a raw number of `descriptors`.
  std::shared_ptr<const Fd> shared(int fd) const;

 private:
  std::expected<std::filesystem::path, Refusal> keep(Fd fd, std::filesystem::path real);

  std::filesystem::path own_;
  std::filesystem::path own_real_;
  ReadBounds reads_;
  parlox_sandbox::bwrap::Descriptors descriptors_;
  std::map<int, std::shared_ptr<const Fd>> owned_;
};

}  // namespace parlox_client::bound_paths
