// Test helpers for process state: an environment variable set or unset for a scope, a fresh
// temporary directory removed at the end, and what a folder holds.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace parlox_testkit {

// Sets `name` to `value` (or unsets it for a null value) and restores the old state.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A new directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `rel` under the directory, creating parents; returns the full path.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Every entry below `dir` (links not followed) by its path relative to `dir`, with the content
// of each regular file and "<entry>" for anything else: two calls compare equal when nothing
// below `dir` was added, removed or changed in between.
std::map<std::string, std::string> tree(const std::filesystem::path& dir);

}  // namespace parlox_testkit
