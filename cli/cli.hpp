// The parsed command line of the program: `parlox::Cli` with its `parlox::Command` variant, the
// command tree it is parsed against (`Cli::command`) and the conversion from the parser's
// matches. Subcommand enumerations whose commands belong to other parts of the program carry
// their parsed arguments as `args::Matches` until their runners declare typed ones.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args.hpp"

namespace parlox {

namespace setup {
// The input of the setup wizard, from the options of `setup`.
struct SetupArgs {
  std::optional<std::string> node;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  bool pair = false;
  std::optional<std::string> runtime;
  std::optional<std::string> name;
  std::optional<std::string> take_over;
  std::optional<std::string> workspace;
  bool no_workspace = false;
  bool no_service = false;
  bool no_setup = false;
};
}  // namespace setup

namespace join {
// The input of a pairing approval, from the options of `approve`.
struct ApproveArgs {
  std::string code;
  std::optional<std::string> name;
  bool no_grant = false;
  bool deny = false;
  bool yes = false;
};
}  // namespace join

// The subcommands of `agent`.
namespace agent_command {
struct ReceiverPreflight {
  std::string address;
  std::string purpose;
};
struct Complete {
  std::string registration;
  std::string answer;
};
struct CancelRegistration {
  std::string registration;
};
struct Add {
  std::optional<std::string> token;
  std::string name;
  bool outbound_only = false;
  std::string runtime;
  bool no_setup = false;
};
struct Setup {
  std::string address;
};
struct List {
  bool all = false;
};
struct Token {
  std::optional<std::string> moving;
};
struct Move {
  std::string token;
  std::string runtime;
  bool no_setup = false;
};
struct Limit {
  std::string address;
  std::string level;
  bool yes = false;
};
struct Revoke {
  std::string address;
  bool yes = false;
};
struct Delete {
  std::string address;
  bool yes = false;
};
}  // namespace agent_command

using AgentCommand =
    std::variant<agent_command::ReceiverPreflight, agent_command::Complete,
                 agent_command::CancelRegistration, agent_command::Add, agent_command::Setup,
                 agent_command::List, agent_command::Token, agent_command::Move,
                 agent_command::Limit, agent_command::Revoke, agent_command::Delete>;

namespace peer_command {
struct List {};
struct Trust {
  std::string address;
  std::string kid;
};
}  // namespace peer_command

using PeerCommand = std::variant<peer_command::List, peer_command::Trust>;

namespace service_command {
struct Install {
  bool dry_run = false;
};
struct Uninstall {
  bool dry_run = false;
};
struct Status {};
struct Run {};
struct Stop {};
}  // namespace service_command

using ServiceCommand =
    std::variant<service_command::Install, service_command::Uninstall, service_command::Status,
                 service_command::Run, service_command::Stop>;

// The top-level commands, in the order of the tree.
namespace command {
struct Daemon {
  bool until_stdin_closes = false;
};
struct Mcp {
  std::string agent;
  std::optional<std::filesystem::path> socket;
  bool outbound_daemon = false;
};
struct VexoTask {
  std::string identity;
  args::Matches action;  // `send` or `result` with its options
};
struct BrowserImage {};
struct BrowserMcp {
  std::filesystem::path socket;
};
struct Setup {
  setup::SetupArgs args;
};
struct Join {
  std::optional<std::string> node;
  std::optional<std::string> runtime;
  std::optional<std::string> name;
  bool yes = false;
  bool no_service = false;
  bool no_setup = false;
};
struct Approve {
  join::ApproveArgs args;
};
struct Agent {
  AgentCommand command;
};
struct Status {};
struct Peer {
  PeerCommand command;
};
struct Service {
  ServiceCommand command;
};
// Commands whose subcommand enumerations are declared with their runners.
struct Owner {
  args::Matches command;
};
struct Workspace {
  args::Matches command;
};
struct Thread {
  args::Matches command;
};
struct Grant {
  args::Matches command;
};
struct Group {
  args::Matches command;
};
struct Friend {
  args::Matches command;
};
}  // namespace command

using Command = std::variant<command::Daemon, command::Mcp, command::VexoTask,
                             command::BrowserImage, command::BrowserMcp, command::Setup,
                             command::Join, command::Approve, command::Agent, command::Status,
                             command::Peer, command::Service, command::Owner, command::Workspace,
                             command::Thread, command::Grant, command::Group, command::Friend>;

// Looks up an environment variable as raw bytes; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct Cli {
  std::optional<std::filesystem::path> home;
  bool desktop = false;
  Command command;

  static constexpr std::string_view kVersion = "0.1.0 (dev desktop-v0.3.26)";

  // The whole command tree, declared with the first brand's words. Reads `PARLOX_AGENT` and
  // `PARLOX_SOCKET` now: their values at this moment are what the parse uses.
  // (Named `command_tree` because `command` is the parsed field.)
  [[nodiscard]] static args::CommandSpec command_tree();
  [[nodiscard]] static args::CommandSpec command_tree(const EnvLookup& env);

  // Converts a successful parse. Fails with the parser's wording when the matches do not fit
  // the tree ("the following required argument was not provided: {}", ...).
  [[nodiscard]] static std::expected<Cli, std::string> from_matches(const args::Matches& m);
};

// Tree pieces declared beside the commands they belong to (see agent_tree.cpp and
// contributed_tree.cpp).
namespace tree {
[[nodiscard]] args::CommandSpec agent();
[[nodiscard]] std::expected<AgentCommand, std::string> agent_command(const args::Matches& m);
[[nodiscard]] args::CommandSpec vexo_task();
[[nodiscard]] args::CommandSpec owner();
[[nodiscard]] args::CommandSpec workspace();
[[nodiscard]] args::CommandSpec thread();
[[nodiscard]] args::CommandSpec grant();
[[nodiscard]] args::CommandSpec group();
[[nodiscard]] args::CommandSpec friends();

// A command without subcommands (or with them added afterwards).
[[nodiscard]] args::CommandSpec leaf(std::string name, std::string about,
                                     std::vector<args::ArgSpec> arguments = {},
                                     bool hidden = false);

// Conversion helpers shared by the tree files.
[[nodiscard]] std::expected<std::string, std::string> required(const args::Matches& m,
                                                               std::string_view id);
[[nodiscard]] std::expected<const args::Matches*, std::string> subcommand(const args::Matches& m);
[[nodiscard]] std::string unrecognized(std::string_view name);
}  // namespace tree

}  // namespace parlox
