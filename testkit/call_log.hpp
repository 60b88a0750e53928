// Test helper: the call log the fake programs (fake `docker`, `systemctl`, `launchctl`) append
// to: each call's words one per line, the call closed by a line holding only "\x1e".
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace parlox_testkit {

// Every logged call, one vector of words per call, in call order; none when there is no log.
inline std::vector<std::vector<std::string>> read_call_log(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log);
  std::vector<std::string> call;
  for (std::string line; std::getline(in, line);) {
    if (line == "\x1e") {
      out.push_back(std::move(call));
      call.clear();
    } else {
      call.push_back(line);
    }
  }
  return out;
}

}  // namespace parlox_testkit
