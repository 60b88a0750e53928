/*
 * Stores signing keys as base64url seeds, either in files under one directory or as keychain
 * items, and names each by a text reference. Saving returns such a reference; loading, settling
 * and removing parse it with locate and choose the storage from its prefix. A key can first be
 * saved under a pending name and later moved by settle to its final name, the key's kid. Loading
 * checks that the seed found really produces the kid in the name. Settling and removing treat an
 * absent item as done, so both can be repeated.
 */
#include "client/state/keys.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "client/state/platform.hpp"
#include "proto/base64url.hpp"

namespace parlox_client::keys {
namespace {

namespace fs = std::filesystem;
using error::Error;
using parlox_proto::keys::SigningKey;

constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kKeychainPrefix = "keychain:";
constexpr std::string_view kSuffix = ".ed25519";

Error unknown(std::string_view reference) {
  return Error::keys(fmt::format("unknown key reference {}", platform::debug_quoted(reference)));
}

// The seed a stored text encodes, or nothing when the text is damaged.
std::optional<parlox_proto::keys::Seed> seed_of(std::string_view text) {
  const auto bytes = parlox_proto::base64url::decode(platform::trim_space(text));
  // The length check also guards the copy below, which writes into a fixed-size seed.
  if (!bytes || bytes->size() != 32) {
    return std::nullopt;
  }
  parlox_proto::keys::Seed seed;
  std::ranges::copy(*bytes, seed.begin());
  return seed;
}

std::string seed_text(const SigningKey& key) { return parlox_proto::base64url::encode(key.seed()); }

// The lossy conversion changes the text exactly when it has to replace something, so equality
// means the input was already valid.
bool valid_utf8(std::string_view s) { return platform::utf8_lossy(s) == s; }

}  // namespace

// Works on the text alone and does not check the rest of the reference; settle passes the result
// through locate for that.
std::optional<std::string> final_reference(std::string_view pending) {
  if (!pending.ends_with(kPendingSuffix)) {
    return std::nullopt;
  }
  return std::string(pending.substr(0, pending.size() - kPendingSuffix.size()));
}

// Names become file names and keychain accounts, so '/' and a leading '.' are refused: neither
// ".." nor "a/b" passes, and a key file stays directly inside its directory. The limit of 64 bytes
// covers the whole name, including a pending suffix.
bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && !name.starts_with('.') &&
         std::ranges::all_of(name, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
         });
}

// A known prefix with a bad name falls through to the same error as an unknown prefix, so callers
// see one failure for every malformed reference.
std::expected<Location, Error> locate(std::string_view reference) {
  if (reference.starts_with(kFilePrefix)) {
    const std::string_view stem = reference.substr(kFilePrefix.size());
    if (valid_name(stem)) {
      return FileLocation{std::string(stem)};
    }
  } else if (reference.starts_with(kKeychainPrefix)) {
    const std::string_view rest = reference.substr(kKeychainPrefix.size());
    const std::size_t slash = rest.find('/');
    // Only the first slash separates service and account. In "keychain:a/b/c" the service is "a"
    // and the account "b/c", which valid_name rejects because of its slash.
    if (slash != std::string_view::npos && valid_name(rest.substr(0, slash)) &&
        valid_name(rest.substr(slash + 1))) {
      return KeychainLocation{std::string(rest.substr(0, slash)),
                              std::string(rest.substr(slash + 1))};
    }
  }
  return std::unexpected(unknown(reference));
}

// Without a given keychain the user's default is taken, and that may be null when no data
// directory is known. Construction still succeeds; keychain operations then fail with
// kNotAvailable, while file keys keep working.
KeyStore::KeyStore(fs::path dir, std::shared_ptr<keychain::Keychain> keychain,
                   std::string security_program)
    : dir_(std::move(dir)),
      keychain_(keychain
                    ? std::move(keychain)
                    : std::shared_ptr<keychain::Keychain>(keychain::FileKeychain::user_default())),
      security_program_(std::move(security_program)) {}

keychain::Keychain* KeyStore::keychain() const { return keychain_.get(); }

fs::path KeyStore::key_file(std::string_view stem) const {
  return dir_ / (std::string(stem) + std::string(kSuffix));
}

// Returns a changed copy and leaves this store as it was. The service decides only where new keys
// are saved; existing references keep their own storage and service, so a store set up this way
// can still load "file:" keys.
std::expected<KeyStore, Error> KeyStore::with_keychain(std::string_view service) const {
  if (!valid_name(service)) {
    return std::unexpected(
        Error::keys(fmt::format("bad keychain service name {}", platform::debug_quoted(service))));
  }
  KeyStore store = *this;
  store.service_ = std::string(service);
  return store;
}

std::expected<SigningKey, Error> KeyStore::load(std::string_view reference) const {
  auto location = locate(reference);
  if (!location) {
    return std::unexpected(location.error());
  }
  std::string name;
  std::string text;
  if (const auto* kc = std::get_if<KeychainLocation>(&*location)) {
    name = kc->account;
    auto data = keychain() ? keychain::get(*keychain(), kc->service, kc->account, security_program_)
                           : std::unexpected(keychain::message(keychain::kNotAvailable));
    if (!data) {
      return std::unexpected(
          Error::keys(fmt::format("cannot read key {}: {}", name, data.error())));
    }
    // Text that is not UTF-8 is replaced by an empty one, which cannot hold 32 bytes, so the key
    // is reported as damaged further down. The file branch reports a read error instead.
    text = valid_utf8(*data) ? std::move(*data) : std::string();
  } else {
    name = std::get<FileLocation>(*location).stem;
    auto data = platform::read_file(key_file(name));
    if (!data) {
      return std::unexpected(
          Error::keys(fmt::format("cannot read key {}: {}", name, data.error().message())));
    }
    if (!valid_utf8(*data)) {
      return std::unexpected(
          Error::keys(fmt::format("cannot read key {}: stream did not contain valid UTF-8", name)));
    }
    text = std::move(*data);
  }
  const auto seed = seed_of(text);
  if (!seed) {
    return std::unexpected(Error::keys(fmt::format("key {} is damaged", name)));
  }
  SigningKey key = SigningKey::from_seed(*seed);
  // Catches a seed stored under another key's name. A pending name carries a suffix after the kid
  // and does not match either, so a pending key has to be settled before it can be loaded.
  if (key.kid() != name) {
    return std::unexpected(Error::keys(fmt::format("key {} does not match its name", name)));
  }
  return key;
}

std::string KeyStore::reference_of(std::string_view name) const {
  return service_ ? fmt::format("{}{}/{}", kKeychainPrefix, *service_, name)
                  : fmt::format("{}{}", kFilePrefix, name);
}

std::string KeyStore::pending_reference(const SigningKey& key) const {
  return reference_of(key.kid() + std::string(kPendingSuffix));
}

std::expected<std::string, Error> KeyStore::save(const SigningKey& key) const {
  return save_as(key, key.kid());
}

std::expected<std::string, Error> KeyStore::save_pending(const SigningKey& key) const {
  return save_as(key, key.kid() + std::string(kPendingSuffix));
}

// Shared by final and pending saves; errors mention the kid, without the pending suffix. The two
// storages treat an occupied name differently: a keychain item is overwritten, a file is kept and
// must already hold the same seed.
std::expected<std::string, Error> KeyStore::save_as(const SigningKey& key,
                                                    std::string_view name) const {
  const std::string kid = key.kid();
  const std::string text = seed_text(key);
  const auto fail = [&kid](std::string_view why) {
    return std::unexpected(Error::keys(fmt::format("cannot save key {}: {}", kid, why)));
  };
  if (service_) {
    if (!keychain()) {
      return fail(keychain::message(keychain::kNotAvailable));
    }
    keychain::Status status = keychain()->add(*service_, name, text);
    if (status == keychain::kDuplicateItem) {
      status = keychain()->update(*service_, name, text);
    }
    if (status != keychain::kSuccess) {
      return fail(keychain::message(status));
    }
    return reference_of(name);
  }
  if (auto made = create_private_dir(dir_); !made) {
    return fail(made.error().message());
  }
  const fs::path file = key_file(name);
  // The trailing newline is harmless on reading, because seed_of trims the text before decoding.
  auto written = platform::write_private_new(file, text + "\n");
  if (!written) {
    return fail(written.error().message());
  }
  if (*written == platform::Written::kExisted) {
    // A file left by an earlier attempt counts only when it already holds this very key;
    // anything else would silently lose the new seed.
    auto existing = platform::read_file(file);
    if (!existing) {
      return fail(existing.error().message());
    }
    // A damaged file gives an empty optional, which never equals a seed, so it is refused here and
    // not overwritten.
    if (seed_of(*existing) != key.seed()) {
      return fail(fmt::format("{} already exists and holds something else", file.string()));
    }
  }
  return reference_of(name);
}

std::expected<void, Error> KeyStore::settle(std::string_view pending) const {
  const std::optional<std::string> final_ref = final_reference(pending);
  auto from = locate(pending);
  auto to = final_ref ? locate(*final_ref) : std::unexpected(unknown(pending));
  // The final reference is parsed as well, because stripping the suffix can leave an invalid name:
  // if the stem was nothing but the suffix, "file:" remains and its empty stem is rejected.
  if (!from || !to || from->index() != to->index()) {
    return std::unexpected(Error::keys(
        fmt::format("not a pending key reference {}", platform::debug_quoted(pending))));
  }
  if (const auto* kc = std::get_if<KeychainLocation>(&*from)) {
    const std::string& account = std::get<KeychainLocation>(*to).account;
    const auto fail = [&account](keychain::Status status) {
      return std::unexpected(
          Error::keys(fmt::format("cannot move key {}: {}", account, keychain::message(status))));
    };
    if (!keychain()) {
      return fail(keychain::kNotAvailable);
    }
    // Searches this keychain directly, without the fallback to the real user's keychain that load
    // gets from keychain::get. A pending item that is absent here counts as already moved, so a
    // repeated settle succeeds.
    auto data = keychain()->find(kc->service, kc->account);
    if (!data) {
      if (data.error() == keychain::kItemNotFound) {
        return {};
      }
      return fail(data.error());
    }
    // Copied first: an interruption in between leaves both items, and the next move (the
    // record of the pending key still stands) deletes the pending one.
    keychain::Status status = keychain()->add(kc->service, account, *data);
    if (status == keychain::kDuplicateItem) {
      status = keychain()->update(kc->service, account, *data);
    }
    if (status != keychain::kSuccess) {
      return fail(status);
    }
    status = keychain()->remove(kc->service, kc->account);
    // An item that disappeared since the lookup is fine, as the final copy is already stored.
    if (status != keychain::kSuccess && status != keychain::kItemNotFound) {
      return fail(status);
    }
    return {};
  }
  const std::string& stem = std::get<FileLocation>(*to).stem;
  auto moved =
      platform::rename_durably(key_file(std::get<FileLocation>(*from).stem), key_file(stem));
  // A missing pending file means an earlier call already moved it, matching the keychain branch.
  // No check is made that the final file exists.
  if (!moved && moved.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        Error::keys(fmt::format("cannot move key {}: {}", stem, moved.error().message())));
  }
  return {};
}

// Succeeds when the key is already gone, in either storage, but a malformed reference is still an
// error. The seed is not read, so damaged and pending keys can be deleted too.
std::expected<void, Error> KeyStore::remove(std::string_view reference) const {
  auto location = locate(reference);
  if (!location) {
    return std::unexpected(location.error());
  }
  if (const auto* kc = std::get_if<KeychainLocation>(&*location)) {
    const keychain::Status status =
        keychain() ? keychain()->remove(kc->service, kc->account) : keychain::kNotAvailable;
    if (status != keychain::kSuccess && status != keychain::kItemNotFound) {
      return std::unexpected(Error::keys(
          fmt::format("cannot delete key {}: {}", kc->account, keychain::message(status))));
    }
    return {};
  }
  const std::string& stem = std::get<FileLocation>(*location).stem;
  std::error_code ec;
  fs::remove(key_file(stem), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        Error::keys(fmt::format("cannot delete key {}: {}", stem, ec.message())));
  }
  return {};
}

}  // namespace parlox_client::keys
