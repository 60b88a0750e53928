// Reads request lines from a stream: up to a line feed (a carriage return before it is
// dropped), the last line also when the input ends without one. Reads go through an
// 8,192-byte buffer and stop as soon as a line has grown past the limit.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "client/tools/ipc.hpp"

namespace parlox_client::local {

class LineReader {
 public:
  // Why no further line comes.
  enum class End : std::uint8_t { kInputEnded, kReadFailed, kTooLong };

  static constexpr std::size_t kBufferSize = 8192;

  // `max_line` counts the bytes of a line without its line feed and the carriage return
  // before it.
  LineReader(std::shared_ptr<ipc::Duplex> stream, std::size_t max_line);

  // The next line without its terminator. After an `End` the reader must not be used again.
  boost::asio::awaitable<std::expected<std::string, End>> next();

  // Whether a whole line is already read, so that `next` returns it without reading.
  bool has_line() const { return pending_.find('\n', scanned_) != std::string::npos; }

 private:
  std::shared_ptr<ipc::Duplex> stream_;
  std::size_t max_line_;
  std::string pending_;      // bytes read and not yet returned
  std::size_t scanned_ = 0;  // bytes of `pending_` known to hold no line feed
  std::array<char, kBufferSize> buffer_{};
};

}  // namespace parlox_client::local
