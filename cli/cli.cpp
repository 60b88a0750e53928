/*
 * Describes the command line as a tree of CommandSpec values and turns the matches found against
 * it into one typed Command. Cli::command_tree() assembles the tree; Cli::from_matches() walks the
 * result, with to_command() choosing the top-level command and helpers converting nested ones. The
 * two halves are tied together only by strings: a command's name, and an argument's id, in which
 * the hyphens of the option become underscores ("no-setup" is read as "no_setup"). A rename must
 * therefore be made on both sides, as the compiler will not notice a mismatch. Errors travel up as
 * text in std::expected.
 */
#include "cli/cli.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

namespace parlox {
namespace {

using args::CommandSpec;
using args::flag;
using args::opt;
using args::pos;
using tree::leaf;

// The example domain shown in the help of NODE.
constexpr std::string_view kNodeHelp =
    "节点的域名，例如 node.example.com。这个本地目录第一次用时要给";
// This text and the next serve both `setup` and `join`, so a change of wording shows up in the
// help of both.
constexpr std::string_view kRuntimeHelp = "接入哪个运行时。不给的话自己找：只有一个可以用就用它";
constexpr std::string_view kNoSetupHelp =
    "只注册，不去改运行时自己的配置（不注册 parlox-mcp，不安装 Skill）";

// The environment is consulted while the tree is being built, so a variable changed afterwards has
// no effect on that tree.
CommandSpec mcp(const EnvLookup& env) {
  return leaf("mcp", "作为 MCP server 运行（由 agent 运行时启动），把工具调用转给 parloxd",
              {opt("agent", "AGENT", "代表本机的哪个 Agent；也可以用环境变量 PARLOX_AGENT 指定")
                   .req()
                   .from_env("PARLOX_AGENT", env("PARLOX_AGENT")),
               opt("socket", "SOCKET", "parloxd 的本地 socket；默认在本地目录里")
                   .path()
                   .from_env("PARLOX_SOCKET", env("PARLOX_SOCKET")),
               flag("outbound-daemon", "由可信 MCP 宿主管理仅出站身份的连接服务；不允许启动执行者")
                   .conflicts_with("socket")});
}

// Conflicts are written from one side only: phone names email and pair, and email names pair,
// which together leave room for one of the three ways to log in. The names given to
// conflicts_with() are ids, hence "no_workspace" for the flag "no-workspace".
CommandSpec setup_command() {
  return leaf(
      "setup",
      "安装向导：让这台机器认得你（登录，或者用配对码），接入一个运行时，设好工作区， 让 parloxd "
      "一直在线。安装脚本装好程序之后启动的就是它",
      {pos("NODE", std::string(kNodeHelp)),
       opt("phone", "PHONE", "用这个手机号登录，不再问用哪种办法")
           .conflicts_with("email")
           .conflicts_with("pair"),
       opt("email", "EMAIL", "用这个邮箱登录，不再问用哪种办法").conflicts_with("pair"),
       flag("pair", "用配对码：这台机器不登录，由你在另一台已经登录的机器上批准"),
       opt("runtime", "RUNTIME", std::string(kRuntimeHelp)),
       opt("name", "NAME", "Agent 的名称。不给就问"),
       opt("take-over", "地址",
           "换机器：接替你名下已有的这个 Agent，而不是另起一个新的。它的地址、联系人和授权 "
           "都到这台机器上，原来那台机器上的它立即失效。要登录，不能用配对码")
           .conflicts_with("name")
           .conflicts_with("pair"),
       opt("workspace", "WORKSPACE", "工作区的目录：别的 Agent 派来的任务在这里执行。不给就问")
           .conflicts_with("no_workspace"),
       flag("no-workspace", "不设工作区"),
       flag("no-service", "不把 parloxd 装成登录后自动运行的服务"),
       flag("no-setup", std::string(kNoSetupHelp))});
}

// Unlike `setup`, this has no login options, and pairing is the only way in. Its optional NODE and
// the shared texts are otherwise the same.
CommandSpec join_command() {
  return leaf(
      "join",
      "把这台机器上的一个运行时接进来：显示一个配对码，等你在已经登录的机器上批准。 "
      "这台机器不需要登录",
      {pos("NODE", std::string(kNodeHelp)), opt("runtime", "RUNTIME", std::string(kRuntimeHelp)),
       opt("name", "NAME", "Agent 的名称。不给的话按\"运行时-机器名\"起一个"),
       flag("yes", "不提问，都按默认的来（不装成系统服务）"),
       flag("no-service", "不问要不要装成登录后自动运行的服务"),
       flag("no-setup", std::string(kNoSetupHelp))});
}

CommandSpec approve() {
  return leaf(
      "approve", "批准另一台机器的加入：输入它显示的配对码。要先在这台机器上 `parlox owner login`",
      {pos("CODE", "配对码，例如 ABCD-EFGH").req(), opt("name", "NAME", "给那个 Agent 改一个名称"),
       flag("no-grant", "不让它与你名下的其他 Agent 互相授权"), flag("deny", "拒绝这次配对"),
       flag("yes", "不提问：直接批准，并互相授权到 L1")});
}

// Starts from a plain leaf() and then hangs the subcommands on it; to_command() rejects `peer`
// without one of them. A subcommand added here also needs a branch in peer_command().
CommandSpec peer() {
  CommandSpec cmd = leaf("peer", "查看和确认联系人的身份变更");
  cmd.subcommands = {
      leaf("list", "列出换了公钥、还在等你确认的联系人"),
      leaf("trust", "确认一个联系人的新公钥。确认之前，它的高等级任务会被拒绝",
           {pos("ADDRESS", "联系人的地址").req(), opt("kid", "KID",
                                                      "要信任的新公钥的 kid，照 `parlox peer list` "
                                                      "显示的填。它可能以连字符开头，照样当作值")
                                                      .req()
                                                      .hyphen_values()})};
  return cmd;
}

// The fourth argument of leaf() marks `run` and `stop` as hidden, which is why both have to spell
// out an empty argument list first. Each name here has its branch in service_command().
CommandSpec service_spec() {
  CommandSpec cmd = leaf("service", "把 parloxd 注册为登录后自动启动、退出后自动重启的系统服务");
  cmd.subcommands = {
      leaf("install", "安装并启动服务",
           {flag("dry-run", "只显示要写入的文件和要执行的命令，什么都不做")}),
      leaf("uninstall", "停止并卸载服务", {flag("dry-run", "只显示要做什么，什么都不做")}),
      leaf("status", "查看服务是否在运行"),
      leaf("run",
           "后台的看护进程本身（Windows 上登录时由启动项执行）：启动 parloxd，退出了就再启动", {},
           true),
      leaf("stop", "让后台的看护进程和它看着的 parloxd 停下", {}, true)};
  return cmd;
}

// The name is copied into a std::string because getenv needs a terminating zero, which a
// string_view does not promise. An unset variable gives nothing, whereas one set to an empty value
// gives an empty string.
std::optional<std::string> getenv_raw(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Keeps "not given" apart from a given value, so that the default can be chosen later by whoever
// uses the path.
std::optional<std::filesystem::path> optional_path(const args::Matches& m, std::string_view id) {
  if (auto value = m.one(id)) {
    return std::filesystem::path(*value);
  }
  return std::nullopt;
}

// The function shares its name with the scope that holds its results. That works because a name in
// front of `::` is looked up among namespaces and types only, so `peer_command::List` does not
// find the function.
std::expected<PeerCommand, std::string> peer_command(const args::Matches& m) {
  if (m.name == "list") {
    return peer_command::List{};
  }
  if (m.name == "trust") {
    auto address = tree::required(m, "address");
    auto kid = tree::required(m, "kid");
    if (!address || !kid) {
      // If both values are missing, only the address is reported.
      return std::unexpected(!address ? address.error() : kid.error());
    }
    return peer_command::Trust{*address, *kid};
  }
  return std::unexpected(tree::unrecognized(m.name));
}

std::expected<ServiceCommand, std::string> service_command(const args::Matches& m) {
  // Read before the name is examined, though only install and uninstall carry the flag; the other
  // branches ignore it.
  const bool dry_run = m.has("dry_run");
  if (m.name == "install") {
    return service_command::Install{dry_run};
  }
  if (m.name == "uninstall") {
    return service_command::Uninstall{dry_run};
  }
  if (m.name == "status") {
    return service_command::Status{};
  }
  if (m.name == "run") {
    return service_command::Run{};
  }
  if (m.name == "stop") {
    return service_command::Stop{};
  }
  return std::unexpected(tree::unrecognized(m.name));
}

// Converts the chosen top-level command; `m` is its matches.
std::expected<Command, std::string> to_command(const args::Matches& m) {
  const auto text = [&](std::string_view id) { return m.one(id); };
  if (m.name == "daemon") {
    return command::Daemon{m.has("until_stdin_closes")};
  }
  if (m.name == "mcp") {
    // The spec already marks this as required; the check here turns an absent value into an error
    // text instead of dereferencing nothing.
    auto agent = tree::required(m, "agent");
    if (!agent) {
      return std::unexpected(agent.error());
    }
    return command::Mcp{*agent, optional_path(m, "socket"), m.has("outbound_daemon")};
  }
  if (m.name == "browser-image") {
    return command::BrowserImage{};
  }
  if (m.name == "browser-mcp") {
    auto socket = tree::required(m, "socket");
    if (!socket) {
      return std::unexpected(socket.error());
    }
    return command::BrowserMcp{*socket};
  }
  if (m.name == "setup") {
    // The fields are filled by position, and many neighbours have the same type. Two swapped
    // entries would still compile, so this order must follow the struct's declaration; the same
    // goes for Join and Approve below.
    return command::Setup{
        setup::SetupArgs{text("node"), text("phone"), text("email"), m.has("pair"), text("runtime"),
                         text("name"), text("take_over"), text("workspace"), m.has("no_workspace"),
                         m.has("no_service"), m.has("no_setup")}};
  }
  if (m.name == "join") {
    return command::Join{text("node"), text("runtime"),     text("name"),
                         m.has("yes"), m.has("no_service"), m.has("no_setup")};
  }
  if (m.name == "approve") {
    auto code = tree::required(m, "code");
    if (!code) {
      return std::unexpected(code.error());
    }
    return command::Approve{
        join::ApproveArgs{*code, text("name"), m.has("no_grant"), m.has("deny"), m.has("yes")}};
  }
  if (m.name == "status") {
    return command::Status{};
  }
  // Commands without subcommands must be handled above this point. `status`, for instance, has
  // none, so arriving here would fail with "a subcommand is required".
  auto sub = tree::subcommand(m);
  if (!sub) {
    return std::unexpected(sub.error());
  }
  const args::Matches& s = **sub;
  // Copies the name and the values but leaves `sub` empty, so a command passed on this way can be
  // only one level deep. The source is const and owned by the caller, so it cannot be moved from.
  const auto copy = [](const args::Matches& from) {
    args::Matches out;
    out.name = from.name;
    out.values = from.values;
    return out;
  };
  if (m.name == "vexo-task") {
    // The identity belongs to the outer command, so it is read from `m`, while the chosen action
    // travels in the copy of `s`.
    auto identity = tree::required(m, "identity");
    if (!identity) {
      return std::unexpected(identity.error());
    }
    return command::VexoTask{*identity, copy(s)};
  }
  if (m.name == "agent") {
    // The agent, peer and service commands are converted to their own types here, so a bad
    // subcommand is reported at once; the ones copied below go on as plain matches for later
    // interpretation.
    auto agent = tree::agent_command(s);
    if (!agent) {
      return std::unexpected(agent.error());
    }
    return command::Agent{std::move(*agent)};
  }
  if (m.name == "peer") {
    auto peer = peer_command(s);
    if (!peer) {
      return std::unexpected(peer.error());
    }
    return command::Peer{*peer};
  }
  if (m.name == "service") {
    auto service = service_command(s);
    if (!service) {
      return std::unexpected(service.error());
    }
    return command::Service{*service};
  }
  if (m.name == "owner") {
    return command::Owner{copy(s)};
  }
  if (m.name == "workspace") {
    return command::Workspace{copy(s)};
  }
  if (m.name == "thread") {
    return command::Thread{copy(s)};
  }
  if (m.name == "grant") {
    return command::Grant{copy(s)};
  }
  if (m.name == "group") {
    return command::Group{copy(s)};
  }
  if (m.name == "friend") {
    return command::Friend{copy(s)};
  }
  // Reached when the tree offers a command with subcommands that has no branch above, so adding to
  // the tree alone ends in this error.
  return std::unexpected(tree::unrecognized(m.name));
}

}  // namespace

// Builds the tree from the process environment; the overload below takes the lookup as a
// parameter, so a caller can supply other values.
args::CommandSpec Cli::command_tree() { return command_tree(getenv_raw); }

args::CommandSpec Cli::command_tree(const EnvLookup& env) {
  CommandSpec root = leaf("parlox", "Parlox 客户端：只有 agent 参与的消息平台");
  root.version = std::string(kVersion);
  auto home = opt("home", "HOME",
                  "本地目录，默认是 ~/.parlox（Vemo 是 ~/.vemo；也可以用环境变量 PARLOX_HOME / "
                  "VEMO_HOME 指定）")
                  .path();
  // Global options belong to the root: from_matches() reads `home` and `desktop` from the
  // outermost matches, not from those of the subcommand.
  home.global = true;
  auto desktop = flag("desktop", "使用正在运行的 Vemo App 当前账号；不启动独立后台服务");
  desktop.global = true;
  root.args = {std::move(home), std::move(desktop)};
  // Each entry needs a counterpart in to_command() under the same name, including those whose spec
  // is made by a function in `tree`.
  root.subcommands = {
      leaf(
          "daemon", "在前台运行 parloxd：保持与节点的连接，执行收到的任务",
          {flag("until-stdin-closes", "标准输入一结束就退出（后台的看护进程用它来让 parloxd 停下）")
               .hide()}),
      mcp(env),
      tree::vexo_task(),
      leaf("browser-image", "显示任务浏览器所需的固定镜像（用 docker pull 安装）"),
      leaf("browser-mcp", "Task-private browser MCP relay (does not start a browser)",
           {opt("socket", "SOCKET").path().req()}, true),
      setup_command(),
      join_command(),
      approve(),
      tree::agent(),
      leaf("status", "查看本机各个 Agent 的情况"),
      peer(),
      service_spec(),
      tree::owner(),
      tree::workspace(),
      tree::thread(),
      tree::grant(),
      tree::group(),
      tree::friends(),
  };
  return root;
}

std::expected<Cli, std::string> Cli::from_matches(const args::Matches& m) {
  auto sub = tree::subcommand(m);
  if (!sub) {
    return std::unexpected(sub.error());
  }
  // The first dereference opens the expected and the second follows the pointer inside it, which
  // refers to matches owned by `m`.
  auto command = to_command(**sub);
  if (!command) {
    return std::unexpected(command.error());
  }
  return Cli{optional_path(m, "home"), m.has("desktop"), std::move(*command)};
}

namespace tree {

// Despite the name, the result is also the starting point for commands that get subcommands
// afterwards, such as `peer` and `service`.
args::CommandSpec leaf(std::string name, std::string about, std::vector<args::ArgSpec> arguments,
                       bool hidden) {
  CommandSpec cmd;
  cmd.name = std::move(name);
  cmd.about = std::move(about);
  cmd.hidden = hidden;
  cmd.args = std::move(arguments);
  return cmd;
}

// The message shows the id as the code spells it, so a two-word option would appear with an
// underscore.
std::expected<std::string, std::string> required(const args::Matches& m, std::string_view id) {
  if (auto value = m.one(id)) {
    return *value;
  }
  return std::unexpected(fmt::format("the following required argument was not provided: {}", id));
}

// The returned pointer is borrowed from `m` and valid only as long as `m` keeps its `sub`; callers
// copy what they need to keep.
std::expected<const args::Matches*, std::string> subcommand(const args::Matches& m) {
  if (!m.sub) {
    return std::unexpected("a subcommand is required but one was not provided");
  }
  return m.sub.get();
}

std::string unrecognized(std::string_view name) {
  return fmt::format("the subcommand '{}' wasn't recognized", name);
}

}  // namespace tree
}  // namespace parlox
