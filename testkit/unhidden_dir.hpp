// A fresh folder outside every place the Linux sandbox hides (the temporary folders, /run, the
// homes and the others of its list), for tests of what a run sees of a folder on the machine's
// own file system, whatever folder the tests run in: a checkout under /tmp as well as elsewhere.
#pragma once

#include <filesystem>

namespace parlox_testkit {

class UnhiddenDir {
 public:
  // Made in the working folder when that lies outside every hidden place, else in the first
  // system folder (/var/cache, /var/lib, /opt, /srv) this user can write.
  UnhiddenDir();
  // Removed with everything in it.
  ~UnhiddenDir();
  UnhiddenDir(const UnhiddenDir&) = delete;
  UnhiddenDir& operator=(const UnhiddenDir&) = delete;

  // Its real path; empty when no such folder could be made on this machine (a test then skips).
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace parlox_testkit
