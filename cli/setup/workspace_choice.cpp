/*
 * Picks a workspace directory before the registration and opens it to the Agent afterwards.
 * choose_workspace only asks and checks, and changes nothing on disk; its name and directory are
 * what open_workspace later takes together with the Agent's address. open_workspace then edits
 * config.toml under the lock.
 */
#include "cli/setup/workspace_choice.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <variant>

#include "cli/helpers.hpp"
#include "cli/local/workspace.hpp"
#include "cli/setup/config_lock.hpp"
#include "client/state/config_edit.hpp"
#include "proto/address.hpp"
#include "proto/brand.hpp"

namespace parlox::setup {

namespace fs = std::filesystem;
namespace config_edit = parlox_client::config_edit;

namespace {

std::expected<WorkspaceChoice, std::string> checked(
    std::string_view input, const fs::path& user_home, const fs::path& home,
    const parlox_client::config::Settings& settings) {
  auto dir = workspace_dir(input, user_home, home);
  if (!dir) {
    return std::unexpected(std::move(dir.error()));
  }
  // The name is looked up by the expanded path, while the stored directory keeps its "~/" form.
  // Braces evaluate from left to right, so dir->text is still intact when expanded() reads it and
  // is moved only afterwards.
  return WorkspaceChoice{workspace_name(settings.workspaces, expanded(dir->text, user_home)),
                         std::move(dir->text)};
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<WorkspaceChoice>, std::string>> choose_workspace(
    fs::path home, parlox_client::config::Settings settings, SetupArgs args,
    const owner::Terminal& terminal) {
  // Comes before the HOME lookup, so declining a workspace works without HOME.
  if (args.no_workspace) {
    co_return std::nullopt;
  }
  auto user_home = owner::user_home();
  if (!user_home) {
    co_return std::unexpected(std::move(user_home.error()));
  }
  // A refused option ends setup at once; only typed answers get another try.
  if (args.workspace) {
    auto choice = checked(*args.workspace, *user_home, home, settings);
    if (!choice) {
      co_return std::unexpected(std::move(choice.error()));
    }
    co_return std::move(*choice);
  }
  std::fputs("工作区：别的 Agent 派来的任务在这个目录里执行，默认只读。可以是你的项目目录。\n",
             terminal.err);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto answer = co_await terminal.ask(
        fmt::format("用哪个目录？[{}]（输入 - 先不设）：", kDefaultWorkspace));
    if (!answer) {
      co_return std::unexpected(std::move(answer.error()));
    }
    if (*answer == "-") {
      co_return std::nullopt;
    }
    // The default passes the same check as a typed directory and can be refused too.
    auto choice = checked(answer->empty() ? kDefaultWorkspace : std::string_view(*answer),
                          *user_home, home, settings);
    if (choice) {
      co_return std::move(*choice);
    }
    fmt::print(terminal.err, "{}\n", choice.error());
  }
  co_return std::unexpected(
      fmt::format("没有定下工作区的目录。重新执行 {} setup", parlox_proto::brand::Cli{}));
}

std::expected<void, std::string> open_workspace(const fs::path& home, std::string_view address,
                                                std::string_view name, std::string_view dir) {
  auto parsed = parlox_proto::address::Address::parse(address);
  if (!parsed) {
    return std::unexpected(std::string("节点给的地址读不懂"));
  }
  const config_edit::WorkspaceRequest request{
      std::string(name),
      std::string(dir),
      std::string(address),
      fmt::format("*.{}@{}", parsed->owner, parsed->domain),
      "L1",
      {},
      {},
  };
  auto user_home = owner::user_home();
  if (!user_home) {
    return std::unexpected(std::move(user_home.error()));
  }
  // Reading, editing and writing share one lock, so an entry added by another holder in between
  // cannot be overwritten with older text.
  return under_config_lock(home, [&]() -> std::expected<void, std::string> {
    auto text = owner::read_config(home);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    auto edited = config_edit::add_workspace(*text, request, *user_home);
    if (!edited) {
      return std::unexpected(edited.error().display());
    }
    // These are references into edited, so the change appended below reaches apply().
    auto& [next, changes] = *edited;
    std::error_code ec;
    const bool creates = std::any_of(changes.begin(), changes.end(), [](const auto& change) {
      return std::holds_alternative<config_edit::change::Created>(change);
    });
    // The edit may report no creation although the directory is missing, for instance when the
    // entry was already listed; the added change makes apply() create it. With ec, a failed lookup
    // counts as missing instead of throwing.
    if (!fs::is_directory(expanded(dir, *user_home), ec) && !creates) {
      changes.push_back(config_edit::change::Created{std::string(name), std::string(dir)});
    }
    return owner::apply(home, next, changes);
  });
}

}  // namespace parlox::setup
