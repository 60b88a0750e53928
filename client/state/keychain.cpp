/*
 * Stores passwords as one file per (service, account) and looks them up, with a second lookup in
 * the desktop user's keychain. Every `FileKeychain` operation on an item first goes through
 * `item`, which checks both names and builds the path, and file errors are then mapped to keychain
 * statuses. `get` asks the given keychain first and turns to `get_from_user_keychain` just for a
 * missing item under the desktop App. Statuses become text through `message` at that outer level.
 */
#include "client/state/keychain.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "client/state/platform.hpp"

namespace parlox_client::keychain {
namespace {

namespace fs = std::filesystem;

// Item names become file names: refuse anything that could leave the keychain directory.
bool plain_name(std::string_view s) {
  // Refusing a leading dot covers "." and ".." as well as hidden names, while "a.b" passes. The
  // explicit length 2 makes the NUL byte part of the search set; a NUL inside a name would cut the
  // path short at the system call.
  return !s.empty() && s.size() <= 255 && !s.starts_with('.') &&
         s.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The distinction steers `get`: a missing file allows its fallback, whereas a file that exists but
// cannot be read becomes kIo and is reported as such.
Status status_of(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory ? kItemNotFound : kIo;
}

// A variable that is set but empty yields an empty string, not nullopt.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == '"') {
    s.remove_suffix(1);
  }
  return s;
}

// The real user's login keychain under the desktop App, whose daemon may run with another
// HOME.
std::expected<std::string, std::string> get_from_user_keychain(const Keychain& keychain,
                                                               std::string_view service,
                                                               std::string_view account,
                                                               std::string_view program) {
  const auto user_home = env("VEMO_WORKSPACE_USER_HOME");
  if (!user_home) {
    return std::unexpected("desktop user home is unavailable");
  }
  auto out = platform::command(std::string(program))
                 .args({"default-keychain", "-d", "user"})
                 .env("HOME", *user_home)
                 .output();
  // No output means the program could not be run, and the system's error is passed on; a run that
  // ends unsuccessfully gets the fixed text below.
  if (!out) {
    return std::unexpected(out.error().message());
  }
  if (!out->success()) {
    return std::unexpected("cannot locate the macOS user keychain");
  }
  if (platform::utf8_lossy(out->out) != out->out) {
    return std::unexpected("invalid utf-8 sequence in the keychain path");
  }
  // Blanks go first, because the quotes are at the ends just after that: an indented `"/a/b"`
  // followed by a newline becomes /a/b.
  const fs::path path(trim_quotes(platform::trim_space(out->out)));
  // Opens the named keychain as a separate object, so the lookup below does not touch the one
  // passed in.
  auto user = keychain.open(path);
  if (!user) {
    return std::unexpected(message(user.error()));
  }
  auto data = (*user)->find(service, account);
  if (!data) {
    return std::unexpected(message(data.error()));
  }
  return *data;
}

}  // namespace

std::string message(Status status) {
  switch (status) {
    case kSuccess:
      return "No error.";
    case kParam:
      return "One or more parameters passed to a function were not valid.";
    case kIo:
      return "I/O error.";
    case kNotAvailable:
      return "No keychain is available. You may need to restart your computer.";
    case kNoSuchKeychain:
      return "The specified keychain could not be found.";
    case kDuplicateItem:
      return "The specified item already exists in the keychain.";
    case kItemNotFound:
      return "The specified item could not be found in the keychain.";
    // A status without a text of its own shows its number: 5 gives "OSStatus 5".
    default:
      return fmt::format("OSStatus {}", status);
  }
}

namespace {

// A relative value is treated as unset, since the store's location would otherwise depend on the
// current directory.
std::optional<fs::path> xdg_data_home() {
  if (const auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  return std::nullopt;
}

// Shared by `user_default` and `user_root`, which have to agree on the folder.
constexpr std::string_view kUserFolder = "parlox-keychain";

}  // namespace

std::unique_ptr<FileKeychain> FileKeychain::user_default() {
  fs::path data;
  if (auto xdg = xdg_data_home()) {
    data = std::move(*xdg);
  } else if (const auto home = platform::home_var()) {
    data = fs::path(*home) / ".local/share";
  } else {
    // Callers must check for null: there is no fallback location when neither variable gives one.
    return nullptr;
  }
  return std::make_unique<FileKeychain>(data / kUserFolder);
}

// For /home/ann this gives /home/ann/.local/share/parlox-keychain; with XDG_DATA_HOME at /data it
// gives /data/parlox-keychain and `user_home` plays no part.
fs::path FileKeychain::user_root(const fs::path& user_home) {
  return xdg_data_home().value_or(user_home / ".local/share") / kUserFolder;
}

std::expected<fs::path, Status> FileKeychain::item(std::string_view service,
                                                   std::string_view account) const {
  // Both names are checked before joining, because an absolute part such as "/etc" would replace
  // `root_` altogether and ".." would climb out of it.
  if (!plain_name(service) || !plain_name(account)) {
    return std::unexpected(kParam);
  }
  return root_ / service / account;
}

Status FileKeychain::add(std::string_view service, std::string_view account,
                         std::string_view data) {
  auto path = item(service, account);
  if (!path) {
    return path.error();
  }
  // The parent is the service's folder under the root, which has to exist before the first item of
  // that service can be written.
  if (!create_private_dir(path->parent_path())) {
    return kIo;
  }
  auto written = platform::write_private_new(*path, data);
  if (!written) {
    return kIo;
  }
  // The duplicate is reported by the write itself, so no separate existence check has to come
  // before it.
  return *written == platform::Written::kExisted ? kDuplicateItem : kSuccess;
}

Status FileKeychain::update(std::string_view service, std::string_view account,
                            std::string_view data) {
  auto path = item(service, account);
  if (!path) {
    return path.error();
  }
  std::error_code ec;
  // Checked first so that an update does not store an item that was not added before.
  if (!fs::is_regular_file(*path, ec)) {
    // A missing file may be reported with or without an error code, and both mean kItemNotFound,
    // as does a directory in its place. Other errors, such as a denied search of the folder,
    // become kIo.
    return ec && ec != std::errc::no_such_file_or_directory ? kIo : kItemNotFound;
  }
  return platform::write_private(*path, data) ? kSuccess : kIo;
}

std::expected<std::string, Status> FileKeychain::find(std::string_view service,
                                                      std::string_view account) const {
  auto path = item(service, account);
  if (!path) {
    return std::unexpected(path.error());
  }
  auto data = platform::read_file(*path);
  if (!data) {
    return std::unexpected(status_of(data.error()));
  }
  return std::move(*data);
}

Status FileKeychain::remove(std::string_view service, std::string_view account) {
  auto path = item(service, account);
  if (!path) {
    return path.error();
  }
  std::error_code ec;
  if (fs::remove(*path, ec)) {
    return kSuccess;
  }
  // `fs::remove` returns false without an error when nothing was there, hence the second branch.
  return ec ? status_of(ec) : kItemNotFound;
}

std::expected<std::unique_ptr<Keychain>, Status> FileKeychain::open(const fs::path& path) const {
  std::error_code ec;
  // A path that is missing, or is a file instead of a directory, is no keychain here.
  if (path.empty() || !fs::is_directory(path, ec)) {
    return std::unexpected(kNoSuchKeychain);
  }
  return std::make_unique<FileKeychain>(path);
}

std::expected<std::string, std::string> get(const Keychain& keychain, std::string_view service,
                                            std::string_view account,
                                            std::string_view security_program) {
  auto found = keychain.find(service, account);
  if (found) {
    return *found;
  }
  // Other failures end the lookup, so that an unreadable item is not hidden by a different
  // password from the user's keychain.
  if (found.error() != kItemNotFound) {
    return std::unexpected(message(found.error()));
  }
  // An unset variable compares unequal to "1", as do values such as "true" or "", so these skip
  // the fallback.
  if (env("VEMO_DESKTOP_MANAGED") == "1") {
    return get_from_user_keychain(keychain, service, account, security_program);
  }
  return std::unexpected(message(kItemNotFound));
}

}  // namespace parlox_client::keychain
