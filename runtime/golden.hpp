// Test helper: the content of a file under the runtime library's testdata directory. Only
// test sources include it; their target defines PARLOX_RUNTIME_TESTDATA.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace parlox_runtime::testdata {

inline std::string read(std::string_view name) {
  std::ifstream in(std::string(PARLOX_RUNTIME_TESTDATA) + "/" + std::string(name),
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace parlox_runtime::testdata
