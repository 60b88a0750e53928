/*
 * Takes and gives up the lock on a home and keeps the small text record that tells others who
 * holds it. A take that succeeds writes the record under the lock; one that is refused polls for
 * the record and returns what it found. Reading a record goes through parsing and then a check
 * that the process still runs, so a stale file counts as no holder. Moving a lock hands over the
 * duty to remove the record, and release does nothing on an object that no longer has the home.
 */
#include "client/daemon/home_lock.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

#include "client/state/log.hpp"
#include "client/state/platform.hpp"

namespace parlox_client::daemon {

namespace fs = std::filesystem;

namespace {

// Used in both directions, for writing and for parsing: a value missing here would be written as
// "other", and a word missing here makes the whole record unreadable.
constexpr std::pair<StartedBy, std::string_view> kStartedByWords[] = {
    {StartedBy::kOther, "other"},
    {StartedBy::kLoginService, "login-service"},
    {StartedBy::kSupervisor, "supervisor"},
};

// The value of `key` on a line "key=value" of `text`.
std::optional<std::string_view> value_of(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline is still examined; the text then becomes empty, which ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The size test comes first so that the index stays inside the line. With key "pid", "pid=7"
    // gives "7", while "pids=7" and "pid" are passed over.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// A process of another user counts as alive: only its absence is certain.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

std::string holder_text(const Holder& holder) {
  std::string_view word = "other";
  for (const auto& [by, text] : kStartedByWords) {
    if (by == holder.started_by) {
      word = text;
    }
  }
  return fmt::format("pid={}\nstarted_by={}\n", holder.pid, word);
}

std::optional<Holder> parse_holder(std::string_view text) {
  const auto pid_text = value_of(text, "pid");
  const auto word = value_of(text, "started_by");
  if (!pid_text || !word) {
    return std::nullopt;
  }
  Holder holder;
  const auto* end = pid_text->data() + pid_text->size();
  // The number must fill the whole value: "12x" stops at the x and is refused. An empty or
  // overflowing number leaves the pid at its initial 0, which the second test refuses along with
  // negative ones.
  if (std::from_chars(pid_text->data(), end, holder.pid).ptr != end || holder.pid <= 0) {
    return std::nullopt;
  }
  for (const auto& [by, known] : kStartedByWords) {
    if (known == *word) {
      holder.started_by = by;
      return holder;
    }
  }
  return std::nullopt;
}

std::optional<Holder> holder(const fs::path& home) {
  auto text = platform::read_file(home / kHolderName);
  if (!text) {
    return std::nullopt;
  }
  auto found = parse_holder(*text);
  if (!found || !alive(found->pid)) {
    return std::nullopt;
  }
  return found;
}

HomeLock::HomeLock(FileLock home, std::optional<FileLock> outbound, fs::path record)
    : home_(std::move(home)), outbound_(std::move(outbound)), record_(std::move(record)) {}

// A moved-from optional would still have a value, so exchange empties the source; otherwise its
// destructor would remove the record of the lock that moved here.
HomeLock::HomeLock(HomeLock&& other) noexcept
    : home_(std::exchange(other.home_, std::nullopt)),
      outbound_(std::exchange(other.outbound_, std::nullopt)),
      record_(std::move(other.record_)) {}

HomeLock& HomeLock::operator=(HomeLock&& other) noexcept {
  if (this != &other) {
    // The home held so far is given up first, while record_ still names its own record.
    release();
    home_ = std::exchange(other.home_, std::nullopt);
    outbound_ = std::exchange(other.outbound_, std::nullopt);
    record_ = std::move(other.record_);
  }
  return *this;
}

HomeLock::~HomeLock() { release(); }

void HomeLock::release() {
  if (!home_) {
    return;
  }
  // The record goes while the lock is still held: the next holder writes its own only after
  // taking the lock.
  std::error_code ignored;
  // A failed removal is tolerated: once this process ends, the liveness check rejects the leftover
  // record.
  fs::remove(record_, ignored);
  outbound_.reset();
  home_.reset();
}

std::expected<std::variant<HomeLock, HomeLock::Busy>, std::error_code> HomeLock::take(
    const fs::path& home, StartedBy started_by, std::chrono::milliseconds record_wait) {
  auto taken = FileLock::try_lock(home / kHomeLockName, FileLock::Mode::kExclusive, 0600);
  if (!taken) {
    return std::unexpected(taken.error());
  }
  // An empty inner optional means the lock is held elsewhere, which is an answer and not an error.
  if (!*taken) {
    const auto until = std::chrono::steady_clock::now() + record_wait;
    // Read once before looking at the clock, so a wait of zero still reports a record that is
    // already there.
    auto found = holder(home);
    while (!found && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      found = holder(home);
    }
    return Busy{found};
  }
  const fs::path record = home / kHolderName;
  if (auto written = platform::write_private(record, holder_text(Holder{::getpid(), started_by}));
      !written) {
    log::event(spdlog::level::warn, "daemon", "cannot record the daemon holding the home",
               {log::field("error", written.error().message())});
  }
  // Failing to take it only means an MCP host may send from the outbox too.
  auto outbound = FileLock::try_lock(home / kOutboundLockName, FileLock::Mode::kExclusive, 0600);
  std::optional<FileLock> sole;
  if (outbound && *outbound) {
    sole = std::move(**outbound);
  }
  return HomeLock(std::move(**taken), std::move(sole), record);
}

}  // namespace parlox_client::daemon
