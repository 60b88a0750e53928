/*
 * Turns a parsed `thread` subcommand into reads of the local archive and prints the result as text
 * blocks. run_thread opens the client, then thread works out which local Agents to search and
 * hands them to the list or the show path; both stop at the first mailbox error and pass its text
 * up. Listing merges the threads of the Agents into one order before it prints. Showing first
 * settles on exactly one (Agent, thread) pair, then prints its messages and after them the
 * follow-up reports. Text taken from messages goes through plain on its way to the terminal.
 */
#include "cli/threads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "cli/daemon.hpp"
#include "cli/local/home.hpp"
#include "cli/utf8.hpp"
#include "client/state/platform.hpp"
#include "client/state/terminal_text.hpp"
#include "client/tools/present.hpp"
#include "proto/brand.hpp"
#include "proto/envelope.hpp"
#include "proto/jcs.hpp"
#include "proto/time.hpp"
#include "proto/validate.hpp"

namespace parlox::threads {
namespace {

namespace fs = std::filesystem;
namespace tc = thread_command;
using parlox_client::mailbox::Entry;
using parlox_client::mailbox::Mailbox;
using parlox_client::mailbox::ThreadSummary;
using parlox_proto::json::Value;
using Outcome = std::expected<void, std::string>;

// Upper bounds for `--limit`, applied by clamped: a larger request is cut silently, not refused.
// kMaxListed holds for the read of each Agent and again for the merged list.
constexpr std::uint64_t kMaxListed = 500;
constexpr std::uint64_t kMaxShown = 2000;

std::string_view program() { return parlox_proto::brand::current().cli; }

// Brings a limit into 1..most: 0 becomes 1, and 10000 becomes 500 under kMaxListed. With the two
// small bounds used here the cast to a signed type cannot overflow.
std::int64_t clamped(std::uint64_t limit, std::uint64_t most) {
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, most));
}

struct Label {
  std::string_view key;
  std::string_view label;
};

// A message type without an entry is still displayed, under its own name, because label_of falls
// back to the key.
constexpr Label kTypeLabels[] = {
    {"text", "文字"},
    {"task", "任务"},
    {"task.update", "进度"},
    {"task.result", "结果"},
    {"task.input", "回答提问"},
    {"task.cancel", "取消任务"},
    {"probe", "探测"},
    {"probe.result", "探测结果"},
    {"contact.request", "联系人请求"},
};

constexpr Label kFieldLabels[] = {
    {"note", "说明"},      {"title", "标题"},  {"state", "状态"},
    {"intro", "自我介绍"}, {"reason", "原因"}, {"required_level", "等级"},
};

// The fixed label of `key`, or the key itself made safe: it may come from another party.
template <std::size_t N>
std::string label_of(const Label (&table)[N], std::string_view key) {
  for (const Label& l : table) {
    if (l.key == key) {
      return std::string(l.label);
    }
  }
  // Layout is not kept: a label sits inside a line, and a line feed in a foreign key must not
  // start a new one.
  return plain(key, false);
}

// Null stands for an absent key and for a value that is not a string, so callers need only one
// fallback for both.
const std::string* string_member(const Value& object, std::string_view key) {
  const Value* found = object.get(key);
  return found == nullptr ? nullptr : found->if_string();
}

// Gives 0 when the key is absent or its value is not an integer; a `rounds_used` of 1.5 is
// therefore printed as 0 rounds.
std::int64_t integer_member(const Value& object, std::string_view key) {
  const Value* found = object.get(key);
  return found == nullptr
             ? 0
             : parlox_proto::validate::as_integer(*found, INT64_MIN, INT64_MAX).value_or(0);
}

// `text` up to its trailing Unicode white space.
std::string_view trim_end(std::string_view text) {
  // trim_space cuts both ends, but leading blanks must stay, so only the end of its result is
  // used, measured from the start of `text`. For "  hi \n" the kept part is 2 bytes at offset 2,
  // and the first 4 bytes are returned. This relies on the result being a view into the same
  // buffer.
  const std::string_view kept = parlox_client::platform::trim_space(text);
  if (kept.empty()) {
    return {};
  }
  return text.substr(0, static_cast<std::size_t>(kept.data() + kept.size() - text.data()));
}

// The lines of `text` split at line feeds; a final line feed opens no further line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so its buffer must outlive them; both callers hold it in a local
  // string. "a\n\nb\n" gives "a", "" and "b", and empty text gives no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// An unknown verdict comes back as received, so the result can hold foreign text; follow_up passes
// it through plain for that reason.
std::string_view verdict_words(std::string_view verdict) {
  if (verdict == "needs_owner") {
    return "需要你来判断";
  }
  if (verdict == "in_progress") {
    return "又请对方补充了，还没完";
  }
  if (verdict == "accepted") {
    return "结果满足要求";
  }
  return verdict;
}

// The Agents to search: the one `--agent` names (it must be local), else all of them.
std::expected<std::vector<std::string>, std::string> search_list(
    std::vector<std::string> local, const std::optional<std::string>& agent) {
  if (!agent) {
    return local;
  }
  // Checked before any mailbox read, so that a mistyped name fails with a hint instead of looking
  // like an Agent without threads.
  if (std::find(local.begin(), local.end(), *agent) == local.end()) {
    return std::unexpected(
        fmt::format("本机没有 {} 这个 Agent。用 {} agent list 查看", *agent, program()));
  }
  return std::vector<std::string>{*agent};
}

// Reading `limit` threads per Agent is enough: a thread among the newest `limit` overall is also
// among the newest `limit` of its own Agent. `agents` is taken by value so that it lives in the
// coroutine frame across the awaits; `mailbox` and `args` are references that the caller keeps
// alive.
boost::asio::awaitable<Outcome> list_threads(Mailbox& mailbox, std::vector<std::string> agents,
                                             const tc::List& args, std::FILE* out) {
  const std::int64_t limit = clamped(args.limit, kMaxListed);
  std::vector<std::pair<std::string, ThreadSummary>> all;
  for (const std::string& agent : agents) {
    auto threads = co_await mailbox.threads(agent, args.peer, limit);
    if (!threads) {
      co_return std::unexpected(threads.error().display());
    }
    for (ThreadSummary& summary : *threads) {
      all.emplace_back(agent, std::move(summary));
    }
  }
  // Newest first; equal times keep the collection order (Agent order, then the mailbox's).
  // libstdc++'s stable_sort trips a deprecation in this mode, so the order is made explicit.
  std::vector<std::size_t> order(all.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  // Comparing indices on equal times leaves no two elements equivalent, so the result does not
  // depend on std::sort being stable. Times 60, 120, 120 give the order 1, 2, 0.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto ta = all[a].second.last_activity_at;
    const auto tb = all[b].second.last_activity_at;
    return ta != tb ? ta > tb : a < b;
  });
  std::vector<std::pair<std::string, ThreadSummary>> sorted;
  sorted.reserve(all.size());
  for (std::size_t i : order) {
    sorted.push_back(std::move(all[i]));
  }
  all = std::move(sorted);
  // Two Agents can together bring twice `limit` threads. The cut has to follow the sort so that it
  // drops the oldest ones.
  if (all.size() > static_cast<std::size_t>(limit)) {
    all.resize(static_cast<std::size_t>(limit));
  }
  // Finding nothing is a success here, while show_thread treats it as an error.
  if (all.empty()) {
    std::fputs("还没有会话。\n", out);
    co_return Outcome{};
  }
  for (const auto& [agent, summary] : all) {
    fmt::print(out, "{}  {} ⇄ {}\n", minute(summary.last_activity_at), agent,
               plain(summary.peer, false));
    fmt::print(out, "  {}{}\n", summary.title ? plain(*summary.title, false) : "（没有标题）",
               summary.unread != 0 ? fmt::format("　未读 {}", summary.unread) : std::string());
    fmt::print(out, "  查看：{} thread show {}\n", program(), plain(summary.thread, false));
  }
  co_return Outcome{};
}

// The (Agent, thread) pairs that the argument of `thread show` names.
boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, std::string>>
candidates(Mailbox& mailbox, const std::vector<std::string>& agents, const std::string& thread) {
  std::vector<std::pair<std::string, std::string>> found;
  const bool by_peer = thread.find('@') != std::string::npos;
  for (const std::string& agent : agents) {
    if (by_peer) {
      // The latest thread with the peer stands for the Agent, so older threads with the same peer
      // do not make the argument ambiguous.
      auto latest = co_await mailbox.threads(agent, thread, 1);
      if (!latest) {
        co_return std::unexpected(latest.error().display());
      }
      if (!latest->empty()) {
        found.emplace_back(agent, latest->front().thread);
      }
    } else {
      // An existence check: one message is read and only its presence counts. An Agent that yields
      // no message for the thread is not a candidate.
      auto any = co_await mailbox.read_thread(agent, thread, 1);
      if (!any) {
        co_return std::unexpected(any.error().display());
      }
      if (!any->empty()) {
        found.emplace_back(agent, thread);
      }
    }
  }
  co_return found;
}

boost::asio::awaitable<Outcome> show_thread(Mailbox& mailbox, std::vector<std::string> agents,
                                            const tc::Show& args, std::FILE* out) {
  auto found = co_await candidates(mailbox, agents, args.thread);
  if (!found) {
    co_return std::unexpected(std::move(found.error()));
  }
  if (found->empty()) {
    co_return std::unexpected(
        fmt::format("本机没有这个会话：{}。用 {} thread list 查看", args.thread, program()));
  }
  // candidates adds at most one pair per Agent, so several pairs mean several Agents, and naming
  // one with `--agent` settles the choice.
  if (found->size() > 1) {
    std::string names;
    for (const auto& [agent, thread] : *found) {
      names += (names.empty() ? "" : "、") + agent;
    }
    co_return std::unexpected(
        fmt::format("本机有几个 Agent 都有这个会话（{}）。用 --agent 说明看哪一个的", names));
  }
  const auto& [agent, thread] = found->front();
  auto entries = co_await mailbox.read_thread(agent, thread, clamped(args.limit, kMaxShown));
  if (!entries) {
    co_return std::unexpected(entries.error().display());
  }
  // The count covers the messages read, including those folded away below: four read with two
  // hidden still prints 4.
  fmt::print(out, "会话 {}（{} 这一侧的记录，最近 {} 条）\n", plain(thread, false), agent,
             entries->size());
  std::size_t hidden = 0;
  for (const Entry& entry : *entries) {
    if (auto block = shown(agent, entry, args.all)) {
      fmt::print(out, "\n{}\n", *block);
    } else {
      ++hidden;
    }
  }
  if (hidden > 0) {
    fmt::print(out, "\n（另有 {} 条进度消息没有显示，加 --all 可以看到）\n", hidden);
  }
  // Read only after the messages are printed, so a failure here returns an error when part of the
  // output is already written.
  auto reports = co_await mailbox.follow_up_reports(agent, thread);
  if (!reports) {
    co_return std::unexpected(reports.error().display());
  }
  for (const auto& [detail, at] : *reports) {
    fmt::print(out, "\n{}\n", follow_up(agent, at, detail));
  }
  co_return Outcome{};
}

// `given` is the default for when no limit was typed. The range is not checked here: 0 and very
// large values pass, and clamped deals with them later.
std::expected<std::uint64_t, std::string> limit_of(const args::Matches& m, std::uint64_t given) {
  const auto typed = m.one("limit");
  if (!typed) {
    return given;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(typed->data(), typed->data() + typed->size(), n);
  // from_chars stops at the first character that is not a digit, so the comparison of `end` is
  // what refuses "20x". Empty text, "-1" and values above 64 bits are reported through `ec`.
  if (ec != std::errc() || end != typed->data() + typed->size()) {
    return std::unexpected(fmt::format("invalid value '{}' for '--limit <LIMIT>'", *typed));
  }
  return n;
}

}  // namespace

std::string plain(std::string_view text, bool keep_layout) {
  std::string out;
  out.reserve(text.size());
  // Walks by decoded character, not by byte: U+0085 takes two bytes in UTF-8 but becomes one
  // blank, and a kept character is copied with all its bytes.
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = args::next_char(text, at);
    // A carriage return does not count as layout, so it becomes a blank even with `keep_layout`.
    const bool layout = c == U'\t' || c == U'\n';
    if (parlox_client::terminal_text::steers(c) && !(layout && keep_layout)) {
      out += ' ';
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string minute(std::int64_t millis) {
  // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
  const auto time =
      millis < 0 ? std::nullopt
                 : parlox_proto::time::Timestamp::from_millis(static_cast<std::uint64_t>(millis));
  if (!time) {
    return "?";
  }
  // Sixteen characters reach to the minute: "2026-05-01T08:30:12.000Z" becomes "2026-05-01T08:30".
  // Seconds are dropped, not rounded.
  std::string out = time->to_string().substr(0, 16);
  std::replace(out.begin(), out.end(), 'T', ' ');
  return out + " UTC";
}

std::optional<std::string> shown(std::string_view agent, const Entry& entry, bool all) {
  const Value& envelope = entry.envelope();
  std::string sender;
  std::string receiver;
  // A received message names the parties from its envelope, and the index row or `agent` fills in
  // for a member that is absent or not a string. In any other direction `agent` is the sender.
  if (entry.row.direction == "in") {
    const std::string* from = string_member(envelope, "from");
    const std::string* to = string_member(envelope, "to");
    sender = from != nullptr ? *from : entry.row.peer;
    receiver = to != nullptr ? *to : std::string(agent);
  } else {
    sender = agent;
    receiver = entry.row.peer;
  }

  parlox_client::tools::Described described;
  if (auto text = parlox_proto::jcs::canonicalize(envelope)) {
    if (auto parsed = parlox_proto::envelope::parse(*text)) {
      described = parlox_client::tools::describe(parsed->body);
    }
  }
  // Only a state label allows the fold, so an update whose envelope did not parse still appears as
  // a header. A note alone does not prevent hiding; a part does.
  if (entry.row.type == "task.update" && described.parts.empty() && !all) {
    const auto state = std::find_if(described.labels.begin(), described.labels.end(),
                                    [](const auto& field) { return field.first == "state"; });
    if (state != described.labels.end() &&
        (state->second == "working" || state->second == "submitted")) {
      return std::nullopt;
    }
  }

  std::string block = fmt::format("{}  {} → {}　{}", minute(entry.row.at), plain(sender, false),
                                  plain(receiver, false), label_of(kTypeLabels, entry.row.type));
  for (const auto& [key, value] : described.labels) {
    block += fmt::format("\n  {}：{}", label_of(kFieldLabels, key), plain(value, false));
  }
  for (const auto& [data, text] : described.parts) {
    // plain runs before the trim, so a control character at the end becomes a blank and is then
    // cut with the other white space.
    const std::string kept = plain(text, true);
    const std::string_view trimmed = trim_end(kept);
    if (data) {
      block += fmt::format("\n  [数据] {}", trimmed);
      continue;
    }
    for (std::string_view line : lines_of(trimmed)) {
      block += fmt::format("\n  │ {}", line);
    }
  }
  return block;
}

std::string follow_up(std::string_view agent, std::int64_t at, const Value& detail) {
  const std::string* title = string_member(detail, "title");
  const std::string* verdict = string_member(detail, "verdict");
  const std::string* summary = string_member(detail, "summary");
  const std::string* report = string_member(detail, "report");
  std::string out = fmt::format("{}  {} 的后台跟进会话　跟进结论", minute(at), agent);
  out += fmt::format("\n  任务：{}", plain(title != nullptr ? *title : "", false));
  out += fmt::format("\n  结论：{}（向对方发了 {} 轮，最多 {} 轮）",
                     verdict != nullptr ? plain(verdict_words(*verdict), false) : "",
                     integer_member(detail, "rounds_used"), integer_member(detail, "max_rounds"));
  if (summary != nullptr && !summary->empty()) {
    out += fmt::format("\n  摘要：{}", plain(*summary, false));
  }
  // Unlike message text in shown, the report is not trimmed: lines_of drops one final line feed,
  // but further blank lines at the end stay. An empty report adds no lines.
  const std::string kept = plain(report != nullptr ? *report : "", true);
  for (std::string_view line : lines_of(kept)) {
    out += fmt::format("\n  │ {}", line);
  }
  return out;
}

std::expected<ThreadCommand, std::string> thread_command_of(const args::Matches& m) {
  if (m.name == "list") {
    auto limit = limit_of(m, 20);
    if (!limit) {
      return std::unexpected(std::move(limit.error()));
    }
    return tc::List{m.one("agent"), m.one("peer"), *limit};
  }
  if (m.name == "show") {
    auto limit = limit_of(m, 200);
    if (!limit) {
      return std::unexpected(std::move(limit.error()));
    }
    return tc::Show{m.one("thread").value_or(""), m.one("agent"), *limit, m.has("all")};
  }
  return std::unexpected(fmt::format("unrecognized subcommand '{}'", m.name));
}

boost::asio::awaitable<Outcome> thread(parlox_client::Client client, ThreadCommand command,
                                       std::FILE* out) {
  // The order of these records carries through to the output: it decides ties in the list and the
  // order of names when several Agents match.
  auto records = co_await client.store().agents();
  if (!records) {
    co_return std::unexpected(records.error().display());
  }
  std::vector<std::string> local;
  for (const auto& record : *records) {
    local.push_back(record.address);
  }
  // Works for both subcommands because each has an `agent` member, which a new alternative would
  // need too. The declared return type keeps this a reference into `command` instead of a copy.
  const auto& agent = std::visit([](const auto& c) -> const auto& { return c.agent; }, command);
  auto agents = search_list(std::move(local), agent);
  if (!agents) {
    co_return std::unexpected(std::move(agents.error()));
  }
  const auto mailbox = client.mailbox();
  Outcome outcome;
  if (const auto* list = std::get_if<tc::List>(&command)) {
    outcome = co_await list_threads(*mailbox, std::move(*agents), *list, out);
  } else {
    outcome = co_await show_thread(*mailbox, std::move(*agents), std::get<tc::Show>(command), out);
  }
  // Runs on failure as well, so that text printed before an error is written out before the error
  // is returned.
  std::fflush(out);
  co_return outcome;
}

std::expected<void, std::string> run_thread(const fs::path& home, const args::Matches& matches,
                                            std::FILE* out, boost::asio::io_context* runtime) {
  auto command = thread_command_of(matches);
  if (!command) {
    return std::unexpected(std::move(command.error()));
  }
  // The lambda takes its inputs as parameters and captures nothing. Parameters are stored in the
  // coroutine frame, while captures would live in the temporary lambda object and be gone once the
  // coroutine resumes later.
  return local::run_on(
      runtime,
      [](fs::path home, ThreadCommand command, std::FILE* out) -> boost::asio::awaitable<Outcome> {
        auto opened = co_await open(home);
        if (!opened) {
          co_return std::unexpected(std::move(opened.error()));
        }
        auto client = std::move(opened->first);
        auto outcome = co_await thread(client, std::move(command), out);
        // The outcome is held in a local so that the store is closed after a failed command too.
        co_await client.store().close();
        co_return outcome;
      }(home, std::move(*command), out));
}

}  // namespace parlox::threads
