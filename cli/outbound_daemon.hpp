// The daemon an MCP host runs inside its own process for a home whose identities only send:
// the home is checked to be outbound-only throughout, then the ordinary start-up runs and the
// running daemon goes to the caller, which decides when to stop it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/daemon/daemon.hpp"

namespace parlox {

inline constexpr std::string_view kNotOutboundOnlyHome =
    "MCP 自动连接服务仅支持全部身份均为仅出站的本地目录；含执行者的目录请使用正常后台服务";

// Opens `home`, requires that `agent` is one of its Agents and that every Agent there is
// outbound-only (else kNotOutboundOnlyHome, before anything starts), and starts the daemon
// with the default link timing and the sandboxed launcher unless `options` gives launchers.
// Every failure is a printable text.
boost::asio::awaitable<std::expected<parlox_client::daemon::Daemon, std::string>> outbound_daemon(
    std::filesystem::path home, std::string agent,
    parlox_client::daemon::StartOptions options = {});

}  // namespace parlox
