// The keychain that holds Agent seeds as generic passwords, behind the interface of the macOS
// keychain calls the key store needs (add, update, find, delete, open a keychain file) and
// their status codes. On this platform items are 0600 files in a 0700 directory under the
// user's data directory. `get` adds the desktop App's fallback to the real user's keychain.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace parlox_client::keychain {

// The keychain's status codes (the values the macOS Security framework uses).
using Status = std::int32_t;
inline constexpr Status kSuccess = 0;
inline constexpr Status kParam = -50;
inline constexpr Status kIo = -36;
inline constexpr Status kNotAvailable = -25291;
inline constexpr Status kNoSuchKeychain = -25294;
inline constexpr Status kDuplicateItem = -25299;
inline constexpr Status kItemNotFound = -25300;

// The keychain's own message for a status.
std::string message(Status status);

// Generic-password items identified by (service, account).
class Keychain {
 public:
  virtual ~Keychain() = default;

  // Adds an item; kDuplicateItem when one with the same service and account exists.
  virtual Status add(std::string_view service, std::string_view account, std::string_view data) = 0;
  // Replaces the data of an existing item; kItemNotFound when there is none.
  virtual Status update(std::string_view service, std::string_view account,
                        std::string_view data) = 0;
  virtual std::expected<std::string, Status> find(std::string_view service,
                                                  std::string_view account) const = 0;
  // Deletes an item; kItemNotFound when there is none.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
  // The keychain stored at `path` on its own (not the search list).
  virtual std::expected<std::unique_ptr<Keychain>, Status> open(
      const std::filesystem::path& path) const = 0;
};

// Items as files: <root>/<service>/<account>, directories 0700, files 0600, written through a
// temporary file, fsync and rename. Service and account must be plain names (no '/', not
// starting with '.'); anything else is kParam.
class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path root) : root_(std::move(root)) {}

  // The user's keychain: "parlox-keychain" under XDG_DATA_HOME when that is absolute, else
  // under HOME/.local/share; nothing when neither is known.
  static std::unique_ptr<FileKeychain> user_default();
  // Its folder for the user whose home is `user_home`, XDG_DATA_HOME read like above.
  static std::filesystem::path user_root(const std::filesystem::path& user_home);

  Status add(std::string_view service, std::string_view account, std::string_view data) override;
  Status update(std::string_view service, std::string_view account, std::string_view data) override;
  std::expected<std::string, Status> find(std::string_view service,
                                          std::string_view account) const override;
  Status remove(std::string_view service, std::string_view account) override;
  std::expected<std::unique_ptr<Keychain>, Status> open(
      const std::filesystem::path& path) const override;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::expected<std::filesystem::path, Status> item(std::string_view service,
                                                    std::string_view account) const;
  std::filesystem::path root_;
};

// The program that names the real user's login keychain under the desktop App.
inline constexpr std::string_view kSecurityProgram = "/usr/bin/security";

// The password of (service, account) from `keychain`. When the item is not found and the
// process runs under the desktop App (VEMO_DESKTOP_MANAGED exactly "1"), looks in the real
// user's login keychain: `security_program` "default-keychain -d user" run with HOME set to
// VEMO_WORKSPACE_USER_HOME names it, and only that keychain is searched. Errors are texts:
// the keychain's message for a status, "desktop user home is unavailable", "cannot locate the
// macOS user keychain", or the system's error when the program cannot be started.
std::expected<std::string, std::string> get(const Keychain& keychain, std::string_view service,
                                            std::string_view account,
                                            std::string_view security_program = kSecurityProgram);

}  // namespace parlox_client::keychain
