// A batch of the reliable HTTP inbox as the receiver reads and checks it before storing
// anything: the node's reply read with exact integers, then the frame against a receiver
// state, and its gaps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/link/http_inbox_state.hpp"
#include "client/link/node.hpp"

namespace reliable = parlox_client::connection::reliable;
using parlox_client::node::Node;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input is a JSON array [state, batch] so the fuzzer can vary both.
  auto pair = Node::exact_reply(200, text);
  if (!pair || !pair->is_array() || pair->size() != 2) {
    return 0;
  }
  const auto& state = (*pair)[0];
  const auto& batch = (*pair)[1];
  (void)reliable::check_frame(state, batch);
  (void)reliable::check_gaps(batch);
  return 0;
}
