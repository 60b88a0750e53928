// The stdio MCP server's request lines: any bytes as its standard input, with a Backend that
// talks to a local tool server of one echoing Agent in the same process. Every line written
// must be one whole JSON-RPC response, and it may never answer more requests than it was sent
// lines.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/mcp_backend.hpp"
#include "cli/mcp_server.hpp"
#include "client/tools/local_server.hpp"
#include "client/tools/tool_set.hpp"
#include "fuzz/reply_lines.hpp"
#include "proto/json.hpp"

namespace asio = boost::asio;
namespace json = parlox_proto::json;
namespace local = parlox_client::local;

namespace {

constexpr const char* kAgent = "a@node.test";

// An anonymous in-memory file holding `bytes`, read from its start.
int memory_file(std::string_view bytes) {
  const int fd = ::memfd_create("fuzz-mcp", MFD_CLOEXEC);
  if (fd < 0) {
    std::abort();
  }
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      std::abort();
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string read_all(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path socket =
      std::filesystem::temp_directory_path() / ("fuzz-mcp-" + std::to_string(::getpid()) + ".sock");
  const int in = memory_file(input);
  const int out = memory_file({});

  asio::io_context io;
  auto sets = std::make_shared<local::AgentSets>();
  sets->emplace(kAgent, std::make_shared<parlox_fuzz::EchoSet>(kAgent));
  auto server = local::LocalServer::start(io.get_executor(), socket, local::Agents{sets});
  if (!server) {
    std::abort();
  }
  auto backend = std::make_shared<const parlox::mcp::Backend>(socket, kAgent);
  // The server stops once input has ended; calls still running then finish against a closed
  // socket, and the io_context runs until the last of them has answered.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await parlox::mcp::serve(io.get_executor(), in, out, backend);
        co_await server->stop();
      },
      asio::detached);
  io.run();

  const std::string output = read_all(out);
  ::close(in);
  ::close(out);

  parlox_fuzz::check_replies(input, output, true);
  return 0;
}
