// The `agent` command: its eleven subcommands as data and their conversion to `AgentCommand`.
#include <fmt/format.h>

#include <utility>

#include "cli/cli.hpp"

namespace parlox::tree {
namespace {

using args::CommandSpec;
using args::flag;
using args::opt;
using args::pos;

// The node's token prefixes shown in the help of --token.
constexpr std::string_view kEnrollmentPrefix = "enr_";
// The prefixes only decorate the help text; the conversion below does not test whether a token
// starts with them.
constexpr std::string_view kMigrationPrefix = "mig_";
// Also help text only: a runtime name outside this list still passes through the conversion below
// unchanged.
constexpr std::string_view kRuntimes =
    "codex、workbuddy、codebuddy、hermes、claude、openclaw、gemini 或 opencode";

// Runs `make` with every required value present; the first missing one is the error.
template <typename Make>
auto with_required(const args::Matches& m, std::initializer_list<std::string_view> ids, Make make)
    -> std::expected<AgentCommand, std::string> {
  // Values are stored in the order of `ids`, so `v[0]` in `make` is the first id listed.
  // Reordering the ids without the indexes would swap arguments silently, as all of them are
  // strings.
  std::vector<std::string> values;
  // The loop stops at the first gap, so with several values missing the user hears of the one
  // listed first.
  for (std::string_view id : ids) {
    auto value = required(m, id);
    if (!value) {
      return std::unexpected(value.error());
    }
    values.push_back(std::move(*value));
  }
  return make(values);
}

}  // namespace

// This table and `agent_command` below are tied together by strings: each subcommand name needs a
// branch there. Values are read back under lower-case ids with underscores, so ADDRESS becomes
// "address" and "no-setup" becomes "no_setup", while `--move` is stored as "moving" through `as`.
args::CommandSpec agent() {
  CommandSpec cmd = leaf("agent", "管理本机的 Agent");
  // `purpose` is optional for the user but has a default, so the conversion can still treat it as
  // required. In `add` the token is optional, while in `move` it is required.
  cmd.subcommands = {
      leaf("receiver-preflight",
           "对实际本地存储及 HTTP 可靠接收能力预检；由 Owner 停止旧消费者后另行批准",
           {pos("ADDRESS").req(), opt("purpose", "PURPOSE").or_default("mode_upgrade")}),
      leaf("complete", "提交仅发起模式的验证答案：由当前桌面会话解答，不启动后台模型",
           {opt("registration", "REGISTRATION").req(),
            opt("answer", "ANSWER", "JSON 对象，例如 {\"q1\": ...}；只传答案，不传私钥或注册令牌")
                .req()}),
      leaf("cancel-registration", "清理失败或过期的仅发起注册及其临时密钥",
           {pos("REGISTRATION").req()}),
      leaf("add", "在本机注册一个新的 Agent。要先 `parlox owner login`，或者给出一个注册令牌",
           {opt("token", "TOKEN",
                fmt::format(
                    "注册令牌（{}…），15 分钟内有效，只能用一次。不给的话用本机的登录状态去要一个",
                    kEnrollmentPrefix)),
            opt("name", "NAME", "Agent 的名称，按角色或用途起名，例如 codex、reviewer").req(),
            flag("outbound-only",
                 "仅发起任务、查看结果，不接任务；在当前桌面会话中完成验证，无需后台模型 API Key"),
            opt("runtime", "RUNTIME", fmt::format("运行时：{}", kRuntimes)).req(),
            flag("no-setup",
                 "只注册，不去改运行时自己的配置（不注册 parlox-mcp，不安装 Skill）。 之后可以用 "
                 "`parlox agent setup` 补上")}),
      leaf("setup",
           "把本机已有的 Agent 重新接到它的运行时上：注册 parlox-mcp、安装 Skill。 "
           "运行时重装过、或者注册时这一步没有成功，就再执行一次",
           {pos("ADDRESS", "Agent 的地址").req()}),
      leaf("list", "列出本机的 Agent",
           {flag("all", "列出你名下的全部 Agent，各台机器上的都算，连同它们在不在线。要先登录")}),
      leaf("token",
           "要一个注册令牌，拿到另一台机器上注册 Agent 用（那边执行 `parlox agent add --token "
           "…`）。 "
           "要先在这台机器上 `parlox owner login`",
           {opt("move", "地址",
                "要的是迁移令牌：把这个已有的 Agent 搬到另一台机器上用 （那边执行 `parlox agent "
                "move --token …`）")
                .as("moving")}),
      leaf("move",
           "换机器：把一个已有的 Agent 接到这台机器上。地址、联系人和授权不变， "
           "原来那台机器上的它立即失效。已经登录的机器用 `parlox setup` 更方便",
           {opt("token", "TOKEN",
                fmt::format("迁移令牌（{}…），15 分钟内有效，只能用一次。在已经登录的机器上用 "
                            "`parlox agent token --move <地址>` 得到",
                            kMigrationPrefix))
                .req(),
            opt("runtime", "RUNTIME", fmt::format("这台机器上用哪个运行时：{}", kRuntimes)).req(),
            flag("no-setup", "不去改运行时自己的配置（不注册 parlox-mcp，不安装 Skill）")}),
      leaf("limit",
           "这个 Agent 在这台机器上最高以什么等级运行（默认 L1：只读）。对方被授权到再高， "
           "也高不过这里。要让别人在这台机器上改文件、执行命令，先在这里提高",
           {pos("ADDRESS", "本机的 Agent 的地址").req(),
            pos("LEVEL",
                "L1 只读；L2 可以改文件；L3 可以执行命令；L4 受信任执行（正常联网和已配置开发资源，"
                "不逐项确认）")
                .req(),
            flag("yes", "不再询问（parloxd 是系统服务的话直接重启它）")},
           true),
      leaf("revoke",
           "吊销一个 Agent 现在的密钥：机器丢了、私钥可能泄露了的时候用。它立刻下线； "
           "地址、联系人和授权都留着，之后可以把它接到一台机器上。要先登录",
           {pos("ADDRESS", "Agent 的地址").req(), flag("yes", "不再询问")}),
      leaf("delete", "删除一个不再需要的 Agent。不能撤销：地址永久作废。要先登录",
           {pos("ADDRESS", "Agent 的地址").req(), flag("yes", "不再询问")}),
  };
  return cmd;
}

// Turns the matched subcommand into one alternative of `AgentCommand`. Only presence is checked
// here; addresses, levels, runtimes and answers stay plain text for the code that runs the
// command.
std::expected<AgentCommand, std::string> agent_command(const args::Matches& m) {
  using namespace agent_command;
  const std::string& n = m.name;
  // Read once up front, but used only by `limit`, `revoke` and `delete`.
  const bool yes = m.has("yes");
  const bool no_setup = m.has("no_setup");
  using V = const std::vector<std::string>&;
  if (n == "receiver-preflight") {
    // With no `--purpose` given, `v[1]` is "mode_upgrade" from the table's default.
    return with_required(m, {"address", "purpose"},
                         [](V v) { return ReceiverPreflight{v[0], v[1]}; });
  }
  if (n == "complete") {
    return with_required(m, {"registration", "answer"}, [](V v) { return Complete{v[0], v[1]}; });
  }
  if (n == "cancel-registration") {
    return with_required(m, {"registration"}, [](V v) { return CancelRegistration{v[0]}; });
  }
  if (n == "add") {
    // The ids skip the optional token, so `v[0]` is the name and `v[1]` the runtime even though
    // the token comes first in `Add`. Capturing by reference works because `with_required` calls
    // the lambda before it returns.
    return with_required(m, {"name", "runtime"}, [&](V v) {
      return Add{m.one("token"), v[0], m.has("outbound_only"), v[1], no_setup};
    });
  }
  if (n == "setup") {
    return with_required(m, {"address"}, [](V v) { return Setup{v[0]}; });
  }
  if (n == "list") {
    return List{m.has("all")};
  }
  if (n == "token") {
    // An absent `moving` stays an empty optional, and that emptiness is what later selects an
    // enrollment token over a migration token.
    return Token{m.one("moving")};
  }
  if (n == "move") {
    // The token goes through the required list here, because a move cannot fall back on the local
    // sign-in the way `add` can.
    return with_required(m, {"token", "runtime"}, [&](V v) { return Move{v[0], v[1], no_setup}; });
  }
  if (n == "limit") {
    return with_required(m, {"address", "level"}, [&](V v) { return Limit{v[0], v[1], yes}; });
  }
  if (n == "revoke") {
    return with_required(m, {"address"}, [&](V v) { return Revoke{v[0], yes}; });
  }
  if (n == "delete") {
    return with_required(m, {"address"}, [&](V v) { return Delete{v[0], yes}; });
  }
  // Also reached when a subcommand is added to the table without a branch here, so such a command
  // parses but then fails as unrecognized.
  return std::unexpected(unrecognized(n));
}

}  // namespace parlox::tree
