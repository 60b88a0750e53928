// What the tests of the runtime choice and the pairing share: a file's text as it is on disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace parlox::join::testing_support {

// The bytes of the file at `path`; empty when it cannot be opened.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace parlox::join::testing_support
