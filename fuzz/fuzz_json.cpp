// The strict JSON reader and the canonical writer: a text that reads must canonicalise, the
// canonical text must read back as the same value, and canonicalising it again must give the
// same bytes; a value `reads_back` accepts must read back from its canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/jcs.hpp"
#include "proto/json.hpp"

namespace json = parlox_proto::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Any bytes as a key and a string: when `reads_back` vouches for the value, its canonical
  // text must read.
  const json::Value built = json::Object{
      {std::string(text.substr(0, size / 2)), json::Array{std::string(text.substr(size / 2))}}};
  if (json::reads_back(built)) {
    auto written = parlox_proto::jcs::canonicalize(built);
    if (!written || !json::parse(*written)) {
      std::abort();
    }
  }
  auto value = json::parse(text);
  if (!value) {
    return 0;
  }
  auto canonical = parlox_proto::jcs::canonicalize(*value);
  if (!canonical) {
    // Only numbers outside what the canonical form can write are refused; the reader never
    // yields those, so a refusal here is a fault.
    std::abort();
  }
  auto again = json::parse(*canonical);
  if (!again) {
    std::abort();
  }
  auto canonical_again = parlox_proto::jcs::canonicalize(*again);
  if (!canonical_again || *canonical_again != *canonical) {
    std::abort();
  }
  return 0;
}
