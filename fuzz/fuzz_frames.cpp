// The node's WebSocket frames as the link reads them: the op, and the values of "hello",
// "reconnect", "send.ok" and "send.error", with the retry rule applied to any refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/link/frames.hpp"
#include "proto/json.hpp"

namespace connection = parlox_client::connection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = parlox_proto::json::parse(text);
  if (!frame) {
    return 0;
  }
  (void)connection::op_of(*frame);
  const auto* d = frame->get("d");
  const auto heartbeat = connection::heartbeat_of(d);
  if (heartbeat.count() < 100 || heartbeat.count() > 600'000) {
    std::abort();
  }
  const auto wait = connection::reconnect_wait_of(d);
  if (wait.count() < 0 || wait.count() > 600'000) {
    std::abort();
  }
  (void)connection::accepted_of("rid", d);
  const auto refusal = connection::refusal_of(d);
  for (std::int64_t attempts : {0, 1, 7, 100}) {
    (void)connection::retries(refusal, attempts);
    if (connection::retry_delay(refusal, attempts).count() < 0) {
      std::abort();
    }
  }
  return 0;
}
