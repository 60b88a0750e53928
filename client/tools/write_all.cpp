/*
 * Repeats partial writes, dropping from the view what each one took; the caller's buffer must
 * outlive the coroutine.
 */
#include "client/tools/write_all.hpp"

#include <span>

namespace parlox_client::ipc {

boost::asio::awaitable<std::expected<void, std::error_code>> write_all(Duplex& stream,
                                                                       std::string_view bytes) {
  while (!bytes.empty()) {
    auto wrote = co_await stream.write(std::span<const char>(bytes.data(), bytes.size()));
    if (!wrote) {
      co_return std::unexpected(wrote.error());
    }
    // A write of zero bytes would leave the view unchanged and the loop could spin forever.
    if (*wrote == 0) {
      co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    }
    bytes.remove_prefix(*wrote);
  }
  co_return std::expected<void, std::error_code>{};
}

}  // namespace parlox_client::ipc
