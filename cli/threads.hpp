// The `thread` command: the local Agents' conversations read from this machine's archive.
// `thread list` gives the threads of every local Agent (or one) newest first; `thread show`
// prints one thread's messages in order, progress updates folded away unless asked for, and
// then the verdicts of the background follow-ups in that thread. Read-only: unread marks stay.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args.hpp"
#include "client/daemon/client.hpp"
#include "client/state/mailbox.hpp"
#include "proto/json.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox::threads {

namespace thread_command {
struct List {
  std::optional<std::string> agent{};
  std::optional<std::string> peer{};
  std::uint64_t limit = 20;
};
struct Show {
  std::string thread{};  // a thread id, or a peer address (contains "@")
  std::optional<std::string> agent{};
  std::uint64_t limit = 200;
  bool all = false;
};
}  // namespace thread_command

using ThreadCommand = std::variant<thread_command::List, thread_command::Show>;

// The parsed subcommand of `thread` (its matches); an unknown name or a limit that is not an
// unsigned 64-bit number fails with the parser's wording.
[[nodiscard]] std::expected<ThreadCommand, std::string> thread_command_of(const args::Matches& m);

// Runs one subcommand over `client`'s mailbox and store, printing on `out`. Failures are
// ready texts: "本机没有 {agent} 这个 Agent。用 {program} agent list 查看", "本机没有这个会话：
// {thread}。用 {program} thread list 查看", "本机有几个 Agent 都有这个会话（{a、b}）。用 --agent
// 说明看哪一个的", and the store's or mailbox's own text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> thread(
    parlox_client::Client client, ThreadCommand command, std::FILE* out);

// The `thread` command as the dispatcher runs it: the home opened as a client (its text ends
// the run), then `thread`, on `runtime` (a private context when null).
[[nodiscard]] std::expected<void, std::string> run_thread(const std::filesystem::path& home,
                                                          const args::Matches& command,
                                                          std::FILE* out,
                                                          boost::asio::io_context* runtime);

// One archived message of `agent`'s as a block: the header (time, sender → receiver, type),
// then one line per field and the body's parts. Nothing when it is a progress update (a
// task.update in state "working" or "submitted" without parts) and `all` is off. An envelope
// that no longer parses gives the header alone.
[[nodiscard]] std::optional<std::string> shown(std::string_view agent,
                                               const parlox_client::mailbox::Entry& entry,
                                               bool all);

// `millis` to the minute in UTC ("2026-05-01 08:30 UTC"); "?" outside the timestamp range.
[[nodiscard]] std::string minute(std::int64_t millis);

// One follow-up verdict of `agent` recorded at `at` as a block of lines.
[[nodiscard]] std::string follow_up(std::string_view agent, std::int64_t at,
                                    const parlox_proto::json::Value& detail);

// `text` safe for the terminal: what steers it (C0 and C1 controls, bidirectional controls, see
// terminal_text::steers) becomes blanks, except that a tab and a line feed are kept when
// `keep_layout`.
[[nodiscard]] std::string plain(std::string_view text, bool keep_layout);

}  // namespace parlox::threads
