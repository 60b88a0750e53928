// Where a workspace may not be. Every task run in a workspace reads it, and at L2 and L3 writes
// it, so a workspace may neither lie in nor hold a private place (the program home with the
// Agents' keys, the owner's SSH folder, the key store, the runtimes' own folders with their
// logins), nor be the owner's home or a folder above it. `workspace add` checks this once; the
// task engine again before every run, since the folders may have changed in between.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace parlox_client::workspace_check {

struct Refused {
  enum class Why : std::uint8_t {
    kHolds,   // the folder is `place` or holds it (the owner's home or a private place)
    kInside,  // the folder lies inside the private place `place`
  };
  Why why = Why::kHolds;
  std::filesystem::path place;
  friend bool operator==(const Refused&, const Refused&) = default;
};

// Why the absolute folder `dir` (without "..") may not be a workspace of the program home
// `home` for the owner whose home is `user_home`; nothing when it may. Each place is compared
// as written and with its links resolved, so another name for the same folder is refused like
// the folder itself. The owner's home is checked first, then the private places in the order
// above (the runtimes' folders as builtin::kOwnFolders names them), holding before lying inside.
// `runtime_folders` false leaves the runtimes' own folders out: a folder shown to runs read-only
// only (a template's read path such as hermes' install) may lie in them.
[[nodiscard]] std::optional<Refused> refused_place(const std::filesystem::path& dir,
                                                   const std::filesystem::path& user_home,
                                                   const std::filesystem::path& home,
                                                   bool runtime_folders = true);

}  // namespace parlox_client::workspace_check
