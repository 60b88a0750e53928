// The attachment shelf (a per-Agent, content-addressed store of attachment bytes under its
// archive directory) and the preparation of local files for sending: count and size limits,
// refused credential locations, a credential scan of text files, safe names and MIME types.
// Everything here is synchronous file work; asynchronous callers run it on the blocking pool.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace parlox_client::attachments {

inline constexpr std::size_t kMaxFiles = 20;
inline constexpr std::uint64_t kMaxFileBytes = 20971520;  // 20 MiB

using Digest = std::array<std::uint8_t, 32>;

// One file ready to be sent.
struct Outgoing {
  std::string name;  // safe_name of the file's name
  std::string mime;
  std::string bytes;
  friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

// Why files are not sent. The tool surface reports kLimit as "attachment_limit" and
// kCredential as "credential_detected".
struct Refusal {
  enum class Kind : std::uint8_t { kLimit, kCredential, kUnreadable };
  Kind kind;
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// <home>/archive/<agent>/attachments: one file per kept attachment, named by the lower-case hex
// SHA-256 of its bytes; ".partial" while being written.
class Shelf {
 public:
  // Only composes the path; nothing is created.
  Shelf(const std::filesystem::path& home, std::string_view agent);

  const std::filesystem::path& dir() const { return dir_; }

  // The kept bytes when they have exactly the expected size and digest; nothing otherwise
  // (a mismatching file stays on the shelf). Never fails.
  std::optional<std::string> find(const Digest& digest, std::uint64_t size) const;

  // Keeps the bytes unless a file of their digest already exists. Failures are logged as a
  // warning, never returned; a partial file left behind is replaced by the next keep.
  void keep(std::string_view bytes) const;

  // Removes files (".partial" ones included) modified strictly more than `max_age` ago;
  // entries modified in the future, directories and unreadable entries stay. Returns how many
  // were removed. Never fails.
  std::size_t sweep(std::chrono::seconds max_age) const;

 private:
  std::filesystem::path dir_;
};

// Reads the files an agent chose to send, in the given order, or the first refusal: more than
// 20 paths; a relative or unresolvable path; a path (links resolved) inside the client's home
// or one of the credential locations under the user's home; not a regular file; or a refusal
// of `load`, whose kUnreadable messages are wrapped as "cannot read {path}: {message}".
// Messages show each path as the caller passed it.
[[nodiscard]] std::expected<std::vector<Outgoing>, Refusal> read_for_sending(
    const std::vector<std::string>& paths, const std::filesystem::path& client_home,
    const std::optional<std::filesystem::path>& user_home);

// The non-empty regular files a runtime left in the folder `dir` below `base` (links,
// directories and empty files are skipped), sorted by name, or the first refusal (more than 20
// files, one of `load`'s, or kUnreadable "{dir}: not a folder; a link there is not followed"
// when `dir` or a folder on the way to it is a link or a file). A missing folder, or one that
// cannot be listed, gives an empty list. `dir` is opened from `base` without following a link
// in any component, and each file is checked again on its opened descriptor, so an entry
// swapped for a link after the listing is refused rather than followed.
[[nodiscard]] std::expected<std::vector<Outgoing>, Refusal> read_outbox(
    const std::filesystem::path& base, const std::filesystem::path& dir);

// One file as `Outgoing`: refused when `size` (or what was read) exceeds 20 MiB, when `size`
// is 0, when it cannot be read ("{name}: {reason}"), or when its UTF-8 text holds a credential.
[[nodiscard]] std::expected<Outgoing, Refusal> load(const std::filesystem::path& path,
                                                    std::string_view name, std::uint64_t size);

// True only for a regular file `path` below `base` (no link followed in any component below
// `base`) of exactly `size` bytes whose SHA-256 is `digest`; every failure is false.
bool verified_copy(const std::filesystem::path& base, const std::filesystem::path& path,
                   const Digest& digest, std::uint64_t size);

// Creates `path` exclusively with mode 0600 (an existing file or link there is an error) and
// writes the bytes; nothing is synced.
[[nodiscard]] std::expected<void, std::error_code> write_private(const std::filesystem::path& path,
                                                                 std::string_view bytes);

// The MIME type for the name's extension (after the last '.', ASCII case-insensitive);
// "application/octet-stream" for unknown, missing or empty extensions.
std::string_view mime_of(std::string_view name);

// The name with '/', ':', '\\' and control characters replaced by '_', trimmed of white space,
// stripped of leading dots and cut to 120 characters; "file" when nothing is left.
std::string safe_name(std::string_view name);

// Two lower-case hex digits per byte.
std::string hex(std::string_view bytes);

// SHA-256 of the bytes.
Digest sha256(std::string_view bytes);

}  // namespace parlox_client::attachments
