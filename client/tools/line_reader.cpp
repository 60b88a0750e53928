#include "client/tools/line_reader.hpp"

#include <utility>

namespace parlox_client::local {

LineReader::LineReader(std::shared_ptr<ipc::Duplex> stream, std::size_t max_line)
    : stream_(std::move(stream)), max_line_(max_line) {}

boost::asio::awaitable<std::expected<std::string, LineReader::End>> LineReader::next() {
  for (;;) {
    const std::size_t feed = pending_.find('\n', scanned_);
    if (feed != std::string::npos) {
      std::string line = pending_.substr(0, feed);
      pending_.erase(0, feed + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (line.size() > max_line_) {
        co_return std::unexpected(End::kTooLong);
      }
      co_return line;
    }
    scanned_ = pending_.size();
    // Without a line feed yet, the line is at least this long (one trailing byte may still
    // turn out to be the carriage return of its terminator).
    const bool cr_last = !pending_.empty() && pending_.back() == '\r';
    if (pending_.size() - (cr_last ? 1 : 0) > max_line_) {
      co_return std::unexpected(End::kTooLong);
    }
    auto n = co_await stream_->read(buffer_);
    if (!n) {
      co_return std::unexpected(End::kReadFailed);
    }
    if (*n == 0) {
      if (pending_.empty()) {
        co_return std::unexpected(End::kInputEnded);
      }
      if (pending_.size() > max_line_) {
        co_return std::unexpected(End::kTooLong);
      }
      co_return std::exchange(pending_, std::string());
    }
    pending_.append(buffer_.data(), *n);
  }
}

}  // namespace parlox_client::local
