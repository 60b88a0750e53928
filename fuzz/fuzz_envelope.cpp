// Envelope reading and signature checking, as the link does for every delivered item: parse,
// then verify against a fixed key. Neither may crash, and a verified envelope must have been
// signed by that key (the fuzzer cannot forge one, so a success is a fault).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/envelope.hpp"
#include "proto/keys.hpp"
#include "proto/sign.hpp"

namespace {

const parlox_proto::keys::PublicKey& fixed_key() {
  static const auto key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    return parlox_proto::keys::SigningKey::from_seed(seed).public_key();
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto envelope = parlox_proto::envelope::parse(bytes);
  if (!envelope) {
    (void)envelope.error().display();
    return 0;
  }
  auto verified =
      parlox_proto::sign::verify(parlox_proto::sign::kEnvelopeDomain, envelope->raw, fixed_key());
  if (verified) {
    std::abort();
  }
  return 0;
}
