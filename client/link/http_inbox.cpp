/*
 * Receives messages over HTTP in repeated cycles: read the node's state, reconcile receipts, pull
 * a batch, park its text, check and store it, unpark it, acknowledge it, report status and send
 * what is due. The checks finish before the transaction opens, and a batch's items, gaps and new
 * cursor position are written in that one transaction, so they are stored together or not at all.
 * The acknowledgement comes after the commit, so a batch that failed is not acknowledged. Errors
 * travel back as values, and the first one ends the session.
 */
#include "client/link/http_inbox.hpp"

#include <nlohmann/json.hpp>

#include "client/link/http_inbox_state.hpp"
#include "client/link/http_outbox.hpp"

namespace parlox_client::connection {
namespace {

using error::Error;
using node::ExactValue;
using parlox_proto::json::Value;
using reliable::member;
using reliable::params;

// Every malformed batch gets this same error, whichever check refused it.
Error invalid_batch() { return Error::network(std::string(reliable::kInvalidBatch)); }

const Value kNull;

// Returns a reference, so an absent member has to map to the long-lived kNull and not to a
// temporary. The result is valid only as long as `v` is.
const Value& member_or_null(const Value& v, std::string_view key) {
  const Value* m = v.get(key);
  return m ? *m : kNull;
}

// What the checks kept of a batch for the transaction.
struct Checked {
  reliable::BatchFrame frame;
  // `items` and `item_texts` run in parallel: store_batch writes the text at index i with the seq
  // of the item at index i, so both must be filled together.
  std::vector<BatchItem> items;
  std::vector<std::string> item_texts;
  std::vector<reliable::Gap> gaps;
};

// Inspects one item the way the batch road requires: re-read strictly from its text, and
// every refusal, missing seq or malformed notice rejects the batch.
Async<BatchItem> inspect_strict(HttpLink& link, const std::string& text) {
  auto strict = parlox_proto::json::parse(text);
  if (!strict) {
    co_return std::unexpected(invalid_batch());
  }
  auto item = co_await link.inspect(*strict, link.now());
  if (!item) {
    // No usable seq is a network-side fault of the batch; store failures pass through.
    if (item.error().kind() == Error::Kind::kNetwork) {
      co_return std::unexpected(invalid_batch());
    }
    co_return std::unexpected(item.error());
  }
  if (item->kind == BatchItem::Kind::kRefused) {
    co_return std::unexpected(invalid_batch());
  }
  // An absent "notice" member reaches the check as a null value, which leaves the decision to
  // notice_acceptable.
  if (item->kind == BatchItem::Kind::kNotice &&
      !reliable::notice_acceptable(member_or_null(*strict, "notice"), item->detail,
                                   item->notice_kind)) {
    co_return std::unexpected(invalid_batch());
  }
  co_return std::move(*item);
}

// The checks of a non-empty batch, which write nothing.
Async<Checked> check_batch(HttpLink& link, reliable::BatchFrame frame, const ExactValue& batch) {
  Checked checked{std::move(frame), {}, {}, {}};
  std::vector<std::int64_t> seqs;
  // The dereference needs "items" to be present, so this must run only after check_frame has
  // returned a frame, as receive_reliable does.
  for (const ExactValue& item : *member(batch, "items")) {
    // Serialized once: the same text is inspected and later stored, so the stored row is exactly
    // what passed the checks.
    std::string text = reliable::compact(item);
    auto inspected = co_await inspect_strict(link, text);
    if (!inspected) {
      co_return std::unexpected(inspected.error());
    }
    seqs.push_back(inspected->seq);
    checked.items.push_back(std::move(*inspected));
    checked.item_texts.push_back(std::move(text));
  }
  auto gaps = reliable::check_gaps(batch);
  if (!gaps) {
    co_return std::unexpected(gaps.error());
  }
  // Gaps join the items' numbers in one list, because covers_range has to judge both together
  // against acked_seq and scan_through.
  for (const reliable::Gap& gap : *gaps) {
    seqs.push_back(*gap.seq);
  }
  if (!reliable::covers_range(std::move(seqs), checked.frame.acked_seq,
                              checked.frame.scan_through)) {
    co_return std::unexpected(invalid_batch());
  }
  checked.gaps = std::move(*gaps);
  co_return std::move(checked);
}

// Expects a SELECT EXISTS query, which yields one row holding 0 or 1. No row at all counts as
// false.
Async<bool> exists(store::Transaction& tx, std::string_view sql, store::Params p) {
  auto row = co_await tx.query(sql, std::move(p));
  if (!row) {
    co_return std::unexpected(row.error());
  }
  co_return !row->empty() && row->front().values().at(0) == store::SqlValue(std::int64_t{1});
}

// Step 11 for one item: new messages and notices go to the link; repeats do not.
Async<void> process_item(HttpLink& link, store::Transaction& tx, const std::string& agent,
                         BatchItem& item) {
  if (item.kind == BatchItem::Kind::kMessage) {
    auto seen =
        co_await exists(tx, "SELECT EXISTS (SELECT 1 FROM seen_ids WHERE agent = ? AND id = ?)",
                        params(agent, item.envelope_id));
    if (!seen) {
      co_return std::unexpected(seen.error());
    }
    // A repeat is a success, not an error, so the rest of the batch still goes through.
    if (*seen) {
      co_return std::expected<void, Error>{};
    }
    co_return co_await link.accept(tx, item, link.now());
  }
  // Notices are recognized by their seq, messages by their envelope id.
  if (item.kind == BatchItem::Kind::kNotice) {
    auto seen = co_await exists(
        tx, "SELECT EXISTS(SELECT 1 FROM reliable_notice_seen WHERE agent=? AND seq=?)",
        params(agent, item.seq));
    if (!seen) {
      co_return std::unexpected(seen.error());
    }
    if (*seen) {
      co_return std::expected<void, Error>{};
    }
    if (auto r = co_await link.accept(tx, item, link.now()); !r) {
      co_return r;
    }
    // Written in the same transaction as the link's own work: if either fails, both are undone and
    // the notice counts as new next time. A second notice with this seq in the same batch already
    // finds the row.
    auto noted = co_await tx.execute("INSERT INTO reliable_notice_seen(agent,seq) VALUES(?,?)",
                                     params(agent, item.seq));
    if (!noted) {
      co_return std::unexpected(noted.error());
    }
  }
  // Other kinds need nothing beyond the reliable_items row that store_batch has written.
  co_return std::expected<void, Error>{};
}

// Steps 8 to 13 on the open transaction.
Async<void> store_batch(HttpLink& link, store::Transaction& tx, const ExactValue& state,
                        const ExactValue& batch, Checked& checked) {
  const std::string agent = link.identity().address.to_string();
  const auto& frame = checked.frame;
  // OR IGNORE lets a batch that is pulled again pass: a row already held under the table's key
  // stays as it is, its acked mark included.
  auto stored = co_await tx.execute(
      "INSERT OR IGNORE INTO reliable_batches(agent,receipt_id,owner_epoch,generation,raw) "
      "VALUES(?,?,?,?,?)",
      params(agent, frame.receipt_id, frame.owner_epoch, frame.generation,
             reliable::compact(batch)));
  if (!stored) {
    co_return std::unexpected(stored.error());
  }
  const auto principal = reliable::integer(member(state, "principal_id"));
  // The batch row is already inserted at this point; returning an error makes the caller drop the
  // transaction, which takes the row back.
  if (!principal) {
    co_return std::unexpected(invalid_batch());
  }
  constexpr std::string_view kItem =
      "INSERT OR IGNORE INTO reliable_items(node,principal_id,seq,agent,owner_epoch,raw) "
      "VALUES(?,?,?,?,?,?)";
  const std::string& node = link.endpoint().domain;
  for (std::size_t i = 0; i < checked.items.size(); ++i) {
    auto r = co_await tx.execute(kItem, params(node, *principal, checked.items[i].seq, agent,
                                               frame.owner_epoch, checked.item_texts[i]));
    if (!r) {
      co_return std::unexpected(r.error());
    }
  }
  for (const reliable::Gap& gap : checked.gaps) {
    // Gaps share the table with items, and the "gap" wrapper tells their raw text apart from an
    // item's.
    const ExactValue wrapped = {{"gap", gap.raw}};
    auto r = co_await tx.execute(kItem, params(node, *principal, gap.seq, agent, frame.owner_epoch,
                                               reliable::compact(wrapped)));
    if (!r) {
      co_return std::unexpected(r.error());
    }
  }
  // A separate loop, so the raw rows of the whole batch are in place before the link accepts the
  // first item.
  for (BatchItem& item : checked.items) {
    if (auto r = co_await process_item(link, tx, agent, item); !r) {
      co_return r;
    }
  }
  for (const reliable::Gap& gap : checked.gaps) {
    auto r =
        co_await tx.execute("INSERT OR IGNORE INTO reliable_gaps(agent,seq,reason) VALUES(?,?,?)",
                            params(agent, gap.seq, gap.reason));
    if (!r) {
      co_return std::unexpected(r.error());
    }
  }
  // Moves to scan_through, not to the last item's seq, so a range that ends in gaps counts as
  // passed too. max() keeps the position from going back: with last_seq 20, a scan_through of 15
  // leaves 20 and 25 moves it to 25.
  auto moved =
      co_await tx.execute("UPDATE agents SET last_seq = max(last_seq, ?) WHERE address = ?",
                          params(frame.scan_through, agent));
  if (!moved) {
    co_return std::unexpected(moved.error());
  }
  co_return std::expected<void, Error>{};
}

// Unlike the WebSocket status frame, absent values are written as null here and not left out.
std::string status_body(const ExactValue& state, const ReportedStatus& status) {
  const ExactValue* generation = member(state, "generation");
  ExactValue body = ExactValue::object();
  body["generation"] = generation ? *generation : ExactValue();
  body["queue"] = status.queue ? ExactValue(*status.queue) : ExactValue();
  body["reason"] = status.reason ? ExactValue(*status.reason) : ExactValue();
  body["state"] = status.state;
  return reliable::compact(body);
}

// Steps 9 to 12 of a cycle, after the batch was processed and unparked.
Async<void> finish_cycle(HttpLink& link, const node::Node& node, const ExactValue& state,
                         const ExactValue& batch, bool& online) {
  const ExactValue* token = member(batch, "ack_token");
  // Without a text token there is nothing to acknowledge, but the status report and the outbox
  // still follow.
  if (token != nullptr && token->is_string()) {
    const ExactValue body = {{"ack_token", *token}};
    auto acked =
        co_await node.call(link.identity(), "POST", "/v0/messages/ack", reliable::compact(body));
    if (!acked) {
      co_return std::unexpected(acked.error());
    }
    const ExactValue* receipt = member(batch, "receipt");
    const ExactValue* id = receipt ? member(*receipt, "id") : nullptr;
    std::optional<std::string> receipt_id;
    if (id != nullptr && id->is_string()) {
      receipt_id = id->get<std::string>();
    }
    // Marked only once the node has taken the acknowledgement. This is a separate write after the
    // batch's transaction, so a failed call leaves the row's mark unchanged.
    auto marked = co_await link.store().execute(
        "UPDATE reliable_batches SET acked=1 WHERE agent=? AND receipt_id=?",
        params(link.identity().address.to_string(), receipt_id));
    if (!marked) {
      co_return std::unexpected(marked.error());
    }
  }
  auto reported = co_await node.call(link.identity(), "POST", "/v0/messages/receiver-status",
                                     status_body(state, link.status()));
  if (!reported) {
    co_return std::unexpected(reported.error());
  }
  link.publish(State(state::Online{}));
  // The flag belongs to reliable_session and lasts across cycles, so on_online runs only in the
  // first cycle that gets this far, while the Online state is published in each one.
  if (!online) {
    online = true;
    if (auto r = co_await link.on_online(); !r) {
      co_return r;
    }
  }
  co_return co_await send_due_over_http(link, node);
}

Async<void> one_cycle(HttpLink& link, const node::Node& node, bool& online) {
  const std::string agent = link.identity().address.to_string();
  auto state = co_await node.get_exact(link.identity(), "/v0/messages/state");
  if (!state) {
    co_return std::unexpected(state.error());
  }
  // Stops before anything is pulled or stored. A missing or non-boolean member counts as not lost.
  if (const ExactValue* lost = member(*state, "history_lost");
      lost && lost->is_boolean() && lost->get<bool>()) {
    co_return std::unexpected(Error::invalid("history_lost: Owner recovery is required"));
  }
  // Captures by reference, which holds because the fetches are awaited within this coroutine,
  // while `link` and `node` are alive.
  reliable::FetchReceipt fetch = [&link, &node](std::string path) {
    return node.get_exact(link.identity(), std::move(path));
  };
  if (auto r = co_await reliable::reconcile_receipts(link.store(), agent, *state, fetch); !r) {
    co_return r;
  }
  const ExactValue* cursor = member(*state, "cursor");
  if (cursor == nullptr || !cursor->is_string()) {
    co_return std::unexpected(Error::network("missing reliable cursor"));
  }
  auto batch =
      co_await node.get_exact(link.identity(), reliable::pull_path(cursor->get<std::string>()));
  if (!batch) {
    co_return std::unexpected(batch.error());
  }
  // Parked before any check, so the pulled text is on record even when checking or storing it
  // fails. The result identifies the copy for unpark.
  auto parked = co_await reliable::park(link.store(), agent, reliable::compact(*batch));
  if (!parked) {
    co_return std::unexpected(parked.error());
  }
  if (auto r = co_await receive_reliable(link, *state, *batch); !r) {
    co_return r;  // the parked copy stays for the Owner
  }
  // Comes before the acknowledgement: if the copy cannot be removed, the cycle ends with the batch
  // unacknowledged.
  if (auto r = co_await reliable::unpark(link.store(), *parked); !r) {
    co_return r;
  }
  co_return co_await finish_cycle(link, node, *state, *batch, online);
}

}  // namespace

// check_frame has three outcomes: an error, nothing, or a frame. Nothing means success without
// opening a transaction, and the cycle goes on to acknowledge and report. Only a frame leads to
// the item checks and the writes.
Async<void> receive_reliable(HttpLink& link, const ExactValue& state, const ExactValue& batch) {
  auto frame = reliable::check_frame(state, batch);
  if (!frame) {
    co_return std::unexpected(frame.error());
  }
  if (!*frame) {
    co_return std::expected<void, Error>{};
  }
  auto checked = co_await check_batch(link, std::move(**frame), batch);
  if (!checked) {
    co_return std::unexpected(checked.error());
  }
  auto tx = co_await link.store().begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  if (auto r = co_await store_batch(link, *tx, state, batch, *checked); !r) {
    co_return r;  // the transaction rolls back as it goes
  }
  auto committed = co_await tx->commit();
  // The link hears of the batch only when the commit succeeded, so it does not act on rows that
  // were rolled back.
  if (committed) {
    link.after_commit();
  }
  co_return committed;
}

// Runs until a cycle fails and returns that error; it has no normal end. One Node serves all
// cycles, and `online` starts false, so each new session calls on_online again.
Async<void> reliable_session(HttpLink& link) {
  auto node = node::Node::create(link.endpoint());
  if (!node) {
    co_return std::unexpected(node.error());
  }
  bool online = false;
  for (;;) {
    if (auto r = co_await one_cycle(link, *node, online); !r) {
      co_return r;
    }
  }
}

}  // namespace parlox_client::connection
