// The key store: where each Agent's Ed25519 seed lives (a keychain item or a 0600 file under
// <home>/keys) and the short reference text that names it ("keychain:<service>/<account>" or
// "file:<stem>"). Loading checks that the seed's kid equals the name it was found under.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/state/error.hpp"
#include "client/state/keychain.hpp"
#include "proto/keys.hpp"

namespace parlox_client::keys {

// 1 to 64 bytes of A-Z, a-z, 0-9, '.', '_' and '-', not beginning with '.'.
bool valid_name(std::string_view name);

// What a pending key's name adds to its kid. A kid is base64url, so it never holds a '.'.
inline constexpr std::string_view kPendingSuffix = ".pending";

// The reference a pending reference settles under (the suffix dropped), or nothing when
// `pending` does not end in the suffix.
std::optional<std::string> final_reference(std::string_view pending);

struct FileLocation {
  std::string stem;
  friend bool operator==(const FileLocation&, const FileLocation&) = default;
};
struct KeychainLocation {
  std::string service;
  std::string account;
  friend bool operator==(const KeychainLocation&, const KeychainLocation&) = default;
};
using Location = std::variant<KeychainLocation, FileLocation>;

// Parses a key reference; anything but "file:<name>" or "keychain:<name>/<name>" fails with
// "unknown key reference {:?}".
[[nodiscard]] std::expected<Location, error::Error> locate(std::string_view reference);

class KeyStore {
 public:
  // A file store over `dir` (<home>/keys). `keychain` serves keychain references; by default
  // the user's keychain. `security_program` is the program the desktop fallback runs.
  explicit KeyStore(std::filesystem::path dir, std::shared_ptr<keychain::Keychain> keychain = {},
                    std::string security_program = std::string(keychain::kSecurityProgram));

  const std::filesystem::path& dir() const { return dir_; }
  const std::optional<std::string>& service() const { return service_; }

  // This store saving new keys in the keychain under `service`; a service that breaks the
  // name rule fails with "bad keychain service name {:?}".
  [[nodiscard]] std::expected<KeyStore, error::Error> with_keychain(std::string_view service) const;

  // The key a reference names, read afresh. Fails with "cannot read key {name}: {why}",
  // "key {name} is damaged" (not 32 bytes of unpadded base64url) or "key {name} does not match
  // its name" (its kid differs from the account or stem).
  [[nodiscard]] std::expected<parlox_proto::keys::SigningKey, error::Error> load(
      std::string_view reference) const;

  // Stores the key under its kid and returns its reference. A keychain store replaces an
  // existing item. A file store writes <dir>/<kid>.ed25519 (0600, in a 0700 directory) through a
  // temporary file; when that file already exists it succeeds only if the file holds the same
  // seed. Failures: "cannot save key {kid}: {why}".
  [[nodiscard]] std::expected<std::string, error::Error> save(
      const parlox_proto::keys::SigningKey& key) const;

  // Deletes what the reference names; a missing item or file counts as done. Failures:
  // "cannot delete key {name}: {why}".
  [[nodiscard]] std::expected<void, error::Error> remove(std::string_view reference) const;

  // As `save`, but under the key's pending name (its kid with kPendingSuffix, which no kid
  // can take), so that the key of a registration still under way is never taken for an
  // Agent's. Returns the pending reference; `final_reference` gives the one it settles under.
  [[nodiscard]] std::expected<std::string, error::Error> save_pending(
      const parlox_proto::keys::SigningKey& key) const;
  // The reference `save_pending` gives for `key`, known before it is saved.
  std::string pending_reference(const parlox_proto::keys::SigningKey& key) const;

  // Moves the key a pending reference names to its final name: a file is renamed in one
  // step; a keychain item is copied, then the pending one deleted. A pending key that is no
  // longer there counts as moved, so an interrupted move is finished by running it again.
  // Failures: "not a pending key reference {:?}", "cannot move key {name}: {why}".
  [[nodiscard]] std::expected<void, error::Error> settle(std::string_view pending) const;

 private:
  std::filesystem::path key_file(std::string_view stem) const;
  keychain::Keychain* keychain() const;
  std::string reference_of(std::string_view name) const;
  std::expected<std::string, error::Error> save_as(const parlox_proto::keys::SigningKey& key,
                                                   std::string_view name) const;

  std::filesystem::path dir_;
  std::optional<std::string> service_;
  std::shared_ptr<keychain::Keychain> keychain_;
  std::string security_program_;
};

}  // namespace parlox_client::keys
