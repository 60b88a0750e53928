// The lock that makes one full daemon the only one serving a home: `parloxd.lock` in the home,
// held exclusively for the daemon's life, and beside it `parloxd.pid`, the holder's process id
// and how it was started, which a refused daemon and `status` read. The holder also takes the
// MCP host's lock `outbound-mcp.lock` when it is free: then no other process sends from the
// home's outbox while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "client/state/file_lock.hpp"

namespace parlox_client::daemon {

inline constexpr std::string_view kHomeLockName = "parloxd.lock";
inline constexpr std::string_view kHolderName = "parloxd.pid";
// Held by an MCP host while it runs the outbound-only daemon of its home in its own process.
inline constexpr std::string_view kOutboundLockName = "outbound-mcp.lock";

// How the daemon holding a home was started.
enum class StartedBy : std::uint8_t { kOther, kLoginService, kSupervisor };

struct Holder {
  pid_t pid = 0;
  StartedBy started_by = StartedBy::kOther;
  friend bool operator==(const Holder&, const Holder&) = default;
};

// The record's text ("pid=N\nstarted_by=WORD\n") and its reading; nothing for a text that is
// not a whole record.
[[nodiscard]] std::string holder_text(const Holder& holder);
[[nodiscard]] std::optional<Holder> parse_holder(std::string_view text);

// The holder of `home` as recorded, while its process lives: nothing without a record, with an
// unreadable one, or when the recorded process has ended (a daemon that was killed).
[[nodiscard]] std::optional<Holder> holder(const std::filesystem::path& home);

class HomeLock {
 public:
  // Another process holds the home; its record, when it could be read in time.
  struct Busy {
    std::optional<Holder> holder;
  };

  // Takes the home's lock without waiting (the home must exist), records `started_by` with this
  // process's id, then tries the MCP host's lock. When another process holds the home, waits
  // up to `record_wait` for its record (a holder writes it just after taking the lock) and
  // touches nothing. A record that cannot be written costs nothing but the record. The
  // operating system's error when a lock file cannot be opened or locked. Blocks briefly: call
  // it off the runtime's threads.
  [[nodiscard]] static std::expected<std::variant<HomeLock, Busy>, std::error_code> take(
      const std::filesystem::path& home, StartedBy started_by,
      std::chrono::milliseconds record_wait = std::chrono::seconds(2));

  HomeLock(HomeLock&& other) noexcept;
  HomeLock& operator=(HomeLock&& other) noexcept;
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;
  // Removes the record, then lets both locks go.
  ~HomeLock();

  // Whether the MCP host's lock is held too, so that this process alone sends from the home's
  // outbox.
  [[nodiscard]] bool sole_sender() const { return outbound_.has_value(); }

 private:
  HomeLock(FileLock home, std::optional<FileLock> outbound, std::filesystem::path record);
  void release();

  std::optional<FileLock> home_;
  std::optional<FileLock> outbound_;
  std::filesystem::path record_;
};

}  // namespace parlox_client::daemon
