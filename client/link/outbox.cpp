/*
 * Turns message drafts into outbox rows and gives the sender a way to wait for the node's answer.
 * A draft is first sealed without touching the store, then written on a transaction, which either
 * the caller owns or `send_following_after` opens, commits and follows with a wake. Senders that
 * wait share the `waiters` map in `OutboxInner`, guarded by its mutex; `verdict` and `outcome`
 * read the receiving ends of the same channels. The receiver preflight uses the same identity and
 * pool but writes no rows and registers no waiter.
 */
#include "client/link/outbox.hpp"

#include <fmt/format.h>

#include <utility>

#include "client/async/race.hpp"
#include "proto/base64url.hpp"
#include "proto/envelope.hpp"
#include "proto/jcs.hpp"
#include "proto/time.hpp"

namespace parlox_client::connection {

namespace asio = boost::asio;
namespace json = parlox_proto::json;

namespace {

// Leaves `status` to the table, although claims on the row depend on it being 'pending'.
constexpr std::string_view kInsertOutbox =
    "INSERT INTO outbox (id, agent, envelope, created_at) VALUES (?, ?, ?, ?)";
// OR IGNORE makes a row that collides with an existing one count as success and leaves the
// existing one as it was. The parameters are positional, so their order in `send_following_after`
// must follow this column list.
constexpr std::string_view kInsertFollowUp =
    "INSERT OR IGNORE INTO follow_ups (agent, task_id, root, peer, thread, instruction, "
    "max_rounds, level, workspace, title, collaborators, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Prefixed to the signed challenge, so a readiness proof cannot pass for a signature over some
// other kind of text. The node has to build the same bytes, so changing it breaks verification.
constexpr std::string_view kReadinessDomain = "parlox-receiver-readiness-v1";

using node::kClientVersion;

std::int64_t now_millis() {
  return static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis());
}

// The collaborators column: a compact JSON array of texts, NULL for none.
store::SqlValue collaborators_column(const std::vector<std::string>& collaborators) {
  if (collaborators.empty()) {
    return nullptr;
  }
  json::Array array(collaborators.begin(), collaborators.end());
  // The names ana and bo are stored as ["ana","bo"], with no spaces.
  auto text = parlox_proto::jcs::canonicalize(json::Value(std::move(array)));
  return text ? store::SqlValue(std::move(*text)) : store::SqlValue(nullptr);
}

// A waiter registered for the lifetime of the guard, unless kept.
class WaiterGuard {
 public:
  WaiterGuard(OutboxInner& inner, std::string id, Waiter waiter)
      : inner_(inner), id_(std::move(id)) {
    std::lock_guard held(inner_.waiters_mutex);
    // A waiter already present under this id is replaced, and its senders are destroyed with it.
    inner_.waiters.insert_or_assign(id_, std::move(waiter));
  }
  // Takes the mutex itself, so a guard must not go out of scope while its thread holds
  // `waiters_mutex`, which is not recursive. Erasing by key does nothing if the entry is already
  // gone.
  ~WaiterGuard() {
    if (!kept_) {
      std::lock_guard held(inner_.waiters_mutex);
      inner_.waiters.erase(id_);
    }
  }
  // A copy would erase the entry a second time, perhaps after the original was told to keep it.
  WaiterGuard(const WaiterGuard&) = delete;
  WaiterGuard& operator=(const WaiterGuard&) = delete;
  void keep() { kept_ = true; }

 private:
  OutboxInner& inner_;
  std::string id_;
  bool kept_ = false;
};

}  // namespace

// Copies of an Outbox share this state through the pointer, so a waiter registered through one
// copy is seen by the others.
Outbox::Outbox(node::Identity identity, store::Store pool)
    : inner_(std::make_shared<OutboxInner>(std::move(identity), std::move(pool))) {}

void Outbox::wake() const { inner_->wake.notify(); }

std::expected<Outbox::Sealed, Error> Outbox::seal(compose::Draft draft) const {
  const std::string agent = inner_->identity.address.to_string();
  auto prepared = compose::prepare(agent, std::move(draft));
  if (!prepared) {
    return std::unexpected(prepared.error());
  }
  // One reading of the clock serves both the trial seal and the row's `created_at`, so the two
  // cannot differ.
  const auto created_at = parlox_proto::time::Timestamp::now();
  // Checked as it would be sent; the real signature is made at each send attempt.
  auto checked = compose::check_and_store(prepared->value, *inner_->identity.key, created_at);
  if (!checked) {
    return std::unexpected(checked.error());
  }
  Sealed sealed{QueuedIds{std::move(prepared->id), std::move(prepared->thread)},
                std::move(checked->stored), static_cast<std::int64_t>(created_at.millis()),
                std::nullopt};
  const json::Value* type = prepared->value.get("type");
  if (type != nullptr && type->if_string() != nullptr && *type->if_string() == "task") {
    // Parsed from the wire form rather than the draft, so the tracked task matches what passed the
    // trial seal. `stored` has been moved out by now, but `wire` is a separate member and still
    // whole.
    auto envelope = parlox_proto::envelope::parse(checked->wire);
    if (!envelope) {
      return std::unexpected(Error::invalid(envelope.error().display()));
    }
    sealed.task = std::move(*envelope);
  }
  return sealed;
}

// The task record and the outbox row belong together. If the insert fails, the task record is
// already in the transaction, so after an error the caller must drop the transaction, not commit
// it.
store::Async<QueuedIds> Outbox::queue_sealed(store::Transaction& tx, Sealed sealed) const {
  const std::string agent = inner_->identity.address.to_string();
  if (sealed.task) {
    const std::string state = "pending_send";
    auto tracked = co_await store::track_outgoing_task(
        tx, agent, *sealed.task, state, false, static_cast<std::uint64_t>(sealed.created_at));
    if (!tracked) {
      co_return std::unexpected(tracked.error());
    }
  }
  // The id is copied because it is returned below; the stored text is no longer needed and is
  // moved.
  store::Params params{sealed.ids.id, agent, std::move(sealed.stored), sealed.created_at};
  auto inserted = co_await tx.execute(kInsertOutbox, std::move(params));
  if (!inserted) {
    co_return std::unexpected(inserted.error());
  }
  co_return std::move(sealed.ids);
}

store::Async<QueuedIds> Outbox::queue(store::Transaction& tx, compose::Draft draft) const {
  // Sealing comes before any write, so a refused draft leaves the caller's transaction untouched.
  auto sealed = seal(std::move(draft));
  if (!sealed) {
    co_return std::unexpected(sealed.error());
  }
  co_return co_await queue_sealed(tx, std::move(*sealed));
}

store::Async<Queued> Outbox::send_following(compose::Draft draft,
                                            std::optional<FollowRecord> follow) const {
  // The null step becomes an empty function, which `send_following_after` skips.
  co_return co_await send_following_after(nullptr, std::move(draft), std::move(follow));
}

// The coroutine works through `this`, so the Outbox must outlive the await. Every early return
// before the commit drops the transaction, which undoes the work of `first`, the outgoing task,
// the outbox row and the follow-up together.
store::Async<Queued> Outbox::send_following_after(Step first, compose::Draft draft,
                                                  std::optional<FollowRecord> follow) const {
  auto [acceptance_tx, acceptance_rx] = async::Oneshot<Outcome>::channel();
  auto [postponement_tx, postponement_rx] = async::Oneshot<Postponed>::channel();
  // Copied now because the draft is moved into `queue` before the follow-up row needs the
  // recipient.
  const std::string peer = draft.to;

  auto tx = co_await inner_->pool.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  if (first) {
    auto done = co_await first(*tx);
    if (!done) {
      co_return std::unexpected(done.error());
    }
  }
  auto queued = co_await queue(*tx, std::move(draft));
  if (!queued) {
    co_return std::unexpected(queued.error());  // the transaction rolls back when dropped
  }
  if (follow) {
    // A first task is its own root: t1 without a root is stored with root t1, and a later t2 given
    // root t1 keeps t1, so the whole chain shares one value.
    store::Params params{inner_->identity.address.to_string(),
                         queued->id,
                         follow->root.value_or(queued->id),
                         peer,
                         queued->thread,
                         follow->instruction,
                         follow->max_rounds,
                         follow->level,
                         follow->workspace,
                         follow->title,
                         collaborators_column(follow->collaborators),
                         now_millis()};
    auto recorded = co_await tx->execute(kInsertFollowUp, std::move(params));
    if (!recorded) {
      co_return std::unexpected(recorded.error());
    }
  }

  // Registered before the commit, so the link cannot send the row and get the node's answer
  // before the waiter exists. Taken out again however the commit is left without success (a
  // failure, or the caller's cancellation thrown out of the await): nobody would ever resolve
  // a waiter whose row was never written.
  WaiterGuard registered(*inner_, queued->id,
                         Waiter{std::move(acceptance_tx), std::move(postponement_tx)});
  auto committed = co_await tx->commit();
  if (!committed) {
    co_return std::unexpected(committed.error());
  }
  // Only after a successful commit is there a row whose answer can resolve the waiter; from here
  // the entry must survive this function.
  registered.keep();
  // Must follow the commit: a link woken earlier could use up the permit without seeing the row.
  wake();
  co_return Queued{std::move(queued->id), std::move(queued->thread), std::move(acceptance_rx),
                   std::move(postponement_rx)};
}

store::Async<json::Value> Outbox::receiver_preflight(const config::NodeEndpoint& endpoint,
                                                     std::string purpose) const {
  auto check = co_await inner_->pool.query("PRAGMA quick_check");
  if (!check) {
    co_return std::unexpected(check.error());
  }
  // SQLite answers a single row "ok" for a sound database and descriptions of the problems
  // otherwise. An empty result counts as not intact.
  const bool intact = !check->empty() && !check->front().values().empty() &&
                      check->front().values().front() == store::SqlValue("ok");
  if (!intact) {
    co_return std::unexpected(Error::invalid("receiver storage failed integrity check"));
  }
  const std::string agent = inner_->identity.address.to_string();
  auto row = co_await inner_->pool.agent(agent);
  if (!row) {
    co_return std::unexpected(row.error());
  }
  // The outer result tells whether the lookup worked, the inner one whether the agent exists.
  if (!*row) {
    co_return std::unexpected(Error::invalid("unknown local Agent"));
  }

  json::Array capabilities{"http_pull",    "durable_batch", "receipt_ack",
                           "history_lost", "probe_reply",   "task_execution"};
  // `storage_ready` can be a constant because the integrity check above has already returned on
  // failure. An agent that is `outbound_only` reports no task scheduler.
  json::Object client{{"capabilities", std::move(capabilities)},
                      {"storage_ready", true},
                      {"task_scheduler", !(*row)->outbound_only},
                      {"version", std::string(kClientVersion)}};
  json::Object request{{"client", std::move(client)}, {"purpose", std::move(purpose)}};

  auto node = node::Node::create(endpoint);
  if (!node) {
    co_return std::unexpected(node.error());
  }
  auto reply = co_await node->call(inner_->identity, "POST", "/v0/receiver-preflights",
                                   node::write_body(json::Value(std::move(request))));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }

  // The challenge is signed in canonical form, after a strict read of what the node sent.
  const json::Value* challenge = reply->get("challenge");
  auto reread = json::parse(node::write_body(challenge != nullptr ? *challenge : json::Value()));
  if (!reread) {
    co_return std::unexpected(Error::invalid(reread.error().display()));
  }
  // Canonical JSON sorts the members, so {"b":1,"a":2} is signed as {"a":2,"b":1} and both sides
  // get the same bytes whatever order was sent.
  auto canonical = parlox_proto::jcs::canonicalize(*reread);
  if (!canonical) {
    co_return std::unexpected(Error::invalid(std::string(canonical.error().display())));
  }
  const auto signature =
      inner_->identity.key->sign(fmt::format("{}\n{}", kReadinessDomain, *canonical));
  const std::string proof = parlox_proto::base64url::encode(
      std::span<const std::uint8_t>(signature.data(), signature.size()));

  // A missing or non-string id is reported as a network error, since the fault lies in the reply
  // and not in local input.
  const json::Value* readiness = reply->get("readiness_id");
  if (readiness == nullptr || readiness->if_string() == nullptr) {
    co_return std::unexpected(Error::network("missing readiness id"));
  }
  // The id comes from the node; encoded so that it stays one path segment whatever it holds.
  const std::string path =
      fmt::format("/v0/receiver-preflights/{}/ready", encode_path_segment(*readiness->if_string()));
  json::Object ready{{"proof", proof}};
  co_return co_await node->call(inner_->identity, "POST", path,
                                node::write_body(json::Value(std::move(ready))));
}

asio::awaitable<std::optional<Verdict>> verdict(Queued queued) {
  auto& acceptance = queued.acceptance;
  // Optional so that a closed channel can be dropped and left out of later waits.
  std::optional<async::Oneshot<Postponed>::Receiver> postponement(std::move(queued.postponement));
  for (;;) {
    // The final answer is checked first on every round, so it wins when both are there.
    if (auto answer = acceptance.try_take()) {
      co_return std::visit([](auto&& v) -> Verdict { return std::move(v); }, std::move(*answer));
    }
    // Tested after `try_take`, so an answer delivered just before the channel closed is not lost.
    if (acceptance.closed()) {
      co_return std::nullopt;
    }
    if (postponement) {
      if (auto notice = postponement->try_take()) {
        // Returning ends the life of `queued` and its acceptance receiver, so the later final
        // answer cannot be read through this wait.
        co_return Verdict(std::move(*notice));
      }
      if (postponement->closed()) {
        postponement.reset();
      }
    }
    if (postponement) {
      // The race only ends the wait. Its result is ignored, and the next round finds out which
      // channel has something.
      co_await async::race(async::quiet(acceptance.ready()), async::quiet(postponement->ready()));
    } else {
      co_await acceptance.ready();
    }
  }
}

asio::awaitable<std::optional<Outcome>> outcome(Queued queued) {
  co_return co_await queued.acceptance.receive();
}

// Encode a value once only, since '%' is itself encoded: "a/b" gives "a%2Fb", and a second pass
// would give "a%252Fb". "a.b" stays as it is, while ".." becomes "%2E%2E".
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A segment that is "." or ".." would be folded into the path around it (the HTTP layer
  // removes dot segments), so its dots are encoded too.
  const bool dot_segment = text == "." || text == "..";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and the shift below would index
    // outside `kHex`.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' ||
                            (byte == '.' && !dot_segment) || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first: '/' is 0x2F, so 2 and 15 give "2F".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace parlox_client::connection
