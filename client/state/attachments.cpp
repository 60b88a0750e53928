#include "client/state/attachments.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "client/state/confined.hpp"
#include "client/state/leaks.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "client/state/write_fully.hpp"

namespace parlox_client::attachments {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModule = "parlox_client::attachments";

constexpr std::array<std::string_view, 25> kCredentialPaths = {
    ".parlox",
    ".ssh",
    ".aws",
    ".kube",
    ".gnupg",
    ".docker",
    ".netrc",
    ".npmrc",
    ".pypirc",
    ".git-credentials",
    ".config/gh",
    ".config/gcloud",
    ".config/google-chrome",
    ".config/chromium",
    ".mozilla",
    ".codex",
    ".claude",
    ".codebuddy",
    ".hermes",
    "Library/Keychains",
    "Library/Cookies",
    "Library/Safari",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/Firefox",
    "Library/Application Support/Microsoft Edge",
};

struct MimeEntry {
  std::string_view ext;
  std::string_view mime;
};
constexpr MimeEntry kMimes[] = {
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"diff", "text/x-diff"},
    {"patch", "text/x-diff"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"yml", "application/yaml"},
    {"yaml", "application/yaml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

std::error_code last_error() { return {errno, std::system_category()}; }

// Reads at most `limit` bytes from `fd`.
std::expected<std::string, std::error_code> read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min<std::uint64_t>(sizeof(buf), limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool is_utf8(std::string_view bytes) { return platform::utf8_lossy(bytes) == bytes; }

Refusal too_large(std::string_view name) {
  return {Refusal::Kind::kLimit,
          fmt::format("{} is larger than the {} byte limit", name, kMaxFileBytes)};
}

// The checks of `load` that need only the size from the metadata; they come before any read,
// so that a file too large or empty is refused as such even when it could not be read.
std::optional<Refusal> size_refusal(std::string_view name, std::uint64_t size) {
  if (size > kMaxFileBytes) {
    return too_large(name);
  }
  if (size == 0) {
    return Refusal{Refusal::Kind::kUnreadable, fmt::format("{} is empty", name)};
  }
  return std::nullopt;
}

Refusal read_failure(std::string_view name, std::string_view why) {
  return {Refusal::Kind::kUnreadable, fmt::format("{}: {}", name, why)};
}

// The rest of `load` once the file is open: read it (the file may have grown since its size
// was checked), scan text for credentials, name it.
std::expected<Outgoing, Refusal> read_opened(int fd, std::string_view name) {
  auto bytes = read_up_to(fd, kMaxFileBytes + 1);
  if (!bytes) {
    return std::unexpected(read_failure(name, bytes.error().message()));
  }
  if (bytes->size() > kMaxFileBytes) {
    return std::unexpected(too_large(name));
  }
  if (is_utf8(*bytes)) {
    if (auto kind = leaks::find(*bytes)) {
      log::event(spdlog::level::err, kModule,
                 "a credential was found in a file about to be sent; it was withheld",
                 {log::field("kind", *kind), log::field("file", name)});
      return std::unexpected(Refusal{
          Refusal::Kind::kCredential,
          fmt::format("{} looks like it contains a credential; it will not be sent", name)});
    }
  }
  std::string safe = safe_name(name);
  std::string mime(mime_of(safe));
  return Outgoing{std::move(safe), std::move(mime), std::move(*bytes)};
}

// Opens a file for reading without following a link in its last component and returns the
// descriptor with its metadata; a non-regular file is refused with "not a regular file".
struct Opened {
  Fd fd;
  std::uint64_t size;
};
std::expected<Opened, std::string> open_regular(int dirfd, const char* path) {
  Fd fd(::openat(dirfd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(last_error().message());
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(last_error().message());
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("not a regular file"));
  }
  return Opened{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// `load` of a regular file whose metadata was read already (`size`): the size checks, then
// the open (the descriptor decides: what is read must still be a regular file) and the read.
std::expected<Outgoing, Refusal> load_at(int dirfd, const char* path, std::string_view name,
                                         std::uint64_t size) {
  if (auto refused = size_refusal(name, size)) {
    return std::unexpected(std::move(*refused));
  }
  auto opened = open_regular(dirfd, path);
  if (!opened) {
    return std::unexpected(read_failure(name, opened.error()));
  }
  return read_opened(opened->fd.get(), name);
}

bool inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) {
      break;  // a trailing separator
    }
    if (p == path.end() || *p != *d) {
      return false;
    }
  }
  return true;
}

fs::path canonical_or_as_is(const fs::path& p) {
  auto real = platform::real_path(p);
  return real ? *real : p;
}

Refusal cannot_read(std::string_view path, std::string_view why) {
  return {Refusal::Kind::kUnreadable, fmt::format("cannot read {}: {}", path, why)};
}

}  // namespace

Digest sha256(std::string_view bytes) {
  Digest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return d;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Shelf::Shelf(const fs::path& home, std::string_view agent)
    : dir_(home / "archive" / fs::path(std::string(agent)) / "attachments") {}

std::optional<std::string> Shelf::find(const Digest& digest, std::uint64_t size) const {
  const std::string name =
      hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  Fd fd(::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  auto bytes = read_up_to(fd.get(), size + 1);
  if (!bytes || bytes->size() != size || sha256(*bytes) != digest) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

void Shelf::keep(std::string_view bytes) const {
  const Digest d = sha256(bytes);
  const fs::path path =
      dir_ / hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    return;
  }
  fs::path partial = path;
  partial += ".partial";
  auto fail = [](const std::error_code& ec) {
    log::event(spdlog::level::warn, kModule, "could not keep a local copy of an attachment",
               {log::field("error", ec.message())});
  };
  if (auto made = create_private_dir(dir_); !made) {
    return fail(made.error());
  }
  ::unlink(partial.c_str());
  if (auto written = write_private(partial, bytes); !written) {
    return fail(written.error());
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    return fail(last_error());
  }
}

std::size_t Shelf::sweep(std::chrono::seconds max_age) const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    return 0;
  }
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) {
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now) {
      continue;
    }
    // Compared in whole seconds and a remainder, so a "forever" age cannot overflow.
    const auto elapsed = now - modified;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const bool older = whole > max_age || (whole == max_age && elapsed > whole);
    if (older && ::unlink(it->path().c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

std::expected<std::vector<Outgoing>, Refusal> read_for_sending(
    const std::vector<std::string>& paths, const fs::path& client_home,
    const std::optional<fs::path>& user_home) {
  if (paths.size() > kMaxFiles) {
    return std::unexpected(Refusal{Refusal::Kind::kLimit,
                                   fmt::format("a message can carry at most {} files", kMaxFiles)});
  }
  std::vector<fs::path> refused{canonical_or_as_is(client_home)};
  if (user_home) {
    for (std::string_view rel : kCredentialPaths) {
      refused.push_back(canonical_or_as_is(*user_home / rel));
    }
  }
  std::vector<Outgoing> out;
  for (const std::string& given : paths) {
    const fs::path path(given);
    if (!path.is_absolute()) {
      return std::unexpected(cannot_read(given, "the path must be absolute"));
    }
    auto real = platform::real_path(path);
    if (!real) {
      return std::unexpected(cannot_read(given, real.error().message()));
    }
    for (const fs::path& dir : refused) {
      if (inside(*real, dir)) {
        return std::unexpected(
            Refusal{Refusal::Kind::kCredential,
                    fmt::format("{} is in a directory that holds credentials; it will not be sent",
                                given)});
      }
    }
    struct stat st{};
    if (::stat(real->c_str(), &st) != 0) {
      return std::unexpected(cannot_read(given, last_error().message()));
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(cannot_read(given, "not a regular file"));
    }
    const std::string name = platform::utf8_lossy(real->filename().native());
    // Opened without following links, so what is read is what was checked above.
    auto one = load_at(AT_FDCWD, real->c_str(), name, static_cast<std::uint64_t>(st.st_size));
    if (!one) {
      if (one.error().kind == Refusal::Kind::kUnreadable) {
        return std::unexpected(cannot_read(given, one.error().message));
      }
      return std::unexpected(std::move(one.error()));
    }
    out.push_back(std::move(*one));
  }
  return out;
}

std::expected<std::vector<Outgoing>, Refusal> read_outbox(const fs::path& base,
                                                          const fs::path& dir) {
  auto dirfd = confined::open_dir(base, dir, confined::Make::kNone);
  if (!dirfd) {
    if (dirfd.error().refused) {
      return std::unexpected(read_failure(platform::utf8_lossy(dir.native()),
                                          "not a folder; a link there is not followed"));
    }
    return std::vector<Outgoing>{};
  }
  struct Entry {
    std::string raw;
    std::string name;
    std::uint64_t size;
  };
  std::vector<Entry> kept;
  {
    DIR* listing = ::fdopendir(::dup(dirfd->get()));
    if (listing == nullptr) {
      return std::vector<Outgoing>{};
    }
    while (const dirent* e = ::readdir(listing)) {
      const std::string raw = e->d_name;
      if (raw == "." || raw == "..") {
        continue;
      }
      struct stat st{};
      if (::fstatat(dirfd->get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || st.st_size <= 0) {
        continue;
      }
      kept.push_back({raw, platform::utf8_lossy(raw), static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(listing);
  }
  if (kept.size() > kMaxFiles) {
    return std::unexpected(Refusal{
        Refusal::Kind::kLimit,
        fmt::format("{} files were left for delivery; the limit is {}", kept.size(), kMaxFiles)});
  }
  std::sort(kept.begin(), kept.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::vector<Outgoing> out;
  for (const Entry& e : kept) {
    // The entry may have been replaced since it was listed: the descriptor decides.
    auto one = load_at(dirfd->get(), e.raw.c_str(), e.name, e.size);
    if (!one) {
      return std::unexpected(std::move(one.error()));
    }
    out.push_back(std::move(*one));
  }
  return out;
}

std::expected<Outgoing, Refusal> load(const fs::path& path, std::string_view name,
                                      std::uint64_t size) {
  if (auto refused = size_refusal(name, size)) {
    return std::unexpected(std::move(*refused));
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(read_failure(name, last_error().message()));
  }
  return read_opened(fd.get(), name);
}

bool verified_copy(const fs::path& base, const fs::path& path, const Digest& digest,
                   std::uint64_t size) {
  auto opened = confined::open_file(base, path);
  struct stat st{};
  if (!opened || ::fstat(opened->get(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) != size) {
    return false;
  }
  auto bytes = read_up_to(opened->get(), size + 1);
  return bytes && bytes->size() == size && sha256(*bytes) == digest;
}

std::expected<void, std::error_code> write_private(const fs::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected(last_error());
  }
  if (auto written = platform::write_fully(fd.get(), bytes); !written) {
    return std::unexpected(std::error_code(written.error(), std::system_category()));
  }
  return {};
}

std::string_view mime_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (const MimeEntry& m : kMimes) {
    if (m.ext == ext) {
      return m.mime;
    }
  }
  return "application/octet-stream";
}

std::string safe_name(std::string_view name) {
  const std::string text = platform::utf8_lossy(name);
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7f) {
      replaced.push_back('_');
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      replaced.push_back('_');  // U+0080..U+009F
      ++i;
    } else {
      replaced.push_back(static_cast<char>(c));
    }
  }
  std::string_view trimmed = platform::trim_space(replaced);
  while (!trimmed.empty() && trimmed.front() == '.') {
    trimmed.remove_prefix(1);
  }
  // Keep 120 scalar values: count lead bytes.
  std::size_t chars = 0;
  std::size_t end = 0;
  for (; end < trimmed.size(); ++end) {
    if ((static_cast<unsigned char>(trimmed[end]) & 0xc0) != 0x80) {
      if (chars == 120) {
        break;
      }
      ++chars;
    }
  }
  std::string out(trimmed.substr(0, end));
  return out.empty() ? std::string("file") : out;
}

}  // namespace parlox_client::attachments
