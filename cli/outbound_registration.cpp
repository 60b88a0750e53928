/*
 * Registers an Agent that can start tasks but runs none, in separate steps: beginning prints a
 * challenge and its registration id, and a later call submits the answer under that id or cancels
 * it. No variable is shared between the steps; the id and the home they open link them. Each step
 * is a coroutine that opens a client, makes its request, closes the client's store by hand and
 * then looks at the result. The run_ functions drive completing and cancelling on an io_context.
 */
#include "cli/outbound_registration.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "cli/daemon.hpp"
#include "cli/local/home.hpp"
#include "cli/owner/enrollment.hpp"
#include "client/link/node.hpp"
#include "proto/brand.hpp"
#include "runtime/builtin.hpp"

namespace parlox {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;

namespace {

// The answer as typed, read leniently (a repeated key keeps its last value) into the program's
// own form; the parser's message when it is not JSON.
std::expected<json::Value, std::string> read_answer(const std::string& text) {
  // nlohmann keeps the last of two equal keys, so {"q1":"a","q1":"b"} is dumped as {"q1":"b"} and
  // the program's own parser meets the key once.
  nlohmann::json lenient;
  try {
    lenient = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("答案不是有效 JSON：{}", e.what()));
  }
  auto strict = json::parse(lenient.dump());
  if (!strict) {
    return std::unexpected(fmt::format("答案不是有效 JSON：{}", strict.error().display()));
  }
  return std::move(*strict);
}

// The first match wins: App mode overrides the runtime's own advice, and workbuddy is told to run
// agent setup just when that step was skipped. Other runtimes are told to start the daemon.
void print_closing(std::FILE* out, const SettleContext& ctx, const std::string& runtime,
                   const std::string& address, bool no_setup) {
  if (ctx.app.root != nullptr) {
    std::fputs("Vemo App 将加载此身份。请重新打开 Agent 会话以加载 MCP；无需启动独立 vemod。\n",
               out);
  } else if (runtime == "workbuddy" && no_setup) {
    fmt::print(out, "接下来：{} agent setup {}，然后重启 WorkBuddy 并信任、启用原生 MCP。\n",
               parlox_proto::brand::Cli{}, address);
  } else if (runtime == "workbuddy") {
    std::fputs(
        "接下来：重启 WorkBuddy，并在自定义连接器中信任、启用原生 "
        "MCP；仅出站连接服务由 MCP 宿主管理。\n",
        out);
  } else {
    fmt::print(out, "接下来：启动（或重启）{}：{} daemon。然后重启桌面会话加载插件。\n",
               parlox_proto::brand::Daemon{}, parlox_proto::brand::Cli{});
  }
}

}  // namespace

// A shell reads no escapes between single quotes, so a quote in the path closes the word, adds a
// double-quoted ' and opens it again; the adjoining pieces form one word. An empty path becomes
// '', still one argument.
std::string shell_quoted(std::string_view path) {
  std::string out = "'";
  for (const char c : path) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Parameters are taken by value so that the coroutine's frame owns them across suspensions; a
// reference to a caller's temporary could dangle.
asio::awaitable<std::expected<void, std::string>> begin_outbound(fs::path home,
                                                                 std::optional<std::string> token,
                                                                 std::string name,
                                                                 std::string runtime, bool no_setup,
                                                                 SettleContext ctx) {
  // Checked before the open, so a mistyped runtime creates no state.db and uses up no token.
  if (!parlox_runtime::builtin::template_(runtime)) {
    co_return std::unexpected(fmt::format("不认识运行时 {}", runtime));
  }
  auto opened = co_await open(home);
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  // Both names refer into `opened`, which stays in the coroutine's frame until the end, so they
  // remain valid after the store is closed.
  auto& [client, settings] = *opened;
  if (!token) {
    auto fetched = co_await owner::enrollment_token(client.home(), settings, ctx.app);
    if (!fetched) {
      // A destructor cannot co_await, so each exit after a successful open closes the store
      // itself. A new early return needs the same line.
      co_await client.store().close();
      co_return std::unexpected(std::move(fetched.error()));
    }
    token = std::move(*fetched);
  }
  // `runtime` is passed without a move because the instructions below still print it.
  auto begun =
      co_await client.begin_outbound(std::move(*token), runtime, std::move(name), no_setup);
  // Closing before the result is read lets success and failure share one close.
  co_await client.store().close();
  if (!begun) {
    co_return std::unexpected(begun.error().display());
  }
  // The challenge is moved out of `begun`, but the id is copied, since `id` below refers to it.
  json::Object line{{"challenge", std::move(begun->challenge)},
                    {"outbound_only", true},
                    {"registration_id", begun->registration_id}};
  fmt::print(ctx.out, "{}\n", parlox_client::node::write_body(json::Value(std::move(line))));
  // Flushed before anything goes to `ctx.err`, so the JSON line comes first when both streams
  // reach one terminal.
  std::fflush(ctx.out);
  const std::string& id = begun->registration_id;
  // App mode names the program by its path, quoted for pasting; otherwise the command carries
  // --home, so that the later run opens the same home as this one.
  if (ctx.app.root != nullptr) {
    fmt::print(ctx.err,
               "请让当前 {} 会话解答验证题，并在期限内提交：\n{} agent complete --registration {} "
               "--answer '<答案 JSON>'\n无需另行启动 vemod；服务由 App 管理。\n",
               runtime, shell_quoted(ctx.hook.program), id);
  } else {
    const std::string at = client.home().string();
    fmt::print(ctx.err,
               "请让当前已登录的 {} 桌面会话解答上面的验证题，并在 deadline_ms 时限内提交：\n{} "
               "--home {} agent complete --registration {} --answer '<答案 JSON>'\n如果过期或答错，"
               "请先 {} --home {} agent cancel-registration {}，再重新注册。\n",
               runtime, parlox_proto::brand::Cli{}, at, id, parlox_proto::brand::Cli{}, at, id);
  }
  std::fflush(ctx.err);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> complete_outbound(fs::path home,
                                                                    std::string registration_id,
                                                                    std::string answer,
                                                                    SettleContext ctx) {
  // A typing mistake in the answer ends here, before the client is asked to submit anything.
  auto parsed = read_answer(answer);
  if (!parsed) {
    co_return std::unexpected(std::move(parsed.error()));
  }
  auto opened = co_await open(home);
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  auto& [client, settings] = *opened;
  auto completed =
      co_await client.complete_outbound(std::move(registration_id), std::move(*parsed));
  co_await client.store().close();
  if (!completed) {
    co_return std::unexpected(completed.error().display());
  }
  const auto& record = completed->record;
  // The registration already stands at this point, so it is reported before the setup, which can
  // still fail.
  fmt::print(ctx.out, "已注册：{}（仅发起：可发任务和查看结果，不执行任务或后台跟进）\n",
             record.address);
  // The flag comes back with the client's result; this step has no such argument of its own.
  if (!completed->no_setup) {
    auto builtin = parlox_runtime::builtin::template_(record.runtime);
    if (!builtin) {
      std::fflush(ctx.out);
      co_return std::unexpected(std::string("运行时模板不存在"));
    }
    auto customized = settings.customize(std::move(*builtin));
    // Pushes the success line out before hook_up does its work.
    std::fflush(ctx.out);
    co_await hook_up(client.home(), record.address, customized.first, ctx.hook);
  }
  print_closing(ctx.out, ctx, record.runtime, record.address, completed->no_setup);
  std::fflush(ctx.out);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> cancel_outbound(fs::path home,
                                                                  std::string registration_id) {
  auto opened = co_await open(home);
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  // Cancelling needs no settings, so just the client half of the pair is named.
  auto& client = opened->first;
  auto cancelled = co_await client.cancel_outbound(std::move(registration_id));
  co_await client.store().close();
  if (!cancelled) {
    co_return std::unexpected(cancelled.error().display());
  }
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> run_agent_complete(const fs::path& home,
                                                    agent_command::Complete args,
                                                    asio::io_context* runtime) {
  // `runtime` here is the io_context to run on, not an Agent's runtime. process_context supplies
  // the streams, hook and App data that the tests set by hand.
  return local::run_on(runtime, complete_outbound(home, std::move(args.registration),
                                                  std::move(args.answer), process_context()));
}

std::expected<void, std::string> run_agent_cancel(const fs::path& home,
                                                  agent_command::CancelRegistration args,
                                                  asio::io_context* runtime) {
  // No context is passed because a successful cancel prints nothing.
  return local::run_on(runtime, cancel_outbound(home, std::move(args.registration)));
}

}  // namespace parlox
