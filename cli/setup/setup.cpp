/*
 * Leads the user through joining this machine to a node: the node, the agents already here, the
 * runtime, the owner and name, the remaining questions, then the registration and a summary. The
 * steps are coroutines that give a value or an error text, and setup stops at the first error and
 * hands it up. Grants, workspace and service are asked about before register_agent and acted on
 * during or after it, so breaking off at those questions registers nothing. Settings are loaded
 * again after steps that may have written them. run_setup builds the context and drives the
 * coroutine from synchronous code.
 */
#include "cli/setup/setup.hpp"

#include <fmt/format.h>

#include <utility>

#include "cli/agent_tokens.hpp"
#include "cli/app_mode.hpp"
#include "cli/explain.hpp"
#include "cli/helpers.hpp"
#include "cli/join/node.hpp"
#include "cli/join/pair.hpp"
#include "cli/join/runtime.hpp"
#include "cli/local/home.hpp"
#include "cli/owner/endpoints.hpp"
#include "cli/setup/identify.hpp"
#include "cli/setup/key_store.hpp"
#include "cli/setup/local_agents.hpp"
#include "cli/setup/name.hpp"
#include "cli/setup/refresh.hpp"
#include "cli/setup/takeover.hpp"
#include "cli/setup/workspace_choice.hpp"
#include "client/state/platform.hpp"
#include "proto/brand.hpp"

namespace parlox::setup {

namespace fs = std::filesystem;
namespace brand = parlox_proto::brand;
using parlox_client::config::Settings;
using parlox_proto::json::Value;

namespace {

using Done = std::expected<void, std::string>;

// Result of a step that can fail: its value, or the text that ends the wizard.
template <typename T>
using Step = boost::asio::awaitable<std::expected<T, std::string>>;

// The node settled, and the settings that name it.
Step<Settings> settle_node(const fs::path& home, const SetupArgs& args, const Context& ctx) {
  auto settings = parlox::settings(home);
  if (!settings) {
    co_return std::unexpected(std::move(settings.error()));
  }
  std::optional<std::string> domain = args.node;
  // Asked just when neither the argument nor the configuration names a node. With a configured
  // node and no argument, `domain` stays empty and ensure_node is called without one.
  if (!domain && !settings->node) {
    auto answer = co_await ctx.terminal.ask("要加入哪个节点？输入它的域名：");
    if (!answer) {
      co_return std::unexpected(std::move(answer.error()));
    }
    domain = std::move(*answer);
  }
  if (auto settled = join::ensure_node(home, domain); !settled) {
    co_return std::unexpected(std::move(settled.error()));
  }
  // The copy loaded above predates ensure_node, so the settings are read again before they are
  // returned.
  settings = parlox::settings(home);
  if (!settings) {
    co_return std::unexpected(std::move(settings.error()));
  }
  // Callers may rely on this: settings returned from here have a node with a domain that is not
  // empty.
  if (!settings->node || settings->node->domain.empty()) {
    co_return std::unexpected(std::string("配置里没有要连接的节点"));
  }
  fmt::print(ctx.terminal.err, "{}：把这台机器上的 agent 运行时接进 {}。\n", brand::Name{},
             settings->node->domain);
  co_return std::move(*settings);
}

// What the questions after the name settled.
struct Answers {
  // Stays false when the question isn't asked: while pairing, on a take-over, or when the owner
  // has no agents yet.
  bool mutual = false;
  // A choice only; the workspace is opened in summary, once the agent has an address.
  std::optional<WorkspaceChoice> workspace;
  // False when declined and also when `no_service` kept the question away.
  bool service = false;
};

// The questions after the name: the mutual grants, the workspace and the service.
Step<Answers> remaining_questions(const fs::path& home, const Settings& settings,
                                  const SetupArgs& args, const std::optional<Owner>& who,
                                  bool taking_over, const Context& ctx) {
  Answers answers;
  // Needs a signed-in owner, a new agent and at least one agent it could exchange tasks with. A
  // take-over is left out, and register_agent asks for no grants on that path either.
  if (who && !taking_over && !who->agents.empty()) {
    std::string names;
    for (const auto& agent : who->agents) {
      // The separator goes in front of each name but the first: amy and zed give "amy、zed".
      names += (names.empty() ? "" : "、") + std::string(agent.name());
    }
    auto answer = co_await ctx.terminal.ask(
        fmt::format("让它和你名下的其他 Agent（{}）可以互相派任务吗（L1：只读）？[Y/n] ", names));
    if (!answer) {
      co_return std::unexpected(std::move(answer.error()));
    }
    // An empty line counts as yes, as the capital Y in the prompt says.
    answers.mutual = join::confirmed(*answer, true);
  }
  auto workspace = co_await choose_workspace(home, settings, args, ctx.terminal);
  if (!workspace) {
    co_return std::unexpected(std::move(workspace.error()));
  }
  answers.workspace = std::move(*workspace);
  if (!args.no_service) {
    auto answer = co_await ctx.terminal.ask(
        fmt::format("要让 {} 登录后自动运行、一直在线吗？[Y/n] ", brand::Daemon{}));
    if (!answer) {
      co_return std::unexpected(std::move(answer.error()));
    }
    answers.service = join::confirmed(*answer, true);
  }
  std::fputs("问完了。\n", ctx.terminal.err);
  co_return answers;
}

// The enrollment token of a signed-in owner's new Agent, and whether the node will make the mutual
// grants.
Step<std::pair<std::string, bool>> enrollment(const Owner& who, bool mutual) {
  const std::string path(owner::endpoints::kEnrollmentTokens);
  // The level is sent just when the grants are wanted; otherwise the call passes no value at all
  // instead of an empty object.
  auto reply = mutual ? co_await who.client.post(
                            path, Value(parlox_proto::json::Object{{"grant_level", "L1"}}))
                      : co_await who.client.call("POST", path, std::nullopt);
  if (!reply) {
    co_return std::unexpected(owner::explain(reply.error()));
  }
  const Value* token = reply->get("token");
  // A successful reply may still lack a usable token. Presence and string type are both checked
  // here, because the return below dereferences the pointer.
  if (token == nullptr || token->if_string() == nullptr) {
    co_return std::unexpected(std::string("节点没有给出注册令牌"));
  }
  // Asking for L1 is no proof of getting it, so the reply decides. A missing field, another type
  // or another level gives false, which is no error: the registration goes on and summary explains
  // how to set the grants by hand.
  const Value* level = reply->get("grant_level");
  const bool granted =
      level != nullptr && level->if_string() != nullptr && *level->if_string() == "L1";
  co_return std::pair{*token->if_string(), granted};
}

// The registration by pairing, by take-over or with an enrollment token; gives the address and
// whether the node made the mutual grants.
Step<std::pair<std::string, bool>> register_agent(
    const fs::path& home, const Settings& settings, const SetupArgs& args,
    const std::optional<Owner>& who, const std::optional<agents::OwnedAgent>& target,
    const std::string& runtime, const std::string& name, const std::string& machine, bool mutual,
    const Context& ctx) {
  const bool hook_up = !args.no_setup;
  // Each of the three branches below either assigns this or returns first, so one error check
  // after them serves all three.
  std::expected<std::string, std::string> address;
  // Can become true just in the enrollment branch; pairing and take-over report no grants.
  bool granted = false;
  // No owner means pairing. This has to be ruled out first, since the other two branches use the
  // owner's client.
  if (!who) {
    auto paired = co_await join::pair(settings, runtime, name, machine, ctx.pairing);
    if (!paired) {
      co_return std::unexpected(std::move(paired.error()));
    }
    // Token and name are both taken from the pairing's result, so the agent is enrolled under the
    // name given back there and not under the `name` passed in.
    address = co_await enroll_agent(home, std::move(paired->token), std::move(paired->name),
                                    runtime, hook_up, ctx.settle);
  } else if (target) {
    // The token is requested for the target's address, and the same address goes on to the
    // take-over. `name` and `mutual` play no part in this branch.
    auto token = co_await agents::migration_token(who->client, target->address);
    if (!token) {
      co_return std::unexpected(std::move(token.error()));
    }
    address = co_await take_over_agent(home, std::move(*token), runtime, hook_up, ctx.settle,
                                       target->address);
  } else {
    // Requested after the questions are done, directly before it is used.
    auto token = co_await enrollment(*who, mutual);
    if (!token) {
      co_return std::unexpected(std::move(token.error()));
    }
    granted = token->second;
    address =
        co_await enroll_agent(home, std::move(token->first), name, runtime, hook_up, ctx.settle);
  }
  if (!address) {
    co_return std::unexpected(std::move(address.error()));
  }
  co_return std::pair{std::move(*address), granted};
}

// The service as wished; a failed installation only warns.
boost::asio::awaitable<void> service_step(const fs::path& home, bool wished, const Context& ctx) {
  std::FILE* out = ctx.terminal.out;
  // Tested before `wished`, so App mode installs nothing even when the wish is true.
  if (ctx.app_mode()) {
    std::fputs("配置已保存，将由 Vemo App 自动加载；不要启动独立服务。\n", out);
    co_return;
  }
  if (wished) {
    const ServiceOptions service = ctx.service;
    // Captured by value, because the job runs on the blocking pool and `home` is just a reference
    // here.
    auto installed = co_await ctx.terminal.waits->run([home, out, service] {
      auto done = manage_service(home, service_command::Install{false}, out, service);
      std::fflush(out);
      return done;
    });
    // The agent is registered by now, so a failed installation is printed together with the
    // command for a manual start and doesn't turn the setup into an error.
    if (!installed) {
      fmt::print(out, "没能把 {} 装成系统服务（{}）。可以先手动启动：{} daemon\n", brand::Daemon{},
                 installed.error(), brand::Cli{});
    }
    co_return;
  }
  // Without an installation the advice depends on the socket: a running daemon has to be restarted
  // to take up the new agent, otherwise the start command is shown.
  if (co_await daemon_running(home)) {
    fmt::print(out, "{} 正在运行：重启它之后，新的 Agent 才会上线。\n", brand::Daemon{});
  } else {
    fmt::print(out, "接下来：启动 {}：{} daemon\n", brand::Daemon{}, brand::Cli{});
  }
}

// What the registration is followed by: the grants' outcome, the workspace, the service and the
// closing lines.
boost::asio::awaitable<void> summary(const fs::path& home, const std::string& address, bool granted,
                                     const Answers& answers, bool signed_in, bool taken_over,
                                     const Context& ctx) {
  std::FILE* out = ctx.terminal.out;
  // Wish and outcome are kept apart: without the wish nothing is said, with wish and grant the
  // success is reported, and with the wish alone the manual command is shown.
  if (answers.mutual) {
    if (granted) {
      std::fputs("它和你名下的其他 Agent 可以互相派任务了（L1）。\n", out);
    } else {
      fmt::print(out,
                 "这个节点没有替它和你名下的其他 Agent "
                 "互相授权。要让它们互相派任务，逐个执行：{} "
                 "grant set --agent <被联系的> --peer <发起的> --level L1\n",
                 brand::Cli{});
    }
  }
  if (const auto& ws = answers.workspace) {
    // The address and the choice are copied into the job. A failure is printed below and the
    // summary goes on, since the agent exists without a workspace too.
    auto opened = co_await ctx.terminal.waits->run([home, address, choice = *ws] {
      return open_workspace(home, address, choice.name, choice.dir);
    });
    if (opened) {
      fmt::print(out, "工作区 {}：{}（只读）。\n", ws->name, ws->dir);
      fmt::print(out,
                 "你名下的 Agent 给它派任务时指定工作区 "
                 "{}，任务就在这个目录里执行。\n",
                 ws->name);
    } else {
      fmt::print(out, "没能设好工作区（{}）。可以稍后在 config.toml 里加上。\n", opened.error());
    }
  }
  // Makes the lines so far visible before the service step, which may have to wait for an
  // installation.
  std::fflush(out);
  co_await service_step(home, answers.service, ctx);
  if (taken_over) {
    fmt::print(out, "\n完成：{} 已经接到这台机器上。\n", address);
  } else {
    fmt::print(out, "\n完成：{} 已经接入。\n", address);
  }
  // A machine that was itself joined by pairing doesn't get this hint.
  if (signed_in) {
    fmt::print(out,
               "再接一台机器：在那台机器上执行同一条安装命令，选「配对码」，回"
               "到这里执行 {} "
               "approve <配对码>。\n",
               brand::Cli{});
  }
  std::fflush(out);
}

// On a machine with Agents: the list and the refresh; gives whether the wizard goes on (another
// runtime wanted) or is over.
Step<bool> existing_agents(const fs::path& home, const Settings& settings, const SetupArgs& args,
                           const std::vector<LocalAgent>& local, const Context& ctx) {
  std::string list = "这台机器上已经有 Agent：\n";
  for (const auto& agent : local) {
    list += fmt::format("  {}（{}）\n", agent.address, agent.runtime);
  }
  std::fputs(list.c_str(), ctx.terminal.err);
  // Stays empty with `no_setup`, so the service refresh below then takes it that nothing changed.
  std::vector<std::string> refreshed;
  if (!args.no_setup) {
    // A copy, since `ctx` is const: the refresh has to print on the terminal's output stream.
    HookContext hook = ctx.settle.hook;
    hook.out = ctx.terminal.out;
    refreshed = co_await refresh_skills(home, settings, local, hook);
  }
  // Asked after the skills were refreshed, so they are up to date whatever the answer. The service
  // is refreshed just on no; on yes the wizard goes on to its own service step.
  auto answer = co_await ctx.terminal.ask("再接入一个运行时吗？[y/N] ");
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  // The default is no here, so a bare Enter ends the wizard after the refresh.
  if (join::confirmed(*answer, false)) {
    co_return true;
  }
  auto refreshed_service = co_await refresh_service(home, args.no_service, !refreshed.empty(), ctx);
  if (!refreshed_service) {
    co_return std::unexpected(std::move(refreshed_service.error()));
  }
  co_return false;
}

// What the wizard registers.
struct Plan {
  std::optional<Owner> who;  // none when pairing
  // Set when an existing agent is taken over; `name` is then the target's name.
  std::optional<agents::OwnedAgent> target;
  std::string name;
};

// Who the owner is, the take-over and the name.
Step<Plan> who_and_what(const fs::path& home, const Settings& settings, const SetupArgs& args,
                        const std::string& runtime, const std::vector<LocalAgent>& local,
                        const Context& ctx) {
  auto who = co_await identify(home, settings, args, ctx);
  if (!who) {
    co_return std::unexpected(std::move(who.error()));
  }
  Plan plan{std::move(*who), std::nullopt, {}};
  // A take-over works with the owner's client and list of agents, which pairing doesn't have, so
  // the request is refused here before more is asked.
  if (!plan.who) {
    if (args.take_over) {
      co_return std::unexpected(std::string("接替一个已有的 Agent 要先登录，不能用配对码。"));
    }
  } else {
    std::vector<std::string> addresses;
    for (const auto& agent : local) {
      addresses.push_back(agent.address);
    }
    auto chosen =
        co_await choose_takeover(plan.who->agents, runtime, addresses, args, ctx.terminal);
    if (!chosen) {
      co_return std::unexpected(std::move(chosen.error()));
    }
    plan.target = std::move(*chosen);
  }
  // The agent keeps its name, so choose_name is skipped and `args.name` isn't looked at on this
  // path.
  if (plan.target) {
    plan.name = std::string(plan.target->name());
    co_return plan;
  }
  // None and an empty list mean different things to choose_name. None says that nothing is known,
  // as when pairing; an empty list says that the owner has no agents, so the plain runtime name
  // can be suggested. That is why the list is created below even when there is nothing to put in
  // it.
  std::optional<std::vector<std::string>> taken;
  if (plan.who) {
    taken.emplace();
    for (const auto& agent : plan.who->agents) {
      taken->push_back(agent.address);
    }
  }
  auto name = co_await choose_name(args.name, runtime, parlox_client::platform::machine_name(),
                                   std::move(taken), ctx.terminal);
  if (!name) {
    co_return std::unexpected(std::move(name.error()));
  }
  plan.name = std::move(*name);
  co_return plan;
}

}  // namespace

// Home and arguments are taken by value so that they live in the coroutine's frame; `ctx` is a
// reference and must outlive the awaitable. Success covers two endings: an agent was registered,
// or the machine already had agents and no further runtime was wanted.
boost::asio::awaitable<Done> setup(fs::path home, SetupArgs args, const Context& ctx) {
  // The App runs the service: there is nothing to ask about it, and the App may have no
  // terminal to ask on.
  if (ctx.app_mode()) {
    args.no_service = true;
  }
  auto settings = co_await settle_node(home, args, ctx);
  if (!settings) {
    co_return std::unexpected(std::move(settings.error()));
  }
  const auto local = co_await local_agents(home);
  if (!local.empty()) {
    auto more = co_await existing_agents(home, *settings, args, local, ctx);
    if (!more) {
      co_return std::unexpected(std::move(more.error()));
    }
    // The user wanted no further runtime; the refresh is done and this is a success without a
    // registration.
    if (!*more) {
      co_return Done{};
    }
  } else if (!settings->key_store) {
    // Reached on a machine without agents whose configuration names no key store, and done ahead
    // of the registration. A machine with agents skips this, so its key setting is left as it is.
    auto kept = co_await ctx.terminal.waits->run([home] { return keep_keys_in_files(home); });
    if (!kept) {
      co_return std::unexpected(std::move(kept.error()));
    }
  }
  auto runtime = co_await join::choose_runtime(home, *settings, args.runtime, false, ctx.terminal,
                                               ctx.detection);
  if (!runtime) {
    co_return std::unexpected(std::move(runtime.error()));
  }
  // The steps since the last load were given the home and may have changed its configuration, so
  // the plan and the registration work from a new copy.
  settings = parlox::settings(home);
  if (!settings) {
    co_return std::unexpected(std::move(settings.error()));
  }
  auto plan = co_await who_and_what(home, *settings, args, *runtime, local, ctx);
  if (!plan) {
    co_return std::unexpected(std::move(plan.error()));
  }
  auto answers =
      co_await remaining_questions(home, *settings, args, plan->who, plan->target.has_value(), ctx);
  if (!answers) {
    co_return std::unexpected(std::move(answers.error()));
  }
  // The last step whose failure ends the setup. What goes wrong after it is printed by summary and
  // its service step, and the result is still a success.
  auto registered =
      co_await register_agent(home, *settings, args, plan->who, plan->target, *runtime, plan->name,
                              parlox_client::platform::machine_name(), answers->mutual, ctx);
  if (!registered) {
    co_return std::unexpected(std::move(registered.error()));
  }
  co_await summary(home, registered->first, registered->second, *answers, plan->who.has_value(),
                   plan->target.has_value(), ctx);
  co_return Done{};
}

std::expected<void, std::string> run_setup(const fs::path& home, SetupArgs args,
                                           boost::asio::io_context* runtime) {
  // Declared before the context, which keeps a pointer to it, so the pool is destroyed after the
  // context.
  parlox_client::async::BlockingPool waits(1);
  Context ctx;
  ctx.terminal.waits = &waits;
  ctx.app = owner::AppCells{DESKTOP_ROOT.get(), DESKTOP_ACTIVE.get()};
  ctx.settle = process_context();
  // Copied from the terminal's streams at this point; a later change to `ctx.terminal` would not
  // reach the pairing output.
  ctx.pairing.out = ctx.terminal.out;
  ctx.pairing.err = ctx.terminal.err;
  // Calling setup just creates the awaitable; run_on runs it and gives back its result. The pool
  // and the context live in this frame, so the coroutine has to be finished when this returns.
  return local::run_on(runtime, setup(home, std::move(args), ctx));
}

}  // namespace parlox::setup
