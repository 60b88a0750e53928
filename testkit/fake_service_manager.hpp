// Test helper: fake `systemctl` and `launchctl` programs (shell scripts in one temporary
// directory, to be put first on PATH) that log every call's arguments and answer each
// subcommand as a test sets it up; an unset subcommand succeeds silently.
//   FakeServiceManager manager;
//   manager.answer("systemctl", "status", 3, "", "not found\n");
//   EnvGuard path("PATH", manager.path_with_system().c_str());
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/env_guard.hpp"

namespace parlox_testkit {

class FakeServiceManager {
 public:
  FakeServiceManager();

  const std::filesystem::path& dir() const { return dir_.path(); }
  // The fakes' directory followed by the system's usual program directories.
  std::string path_with_system() const;

  // The answer of `program` ("systemctl" or "launchctl") to calls whose first word that is not
  // an option is `word`: its exit status, standard output and standard error.
  void answer(const std::string& program, const std::string& word, int status,
              const std::string& out = "", const std::string& err = "") const;
  // The next `times` such calls fail with status 1 and `err`; later ones take the answer above.
  void fail_times(const std::string& program, const std::string& word, int times,
                  const std::string& err) const;

  // Each call as the program's name followed by its arguments, in call order.
  std::vector<std::vector<std::string>> calls() const;

 private:
  TempDir dir_;
};

}  // namespace parlox_testkit
