// The folders (and the few files) the launcher binds into a confined run, opened by the daemon
// itself without following links, so that the sandbox binds the object that was checked rather
// than whatever a path names when it is mounted: a run can swap a folder of its runtime home or
// of a workspace for a link between two runs. Each is opened through the one no-follow walk
// (client/state/confined), from a root this process trusts by its path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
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
};

// Why a path was not opened: missing (ENOENT) or anything else, with the text to show.
struct Refusal {
  bool missing = false;
  std::string text;  // "{path}: {reason}"
};

class BoundPaths {
 public:
  // `own`: the daemon's own folder (the program home); empty when there is none, and every
  // kOwned path is then opened as kExact.
  explicit BoundPaths(std::filesystem::path own);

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
  parlox_sandbox::bwrap::Descriptors descriptors_;
  std::map<int, std::shared_ptr<const Fd>> owned_;
};

}  // namespace parlox_client::bound_paths
