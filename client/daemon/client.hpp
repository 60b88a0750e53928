// The facade over one home directory: the home, the state store, the key store and the signed
// node client, opened together. Copies are cheap and share the store pool and the HTTP client.
// Also the three per-Agent accessors the daemon uses: identity, outbox and mailbox.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "client/link/node.hpp"
#include "client/link/outbox.hpp"
#include "client/state/config.hpp"
#include "client/state/error.hpp"
#include "client/state/keys.hpp"
#include "client/state/mailbox.hpp"
#include "client/state/store.hpp"

namespace parlox_client {

class Client {
 public:
  // Opens `home` with `settings`: the node URL must be configured (Invalid "no node URL is
  // configured" otherwise, tested before anything is touched); the home is made absolute
  // ("cannot resolve {}: {}") and created private ("cannot create {}: {}"); state.db is opened
  // with its migrations; the key store is the file store under <home>/keys; the node client is
  // built from the settings' endpoint. A failure after the store opened closes it again.
  static store::Async<Client> open(std::filesystem::path home, const config::Settings& settings);

  const std::filesystem::path& home() const { return home_; }
  const store::Store& store() const { return store_; }
  store::Store& store() { return store_; }
  const keys::KeyStore& keys() const { return keys_; }
  const node::Node& node() const { return node_; }

  // Replaces the key store (opening chooses the keychain through this).
  void set_keys(keys::KeyStore keys) { keys_ = std::move(keys); }

  // The Agent's signing identity: its `agents` row, the key its reference names, and the check
  // that the key's kid is the registered one. Errors: the store's; Invalid "{} is not an agent
  // on this machine"; the key store's; Keys "the stored key for {} is not the registered one".
  store::Async<node::Identity> identity(std::string address) const;
  // A fresh outbox over `identity(address)` and the shared store.
  store::Async<connection::Outbox> outbox(std::string address) const;
  // A new mailbox over <home>/archive; two calls give mailboxes whose events never meet.
  std::shared_ptr<mailbox::Mailbox> mailbox() const;

 private:
  Client(std::filesystem::path home, store::Store store, keys::KeyStore keys, node::Node node)
      : home_(std::move(home)),
        store_(std::move(store)),
        keys_(std::move(keys)),
        node_(std::move(node)) {}

  std::filesystem::path home_;
  store::Store store_;
  keys::KeyStore keys_;
  node::Node node_;
};

}  // namespace parlox_client
