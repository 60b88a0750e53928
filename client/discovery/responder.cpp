/*
 * Prepares a registered Agent's runtime for discovery turns and runs it. `registered` applies the
 * configured customisation to the template, restricts it and hands it to a `RegisteredAgent`,
 * which keeps that one template for both the health check and the run. `preflight` turns a health
 * problem into one of two texts for the owner, and `respond` passes the prompt to the injected
 * solver.
 */
#include "client/discovery/responder.hpp"

#include <array>
#include <utility>

#include "client/discovery/failure.hpp"

namespace parlox_client::discovery_agent {

const std::string_view kRuntimeMissing = "Agent 程序不可用，尚未调用模型；请检查安装路径后重试";
const std::string_view kLoggedOut = "Agent 登录不可用，尚未调用模型；请完成登录后重试";

namespace {

// The codex features a discovery turn must not reach: tools, other agents, apps, browsers and
// images. The reply is plain text written from the prompt alone.
constexpr std::array<std::string_view, 16> kCodexFeatures = {"shell_tool",
                                                             "unified_exec",
                                                             "js_repl",
                                                             "multi_agent",
                                                             "multi_agent_v2",
                                                             "apps",
                                                             "artifact",
                                                             "browser_use",
                                                             "browser_use_external",
                                                             "browser_use_full_cdp_access",
                                                             "in_app_browser",
                                                             "view_image",
                                                             "image_generation",
                                                             "code_mode",
                                                             "code_mode_host",
                                                             "code_mode_only"};

}  // namespace

// Matches on the exact template name; any other template is returned without added arguments.
Template restricted(Template tmpl) {
  if (tmpl.name != "codex") {
    return tmpl;
  }
  // Each feature becomes two separate arguments, for example "-c" and "features.shell_tool=false".
  for (std::string_view feature : kCodexFeatures) {
    tmpl.check_args.emplace_back("-c");
    tmpl.check_args.push_back("features." + std::string(feature) + "=false");
  }
  tmpl.check_args.emplace_back("-c");
  // The inner quotes are part of the argument, so the value reaches the runtime as a quoted
  // string.
  tmpl.check_args.emplace_back("web_search=\"disabled\"");
  return tmpl;
}

RegisteredAgent::RegisteredAgent(std::filesystem::path dir, Template tmpl,
                                 config::Settings settings,
                                 std::unique_ptr<tasks::Launcher> launcher,
                                 std::optional<std::string> model, Solve solve,
                                 ResponderOptions options)
    : dir_(std::move(dir)),
      tmpl_(std::move(tmpl)),
      settings_(std::move(settings)),
      launcher_(std::move(launcher)),
      model_(std::move(model)),
      solve_(std::move(solve)),
      options_(std::move(options)) {
  // `preflight` dereferences the probes without a check, so they have to be set before
  // construction ends.
  if (!options_.probes) {
    options_.probes = tasks::system_probes();
  }
}

store::Async<void> RegisteredAgent::preflight() {
  const auto problem =
      co_await tasks::runtime_check(tmpl_, *options_.probes, options_.check_limit, dir_, settings_);
  if (!problem) {
    co_return std::expected<void, Error>{};
  }
  // Every code other than "runtime_missing" is shown as a login problem, so a new health code
  // needs its own case here if that text would mislead.
  co_return std::unexpected(
      invalid(problem->code == "runtime_missing" ? kRuntimeMissing : kLoggedOut));
}

RunResult RegisteredAgent::respond(std::string prompt) {
  // The solver receives references to this object's members, so the object must outlive the
  // awaited run, and `launcher_` must not be null.
  co_return co_await solve_(tmpl_, *launcher_, dir_, model_, std::move(prompt), options_.budget);
}

std::unique_ptr<RegisteredAgent> registered(std::filesystem::path dir,
                                            const config::Settings& settings,
                                            std::string_view address, Template tmpl,
                                            std::unique_ptr<tasks::Launcher> launcher, Solve solve,
                                            ResponderOptions options) {
  // Customising comes first, so the restricting arguments are appended after whatever the settings
  // put into the check arguments. Only the template, the first part of the result, is used.
  Template customised = restricted(settings.customize(std::move(tmpl)).first);
  // The constructor takes its settings by value, so the responder works on its own copy; the model
  // is looked up once, here, and later configuration changes do not reach it.
  return std::make_unique<RegisteredAgent>(std::move(dir), std::move(customised), settings,
                                           std::move(launcher), settings.agent(address).model,
                                           std::move(solve), std::move(options));
}

}  // namespace parlox_client::discovery_agent
