/*
 * Adapts a link's shared state and its handler to what a session asks for. Verdicts and
 * postponements are converted to the waiters' own types and passed to the free functions of the
 * same names, and sealing always signs with the outbox identity's key. The supervisor starts a
 * coroutine that owns the adapter for the whole run, and the adapter shares ownership of both
 * objects, so they outlive it.
 */
#include "client/link/shared_link.hpp"

#include "client/link/compose.hpp"
#include "client/link/http_inbox.hpp"
#include "client/link/http_inbox_shared.hpp"
#include "client/link/supervisor.hpp"

namespace parlox_client::connection {

// The address is read through the member `shared_`, as the parameter is already moved from; this
// needs `shared_` declared before `address_`.
SharedLink::SharedLink(std::shared_ptr<Shared> shared, std::shared_ptr<Handler> handler)
    : shared_(std::move(shared)),
      handler_(std::move(handler)),
      address_(shared_->outbox->identity.address.to_string()) {}

const parlox_proto::keys::SigningKey& SharedLink::key() const {
  return *shared_->outbox->identity.key;
}

std::expected<std::string, error::Error> SharedLink::seal(const parlox_proto::json::Value& value,
                                                          parlox_proto::time::Timestamp now) {
  return compose::seal(value, key(), now);
}

void SharedLink::resolve(const std::string& id, std::variant<SendAccepted, error::NodeError> v) {
  if (auto* a = std::get_if<SendAccepted>(&v)) {
    connection::resolve(*shared_, id,
                        Outcome(Accepted{a->id, a->recipient_state, a->coalesced_into}));
  } else {
    connection::resolve(*shared_, id, Outcome(std::get<error::NodeError>(std::move(v))));
  }
}

void SharedLink::postpone(const std::string& id, const error::NodeError& refusal,
                          std::uint64_t next_attempt_at) {
  connection::postpone(*shared_, id, Postponed{refusal.code, refusal.message, next_attempt_at});
}

Async<void> SharedLink::on_sent(store::Transaction& tx, const std::string& sent_text,
                                const SendAccepted& accepted) {
  // The handler takes this local by reference, so its coroutine is awaited here: returning the
  // awaitable unawaited would leave the reference dangling.
  const Accepted a{accepted.id, accepted.recipient_state, accepted.coalesced_into};
  co_return co_await handler_->on_sent(tx, sent_text, a);
}

Async<void> SharedLink::reliable_session() {
  // Stays in this coroutine's frame until the HTTP session, which works on it, has ended.
  SharedHttpLink link(shared_, handler_, *this);
  co_return co_await connection::reliable_session(link);
}

namespace {

// A coroutine of its own with its arguments in its frame: a coroutine lambda would read its
// captures from the lambda object, which is gone as soon as the task is started.
boost::asio::awaitable<void> run_websocket(std::shared_ptr<Shared> shared,
                                           std::shared_ptr<Handler> handler) {
  SharedLink link(std::move(shared), std::move(handler));
  co_await run(link);
}

}  // namespace

AgentHandle::Supervisor websocket_supervisor(std::shared_ptr<Handler> handler) {
  return [handler](std::shared_ptr<Shared> shared) {
    // The handler is copied, not moved, so a further call of the same supervisor still has it.
    return run_websocket(std::move(shared), handler);
  };
}

}  // namespace parlox_client::connection
