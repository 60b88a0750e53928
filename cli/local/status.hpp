// The local commands that read this machine's state: `status` (every local Agent with its
// unread and pending counts, and whether the daemon runs), `peer list` and `peer trust` (a
// contact's changed key shown and, after the native confirmation, trusted), and `agent list
// --all` (the owner's Agents on the node, marked when they live here).
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

#include "cli/cli.hpp"
#include "cli/confirm.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox {

// Each runs its store work on `runtime` (a private context when null) and waits for it on the
// calling thread, where the confirmation window is shown too.
using Outcome = std::expected<void, std::string>;
using Runtime = boost::asio::io_context*;

// Prints one line per local Agent (or the hint when there is none), each followed, while the
// daemon runs, by the setting to change when it found the Agent's runtime starting on this
// machine but not in the sandbox, or else by why its runtime cannot take tasks when its health
// check says so; then a line for each configured workspace or read folder whose path goes
// through a link, with its real path to write instead; then the daemon line.
[[nodiscard]] Outcome status(const std::filesystem::path& home, std::FILE* out, Runtime runtime);

// `peer list` and `peer trust`; the trust is confirmed in the window `dialog` describes.
[[nodiscard]] Outcome manage_peers(const std::filesystem::path& home, const PeerCommand& command,
                                   std::FILE* out, Runtime runtime, const confirm::Options& dialog);

// The owner's Agents as the node lists them, each marked "  本机" or "  本机上的那一份已经失效"
// against the local Agents (read only when state.db exists).
[[nodiscard]] Outcome list_all_agents(const std::filesystem::path& home, std::FILE* out,
                                      Runtime runtime);

}  // namespace parlox
