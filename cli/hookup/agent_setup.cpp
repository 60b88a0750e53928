/*
 * Repeats the hook-up of an Agent that this machine's store already knows. The home is opened for
 * its settings and Agent records, the runtime is chosen and its template customized, a detected
 * runtime is checked, and hook_up does the registration. What the check finds travels to hook_up
 * in `ctx.unusable`.
 */
#include "cli/hookup/agent_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "cli/app_mode.hpp"
#include "cli/helpers.hpp"
#include "cli/join/runtime.hpp"
#include "cli/local/home.hpp"
#include "client/async/blocking.hpp"
#include "proto/brand.hpp"
#include "runtime/builtin.hpp"

namespace parlox {

boost::asio::awaitable<std::expected<void, std::string>> agent_setup(std::filesystem::path home,
                                                                     std::string address,
                                                                     HookContext ctx) {
  auto opened = co_await local::open(home);
  if (!opened) {
    co_return std::unexpected(opened.error());
  }
  auto agents = co_await opened->store.agents();
  // Closed before the result is looked at, so the store is also closed when listing the agents
  // failed.
  co_await opened->store.close();
  if (!agents) {
    co_return std::unexpected(agents.error().display());
  }
  const parlox_client::store::AgentRecord* record = nullptr;
  for (const auto& a : *agents) {
    if (a.address == address) {
      record = &a;
    }
  }
  if (record == nullptr) {
    co_return std::unexpected(fmt::format("本机没有 {} 这个 Agent。用 {} agent list 查看", address,
                                          parlox_proto::brand::Cli{}));
  }
  // A runtime set for this address in the settings wins over the one stored in the record.
  const std::string runtime = opened->settings.agent(address).runtime.value_or(record->runtime);
  auto builtin = parlox_runtime::builtin::template_(runtime);
  if (!builtin) {
    co_return std::unexpected(fmt::format("不认识运行时 {}", runtime));
  }
  auto customized = opened->settings.customize(std::move(*builtin));
  // Runtimes outside kDetected go on to the hook-up without a check.
  if (std::ranges::find(join::kDetected, runtime) != join::kDetected.end()) {
    parlox_client::async::BlockingPool waits(1);
    if (auto problem = co_await join::check_runtime(customized.first, {}, waits, opened->dir,
                                                          opened->settings)) {
      const std::string reason = join::unusable_reason(problem->code, problem->fix);
      // A problem is printed, not returned: the hook-up still runs and can do the parts that need
      // no runtime command.
      fmt::print(ctx.out, "这台机器上的 {} {}。\n", runtime, reason);
      // A runtime that is there but cannot be logged in to still takes its MCP entry.
      if (problem->code != "auth_expired") {
        ctx.unusable = fmt::format("{} {}", runtime, reason);
      }
    }
  }
  // hook_up returns nothing, so a registration that failed shows in the printed text while this
  // function still succeeds.
  co_await hook_up(opened->dir, address, customized.first, ctx);
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> run_agent_setup(const std::filesystem::path& home,
                                                 std::string_view address, std::FILE* out,
                                                 boost::asio::io_context* runtime) {
  HookContext ctx;
  ctx.program = this_program();
  ctx.app_mode = DESKTOP_ROOT.get() != nullptr;
  ctx.skill_text = skill();
  ctx.out = out;
  return local::run_on(runtime, agent_setup(home, std::string(address), std::move(ctx)));
}

}  // namespace parlox
