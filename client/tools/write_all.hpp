// Writing a whole buffer to a local connection, however many writes it takes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string_view>
#include <system_error>

#include "client/tools/ipc.hpp"

namespace parlox_client::ipc {

// Writes every byte of `bytes`; the stream's error, or broken_pipe when a write takes nothing.
boost::asio::awaitable<std::expected<void, std::error_code>> write_all(Duplex& stream,
                                                                       std::string_view bytes);

}  // namespace parlox_client::ipc
