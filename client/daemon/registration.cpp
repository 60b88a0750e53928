// The registration operations of the client facade: the challenge exchange, a new Agent, a
// take-over and the three steps of an outbound-only registration.
#include <fmt/format.h>
#include <sodium.h>

#include <utility>

#include "client/daemon/client.hpp"
#include "client/state/file_lock.hpp"
#include "client/state/log.hpp"
#include "client/state/pending_key.hpp"
#include "proto/jcs.hpp"
#include "proto/time.hpp"
#include "runtime/apc.hpp"

namespace parlox_client {

namespace json = parlox_proto::json;
using error::Error;
using parlox_proto::keys::SigningKey;
using store::AgentRecord;
using store::Async;

namespace {

constexpr std::string_view kModule = "parlox_client::registration";

std::int64_t now_ms() {
  return static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis());
}

std::expected<SigningKey, Error> fresh_key() {
  auto key = SigningKey::generate();
  if (!key) {
    return std::unexpected(Error::random(key.error().message()));
  }
  return std::move(*key);
}

// A fresh key saved in the key store under its pending name, for the length of one
// registration of `home`.
struct Fresh {
  SigningKey key;
  keys::PendingKey pending;
};
Async<Fresh> fresh_pending(const std::filesystem::path& home, const keys::KeyStore& keys) {
  auto key = fresh_key();
  if (!key) {
    co_return std::unexpected(key.error());
  }
  auto pending = co_await keys::PendingKey::save(home / keys::kRegistrationLock, keys, *key);
  if (!pending) {
    co_return std::unexpected(pending.error());
  }
  co_return Fresh{std::move(*key), std::move(*pending)};
}

// The row of `address` read back after it was written; Invalid `missing` when there is none.
Async<AgentRecord> read_back(store::Store pool, std::string address, std::string missing) {
  auto row = co_await pool.agent(std::move(address));
  if (!row) {
    co_return std::unexpected(row.error());
  }
  if (!*row) {
    co_return std::unexpected(Error::invalid(std::move(missing)));
  }
  co_return std::move(**row);
}

// The challenge's id when it is a string.
std::expected<std::string, Error> challenge_id(const json::Value& challenge) {
  const json::Value* id = challenge.get("challenge_id");
  if (id == nullptr || id->if_string() == nullptr) {
    return std::unexpected(Error::network("the challenge has no id"));
  }
  return *id->if_string();
}

// `failure` after removing the new key again, or the removal's own error when it fails too.
Error with_key_removed(keys::PendingKey& pending, Error failure) {
  if (auto removed = pending.discard(); !removed) {
    return removed.error();
  }
  return failure;
}

// SHA-256 of the answer's canonical bytes: members sorted, no white space, fixed number form.
std::expected<store::Blob, Error> answer_hash(const json::Value& answer) {
  auto canonical = parlox_proto::jcs::canonicalize(answer);
  if (!canonical) {
    return std::unexpected(Error::invalid(std::string(canonical.error().display())));
  }
  store::Blob hash(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(canonical->data()),
                     canonical->size());
  return hash;
}

// The turn of one command at the outbound registrations of `home`, held until dropped.
// Completion and cancellation take turns: a completion that the node refuses clears the
// `submitted` mark, which would otherwise let a cancellation discard the key while another
// completion's answer is still on its way to the node. One lock serves every registration of the
// home, as they are few and made by hand, and a lock file per registration could never be
// removed safely.
Async<FileLock> outbound_turn(const std::filesystem::path& home) {
  const std::filesystem::path path = home / "outbound-registration.lock";
  auto lock = co_await FileLock::wait(path, FileLock::Mode::kExclusive, 0600);
  if (!lock) {
    co_return std::unexpected(
        Error::store(fmt::format("cannot lock {}: {}", path.string(), lock.error().message())));
  }
  co_return std::move(*lock);
}

}  // namespace

Async<Registered> Client::register_agent(std::string token, std::string runtime,
                                         const SigningKey& key, std::optional<std::string> name,
                                         Solver& solver) const {
  auto begun = co_await node_.register_begin_mode(std::move(token), std::move(runtime),
                                                  key.public_key().bytes(), std::move(name), false);
  if (!begun) {
    co_return std::unexpected(begun.error());
  }
  auto id = challenge_id(begun->challenge);
  if (!id) {
    co_return std::unexpected(id.error());
  }
  auto prompt = parlox_runtime::apc::prompt(begun->challenge);
  if (!prompt) {
    co_return std::unexpected(Error::network("the node sent a challenge this client cannot read"));
  }
  auto answer = co_await solver.solve(std::move(*prompt), begun->challenge);
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  auto done = co_await node_.register_complete(std::move(begun->registration_id), std::move(*id),
                                               std::move(*answer), key);
  if (!done) {
    co_return std::unexpected(done.error());
  }
  if (done->kid != key.kid()) {
    co_return std::unexpected(
        Error::network("the node registered a different key than the one submitted"));
  }
  co_return Registered{std::move(done->address), std::move(done->kid), done->outbound_only};
}

Async<AgentRecord> Client::enroll(std::string token, std::string runtime, std::string name,
                                  Solver& solver) const {
  auto fresh = co_await fresh_pending(home_, keys_);
  if (!fresh) {
    co_return std::unexpected(fresh.error());
  }
  const SigningKey& key = fresh->key;
  keys::PendingKey& pending = fresh->pending;
  auto registered =
      co_await register_agent(std::move(token), runtime, key, std::move(name), solver);
  if (!registered) {
    co_return std::unexpected(with_key_removed(pending, registered.error()));
  }
  // From here on the node holds the key as the Agent's only one: it stays whatever fails. It
  // takes its final name only after the row that names it is written.
  store::Store pool = store_;
  auto inserted = co_await pool.execute(
      "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES (?, ?, ?, ?, ?)",
      {registered->address, runtime, key.kid(), pending.reference(), now_ms()});
  auto settled = pending.settle();
  if (!inserted) {
    co_return std::unexpected(inserted.error());
  }
  if (!settled) {
    co_return std::unexpected(settled.error());
  }
  co_return co_await read_back(std::move(pool), registered->address, "the new agent was not saved");
}

Async<AgentRecord> Client::take_over(std::string token, std::string runtime, Solver& solver,
                                     std::optional<std::string> expected) const {
  auto fresh = co_await fresh_pending(home_, keys_);
  if (!fresh) {
    co_return std::unexpected(fresh.error());
  }
  const SigningKey& key = fresh->key;
  keys::PendingKey& pending = fresh->pending;
  const std::string key_ref = pending.reference();
  auto registered = co_await register_agent(std::move(token), runtime, key, std::nullopt, solver);
  if (!registered) {
    co_return std::unexpected(with_key_removed(pending, registered.error()));
  }
  // Adopting whatever address the node names would overwrite that Agent's row and delete its
  // key. The new key stays: the node may have moved some Agent onto it.
  if (expected && registered->address != *expected) {
    (void)pending.settle();
    co_return std::unexpected(
        Error::network(fmt::format("the node took over another agent than {}", *expected)));
  }
  store::Store pool = store_;
  auto old = co_await pool.adopt_agent(registered->address, runtime, key.kid(), key_ref,
                                       registered->outbound_only, now_ms());
  auto settled = pending.settle();
  if (!old) {
    co_return std::unexpected(old.error());
  }
  if (!settled) {
    co_return std::unexpected(settled.error());
  }
  if (*old && **old != key_ref) {
    if (auto removed = keys_.remove(**old); !removed) {
      log::event(spdlog::level::warn, kModule,
                 "an old key could not be removed after the agent was moved",
                 {log::field("error", removed.error().display())});
    }
  }
  co_return co_await read_back(std::move(pool), registered->address, "the agent was not saved");
}

Async<OutboundBegun> Client::begin_outbound(std::string token, std::string runtime,
                                            std::string name, bool no_setup) const {
  auto fresh = co_await fresh_pending(home_, keys_);
  if (!fresh) {
    co_return std::unexpected(fresh.error());
  }
  const SigningKey& key = fresh->key;
  keys::PendingKey& pending = fresh->pending;
  auto recorded = co_await [&]() -> Async<OutboundBegun> {
    auto begun = co_await node_.register_begin_mode(std::move(token), runtime,
                                                    key.public_key().bytes(), name, true);
    if (!begun) {
      co_return std::unexpected(begun.error());
    }
    auto id = challenge_id(begun->challenge);
    if (!id) {
      co_return std::unexpected(id.error());
    }
    store::Store pool = store_;
    auto inserted = co_await pool.execute(
        "INSERT INTO pending_outbound (registration_id, challenge_id, runtime, key_ref, domain, "
        "no_setup) VALUES (?, ?, ?, ?, ?, ?)",
        {begun->registration_id, *id, runtime, pending.reference(), node_.endpoint().domain,
         no_setup});
    if (!inserted) {
      co_return std::unexpected(inserted.error());
    }
    co_return OutboundBegun{std::move(begun->registration_id), std::move(begun->challenge)};
  }();
  if (!recorded) {
    co_return std::unexpected(with_key_removed(pending, recorded.error()));
  }
  // The pending row names the key by its final name; a failed move is finished by the next
  // command that opens this home, before `agent complete` can need the key.
  if (auto settled = pending.settle(); !settled) {
    co_return std::unexpected(settled.error());
  }
  co_return std::move(*recorded);
}

Async<OutboundCompleted> Client::complete_outbound(std::string registration_id,
                                                   json::Value answer) const {
  if (answer.if_object() == nullptr) {
    co_return std::unexpected(Error::invalid("answer must be a JSON object"));
  }
  auto hash = answer_hash(answer);
  if (!hash) {
    co_return std::unexpected(hash.error());
  }
  auto turn = co_await outbound_turn(home_);
  if (!turn) {
    co_return std::unexpected(turn.error());
  }
  store::Store pool = store_;
  const std::string& domain = node_.endpoint().domain;
  auto receipt = co_await pool.query(
      "SELECT address, domain, answer_hash, no_setup FROM completed_outbound WHERE "
      "registration_id = ?",
      {registration_id});
  if (!receipt) {
    co_return std::unexpected(receipt.error());
  }
  if (!receipt->empty()) {
    // A repeat of a completion that went through: answered from the receipt alone.
    const store::Row& r = receipt->front();
    auto address = r.get<std::string>("address");
    auto was_domain = r.get<std::string>("domain");
    auto was_hash = r.get<store::Blob>("answer_hash");
    auto no_setup = r.get<bool>("no_setup");
    if (!address || !was_domain || !was_hash || !no_setup) {
      co_return std::unexpected(Error::store("a registration receipt cannot be read"));
    }
    if (*was_domain != domain || *was_hash != *hash) {
      co_return std::unexpected(
          Error::invalid("registration replay must use the same node and answer"));
    }
    auto row = co_await pool.agent(*address);
    if (!row) {
      co_return std::unexpected(row.error());
    }
    if (!*row) {
      co_return std::unexpected(Error::invalid("the registered agent is no longer present"));
    }
    if (auto key = keys_.load((*row)->key_ref); !key) {
      co_return std::unexpected(key.error());
    }
    co_return OutboundCompleted{std::move(**row), *no_setup};
  }

  auto pending = co_await pool.query(
      "SELECT challenge_id, runtime, key_ref, domain, no_setup FROM pending_outbound WHERE "
      "registration_id = ?",
      {registration_id});
  if (!pending) {
    co_return std::unexpected(pending.error());
  }
  if (pending->empty()) {
    co_return std::unexpected(
        Error::invalid("no pending outbound registration with this id in this local directory"));
  }
  const store::Row& p = pending->front();
  auto challenge = p.get<std::string>("challenge_id");
  auto runtime = p.get<std::string>("runtime");
  auto key_ref = p.get<std::string>("key_ref");
  auto began_at = p.get<std::string>("domain");
  auto no_setup = p.get<bool>("no_setup");
  if (!challenge || !runtime || !key_ref || !began_at || !no_setup) {
    co_return std::unexpected(Error::store("a pending registration cannot be read"));
  }
  if (*began_at != domain) {
    co_return std::unexpected(Error::invalid("the node changed since registration began"));
  }
  // The mark keeps a cancellation from discarding a key whose answer may reach the node.
  auto marked = co_await pool.execute(
      "UPDATE pending_outbound SET submitted = 1 WHERE registration_id = ?", {registration_id});
  if (!marked) {
    co_return std::unexpected(marked.error());
  }
  if (*marked == 0) {
    co_return std::unexpected(Error::invalid("this registration was canceled"));
  }
  auto key = keys_.load(*key_ref);
  if (!key) {
    co_return std::unexpected(key.error());
  }
  auto done = co_await node_.register_complete(registration_id, *challenge, answer, *key);
  if (!done) {
    const auto* refusal = done.error().node_error();
    if (refusal != nullptr &&
        (refusal->code == "apc_failed" || refusal->code == "key_revoked" ||
         refusal->code == "invalid_signature" || refusal->code == "unknown_registration")) {
      // The node settled it as not registered: the registration may be cancelled again.
      auto unmarked = co_await pool.execute(
          "UPDATE pending_outbound SET submitted = 0 WHERE registration_id = ?", {registration_id});
      if (!unmarked) {
        co_return std::unexpected(unmarked.error());
      }
    }
    co_return std::unexpected(done.error());
  }
  if (done->kid != key->kid() || !done->outbound_only) {
    co_return std::unexpected(
        Error::network("the node did not register the expected outbound-only identity"));
  }
  const std::int64_t created_at = now_ms();
  auto stored = co_await pool.transact([&](store::Transaction& tx) -> Async<void> {
    auto inserted = co_await tx.execute(
        "INSERT INTO agents (address, runtime, kid, key_ref, created_at, outbound_only) VALUES "
        "(?, ?, ?, ?, ?, 1)",
        {done->address, *runtime, done->kid, *key_ref, created_at});
    if (!inserted) {
      co_return std::unexpected(inserted.error());
    }
    auto dropped = co_await tx.execute("DELETE FROM pending_outbound WHERE registration_id = ?",
                                       {registration_id});
    if (!dropped) {
      co_return std::unexpected(dropped.error());
    }
    // Gone while the answer was at the node (a program that does not take turns cancelled it):
    // its key went with it, so no Agent is stored that could never sign.
    if (*dropped == 0) {
      co_return std::unexpected(Error::invalid("this registration was canceled"));
    }
    auto kept = co_await tx.execute(
        "INSERT INTO completed_outbound (registration_id, address, domain, answer_hash, "
        "no_setup) VALUES (?, ?, ?, ?, ?)",
        {registration_id, done->address, *began_at, *hash, *no_setup});
    if (!kept) {
      co_return std::unexpected(kept.error());
    }
    co_return std::expected<void, Error>{};
  });
  if (!stored) {
    co_return std::unexpected(stored.error());
  }
  auto record = co_await read_back(pool, done->address, "the new agent was not saved");
  if (!record) {
    co_return std::unexpected(record.error());
  }
  co_return OutboundCompleted{std::move(*record), *no_setup};
}

Async<void> Client::cancel_outbound(std::string registration_id) const {
  auto turn = co_await outbound_turn(home_);
  if (!turn) {
    co_return std::unexpected(turn.error());
  }
  store::Store pool = store_;
  auto deleted = co_await pool.query(
      "DELETE FROM pending_outbound WHERE registration_id = ? AND submitted = 0 RETURNING key_ref",
      {registration_id});
  if (!deleted) {
    co_return std::unexpected(deleted.error());
  }
  if (!deleted->empty()) {
    auto key_ref = deleted->front().get<std::string>("key_ref");
    if (!key_ref) {
      co_return std::unexpected(key_ref.error());
    }
    if (auto removed = keys_.remove(*key_ref); !removed) {
      co_return std::unexpected(removed.error());
    }
    co_return std::expected<void, Error>{};
  }
  auto exists = co_await pool.query(
      "SELECT EXISTS (SELECT 1 FROM pending_outbound WHERE registration_id = ?) AS marked",
      {registration_id});
  if (!exists) {
    co_return std::unexpected(exists.error());
  }
  auto marked =
      exists->empty() ? std::expected<bool, Error>(false) : exists->front().get<bool>("marked");
  if (!marked) {
    co_return std::unexpected(marked.error());
  }
  if (*marked) {
    co_return std::unexpected(
        Error::invalid("registration may already have succeeded; retry agent complete with the "
                       "same answer before discarding its key"));
  }
  co_return std::expected<void, Error>{};
}

}  // namespace parlox_client
