/*
 * Classifies commands for App mode and connects start-up to the desktop App. `app_refusal` and
 * `reload_mark` only inspect the `Command` variant and run nothing, so the caller must apply the
 * first before a command and the second after its success. A command type that neither function
 * names is allowed and causes no reload.
 */
#include "cli/app_mode.hpp"

#include <variant>

namespace parlox {
namespace {

namespace desktop_bridge = parlox_client::desktop_bridge;

class DesktopApp final : public AppBridge {
 public:
  std::expected<std::filesystem::path, std::string> root() override {
    return desktop_bridge::root();
  }
  std::expected<Active, std::string> available(const std::filesystem::path& root) override {
    return desktop_bridge::available(root);
  }
  std::expected<void, std::string> request_reload(const std::filesystem::path& root,
                                                  const Active& active) override {
    return desktop_bridge::request_reload(root, active);
  }
};

}  // namespace

AppBridge& app_bridge() {
  // One stateless instance is shared by all callers and created on the first call.
  static DesktopApp bridge;
  return bridge;
}

std::optional<std::string_view> app_refusal(const Command& command) {
  if (std::holds_alternative<command::Daemon>(command) ||
      std::holds_alternative<command::Join>(command)) {
    return kAppOwnsService;
  }
  if (const auto* service = std::get_if<command::Service>(&command)) {
    // Status only reads, so it is the one service command let through.
    if (!std::holds_alternative<service_command::Status>(service->command)) {
      return kAppOwnsService;
    }
  }
  if (const auto* owner = std::get_if<command::Owner>(&command)) {
    if (owner->command.name == "login" || owner->command.name == "logout") {
      return kAppOwnsService;
    }
  }
  if (const auto* setup = std::get_if<command::Setup>(&command)) {
    const setup::SetupArgs& a = setup->args;
    // Any single one of these options is enough for a refusal; a setup without them passes.
    if (a.node || a.phone || a.email || a.pair) {
      return kAppOwnsAccount;
    }
  }
  if (const auto* agent = std::get_if<command::Agent>(&command)) {
    // Only an `add` that brings its own token is refused.
    if (const auto* add = std::get_if<agent_command::Add>(&agent->command); add && add->token) {
      return kAppOwnsAccount;
    }
    if (std::holds_alternative<agent_command::Move>(agent->command)) {
      return kAppOwnsAccount;
    }
  }
  return std::nullopt;
}

bool reload_mark(const Command& command) {
  if (std::holds_alternative<command::Setup>(command)) {
    return true;
  }
  if (const auto* agent = std::get_if<command::Agent>(&command)) {
    if (std::holds_alternative<agent_command::Complete>(agent->command)) {
      return true;
    }
    if (const auto* add = std::get_if<agent_command::Add>(&agent->command)) {
      // An outbound-only registration is finished by `complete`, which marks the reload above.
      return !add->outbound_only;
    }
    return false;
  }
  if (const auto* workspace = std::get_if<command::Workspace>(&command)) {
    return workspace->command.name == "add";
  }
  return false;
}

}  // namespace parlox
