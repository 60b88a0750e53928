// A batch of the reliable HTTP inbox as the receiver checks it before storing anything: the
// frame against a receiver state, its gaps, and its notices.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/link/http_inbox_state.hpp"
#include "proto/json.hpp"

namespace reliable = parlox_client::connection::reliable;
namespace json = parlox_proto::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input is a JSON array [state, batch] so the fuzzer can vary both.
  auto pair = json::parse(text);
  if (!pair || pair->if_array() == nullptr || pair->if_array()->size() != 2) {
    return 0;
  }
  const json::Value& state = (*pair->if_array())[0];
  const json::Value& batch = (*pair->if_array())[1];
  (void)reliable::check_frame(state, batch);
  (void)reliable::check_gaps(batch);
  if (const json::Value* items = batch.get("items"); items != nullptr && items->if_array()) {
    for (const json::Value& item : *items->if_array()) {
      const json::Value* notice = item.get("notice");
      if (notice == nullptr) {
        continue;
      }
      const json::Value* detail = notice->get("detail");
      const json::Value* kind = notice->get("kind");
      if (detail != nullptr && kind != nullptr && kind->if_string() != nullptr) {
        (void)reliable::notice_acceptable(*notice, *detail, *kind->if_string());
      }
    }
  }
  return 0;
}
