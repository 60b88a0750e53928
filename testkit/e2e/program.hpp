// Runs the real `parlox` program (found through the environment variable PARLOX_BIN) with
// exactly the given arguments and environment, and captures what it prints and its status.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace parlox_e2e {

struct Outcome {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;
  std::string err;
};

using Environment = std::map<std::string, std::string>;

// The program under test.
[[nodiscard]] std::filesystem::path program();

// Runs `path` with `args` (argv[0] is the file name) in an environment holding only `env`,
// standard input closed.
[[nodiscard]] Outcome run(const std::filesystem::path& path, const std::vector<std::string>& args,
                          const Environment& env);

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace parlox_e2e
