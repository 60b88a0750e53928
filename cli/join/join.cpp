/*
 * Carries a machine from a recorded node to a registered Agent, each step feeding the next:
 * settings, runtime, name, pairing token, address. Steps that may block run on the terminal's
 * waits pool, so the coroutine stays free meanwhile. Afterwards it either installs the service or
 * prints how to start the daemon.
 */
#include "cli/join/join.hpp"

#include <fmt/format.h>

#include "cli/helpers.hpp"
#include "cli/join/name.hpp"
#include "cli/join/node.hpp"
#include "cli/local/home.hpp"
#include "client/state/platform.hpp"
#include "proto/brand.hpp"

namespace parlox::join {

boost::asio::awaitable<std::expected<void, std::string>> join(std::filesystem::path home,
                                                              command::Join args,
                                                              const owner::Terminal& terminal,
                                                              JoinContext context) {
  // The node entry is written under the workspace lock, which may be held for a while.
  auto recorded =
      co_await terminal.waits->run([home, node = args.node] { return ensure_node(home, node); });
  if (!recorded) {
    co_return std::unexpected(std::move(recorded.error()));
  }
  // Read after ensure_node, so that the settings include the node entry it has just written.
  auto read = settings(home);
  if (!read) {
    co_return std::unexpected(std::move(read.error()));
  }
  auto runtime =
      co_await choose_runtime(home, *read, args.runtime, args.yes, terminal, context.detection);
  if (!runtime) {
    co_return std::unexpected(std::move(runtime.error()));
  }
  const std::string machine = parlox_client::platform::machine_name();
  auto name = co_await terminal.waits->run(
      [given = args.name, runtime = *runtime, machine, yes = args.yes, in = terminal.in,
       err = terminal.err] { return choose_name(given, runtime, machine, yes, in, err); });
  if (!name) {
    co_return std::unexpected(std::move(name.error()));
  }
  // Set here so that pairing writes to the same streams as the questions, whatever the caller put
  // in the context.
  context.pairing.out = terminal.out;
  context.pairing.err = terminal.err;
  auto paired = co_await pair(*read, *runtime, *name, machine, context.pairing);
  if (!paired) {
    co_return std::unexpected(std::move(paired.error()));
  }
  std::FILE* out = context.settle.out;
  // Registers under paired->name, not the name chosen above: the approving owner may have replaced
  // it.
  auto address = co_await enroll_agent(home, paired->token, paired->name, *runtime, !args.no_setup,
                                       context.settle);
  if (!address) {
    co_return std::unexpected(std::move(address.error()));
  }
  // --yes skips the service rather than accepting it, so an unattended join installs nothing.
  if (!args.no_service && !args.yes) {
    auto answer = co_await terminal.ask(
        fmt::format("要让 {} 登录后自动运行吗？[Y/n] ", parlox_proto::brand::Daemon{}));
    if (!answer) {
      co_return std::unexpected(std::move(answer.error()));
    }
    // Installing ends the command with the installer's own result; the hint about starting the
    // daemon is for those who declined or were not asked.
    if (confirmed(*answer, true)) {
      co_return co_await terminal.waits->run([home, out, options = context.service] {
        auto installed = manage_service(home, service_command::Install{false}, out, options);
        std::fflush(out);
        return installed;
      });
    }
  }
  fmt::print(out, "\n接下来：启动 {}：{} daemon\n", parlox_proto::brand::Daemon{},
             parlox_proto::brand::Cli{});
  std::fflush(out);
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> run_join(const std::filesystem::path& home, command::Join args,
                                          boost::asio::io_context* runtime) {
  // join takes the terminal by reference and the terminal points at this pool, so both must live
  // until run_on returns.
  parlox_client::async::BlockingPool waits(1);
  owner::Terminal terminal;
  terminal.waits = &waits;
  JoinContext context;
  context.settle = process_context();
  return local::run_on(runtime, join(home, std::move(args), terminal, std::move(context)));
}

}  // namespace parlox::join
