// The grant level as the runtime templates key and compare it.
// Stand-in until proto/message.hpp provides parlox_proto::message::Level: only this alias and
// `level_name` change when it lands.
#pragma once

#include <cstdint>
#include <string_view>

namespace parlox_runtime::level {

// Grant levels order by value; L0 is text only and never a key of a template's level map.
enum class Level : std::uint8_t { kL0 = 0, kL1 = 1, kL2 = 2, kL3 = 3, kL4 = 4 };

// "L0" to "L4".
constexpr std::string_view level_name(Level level) {
  constexpr std::string_view kNames[] = {"L0", "L1", "L2", "L3", "L4"};
  auto i = static_cast<std::uint8_t>(level);
  return i < 5 ? kNames[i] : std::string_view("L?");
}

}  // namespace parlox_runtime::level
