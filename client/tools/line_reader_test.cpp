/*
 * Drives LineReader without a socket: ScriptedInput takes the place of the stream and hands out
 * prepared chunks, so the tests choose where reads split the text and whether the input ends or
 * fails. read_all runs a reader to its end and flattens the lines and the final reason into
 * strings for the table test to compare. The last test keeps hold of the input and counts what the
 * reader left unread.
 */
#include "client/tools/line_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <string>
#include <vector>

#include "testkit/async_run.hpp"

namespace parlox_client::local {
namespace {

namespace asio = boost::asio;

// A read side that hands out scripted chunks (each at most as large as the reader's buffer
// allows), then the end of input or a read error.
class ScriptedInput final : public ipc::Duplex {
 public:
  ScriptedInput(asio::any_io_executor executor, std::vector<std::string> chunks, bool fail_at_end)
      : executor_(std::move(executor)),
        chunks_(chunks.begin(), chunks.end()),
        fail_at_end_(fail_at_end) {}

  asio::any_io_executor executor() const override { return executor_; }

  asio::awaitable<std::expected<std::size_t, std::error_code>> read(
      std::span<char> buffer) override {
    // An exhausted script answers the same way however often it is read: with the error, or with 0
    // for the end of input.
    if (chunks_.empty()) {
      if (fail_at_end_) {
        co_return std::unexpected(std::make_error_code(std::errc::connection_reset));
      }
      co_return 0;
    }
    std::string& chunk = chunks_.front();
    // A chunk larger than the buffer is spread over several reads; a smaller one gives a short
    // read and is not joined with the next. An empty chunk would return 0 and so look like the end
    // of input.
    const std::size_t n = std::min(chunk.size(), buffer.size());
    std::copy_n(chunk.data(), n, buffer.data());
    chunk.erase(0, n);
    if (chunk.empty()) {
      chunks_.pop_front();
    }
    co_return n;
  }
  asio::awaitable<std::expected<std::size_t, std::error_code>> write(
      std::span<const char> bytes) override {
    co_return bytes.size();
  }
  asio::awaitable<std::expected<void, std::error_code>> flush() override {
    co_return std::expected<void, std::error_code>();
  }
  asio::awaitable<std::expected<void, std::error_code>> shutdown() override {
    co_return std::expected<void, std::error_code>();
  }
  asio::awaitable<std::expected<std::size_t, std::error_code>> write_vectored(
      std::span<const std::span<const char>>) override {
    co_return 0;
  }
  bool is_write_vectored() const override { return false; }

 private:
  asio::any_io_executor executor_;
  std::deque<std::string> chunks_;
  bool fail_at_end_;
};

// Everything the reader yields, each line as itself and the end as "<end:N>".
std::vector<std::string> read_all(std::vector<std::string> chunks, std::size_t max_line,
                                  bool fail_at_end = false) {
  return parlox_testkit::run_async([&]() -> asio::awaitable<std::vector<std::string>> {
    LineReader reader(std::make_shared<ScriptedInput>(co_await asio::this_coro::executor,
                                                      std::move(chunks), fail_at_end),
                      max_line);
    std::vector<std::string> out;
    for (;;) {
      auto line = co_await reader.next();
      if (!line) {
        out.push_back("<end:" + std::to_string(static_cast<int>(line.error())) + ">");
        // The loop stops at the first End, since the reader must not be used after one.
        co_return out;
      }
      out.push_back(std::move(*line));
    }
  });
}

TEST(LineReader, SplitsLines) {
  // The digits are the values of LineReader::End in declaration order.
  const std::string ended = "<end:0>";
  const std::string failed = "<end:1>";
  const std::string too_long = "<end:2>";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t max_line;
    bool fail_at_end;
    std::vector<std::string> want;
  };
  // In the first case b and c\r\n join into bc, and the lone \n gives an empty line. With a limit
  // of 4, abcd\r is accepted while more may follow, as its last byte may belong to the terminator;
  // when the input ends there, the carriage return counts and 5 exceeds 4.
  const Case cases[] = {
      {"lines across chunks", {"a\nb", "c\r\n", "\n"}, 10, false, {"a", "bc", "", ended}},
      {"last line without a line feed", {"x\ny"}, 10, false, {"x", "y", ended}},
      {"nothing at all", {}, 10, false, {ended}},
      {"a lone carriage return stays", {"a\rb\n"}, 10, false, {"a\rb", ended}},
      {"read error", {"a\npartial"}, 10, true, {"a", failed}},
      {"exactly the limit", {"abcd\n"}, 4, false, {"abcd", ended}},
      {"the limit with a carriage return", {"abcd\r", "\n"}, 4, false, {"abcd", ended}},
      {"one byte over", {"abcde\n", "ok\n"}, 4, false, {too_long}},
      {"over without a line feed yet", {"abcde", "f"}, 4, false, {too_long}},
      {"last line over the limit", {"abcd\r"}, 4, false, {too_long}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.chunks, c.max_line, c.fail_at_end), c.want);
  }
}

TEST(LineReader, StopsReadingOnceALineIsTooLong) {
  // 200 chunks of 8 KiB without a line feed against a 64 KiB limit: the reader gives up after
  // about 9 of them instead of buffering all.
  std::vector<std::string> chunks(200, std::string(LineReader::kBufferSize, 'x'));
  // Declared outside the coroutine so that the remaining chunks can be counted after the reader is
  // gone.
  std::shared_ptr<ScriptedInput> input;
  auto got = parlox_testkit::run_async([&]() -> asio::awaitable<bool> {
    input = std::make_shared<ScriptedInput>(co_await asio::this_coro::executor, chunks, false);
    LineReader reader(input, 65'536);
    auto line = co_await reader.next();
    co_return !line && line.error() == LineReader::End::kTooLong;
  });
  EXPECT_TRUE(got);
  const std::size_t left = parlox_testkit::run_async([&]() -> asio::awaitable<std::size_t> {
    std::size_t count = 0;
    std::array<char, LineReader::kBufferSize> buffer{};
    // Each chunk is exactly as large as this buffer, so one read takes one chunk and the number of
    // reads is the number of chunks left.
    while (co_await input->read(buffer) != std::expected<std::size_t, std::error_code>(0)) {
      ++count;
    }
    co_return count;
  });
  // Eight chunks make 65,536 bytes, which is not yet over the limit; the ninth makes 73,728 and
  // stops the reader, leaving 191.
  EXPECT_GE(left, 190u);
}

}  // namespace
}  // namespace parlox_client::local
