// STAND-IN until proto/brand.hpp lands: the few brand fields the command line reads, chosen
// the same way (PARLOX_BRAND, else the executable's file stem). Replace every use with
// parlox_proto::brand::current() and delete this file.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace parlox::brand_standin {

struct Brand {
  std::string_view display_name;
  std::string_view cli;
  std::string_view home_dir;
  std::string_view home_env;
  [[nodiscard]] std::string daemon() const { return std::string(cli) + "d"; }
};

inline Brand current() {
  static const Brand brand = [] {
    constexpr Brand kFirst{"Parlox", "parlox", ".parlox", "PARLOX_HOME"};
    constexpr Brand kSecond{"Vemo", "vemo", ".vemo", "VEMO_HOME"};
    if (const char* v = std::getenv("PARLOX_BRAND")) {
      if (std::string_view(v) == "vemo") {
        return kSecond;
      }
      if (std::string_view(v) == "parlox") {
        return kFirst;
      }
    }
    std::error_code ec;
    std::string stem = std::filesystem::read_symlink("/proc/self/exe", ec).stem().string();
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return stem == "vemo" ? kSecond : kFirst;
  }();
  return brand;
}

}  // namespace parlox::brand_standin
