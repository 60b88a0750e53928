// Extraction of a runtime's answer and usage from its output, with the result rules of every
// built-in runtime. The first byte picks the runtime and whether the rest is split into the
// standard output and a result file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/builtin.hpp"

namespace {
constexpr std::array<std::string_view, 6> kRuntimes = {"claude",    "codex",    "codebuddy",
                                                        "workbuddy", "metered-api", "vexo-bot"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t pick = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto tmpl = parlox_runtime::builtin::template_(kRuntimes[pick % kRuntimes.size()]);
  if (!tmpl) {
    return 0;
  }
  std::optional<std::string_view> result_file;
  if ((pick & 0x80) != 0) {
    const std::size_t cut = rest.find('\0');
    if (cut != std::string_view::npos) {
      result_file = rest.substr(cut + 1);
      rest = rest.substr(0, cut);
    }
  }
  (void)tmpl->extract_result(rest, result_file);
  (void)parlox_runtime::result::completed_codex_text(rest);
  return 0;
}
