/*
 * Joins `dir` with the fixed file name, so two holders meet only when they pass the same
 * directory, and maps `exclusive` to a FileLock mode.
 */
#include "client/state/update_gate.hpp"

namespace parlox_client::update_gate {

std::expected<std::optional<FileLock>, std::error_code> lock(const std::filesystem::path& dir,
                                                             bool exclusive) {
  return FileLock::try_lock(dir / kLockFile,
                            exclusive ? FileLock::Mode::kExclusive : FileLock::Mode::kShared, 0600);
}

}  // namespace parlox_client::update_gate
