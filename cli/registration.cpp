/*
 * Registration runs as a chain of coroutines. The runners at the bottom build a SettleContext from
 * the process and drive the chain through local::run_on; enroll_agent and take_over_agent wrap
 * their inputs in the Settle variant, and settle_agent does the work. Its order matters: the
 * runtime name is checked before the home is opened, and once the home is open each return closes
 * the client's store first. Failures travel up as text in std::expected, while progress and
 * results go to the context's streams.
 */
#include "cli/registration.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "cli/app_mode.hpp"
#include "cli/daemon.hpp"
#include "cli/local/home.hpp"
#include "cli/outbound_registration.hpp"
#include "cli/owner/enrollment.hpp"
#include "client/daemon/sandboxed_launcher.hpp"
#include "client/tasks/read_folders.hpp"
#include "proto/brand.hpp"
#include "runtime/builtin.hpp"

namespace parlox {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The launcher the context names, or this user's sandboxed one; nothing without HOME.
asio::awaitable<std::shared_ptr<const parlox_client::tasks::Launcher>> launcher_of(
    const SettleContext& ctx, const fs::path& home) {
  // A launcher given in the context wins, and find_launcher is then not called at all.
  if (ctx.launcher) {
    co_return ctx.launcher;
  }
  auto found = co_await find_launcher(co_await asio::this_coro::executor, home);
  // Null is the signal settle_agent turns into its kNoHome error.
  if (!found) {
    co_return nullptr;
  }
  co_return std::make_shared<parlox_client::daemon::SandboxedLauncher>(std::move(*found));
}

// The prefix of key_ref picks the sentence: a reference starting with "keychain:" is reported
// under the brand's keychain service name, anything else as the keys directory of the client's
// home. The reference itself is not printed.
void print_key_place(std::FILE* out, const parlox_client::Client& client,
                     const std::string& key_ref) {
  if (key_ref.starts_with("keychain:")) {
    fmt::print(out, "私钥存放在系统钥匙串里（服务名 {}）。\n",
               parlox_proto::brand::current().keychain_service);
  } else {
    fmt::print(out, "私钥存放在 {}。\n", (client.home() / "keys").string());
  }
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame and stay valid across
// suspensions; references could dangle while the coroutine waits.
asio::awaitable<std::expected<std::string, std::string>> settle_agent(fs::path home, Settle what,
                                                                      std::string runtime,
                                                                      bool hook_up_runtime,
                                                                      SettleContext ctx) {
  auto builtin = parlox_runtime::builtin::template_(runtime);
  if (!builtin) {
    co_return std::unexpected(
        fmt::format("不认识运行时 {}。可以用的有：{}", runtime, kRuntimeList));
  }
  auto opened = co_await open(home);
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  // Both names refer into `opened`, which must therefore stay in place until the coroutine ends.
  auto& [client, settings] = *opened;
  std::string token;
  // A take-over brings its own token, a new Agent may have been given one, and only a new Agent
  // without one reaches the fetch. The token is copied, because `what` is read again below.
  if (const auto* moving = std::get_if<TakeOver>(&what)) {
    token = moving->token;
  } else if (const auto& given = std::get<NewAgent>(what).token) {
    token = *given;
  } else {
    auto fetched = co_await owner::enrollment_token(client.home(), settings, ctx.app);
    if (!fetched) {
      // Nothing below runs after this return, so the store has to be closed here; the launcher
      // failure further down does the same.
      co_await client.store().close();
      co_return std::unexpected(std::move(fetched.error()));
    }
    token = std::move(*fetched);
  }
  auto [tmpl, extra_dirs] = settings.customize(std::move(*builtin));
  auto launcher = co_await launcher_of(ctx, client.home());
  if (!launcher) {
    co_await client.store().close();
    co_return std::unexpected(std::string(kNoHome));
  }
  // Works on a copy, in which the workspace paths of this home's settings replace whatever
  // writable paths the context's options held.
  auto solver_options = ctx.solver;
  solver_options.run_writable = parlox_client::tasks::workspace_paths(settings);
  // The shared pointer `launcher` is declared before the solver and so outlives it, keeping the
  // launcher alive through the whole challenge.
  parlox_client::daemon::RuntimeSolver solver(tmpl, *launcher, client.home(), extra_dirs,
                                              std::move(solver_options));
  fmt::print(ctx.err, "正在让 {} 回答节点的验证题，大约需要一分钟……\n", runtime);
  // Flushed at once, since the long wait comes next and the line could otherwise sit in the buffer
  // until it is over.
  std::fflush(ctx.err);
  const bool moving = std::holds_alternative<TakeOver>(what);
  // Only one branch is evaluated, so the token is moved once. `runtime` is passed without a move
  // because the closing message still needs it.
  auto record = moving ? co_await client.take_over(std::move(token), runtime, solver,
                                                   std::get<TakeOver>(what).address)
                       : co_await client.enroll(std::move(token), runtime,
                                                std::get<NewAgent>(what).name, solver);
  // Closing before the result is examined lets success and failure share one call; the lines below
  // need only the client's home and the record.
  co_await client.store().close();
  if (!record) {
    co_return std::unexpected(record.error().display());
  }
  if (moving) {
    fmt::print(ctx.out,
               "已接过来：{}。它原来那台机器上的密钥随即作废；地址、联系人和授权都没有变。\n",
               record->address);
  } else {
    fmt::print(ctx.out, "已注册：{}\n", record->address);
  }
  print_key_place(ctx.out, client, record->key_ref);
  if (hook_up_runtime) {
    // The hook-up reports to its own stream, ctx.hook.out, so what was printed so far is pushed
    // out first to keep the order.
    std::fflush(ctx.out);
    co_await hook_up(client.home(), record->address, tmpl, ctx.hook);
  } else {
    fmt::print(ctx.out,
               "没有改 {} 自己的配置。要让它的会话里有 {} 的工具，执行：{} agent setup {}\n",
               runtime, parlox_proto::brand::Name{}, parlox_proto::brand::Cli{}, record->address);
  }
  std::fflush(ctx.out);
  co_return record->address;
}

asio::awaitable<std::expected<std::string, std::string>> enroll_agent(
    fs::path home, std::optional<std::string> token, std::string name, std::string runtime,
    bool hook_up_runtime, SettleContext ctx) {
  co_return co_await settle_agent(std::move(home), NewAgent{std::move(token), std::move(name)},
                                  std::move(runtime), hook_up_runtime, std::move(ctx));
}

asio::awaitable<std::expected<std::string, std::string>> take_over_agent(
    fs::path home, std::string token, std::string runtime, bool hook_up_runtime, SettleContext ctx,
    std::optional<std::string> address) {
  co_return co_await settle_agent(std::move(home), TakeOver{std::move(token), std::move(address)},
                                  std::move(runtime), hook_up_runtime, std::move(ctx));
}

asio::awaitable<std::expected<void, std::string>> agent_add(fs::path home, agent_command::Add args,
                                                            SettleContext ctx) {
  // `out` and `app_mode` are read before ctx is moved into enroll_agent; the context must not be
  // used after that call.
  std::FILE* out = ctx.out;
  const bool app_mode = ctx.app.root != nullptr;
  auto address = co_await enroll_agent(std::move(home), std::move(args.token), std::move(args.name),
                                       std::move(args.runtime), !args.no_setup, std::move(ctx));
  if (!address) {
    co_return std::unexpected(std::move(address.error()));
  }
  if (app_mode) {
    std::fputs("Vemo App 将自动加载这个 Agent，无需安装或启动其他服务。\n", out);
  } else {
    fmt::print(out, "\n接下来：启动（或重启）{}：{} daemon\n", parlox_proto::brand::Daemon{},
               parlox_proto::brand::Cli{});
  }
  std::fflush(out);
  co_return std::expected<void, std::string>{};
}

// The hook's app_mode and the app cells both read DESKTOP_ROOT, so the two agree on the mode. The
// launcher stays null, which makes settle_agent look for the user's sandboxed one.
SettleContext process_context() {
  SettleContext ctx;
  ctx.hook.program = this_program();
  ctx.hook.app_mode = DESKTOP_ROOT.get() != nullptr;
  ctx.hook.skill_text = skill();
  ctx.hook.out = stdout;
  ctx.app = owner::AppCells{DESKTOP_ROOT.get(), DESKTOP_ACTIVE.get()};
  return ctx;
}

std::expected<void, std::string> run_agent_add(const fs::path& home, agent_command::Add args,
                                               asio::io_context* runtime) {
  // The outbound form bypasses settle_agent and takes no_setup as it stands, whereas agent_add
  // negates it into hook_up_runtime.
  if (args.outbound_only) {
    return local::run_on(runtime,
                         begin_outbound(home, std::move(args.token), std::move(args.name),
                                        std::move(args.runtime), args.no_setup, process_context()));
  }
  return local::run_on(runtime, agent_add(home, std::move(args), process_context()));
}

std::expected<void, std::string> run_agent_move(const fs::path& home, agent_command::Move args,
                                                asio::io_context* runtime) {
  auto moved =
      local::run_on(runtime, take_over_agent(home, std::move(args.token), std::move(args.runtime),
                                             !args.no_setup, process_context()));
  // The address is dropped on success, as settle_agent has already printed it.
  if (!moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return {};
}

}  // namespace parlox
