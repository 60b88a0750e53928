/*
 * Brings hook-ups and service in line with a newly installed program. refresh_skills finds the
 * runtime of each agent, compares its plugin or skill with this program's and rewrites what is out
 * of date; the returned runtimes tell the caller whether something changed. refresh_service takes
 * that as `changed`, offers to install a registered service again, and otherwise words its notice
 * by that flag and by whether the daemon answers.
 */
#include "cli/setup/refresh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "cli/helpers.hpp"
#include "client/state/platform.hpp"
#include "proto/brand.hpp"
#include "runtime/builtin.hpp"

namespace parlox {

namespace fs = std::filesystem;
namespace brand = parlox_proto::brand;

namespace {

// Replaces a SKILL.md that differs from this program's; whether it did.
bool refresh_skill(const std::string& runtime, const std::string& skills_dir, std::FILE* out) {
  auto dir = expand_home(skills_dir);
  if (!dir) {
    return false;
  }
  auto current = parlox_client::platform::read_file(*dir / std::string(brand::current().mcp_name) /
                                                    "SKILL.md");
  // Just a file that was read and differs goes on to the installation, so an unreadable one is not
  // overwritten.
  if (!current || *current == skill()) {
    return false;
  }
  // On false the runtime stays out of the refreshed list, so a later agent with the same runtime
  // tries again.
  if (!install_skill(skills_dir)) {
    return false;
  }
  fmt::print(out, "已更新 {} 里的 {} Skill：重新启动 {} 之后生效。\n", runtime, brand::Name{},
             runtime);
  return true;
}

}  // namespace

boost::asio::awaitable<std::vector<std::string>> refresh_skills(
    fs::path home, parlox_client::config::Settings settings, std::vector<setup::LocalAgent> agents,
    HookContext hook) {
  std::vector<std::string> refreshed;
  for (const setup::LocalAgent& agent : agents) {
    const std::string runtime = settings.agent(agent.address).runtime.value_or(agent.runtime);
    // The result doubles as the record of finished runtimes. A runtime found current is not in it,
    // so the next agent under it is checked again; for plugins that check depends on the agent's
    // address too.
    if (std::find(refreshed.begin(), refreshed.end(), runtime) != refreshed.end()) {
      continue;
    }
    auto builtin = parlox_runtime::builtin::template_(runtime);
    if (!builtin) {
      continue;
    }
    // The choice between plugin and skill below is made on the template after the settings were
    // applied, not on the built-in one.
    auto tmpl = settings.customize(std::move(*builtin)).first;
    // A template with a plugin never reaches the skill branch, even when the plugin is current.
    if (tmpl.plugin_install) {
      if (stale_plugin(home / "plugins" / runtime, *tmpl.plugin_install, agent.address,
                       hook.skill_text)) {
        co_await install_plugin(home, agent.address, tmpl, hook);
        refreshed.push_back(runtime);
      }
      continue;
    }
    if (tmpl.skills_dir && refresh_skill(runtime, *tmpl.skills_dir, hook.out)) {
      refreshed.push_back(runtime);
    }
  }
  std::fflush(hook.out);
  co_return refreshed;
}

}  // namespace parlox

namespace parlox::setup {

boost::asio::awaitable<std::expected<void, std::string>> refresh_service(fs::path home,
                                                                         bool no_service,
                                                                         bool changed,
                                                                         const Context& ctx) {
  std::FILE* out = ctx.terminal.out;
  // Returns before the service manager or the socket is asked anything.
  if (ctx.app_mode()) {
    std::fputs("配置由 Vemo App 加载，无需安装独立服务。\n", out);
    std::fflush(out);
    co_return std::expected<void, std::string>{};
  }
  const ServiceOptions service = ctx.service;
  // `no_service` is tested first, so with it set the service manager isn't queried.
  if (!no_service && co_await ctx.terminal.waits->run(
                         [kind = service.kind] { return service_registered(kind); })) {
    auto answer = co_await ctx.terminal.ask(fmt::format(
        "{} 正作为系统服务运行。现在重启它、换上刚装的程序吗？[Y/n] ", brand::Daemon{}));
    if (!answer) {
      co_return std::unexpected(std::move(answer.error()));
    }
    // The second argument is the answer an empty line stands for, so a bare Enter restarts the
    // service.
    if (join::confirmed(*answer, true)) {
      auto installed = co_await ctx.terminal.waits->run([home, out, service] {
        auto done = manage_service(home, service_command::Install{false}, out, service);
        std::fflush(out);
        return done;
      });
      // The installation's result is final: the notice below is for a service that was declined,
      // skipped or not registered.
      co_return installed;
    }
  }
  const bool running = co_await daemon_running(home);
  // Printed without a line end, because the restart sentence may follow on the same line.
  // Unchanged and not running gets the bare newline below; changed and not running prints nothing.
  if (!changed) {
    std::fputs("没有改动。", out);
  }
  if (running) {
    fmt::print(out, "{} 正在运行：重启它之后才会用上刚装的程序。\n", brand::Daemon{});
  } else if (!changed) {
    std::fputs("\n", out);
  }
  std::fflush(out);
  co_return std::expected<void, std::string>{};
}

}  // namespace parlox::setup
