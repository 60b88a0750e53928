// Reading config.toml into settings: any text gives settings or a "config.toml: " error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/state/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = parlox_client::config::Settings::parse(text, "/home/fuzz");
  if (settings) {
    // Reading twice gives the same record: the reader is pure.
    auto again = parlox_client::config::Settings::parse(text, "/home/fuzz");
    if (!again || !(*again == *settings)) {
      std::abort();
    }
    for (const auto& [address, agent] : settings->agents) {
      (void)settings->agent(address);
    }
  } else {
    (void)settings.error().display();
  }
  return 0;
}
