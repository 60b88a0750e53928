// The local tool socket's request lines as a connection reads them: any bytes, cut into reads
// of a size taken from the input, against a daemon-style binding of two Agents. Every answer
// the server writes must be one whole JSON-RPC response line, and it may never answer more
// requests than it was sent lines.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "client/tools/ipc.hpp"
#include "client/tools/local_server.hpp"
#include "client/tools/tool_set.hpp"
#include "fuzz/reply_lines.hpp"
#include "proto/json.hpp"

namespace asio = boost::asio;
namespace json = parlox_proto::json;
namespace local = parlox_client::local;

namespace {

// Hands out the input in reads of a fixed size and collects everything written.
class MemoryStream final : public parlox_client::ipc::Duplex {
 public:
  MemoryStream(asio::any_io_executor executor, std::string_view input, std::size_t chunk,
               std::string& output)
      : executor_(std::move(executor)), input_(input), chunk_(chunk), output_(output) {}

  asio::any_io_executor executor() const override { return executor_; }

  asio::awaitable<std::expected<std::size_t, std::error_code>> read(
      std::span<char> buffer) override {
    co_await asio::post(executor_, asio::use_awaitable);
    const std::size_t n = std::min({buffer.size(), chunk_, input_.size()});
    std::copy_n(input_.data(), n, buffer.data());
    input_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<std::expected<std::size_t, std::error_code>> write(
      std::span<const char> bytes) override {
    output_.append(bytes.data(), bytes.size());
    co_return bytes.size();
  }
  asio::awaitable<std::expected<void, std::error_code>> flush() override {
    co_return std::expected<void, std::error_code>{};
  }
  asio::awaitable<std::expected<void, std::error_code>> shutdown() override {
    co_return std::expected<void, std::error_code>{};
  }
  asio::awaitable<std::expected<std::size_t, std::error_code>> write_vectored(
      std::span<const std::span<const char>> pieces) override {
    return write(pieces.front());
  }
  bool is_write_vectored() const override { return false; }

 private:
  asio::any_io_executor executor_;
  std::string_view input_;
  std::size_t chunk_;
  std::string& output_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto sets = std::make_shared<local::AgentSets>();
  sets->emplace("a@node.test", std::make_shared<parlox_fuzz::EchoSet>("a@node.test"));
  sets->emplace("b@node.test", std::make_shared<parlox_fuzz::EchoSet>("b@node.test"));
  const local::Binding binding = local::Agents{sets};

  asio::io_context io;
  std::string output;
  auto stream = std::make_unique<MemoryStream>(io.get_executor(), input, chunk, output);
  asio::co_spawn(io, local::serve(std::move(stream), binding, io.get_executor()), asio::detached);
  io.run();

  parlox_fuzz::check_replies(input, output, false);
  return 0;
}
