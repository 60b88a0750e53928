// The owner's own runtime configuration files that a run derives its files from: lenient JSON
// (comments, trailing commas) rendered for a run, and the hermes YAML sections and dotenv
// lines taken over. The first byte picks the reader; none may crash, and a lenient read that
// succeeds must give a value the writer can write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/builtin.hpp"
#include "runtime/include_config.hpp"
#include "runtime/run_home.hpp"

namespace ic = parlox_runtime::include_config;
namespace run_home = parlox_runtime::run_home;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto value = ic::parse_lenient(text);
      if (value) {
        (void)ic::file_text(*value);
        auto copy = *value;
        ic::merge(copy, *value);
      }
      break;
    }
    case 1: {
      static const auto hermes = parlox_runtime::builtin::template_("hermes");
      if (hermes && hermes->home_config) {
        const std::string taken = run_home::taken_sections(text, hermes->home_config->keys);
        if (hermes->env_file) {
          (void)run_home::derived_env(*hermes->env_file, text, taken);
        }
        (void)run_home::url_hosts({"base_url"}, text);
      }
      break;
    }
    default: {
      static const auto hermes = parlox_runtime::builtin::template_("hermes");
      if (hermes && hermes->env_file) {
        // Dotenv text against a fixed taken YAML that names a provider and a key setting.
        (void)run_home::derived_env(*hermes->env_file, text,
                                    "model:\n  provider: openrouter\n  key_env: MY_KEY\n");
      }
      break;
    }
  }
  return 0;
}
