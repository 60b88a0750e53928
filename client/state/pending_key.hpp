// A new Agent's key while its registration runs: saved under its pending name, recorded in the
// key store's folder, and covered by the home's registration lock (held shared) until it is
// settled under its final name or discarded. A registration cut short (Ctrl-C, a kill, a crash)
// leaves its record behind; `sweep_pending` settles or removes such keys once no registration
// holds the lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/state/file_lock.hpp"
#include "client/state/keys.hpp"
#include "client/state/store.hpp"

namespace parlox_client::keys {

// The registration lock, a file in the home.
inline constexpr std::string_view kRegistrationLock = "key-registration.lock";

class PendingKey {
 public:
  // Takes the registration lock at `lock` shared (waiting out a sweep, which holds it
  // exclusively), records the pending reference in <keys dir>/<kid>.pending, then saves `key`
  // under its pending name. Errors: Store "cannot lock {path}: {why}", Keys "cannot record key
  // {kid}: {why}", the key store's (the record is removed again).
  static store::Async<PendingKey> save(std::filesystem::path lock, KeyStore keys,
                                       const parlox_proto::keys::SigningKey& key);

  // The reference the key settles under: the one a row records.
  const std::string& reference() const { return final_; }

  // Moves the key to its final name, then drops the record and the lock. Called once the row
  // that names `reference()` is written: if the move fails (the key store's error), the record
  // stays and the next sweep finishes it.
  [[nodiscard]] std::expected<void, error::Error> settle();
  // Removes the pending key, then drops the record and the lock. When the removal fails (the
  // key store's error) the record stays for the next sweep.
  [[nodiscard]] std::expected<void, error::Error> discard();

 private:
  PendingKey(FileLock turn, KeyStore keys, std::filesystem::path record, std::string pending,
             std::string final_ref)
      : turn_(std::move(turn)),
        keys_(std::move(keys)),
        record_(std::move(record)),
        pending_(std::move(pending)),
        final_(std::move(final_ref)) {}
  void done();

  std::optional<FileLock> turn_;
  KeyStore keys_;
  std::filesystem::path record_;
  std::string pending_;
  std::string final_;
};

// Finishes what interrupted registrations left, when there is any record and no registration
// holds the lock at `lock` (tried without waiting: while one runs, nothing is done). Each
// recorded key whose final reference a row of `agents` or `pending_outbound` names is settled
// (its registration ended between writing the row and the move); any other is removed. Then
// its record goes. Failures are logged as warnings and leave the record for the next sweep.
boost::asio::awaitable<void> sweep_pending(std::filesystem::path lock, KeyStore keys,
                                           store::Store store);

}  // namespace parlox_client::keys
