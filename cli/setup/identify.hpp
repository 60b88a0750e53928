// Who the owner is, as setup learns it: a sign-in that is still valid, a fresh sign-in with a
// phone number or e-mail address, or none when the machine joins by pairing instead.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/owned_agents.hpp"
#include "cli/setup/context.hpp"
#include "client/link/owner_api.hpp"
#include "client/state/config.hpp"

namespace parlox::setup {

// A signed-in owner: the client with the session and the owner's Agents as the node lists them.
struct Owner {
  parlox_client::owner_api::OwnerApi client;
  std::vector<agents::OwnedAgent> agents;
};

// None with `--pair`. Without `--phone` and `--email`, a saved session whose Agent list the
// node gives is reused ("这台机器已经登录。"); one the node calls "invalid_session" leads to a
// fresh sign-in ("这台机器上的登录已经失效，要重新来。"), any other refusal ends setup with its
// explained text, and no saved session signs in silently. The sign-in takes `--phone`, else
// `--email`, else asks which way (pairing gives none) and for the contact; in App mode it is
// refused ("请在 Vemo App 中重新登录，再接入 Agent"). Errors: those texts, "没有这个选项。重新执行
// {} setup", the contact's, the sign-in's and the owner API's texts, a question's read text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<Owner>, std::string>> identify(
    std::filesystem::path home, parlox_client::config::Settings settings, SetupArgs args,
    const Context& ctx);

}  // namespace parlox::setup
