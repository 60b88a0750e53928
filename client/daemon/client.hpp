// The facade over one home directory: the home, the state store, the key store and the signed
// node client, opened together. Copies are cheap and share the store pool and the HTTP client.
// Also the three per-Agent accessors the daemon uses: identity, outbox and mailbox.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "client/daemon/solver.hpp"
#include "client/link/node.hpp"
#include "client/link/outbox.hpp"
#include "client/state/config.hpp"
#include "client/state/error.hpp"
#include "client/state/keys.hpp"
#include "client/state/mailbox.hpp"
#include "client/state/store.hpp"

namespace parlox_client {

// What the node recorded for a registration.
struct Registered {
  std::string address;
  std::string kid;
  bool outbound_only = false;
};

// A begun outbound-only registration: the node's id and its challenge, unchanged.
struct OutboundBegun {
  std::string registration_id;
  parlox_proto::json::Value challenge;
};

// A completed outbound-only registration: the Agent as stored and whether its runtime is to be
// left alone.
struct OutboundCompleted {
  store::AgentRecord record;
  bool no_setup = false;
};

class Client {
 public:
  // Opens `home` with `settings`: the node URL must be configured (Invalid "no node URL is
  // configured" otherwise, tested before anything is touched); the home is made absolute
  // ("cannot resolve {}: {}") and created private ("cannot create {}: {}"); state.db is opened
  // with its migrations; the key store is the file store under <home>/keys; the node client is
  // built from the settings' endpoint. A failure after the store opened closes it again. Keys
  // that interrupted registrations left pending are settled or removed (`keys::sweep_pending`).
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
  // The registration exchange of a new Agent or a take-over (no name): register/begin in normal
  // mode, the challenge's quiz answered by `solver`, register/complete signed with `key`.
  // Writes nothing locally. Errors: the node calls' unchanged; Network "the challenge has no
  // id" (checked before the solver runs), "the node sent a challenge this client cannot read",
  // "the node registered a different key than the one submitted"; the solver's.
  store::Async<Registered> register_agent(std::string token, std::string runtime,
                                          const parlox_proto::keys::SigningKey& key,
                                          std::optional<std::string> name, Solver& solver) const;
  // A new Agent: a fresh key saved in the key store under its pending name
  // (`keys::PendingKey`), registered, its `agents` row inserted, the key settled under its final
  // name and the row read back. The key is removed again only when the registration exchange
  // fails (a removal failure is then the error); a failure after the node registered it keeps
  // the key. Errors: Random, Store (the registration lock), the key store's, the exchange's,
  // Store, Invalid "the new agent was not saved".
  store::Async<store::AgentRecord> enroll(std::string token, std::string runtime, std::string name,
                                          Solver& solver) const;
  // An existing Agent moved here with a migration token: like `enroll`, then the row adopted
  // (updated in place or inserted) and an old, different key removed (a failure only logged).
  // Error Invalid "the agent was not saved" when no row can be read back. With `expected`, the
  // node must name that address back; otherwise nothing local changes (the new key is kept, as
  // the node may hold it) and the error is Network "the node took over another agent than {}".
  store::Async<store::AgentRecord> take_over(std::string token, std::string runtime, Solver& solver,
                                             std::optional<std::string> expected = {}) const;

  // Outbound-only registration, begun: a fresh key saved pending, register/begin in
  // outbound-only mode, the pending row recorded, the key settled; any failure before the row
  // was written removes the key again.
  store::Async<OutboundBegun> begin_outbound(std::string token, std::string runtime,
                                             std::string name, bool no_setup) const;
  // Completes it with `answer` (an object), or repeats a completion from its receipt without
  // asking the node. See the errors in the implementation's table.
  store::Async<OutboundCompleted> complete_outbound(std::string registration_id,
                                                    parlox_proto::json::Value answer) const;
  // Drops a pending registration that was never submitted, with its key; an unknown id is
  // success, a submitted one refused.
  store::Async<void> cancel_outbound(std::string registration_id) const;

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
