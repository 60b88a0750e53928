/*
 * Adapts a running link's shared state and handler to the reliable HTTP inbox by converting
 * between the inbox's types and those of the inbound processing. `inspect` wraps each checked item
 * in a `BatchItem` whose opaque pointer comes back to `accept`, which unwraps it and hands it on
 * inside the caller's transaction. `accept` also raises a flag that `after_commit` consumes, so
 * the commit hook has to follow the accepts.
 */
#include "client/link/http_inbox_shared.hpp"

#include <utility>

#include "client/link/inbound.hpp"

namespace parlox_client::connection {

void SharedHttpLink::resolve(const std::string& id,
                             std::variant<Acceptance, error::NodeError> verdict) {
  if (auto* a = std::get_if<Acceptance>(&verdict)) {
    connection::resolve(*shared_, id,
                        Outcome(Accepted{a->id, a->recipient_state, a->coalesced_into}));
  } else {
    connection::resolve(*shared_, id, Outcome(std::get<error::NodeError>(std::move(verdict))));
  }
}

Async<void> SharedHttpLink::on_sent(store::Transaction& tx, const std::string& sent_text,
                                    const Acceptance& accepted) {
  const Accepted a{accepted.id, accepted.recipient_state, accepted.coalesced_into};
  co_return co_await handler_->on_sent(tx, sent_text, a);
}

Async<BatchItem> SharedHttpLink::inspect(const parlox_proto::json::Value& item,
                                         parlox_proto::time::Timestamp now) {
  const std::string agent = shared_->outbox->identity.address.to_string();
  auto inspected = co_await inbound::inspect(store(), agent, item, now);
  if (!inspected) {
    co_return std::unexpected(inspected.error());
  }
  BatchItem out;
  out.seq = inbound::seq_of(*inspected);
  if (auto* m = std::get_if<inbound::Incoming>(&*inspected)) {
    out.kind = BatchItem::Kind::kMessage;
    out.envelope_id = m->envelope.id.to_string();
  } else if (auto* n = std::get_if<inbound::Notice>(&*inspected)) {
    out.kind = BatchItem::Kind::kNotice;
    out.notice_kind = n->kind;
    out.detail = n->detail;
  } else if (std::holds_alternative<inbound::Duplicate>(*inspected)) {
    // An item matching none of these alternatives keeps the default `kRefused`.
    out.kind = BatchItem::Kind::kDuplicate;
  }
  // Moved last, because `m` and `n` point into `*inspected`.
  out.inspected = std::make_shared<inbound::Item>(std::move(*inspected));
  co_return out;
}

Async<void> SharedHttpLink::accept(store::Transaction& tx, BatchItem& item,
                                   parlox_proto::time::Timestamp now) {
  auto* inspected = static_cast<inbound::Item*>(item.inspected.get());
  if (inspected == nullptr) {
    co_return std::expected<void, error::Error>{};
  }
  const std::string agent = shared_->outbox->identity.address.to_string();
  // Sticky across a batch: one item that reaches the handler is enough for `after_commit` to call
  // it.
  handed_ = handed_ || inbound::reaches_handler(*inspected);
  co_return co_await inbound::accept(tx, agent, *handler_, *inspected, now);
}

void SharedHttpLink::after_commit() {
  // Reading and clearing together keeps a later commit that handed over nothing from notifying the
  // handler again.
  if (std::exchange(handed_, false)) {
    handler_->after_commit();
  }
}

}  // namespace parlox_client::connection
