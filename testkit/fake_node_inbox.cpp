/*
 * Plays the node's message inbox as a small state machine. Pushed items and gaps get rising seqs;
 * a pull offers what lies above the acked mark and opens a receipt with a token, and an ack with
 * that token moves the mark, which also changes the cursor the next pull must bring. Sent
 * envelopes are kept apart, by their id. Armed faults wrap the dispatch in answer(), so a request
 * can fail before or after it took effect. The handler and the test's methods share Impl under its
 * mutex.
 */
#include "testkit/fake_node_inbox.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace parlox_testkit {

using nlohmann::json;
using Reply = FakeNode::Reply;

namespace {

// Percent-decoding; a malformed escape is kept as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%": "a%2Fb" becomes "a/b", while "%zz" and a final "%4" stay
    // as they are. A "+" is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The decoded value of `key` in the target's query; absent when the key is not there.
std::optional<std::string> query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // The first pair with this key wins; a pair without "=" is passed over, and the key is
    // compared undecoded.
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
      return percent_decode(pair.substr(eq + 1));
    }
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return std::nullopt;
}

Reply ok(const json& body) { return Reply{200, body.dump(), {}}; }
// The connection stays open and the client gets a 502 whose text is not JSON.
Reply lost() { return Reply{502, "reply lost", {}}; }

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Its methods take no lock themselves: the caller must hold mu, as the handler does around
// answer().
struct FakeNodeInbox::Impl {
  // Covers the seqs above base_seq up to and including scan_through. The state starts as "pending"
  // and ends as "acked" or "superseded".
  struct Receipt {
    std::string token;
    std::int64_t base_seq = 0;
    std::int64_t scan_through = 0;
    std::string state = "pending";
  };
  struct Armed {
    std::string method, prefix;
    Fault fault;
  };

  Options options;
  mutable std::mutex mu;
  // Acked entries stay in the map; pull skips them by starting above `acked`.
  std::map<std::int64_t, json> queued;  // seq -> item or {"gap": {...}}
  std::int64_t next_seq = 1;
  std::int64_t acked = 0;
  json state_extra = json::object();
  std::map<std::string, Receipt> receipts;
  int receipt_count = 0;
  std::vector<Armed> faults;
  // Holds one refusal, so arming a second before a send replaces the first.
  std::optional<std::pair<std::string, std::optional<std::uint64_t>>> refusal;
  std::vector<std::string> cursors, tokens, statuses, receipt_asks;
  std::map<std::string, json> accepted;  // envelope id -> acceptance
  std::vector<std::string> accepted_order;
  int posts = 0;
  int acceptance_asks = 0;

  // Derived from the acked mark, so after an ack the old cursor is out of date and a pull with it
  // gets 400.
  std::string cursor() const { return options.cursor_prefix + std::to_string(acked); }

  // The armed fault for this request, taken out of the list.
  std::optional<Fault> take_fault(const FakeNode::Request& r, const std::string& path) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      // A prefix that ends in "/" covers everything below it. Any other must equal the path, so
      // "/v0/messages" does not catch "/v0/messages/ack".
      const bool under =
          it->prefix.ends_with('/') ? starts_with(path, it->prefix) : path == it->prefix;
      if (it->method == r.method && under) {
        // Copied out first, because erase invalidates the iterator.
        const Fault f = it->fault;
        faults.erase(it);
        return f;
      }
    }
    return std::nullopt;
  }

  Reply state() {
    json s = {{"cursor", cursor()},
              {"owner_epoch", options.owner_epoch},
              {"generation", options.generation},
              {"acked_seq", acked},
              {"principal_id", options.principal_id}};
    // Applied last, so an extra member replaces a built-in one of the same name. This changes the
    // answer alone: overriding "acked_seq" does not move the real mark.
    for (auto& [k, v] : state_extra.items()) {
      s[k] = v;
    }
    return ok(s);
  }

  // Sets `idle` when there is nothing to offer, which tells the handler to wait once it has
  // released the lock.
  Reply pull(const FakeNode::Request& r, bool& idle) {
    const auto cur = query_value(r.target, "cursor");
    // Logged before the check, so refused cursors show up in pulled_cursors() as well.
    cursors.push_back(cur.value_or("<none>"));
    if (!cur || *cur != cursor() || query_value(r.target, "limit") != "100" ||
        query_value(r.target, "wait") != "1") {
      return error_reply(400, "bad_cursor", "unknown cursor");
    }
    json items = json::array(), gaps = json::array();
    std::int64_t last = acked;
    // Items and gaps count together towards the hundred: with acked at 0 and 150 entries queued,
    // the loop stops once last is 100, and the rest waits for the pull after the ack.
    for (auto it = queued.upper_bound(acked); it != queued.end() && last - acked < 100; ++it) {
      json entry = it->second;
      if (entry.contains("gap")) {
        gaps.push_back(entry["gap"]);
      } else {
        // Written into a copy, so the queued item stays as it was pushed.
        entry["seq"] = it->first;
        items.push_back(entry);
      }
      last = it->first;
    }
    // An empty pull opens no receipt and leaves a pending one alone.
    if (last == acked) {
      idle = true;
      return ok({{"items", items}, {"gaps", gaps}, {"ack_token", nullptr}});
    }
    // The same range is offered again as the same batch; a batch over a longer range replaces
    // an unacknowledged earlier one.
    std::string id, token;
    // With acked at 0 and seqs 1 to 3 queued, the first pull opens receipt 1 for 0 to 3, and a
    // repeat finds it again. If seq 4 arrives before the ack, the next pull covers 0 to 4: receipt
    // 1 is superseded, its token is refused from then on, and receipt 2 is opened.
    for (auto& [rid, receipt] : receipts) {
      if (receipt.state != "pending") {
        continue;
      }
      if (receipt.base_seq == acked && receipt.scan_through == last) {
        id = rid;
        token = receipt.token;
      } else {
        receipt.state = "superseded";
      }
    }
    if (id.empty()) {
      id = options.receipt_prefix + std::to_string(++receipt_count);
      token = "tok-" + std::to_string(receipt_count);
      receipts[id] = Receipt{token, acked, last, "pending"};
    }
    return ok({{"items", items},
               {"gaps", gaps},
               {"ack_token", token},
               {"receipt",
                {{"id", id},
                 {"owner_epoch", options.owner_epoch},
                 {"generation", options.generation},
                 {"scan_through", last},
                 {"base_seq", acked}}}});
  }

  Reply ack(const FakeNode::Request& r) {
    const json body = json::parse(r.body, nullptr, false);
    // A malformed body or a token that is not a string becomes an empty token, which matches no
    // receipt and ends in the 409 below.
    const std::string token = body.is_object() && body.value("ack_token", json()).is_string()
                                  ? body["ack_token"].get<std::string>()
                                  : "";
    for (auto& [id, receipt] : receipts) {
      // A token works once: after the first ack its receipt is no longer pending, so a second try
      // gets 409. A client whose ack reply was lost can learn the outcome from the receipt route.
      if (receipt.token == token && receipt.state == "pending") {
        receipt.state = "acked";
        // The maximum keeps the mark from moving backwards.
        acked = std::max(acked, receipt.scan_through);
        tokens.push_back(token);
        return ok(json::object());
      }
    }
    return error_reply(409, "unknown_ack_token", "");
  }

  Reply receipt(const std::string& path) {
    const std::string id =
        percent_decode(path.substr(std::string("/v0/messages/receipts/").size()));
    // Logged before the lookup, so asks for unknown receipts are seen too.
    receipt_asks.push_back(id);
    auto it = receipts.find(id);
    if (it == receipts.end()) {
      return error_reply(404, "unknown_receipt", "");
    }
    return ok({{"receipt_id", id},
               {"state", it->second.state},
               {"scan_through", it->second.scan_through}});
  }

  Reply acceptance(const std::string& path) {
    ++acceptance_asks;
    const std::string prefix = "/v0/messages/";
    // Cuts the id out from between the two fixed parts: "/v0/messages/m1/acceptance" has 26
    // characters, less 13 in front and 11 behind, which leaves the 2 of "m1".
    const std::string id =
        path.substr(prefix.size(), path.size() - prefix.size() - std::string("/acceptance").size());
    auto it = accepted.find(id);
    if (it == accepted.end()) {
      return error_reply(404, "unknown_acceptance", "");
    }
    return ok(it->second);
  }

  Reply send(const FakeNode::Request& r) {
    // Counts refused and repeated posts too, unlike accepted_order.
    ++posts;
    if (refusal) {
      // The pair is copied out, so code and retry stay valid after the reset. The refusal comes
      // before the body is parsed, so nothing is accepted and a retry of the same envelope counts
      // as fresh.
      auto [code, retry] = *refusal;
      refusal.reset();
      return error_reply(code == "rate_limited" ? 429 : 400, code, "refused", retry);
    }
    const json envelope = json::parse(r.body, nullptr, false);
    if (!envelope.is_object() || !envelope.value("id", json()).is_string()) {
      return error_reply(400, "invalid_envelope", "");
    }
    const std::string id = envelope["id"];
    // The envelope id is the idempotency key: a second post gets the first acceptance.
    auto [it, fresh] = accepted.try_emplace(id, json{{"submitted_id", id},
                                                     {"thread", envelope.value("thread", json())},
                                                     {"id", id},
                                                     {"recipient_state", "online"}});
    // A repeated id is not listed again, and the stored thread stays that of the first post even
    // if the second body differs.
    if (fresh) {
      accepted_order.push_back(id);
    }
    return ok({{"id", id}, {"recipient_state", "online"}});
  }

  std::optional<Reply> answer(const FakeNode::Request& r, bool& idle) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    // Declining other paths is what lets this handler be combined with others through
    // first_answer.
    if (!starts_with(path, "/v0/messages")) {
      return std::nullopt;
    }
    // Refused before take_fault, so an unsigned request does not use up an armed fault.
    if (!r.is_signed) {
      return error_reply(401, "unsigned", "");
    }
    const auto fault = take_fault(r, path);
    // The request leaves no trace beyond the used-up fault: no counter, log or mark changes. An
    // empty optional equals neither kind of fault, so requests without one pass through.
    if (fault == Fault::kBefore) {
      return lost();
    }
    Reply reply;
    if (r.method == "GET" && path == "/v0/messages/state") {
      reply = state();
    } else if (r.method == "GET" && path == "/v0/messages") {
      reply = pull(r, idle);
    } else if (r.method == "POST" && path == "/v0/messages/ack") {
      reply = ack(r);
    } else if (r.method == "GET" && starts_with(path, "/v0/messages/receipts/")) {
      // Tested before the "/acceptance" suffix, so a path below receipts/ goes to receipt()
      // however it ends.
      reply = receipt(path);
    } else if (r.method == "POST" && path == "/v0/messages/receiver-status") {
      statuses.push_back(r.body);
      reply = ok(json::object());
    } else if (r.method == "GET" && path.ends_with("/acceptance")) {
      reply = acceptance(path);
    } else if (r.method == "POST" && path == "/v0/messages") {
      reply = send(r);
    } else {
      return std::nullopt;
    }
    // The work is done by now, and just the reply is replaced. An ack hit by kAfter has moved the
    // mark although the client sees a 502.
    return fault == Fault::kAfter ? lost() : reply;
  }
};

FakeNodeInbox::FakeNodeInbox(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}
FakeNodeInbox::~FakeNodeInbox() = default;

FakeNode::Handler FakeNodeInbox::handler() {
  // The weak pointer lets the node keep the handler after the inbox is gone, when it simply
  // declines. The lock below keeps Impl alive until the request is answered.
  std::weak_ptr<Impl> weak = impl_;
  return [weak](const FakeNode::Request& r) -> std::optional<Reply> {
    auto impl = weak.lock();
    if (!impl) {
      return std::nullopt;
    }
    bool idle = false;
    std::optional<Reply> reply;
    std::chrono::milliseconds wait{};
    {
      std::lock_guard lock(impl->mu);
      reply = impl->answer(r, idle);
      wait = impl->options.empty_pull_wait;
    }
    // Sleeps with the mutex released, so a test can push items and read logs meanwhile. An item
    // pushed during the wait is not in this reply, which is already built; the next pull offers
    // it.
    if (idle) {
      std::this_thread::sleep_for(wait);
    }
    return reply;
  };
}

void FakeNodeInbox::attach(FakeNode& node) { node.set_handler(handler()); }

// The text must be a JSON object, because pull adds "seq" to it; malformed text throws here, in
// the test. An object with a "gap" member would be offered as a gap.
std::int64_t FakeNodeInbox::push_item(const std::string& item_json) {
  std::lock_guard lock(impl_->mu);
  const std::int64_t seq = impl_->next_seq++;
  impl_->queued[seq] = json::parse(item_json);
  return seq;
}

std::int64_t FakeNodeInbox::push_gap(const std::string& reason) {
  std::lock_guard lock(impl_->mu);
  const std::int64_t seq = impl_->next_seq++;
  // The seq is stored inside the gap as well, because pull passes on the inner object without
  // adding one.
  impl_->queued[seq] = json{{"gap", {{"seq", seq}, {"reason", reason}}}};
  return seq;
}

void FakeNodeInbox::set_state_member(const std::string& key, const std::string& json_text) {
  std::lock_guard lock(impl_->mu);
  impl_->state_extra[key] = json::parse(json_text);
}

void FakeNodeInbox::fail_next(const std::string& method, const std::string& path_prefix,
                              Fault fault) {
  std::lock_guard lock(impl_->mu);
  // Faults are searched in the order they were armed, and one request takes one fault: arming the
  // same twice fails two requests.
  impl_->faults.push_back({method, path_prefix, fault});
}

void FakeNodeInbox::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void FakeNodeInbox::refuse_next_send(const std::string& code,
                                     std::optional<std::uint64_t> retry_after) {
  std::lock_guard lock(impl_->mu);
  impl_->refusal = {code, retry_after};
}

// Defines a getter that copies one member of Impl while the lock is held, so the result does not
// change as the node goes on serving.
#define PARLOX_INBOX_GETTER(type, name, expr) \
  type FakeNodeInbox::name() const {          \
    std::lock_guard lock(impl_->mu);          \
    return impl_->expr;                       \
  }
PARLOX_INBOX_GETTER(std::int64_t, acked_seq, acked)
PARLOX_INBOX_GETTER(std::vector<std::string>, pulled_cursors, cursors)
PARLOX_INBOX_GETTER(std::vector<std::string>, ack_tokens, tokens)
PARLOX_INBOX_GETTER(std::vector<std::string>, receiver_statuses, statuses)
PARLOX_INBOX_GETTER(std::vector<std::string>, receipt_requests, receipt_asks)
PARLOX_INBOX_GETTER(int, send_posts, posts)
PARLOX_INBOX_GETTER(std::vector<std::string>, accepted_ids, accepted_order)
PARLOX_INBOX_GETTER(int, acceptance_requests, acceptance_asks)
#undef PARLOX_INBOX_GETTER

std::string FakeNodeInbox::receipt_state(const std::string& receipt_id) const {
  // An id that no pull has handed out gives an empty string, which differs from the three real
  // states.
  std::lock_guard lock(impl_->mu);
  auto it = impl_->receipts.find(receipt_id);
  return it == impl_->receipts.end() ? "" : it->second.state;
}

}  // namespace parlox_testkit
