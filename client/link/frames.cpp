/*
 * Picks values out of a received frame's "d" member and builds the outgoing frames as text. The
 * readers go through member, text_member and whole_in, which turn a null object, an absent key or
 * a wrong type into nothing, so each reader falls back to a default instead of failing. retries
 * and retry_delay then work on the NodeError that refusal_of fills. No state is kept between
 * calls.
 */
#include "client/link/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "proto/jcs.hpp"

namespace parlox_client::connection {

namespace {

const Value* member(const Value* object, std::string_view key) {
  return object == nullptr ? nullptr : object->get(key);
}

const std::string* text_member(const Value* object, std::string_view key) {
  const Value* v = member(object, key);
  return v == nullptr ? nullptr : v->if_string();
}

// A number member within [lo, hi], its integer part; otherwise nothing.
std::optional<std::int64_t> whole_in(const Value* object, std::string_view key, double lo,
                                     double hi) {
  const Value* v = member(object, key);
  const double* n = v == nullptr ? nullptr : v->if_number();
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // range is tested before the fraction is dropped: with hi = 600,000, a value of 600,000.5 is
  // refused, not cut down. It also keeps the cast below within what an int64 can hold.
  if (n == nullptr || !(*n >= lo && *n <= hi)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(std::trunc(*n));
}

// Compact JSON with sorted members: for the values built here the canonical form is exactly
// that (only texts and integers).
std::string compact(const Value& v) {
  auto text = parlox_proto::jcs::canonicalize(v);
  return text ? *text : std::string("null");
}

}  // namespace

std::optional<std::string> op_of(const Value& frame) {
  const std::string* op = text_member(&frame, "op");
  // The text is copied, so the result may outlive the frame.
  return op == nullptr ? std::nullopt : std::optional<std::string>(*op);
}

std::chrono::milliseconds heartbeat_of(const Value* d) {
  return std::chrono::milliseconds(whole_in(d, "heartbeat_ms", 100, 600'000).value_or(30'000));
}

std::chrono::milliseconds reconnect_wait_of(const Value* d) {
  return std::chrono::milliseconds(whole_in(d, "retry_after_ms", 0, 600'000).value_or(1'000));
}

SendAccepted accepted_of(const std::string& rid, const Value* d) {
  SendAccepted a;
  const std::string* id = text_member(d, "id");
  a.id = id != nullptr ? *id : rid;
  const std::string* state = text_member(d, "recipient_state");
  a.recipient_state = state != nullptr ? *state : "offline";
  if (const std::string* into = text_member(d, "coalesced_into")) {
    a.coalesced_into = *into;
  }
  return a;
}

error::NodeError refusal_of(const Value* d) {
  error::NodeError e;
  const std::string* code = text_member(d, "code");
  e.code = code != nullptr ? *code : "unknown";
  const std::string* message = text_member(d, "message");
  e.message = message != nullptr ? *message : "";
  // Read as an unsigned whole number of seconds; a negative or absurd value counts as none.
  if (auto secs = whole_in(d, "retry_after", 0, 9.0e15)) {
    // The lower bound of 0 makes the unsigned cast lossless, and 9.0e15 stays below 2^53, up to
    // which a double holds whole numbers exactly.
    e.retry_after = static_cast<std::uint64_t>(*secs);
  }
  e.status = 0;
  return e;
}

bool retries(const error::NodeError& refusal, std::int64_t attempts) {
  // `attempts` does not yet count the refusal at hand: 6 gives 7 < 8 and the message stays queued,
  // 7 gives 8 and it does not.
  return error::NodeError::is_transient(refusal.code) && attempts + 1 < 8;
}

std::chrono::milliseconds retry_delay(const error::NodeError& refusal, std::int64_t attempts) {
  if (refusal.retry_after) {
    // Capped far beyond any real answer so the millisecond count cannot overflow.
    const std::uint64_t secs = std::min<std::uint64_t>(*refusal.retry_after, 1'000'000'000ULL);
    return std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1'000);
  }
  // The clamp keeps the shift count valid for negative or very large attempts. With 7 the wait is
  // 2,000 << 7 = 256,000 ms; from 8 on it would be 512,000 ms and is cut to 300,000.
  const std::int64_t exponent = std::clamp<std::int64_t>(attempts, 0, 8);
  return std::chrono::milliseconds(std::min<std::int64_t>(2'000LL << exponent, 300'000));
}

std::string auth_frame(const std::string& address, const std::string& kid, const std::string& sig,
                       std::int64_t since_seq) {
  using parlox_proto::json::Member;
  using parlox_proto::json::Object;
  return compact(Value(Object{
      Member{"d", Value(Object{Member{"address", Value(address)}, Member{"kid", Value(kid)},
                               Member{"sig", Value(sig)}, Member{"since_seq", Value(since_seq)}})},
      Member{"op", Value("auth")}}));
}

std::string ping_frame() { return R"({"d":{},"op":"ping"})"; }

std::string status_frame(const ReportedStatus& status) {
  using parlox_proto::json::Member;
  using parlox_proto::json::Object;
  Object d;
  // An absent queue or reason is left out of the frame, not written as null.
  if (status.queue) {
    d.push_back(Member{"queue", Value(static_cast<std::int64_t>(*status.queue))});
  }
  if (status.reason) {
    d.push_back(Member{"reason", Value(*status.reason)});
  }
  d.push_back(Member{"state", Value(status.state)});
  return compact(Value(Object{Member{"d", Value(std::move(d))}, Member{"op", Value("status")}}));
}

std::string ack_frame(std::int64_t seq) {
  // Doubled braces are fmt's escape for literal ones, so `seq` fills the only placeholder.
  return fmt::format(R"({{"d":{{"seq":{}}},"op":"ack"}})", seq);
}

std::string send_frame(std::string_view id, std::string_view sealed_envelope) {
  // The envelope goes in as raw JSON, not as a quoted text, so its bytes stay exactly as they were
  // sealed. Nothing is escaped or checked here: the caller must pass complete JSON.
  return fmt::format(R"({{"op":"send","rid":"{}","d":{{"envelope":{}}}}})", id, sealed_envelope);
}

}  // namespace parlox_client::connection
