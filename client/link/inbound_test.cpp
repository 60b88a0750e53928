/*
 * Exercises the checking, accepting and delivering of items against a real store opened in a
 * temporary directory. Helpers compose, seal and parse genuine signed envelopes, then swap single
 * members, so that a crafted item differs from a good one by one known fault. Some tests stop at
 * `inspect`, which writes nothing; the others go through `deliver` or `accept` and then read the
 * outcome back with SQL and from the rows the recording handler wrote in the item's transaction.
 * The fixture supplies the store, the receiving Agent and three keys, and each test body runs as a
 * coroutine between opening and closing that store.
 */
#include "client/link/inbound.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/link/compose.hpp"
#include "client/link/peers.hpp"
#include "proto/base64url.hpp"
#include "proto/id.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/recording_handler.hpp"

namespace parlox_client::inbound {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using parlox_proto::keys::Seed;
using parlox_proto::keys::SigningKey;
using parlox_proto::time::Timestamp;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::RecordingHandler;
using parlox_testkit::run_async;
using parlox_testkit::scalar;
using testing::ElementsAre;

constexpr const char* kAgent = "alice.ann@node.example";
constexpr const char* kPeer = "bob.ben@node.example";
// A fixed clock in milliseconds for the calls that take `now` as an argument. `deliver` takes no
// time, so the tests that use it build their envelopes around `Timestamp::now()` instead.
constexpr std::uint64_t kNow = 1'700'000'000'000;
// Seven days in milliseconds: 7 * 24 * 3,600,000 = 604,800,000. It is the lifetime of an envelope
// that has no `expires_at`.
constexpr std::uint64_t kWeek = 604'800'000;

// The result is dereferenced without a check, so `millis` has to be a value `from_millis` accepts.
Timestamp at(std::uint64_t millis) { return *Timestamp::from_millis(millis); }

json::Value text_body() {
  return json::Object{{"parts", json::Array{json::Object{{"kind", "text"}, {"text", "hi"}}}}};
}

// An envelope from `from`, signed with `key`.
json::Value envelope(const SigningKey& key, std::string from, std::string to, Timestamp created,
                     std::optional<Timestamp> expires = std::nullopt) {
  // Every call yields an envelope with a new id, even for equal arguments, so two calls give two
  // separate messages. To make a duplicate, a test has to reuse the returned value.
  compose::Draft draft(std::move(to), "text", text_body());
  // With nullopt the envelope carries no deadline of its own, and the limit then follows from its
  // creation time.
  draft.expires_at = expires;
  auto u = compose::prepare(from, std::move(draft)).value();
  // Sealing gives text, which is parsed again so that `inspect` gets a parsed JSON value. A
  // failure in any of these steps throws through `value()` and ends the test there.
  return json::parse(compose::seal(u.value, key, created).value()).value();
}

// The kid and the public key come from the same key, so this sender is consistent in itself. Tests
// that need a mismatch replace one member using `with`.
json::Value sender(const SigningKey& key) {
  return json::Object{{"kind", "agent"},
                      {"kid", key.kid()},
                      {"pubkey", parlox_proto::base64url::encode(key.public_key().bytes())}};
}

// `seq` is a JSON value rather than an integer, so that tests can also pass 2.0, 2.5 or a string.
json::Value item(json::Value seq, json::Value env, json::Value from) {
  return json::Object{
      {"seq", std::move(seq)}, {"envelope", std::move(env)}, {"sender", std::move(from)}};
}

// Replaces (or adds) one member of an object value.
json::Value with(json::Value object, const std::string& key, json::Value value) {
  // `object` is the function's own copy, so the caller's value stays as it was and can serve other
  // cases. It must hold a JSON object, since the pointer is not checked.
  auto& members = *object.if_object();
  // The old member goes first; appending alone would leave the key in the object twice.
  std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
  members.push_back({key, std::move(value)});
  return object;
}

std::string group_address() {
  return parlox_proto::id::Id::generate(parlox_proto::id::Kind::kGrp)->to_string() +
         "@node.example";
}

// GoogleTest builds a new fixture for each test, so each one has its own directory and database,
// and no seen ids or peers rows carry over.
class InboundTest : public testing::Test {
 protected:
  // `body` is a coroutine lambda whose captures live in the closure object, not in the coroutine
  // frame. Holding it by value here and awaiting it to its end keeps those captures valid across
  // its suspensions.
  template <class F>
  void run(F body) {
    run_async([&]() -> asio::awaitable<void> {
      auto store = co_await store::Store::open(dir_.path() / "state.db");
      CO_ASSERT_THAT(store, IsOk());
      // This is the only Agent added, which is why the tests can read `SELECT last_seq FROM
      // agents` without a WHERE clause.
      CO_ASSERT_THAT(co_await parlox_testkit::add_agent(*store, kAgent, agent_key_), IsOk());
      CO_ASSERT_THAT(co_await RecordingHandler::install(*store), IsOk());
      connection::Outbox outbox(parlox_testkit::identity_of(kAgent, agent_key_), *store);
      // Default endpoint and link settings are enough, because the tests hand the frames to
      // `deliver` directly.
      connection::Shared shared(config::NodeEndpoint{}, connection::LinkSettings{}, outbox.inner());
      co_await body(*store, shared);
      // Reached also when an assertion ends `body` early, since that returns from the inner
      // coroutine only. One test closes the store itself, so this can be a second close and has to
      // be tolerated.
      co_await store->close();
    });
  }

  parlox_testkit::TempDir dir_;
  // Fixed seeds keep the kids the same from run to run. The three seeds must differ, since the
  // tests tell the Agent, its peer and a replacement key apart by them.
  SigningKey agent_key_ = SigningKey::from_seed(Seed{1});
  SigningKey peer_key_ = SigningKey::from_seed(Seed{2});
  SigningKey other_key_ = SigningKey::from_seed(Seed{3});
  // Keeps two records: `calls()` counts calls in memory, including one whose transaction was
  // rolled back, while `committed(store)` reads what survived in the database.
  RecordingHandler handler_;
};

// Only `inspect` is called here. As it writes nothing, the same envelope can appear in many rows
// without turning into a duplicate.
TEST_F(InboundTest, InspectClassifiesEveryCraftedItem) {
  const json::Value good = envelope(peer_key_, kPeer, kAgent, at(kNow - 1000));
  const std::string group = group_address();
  // Leaves the kid as it was, so the public key is the only fault in the sender.
  auto bad_pubkey = [&](json::Value pubkey) {
    return with(sender(peer_key_), "pubkey", std::move(pubkey));
  };
  // One byte short of a full key. It still encodes as valid base64url, so this row tests the
  // length check, while "not base64!" tests the decoding.
  std::vector<std::uint8_t> short_key(peer_key_.public_key().bytes().begin(),
                                      peer_key_.public_key().bytes().end() - 1);
  // The extra member leaves the envelope well formed but changes what was signed, so the expected
  // refusal is "invalid_signature" and not "invalid_envelope".
  json::Value tampered = with(good, "hop", 1);
  json::Value no_type = *good.if_object();
  std::erase_if(*no_type.if_object(), [](const json::Member& m) { return m.key == "type"; });

  struct Case {
    const char* name;
    json::Value item;
    std::string outcome;  // the refusal code, or "message", "notice"
  };
  // The last rows fix the deadline as exclusive: an item is expired once `now` equals it. Created
  // at kNow - 604,800,000, the envelope's deadline is exactly kNow and it is refused; created 1 ms
  // later, its deadline is kNow + 1 and it passes. The two group rows share one address, so it is
  // the sender being the Agent itself that refuses the first.
  const Case cases[] = {
      {"a signed message", item(1, good, sender(peer_key_)), "message"},
      {"seq written 2.0", item(2.0, good, sender(peer_key_)), "message"},
      {"notice wins over envelope",
       with(item(1, good, sender(peer_key_)), "notice",
            json::Object{{"kind", "k"}, {"peer", kPeer}}),
       "notice"},
      {"notice kind not a string",
       json::Object{{"seq", 1}, {"notice", json::Object{{"kind", 5}, {"peer", kPeer}}}},
       "malformed_notice"},
      {"neither notice nor envelope", json::Object{{"seq", 1}}, "malformed_item"},
      {"envelope without type", item(1, no_type, sender(peer_key_)), "invalid_envelope"},
      {"direct message to another agent",
       item(1, envelope(peer_key_, kPeer, "carl.cid@node.example", at(kNow - 1000)),
            sender(peer_key_)),
       "not_for_this_agent"},
      {"own group message",
       item(1, envelope(agent_key_, kAgent, group, at(kNow - 1000)), sender(agent_key_)),
       "not_for_this_agent"},
      {"group message of another member",
       item(1, envelope(peer_key_, kPeer, group, at(kNow - 1000)), sender(peer_key_)), "message"},
      {"pubkey of 31 bytes", item(1, good, bad_pubkey(parlox_proto::base64url::encode(short_key))),
       "malformed_sender"},
      {"pubkey not base64url", item(1, good, bad_pubkey("not base64!")), "malformed_sender"},
      {"sender without kind", item(1, good, json::Object{{"kid", peer_key_.kid()}}),
       "malformed_sender"},
      {"kid of another key", item(1, good, with(sender(peer_key_), "kid", other_key_.kid())),
       "invalid_signature"},
      {"signed by another key", item(1, good, sender(other_key_)), "invalid_signature"},
      {"tampered after signing", item(1, tampered, sender(peer_key_)), "invalid_signature"},
      {"expires now",
       item(1, envelope(peer_key_, kPeer, kAgent, at(kNow - 1000), at(kNow)), sender(peer_key_)),
       "expired"},
      {"created exactly 7 days ago",
       item(1, envelope(peer_key_, kPeer, kAgent, at(kNow - kWeek)), sender(peer_key_)), "expired"},
      {"created 1 ms later",
       item(1, envelope(peer_key_, kPeer, kAgent, at(kNow - kWeek + 1)), sender(peer_key_)),
       "message"},
  };
  // Zero, a negative number, a fraction and a string. A whole number written as 2.0 is usable, as
  // a row above shows.
  const std::vector<json::Value> bad_seqs{json::Value(0), json::Value(-3), json::Value(2.5),
                                          json::Value("7")};
  run([&](store::Store& store, connection::Shared&) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = co_await inspect(store, kAgent, c.item, at(kNow));
      CO_ASSERT_THAT(got, IsOk());
      std::string outcome = std::visit(
          [](const auto& i) -> std::string {
            using I = std::decay_t<decltype(i)>;
            // The branches must be `if constexpr`, because only `Refused` has a `code` member and
            // the lambda is compiled for each alternative.
            if constexpr (std::is_same_v<I, Refused>) {
              return std::string(i.code);
            } else if constexpr (std::is_same_v<I, Incoming>) {
              return "message";
            } else if constexpr (std::is_same_v<I, Notice>) {
              return "notice";
            } else {
              // No row expects this text, so an item wrongly taken for a duplicate fails the
              // comparison below.
              return "duplicate";
            }
          },
          *got);
      // A non-fatal check, so one wrong row does not hide the results of the rows after it.
      EXPECT_EQ(outcome, c.outcome);
    }
    // A notice without detail carries null; seq 2.0 is 2.
    const json::Value bare_notice =
        json::Object{{"seq", 2.0}, {"notice", json::Object{{"kind", "k"}, {"peer", kPeer}}}};
    auto notice = co_await inspect(store, kAgent, bare_notice, at(kNow));
    CO_ASSERT_THAT(notice, IsOk());
    EXPECT_EQ(std::get<Notice>(*notice).detail, json::Value());
    EXPECT_EQ(std::get<Notice>(*notice).seq, 2);
    // Unusable seqs fail the delivery itself.
    for (const json::Value& seq : bad_seqs) {
      // Envelope and sender are good, so the seq alone decides. The fault arrives as the error of
      // the call and not as a `Refused` item, because without a seq there is nothing to
      // acknowledge.
      auto failed = co_await inspect(store, kAgent, item(seq, good, sender(peer_key_)), at(kNow));
      CO_ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().display(), "network: a delivered item has no sequence number");
    }
  });
}

TEST_F(InboundTest, AcceptancePinsTheKeyRemembersTheIdAndAdvancesTheSeq) {
  run([&](store::Store& store, connection::Shared& shared) -> asio::awaitable<void> {
    const auto now = Timestamp::now();
    // The deadline is one hour ahead: 3,600,000 ms.
    const json::Value first = envelope(peer_key_, kPeer, kAgent, now, at(now.millis() + 3'600'000));
    std::vector<json::Value> frame;
    frame.push_back(item(1, first, sender(peer_key_)));
    frame.push_back(json::Object{{"seq", 2}});           // refused, still consumed
    frame.push_back(item(3, first, sender(peer_key_)));  // a duplicate
    // One frame with an accepted, a refused and a repeated item. All three advance `last_seq`, so
    // the result is 3 although only the first reaches the handler.
    auto acked = co_await connection::deliver(shared, handler_, frame);
    EXPECT_THAT(acked, IsOkAndHolds(std::optional<std::int64_t>(3)));
    EXPECT_THAT(co_await scalar(store, "SELECT last_seq FROM agents"), IsOkAndHolds(3));

    const std::string id = *first.get("id")->if_string();
    EXPECT_THAT(co_await RecordingHandler::committed(store),
                IsOkAndHolds(ElementsAre("message " + id + " first_seen seq=1")));
    // Trust on first use writes the first-seen and trusted times as the same moment and leaves no
    // pending key.
    const store::Params peer_row{kAgent, kPeer, peer_key_.kid()};
    EXPECT_THAT(
        co_await scalar(store,
                        "SELECT count(*) FROM peers WHERE agent = ? AND peer = ? AND kid = ? "
                        "AND first_seen_at = trusted_at AND pending_kid IS NULL",
                        peer_row),
        IsOkAndHolds(1));
    // The id is remembered until a day after the envelope's own deadline.
    const store::Params seen_row{id};
    EXPECT_THAT(co_await scalar(store, "SELECT expires_at FROM seen_ids WHERE id = ?", seen_row),
                IsOkAndHolds(static_cast<std::int64_t>(now.millis() + 3'600'000 + 86'400'000)));

    // Without expires_at the deadline is created_at plus 7 days.
    const json::Value second = envelope(peer_key_, kPeer, kAgent, now);
    std::vector<json::Value> next;
    next.push_back(item(4, second, sender(peer_key_)));
    EXPECT_THAT(co_await connection::deliver(shared, handler_, next), IsOk());
    const store::Params second_row{*second.get("id")->if_string()};
    // 604,800,000 + 86,400,000 = 691,200,000 ms, so the id is kept for eight days after creation.
    EXPECT_THAT(co_await scalar(store, "SELECT expires_at FROM seen_ids WHERE id = ?", second_row),
                IsOkAndHolds(static_cast<std::int64_t>(now.millis() + kWeek + 86'400'000)));

    // An empty frame writes nothing and acknowledges nothing.
    const std::vector<json::Value> empty;
    // The expected value is an empty optional, which is different from a seq of 0.
    EXPECT_THAT(co_await connection::deliver(shared, handler_, empty),
                IsOkAndHolds(std::optional<std::int64_t>()));
  });
}

// A new key for a known peer does not stop delivery: the messages still reach the handler, marked
// "changed", while the first key stays the trusted one.
TEST_F(InboundTest, ChangedKeyIsHeldPendingUntilTheOwnerTrustsIt) {
  run([&](store::Store& store, connection::Shared& shared) -> asio::awaitable<void> {
    const auto now = Timestamp::now();
    // The peer's name stays the same and only the signing key varies. Each call makes a new
    // envelope, so no later frame is dropped as a duplicate.
    auto from = [&](const SigningKey& key, std::int64_t seq) {
      std::vector<json::Value> frame;
      frame.push_back(item(seq, envelope(key, kPeer, kAgent, now), sender(key)));
      return frame;
    };
    CO_ASSERT_THAT(co_await connection::deliver(shared, handler_, from(peer_key_, 1)), IsOk());
    CO_ASSERT_THAT(co_await connection::deliver(shared, handler_, from(other_key_, 2)), IsOk());
    const store::Params pending_row{other_key_.kid()};
    // Read before the new key is presented a second time, so that the comparison after seq 3 shows
    // whether the time was overwritten.
    auto since = co_await scalar(store, "SELECT pending_since FROM peers WHERE pending_kid = ?",
                                 pending_row);
    CO_ASSERT_THAT(since, IsOk());
    CO_ASSERT_THAT(co_await connection::deliver(shared, handler_, from(other_key_, 3)), IsOk());
    // Still the first key is trusted; the pending time is that of the first change.
    EXPECT_THAT(co_await scalar(store, "SELECT pending_since FROM peers WHERE pending_kid = ?",
                                pending_row),
                IsOkAndHolds(*since));
    const store::Params trusted_row{peer_key_.kid()};
    EXPECT_THAT(co_await scalar(store, "SELECT count(*) FROM peers WHERE kid = ?", trusted_row),
                IsOkAndHolds(1));

    // The owner confirms another kid: nothing changes; then the pending one.
    EXPECT_THAT(co_await peers::trust_pending(store, kPeer, peer_key_.kid()),
                IsOkAndHolds(testing::IsEmpty()));
    // The kid has to match the pending one, so the owner confirms a particular key. The result
    // lists the Agents whose row changed: empty above, this one here.
    EXPECT_THAT(co_await peers::trust_pending(store, kPeer, other_key_.kid()),
                IsOkAndHolds(ElementsAre(kAgent)));
    // Confirming moved the pending key into `kid` and cleared the pending columns, so this message
    // counts as "known".
    CO_ASSERT_THAT(co_await connection::deliver(shared, handler_, from(other_key_, 4)), IsOk());
    EXPECT_THAT(
        co_await scalar(store, "SELECT count(*) FROM peers WHERE kid = ? AND pending_kid IS NULL",
                        pending_row),
        IsOkAndHolds(1));

    auto calls = co_await RecordingHandler::committed(store);
    CO_ASSERT_THAT(calls, IsOk());
    std::vector<std::string> states;
    for (const auto& c : *calls) {
      // "message " is 8 characters long, so the search from index 8 finds the space after the id.
      // "message <id> changed seq=2" becomes "changed seq=2", which drops the id that differs on
      // each run.
      states.push_back(c.substr(c.find(' ', 8) + 1));
    }
    EXPECT_THAT(states,
                ElementsAre("first_seen seq=1", "changed seq=2", "changed seq=3", "known seq=4"));
  });
}

// The key state found by `inspect` can be out of date by the time the item's transaction opens;
// `accept` has to decide it again.
TEST_F(InboundTest, KeyConfirmedAfterInspectIsSeenInsideTheTransaction) {
  run([&](store::Store& store, connection::Shared&) -> asio::awaitable<void> {
    const auto now = Timestamp::now();
    std::vector<json::Value> first;
    first.push_back(item(1, envelope(peer_key_, kPeer, kAgent, now), sender(peer_key_)));
    // Takes the same identity and store as the fixture's own, so `deliver` works on the rows that
    // the checks below read.
    connection::Shared shared(config::NodeEndpoint{}, connection::LinkSettings{},
                              std::make_shared<connection::OutboxInner>(
                                  parlox_testkit::identity_of(kAgent, agent_key_), store));
    CO_ASSERT_THAT(co_await connection::deliver(shared, handler_, first), IsOk());
    std::vector<json::Value> second;
    second.push_back(item(2, envelope(other_key_, kPeer, kAgent, now), sender(other_key_)));
    // Leaves the second key pending, which is the starting state for the item inspected next.
    CO_ASSERT_THAT(co_await connection::deliver(shared, handler_, second), IsOk());

    // Inspected while the new key is still pending...
    auto inspected = co_await inspect(
        store, kAgent, item(3, envelope(other_key_, kPeer, kAgent, now), sender(other_key_)), now);
    CO_ASSERT_THAT(inspected, IsOk());
    EXPECT_EQ(std::get<Incoming>(*inspected).peer_key, PeerKey::kChanged);
    // ...confirmed by the owner before the item's transaction...
    CO_ASSERT_THAT(co_await peers::trust_pending(store, kPeer, other_key_.kid()), IsOk());
    auto tx = co_await store.begin();
    CO_ASSERT_THAT(tx, IsOk());
    // `key_read` keeps its default, so `refresh_peer` runs and overwrites the state inside
    // `*inspected`. Passing `kInThisTransaction` here would keep the stale `kChanged`.
    CO_ASSERT_THAT(co_await accept(*tx, kAgent, handler_, *inspected, now), IsOk());
    CO_ASSERT_THAT(co_await tx->commit(), IsOk());
    // ...so it is recorded as known, and no pending key is written again.
    EXPECT_EQ(std::get<Incoming>(*inspected).peer_key, PeerKey::kKnown);
    EXPECT_THAT(co_await scalar(store, "SELECT count(*) FROM peers WHERE pending_kid IS NOT NULL"),
                IsOkAndHolds(0));
  });
}

// What inspect made of an item: the refusal code, "message (known)" and so on.
std::string outcome_of(const std::expected<Item, Error>& got) {
  // Turns a failed call into text as well, so that refusals, accepted messages and store errors
  // can all be compared as strings.
  if (!got) {
    return "error: " + got.error().display();
  }
  return std::visit(
      [](const auto& i) -> std::string {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, Refused>) {
          return std::string(i.code);
        } else if constexpr (std::is_same_v<I, Incoming>) {
          return "message (" + std::string(peer_key_text(i.peer_key)) + ")";
        } else if constexpr (std::is_same_v<I, Notice>) {
          return "notice";
        } else {
          return "duplicate";
        }
      },
      *got);
}

TEST_F(InboundTest, TrustedKeyPresentedAgainSkipsOnlyItsPointCheckAndReadsWaitTheirTurn) {
  // 32 bytes that are no curve point (y not below 2^255 - 19), announced with their own kid.
  parlox_proto::keys::PublicBytes not_a_point;
  // The bytes are little-endian, so the last one holds the top bits. Setting it to 0x7f clears the
  // sign bit and leaves y = 2^255 - 1, which is 18 above the prime.
  not_a_point.fill(0xff);
  not_a_point[31] = 0x7f;
  // The kid is computed from these same bytes, so it matches the key and cannot be the reason for
  // the refusal.
  const std::string bad_kid =
      parlox_proto::keys::kid_of(parlox_proto::keys::PublicKey::from_checked_bytes(not_a_point));
  const json::Value bad_sender =
      json::Object{{"kind", "agent"},
                   {"kid", bad_kid},
                   {"pubkey", parlox_proto::base64url::encode(not_a_point)}};
  run([&](store::Store& store, connection::Shared&) -> asio::awaitable<void> {
    const auto now = Timestamp::now();
    const json::Value good = envelope(peer_key_, kPeer, kAgent, now);
    // Writes the peers row directly, which allows even a key that `inspect` would refuse. The
    // parameters are references held across a suspension, so the call must be awaited in the
    // expression that makes it, as below, where the kid can be a temporary.
    auto trust = [&](const parlox_proto::keys::PublicBytes& key,
                     const std::string& kid) -> store::Async<std::int64_t> {
      co_return co_await store.execute(
          "INSERT OR REPLACE INTO peers (agent, peer, kind, kid, pubkey, first_seen_at, "
          "trusted_at) VALUES (?, ?, 'agent', ?, ?, 1, 1)",
          {kAgent, kPeer, kid, store::Blob(key.begin(), key.end())});
    };
    // Not trusted: the point check refuses the key.
    EXPECT_EQ(outcome_of(co_await inspect(store, kAgent, item(1, good, bad_sender), now)),
              "malformed_sender");
    // The same bytes as the peer's trusted key are not decoded again; the strict signature
    // check still refuses them.
    CO_ASSERT_THAT(co_await trust(not_a_point, bad_kid), IsOk());
    EXPECT_EQ(outcome_of(co_await inspect(store, kAgent, item(1, good, bad_sender), now)),
              "invalid_signature");
    // A genuine key is accepted with or without the check, and its state decided as before.
    EXPECT_EQ(outcome_of(co_await inspect(store, kAgent, item(1, good, sender(peer_key_)), now)),
              "message (changed)");
    // OR REPLACE puts the genuine key in the place of the earlier row.
    CO_ASSERT_THAT(co_await trust(peer_key_.public_key().bytes(), peer_key_.kid()), IsOk());
    EXPECT_EQ(outcome_of(co_await inspect(store, kAgent, item(1, good, sender(peer_key_)), now)),
              "message (known)");
    // The envelope was signed with the trusted key but is presented with another one. The
    // signature is checked against the presented key, so the trusted row does not help it.
    EXPECT_EQ(outcome_of(co_await inspect(store, kAgent, item(1, good, sender(other_key_)), now)),
              "invalid_signature");

    // With the store gone, every check before the duplicate test still decides first.
    co_await store.close();
    // A fixed time in the past, more than seven days old by the real clock used here.
    const json::Value expired = envelope(peer_key_, kPeer, kAgent, at(kNow - kWeek));
    EXPECT_EQ(outcome_of(co_await inspect(store, kAgent, item(1, expired, sender(peer_key_)), now)),
              "expired");
    // The trusted row can no longer be read, and the point check alone still refuses the key.
    EXPECT_EQ(outcome_of(co_await inspect(store, kAgent, item(1, good, bad_sender), now)),
              "malformed_sender");
    // This item passes each check that needs no store and gets as far as the duplicate test. The
    // store failure must then come back as an error, not as a refusal that would consume the
    // message.
    EXPECT_THAT(outcome_of(co_await inspect(store, kAgent, item(1, good, sender(peer_key_)), now)),
                testing::AllOf(testing::StartsWith("error: "), testing::HasSubstr("closed")));
  });
}

// Delivery checks an item's signature on the link's thread while the store is read on the
// worker: each item is still decided on its own signature, in the order of the checks.
TEST_F(InboundTest, DeliveryDecidesEachItemOnItsOwnSignature) {
  run([&](store::Store& store, connection::Shared& shared) -> asio::awaitable<void> {
    const auto now = Timestamp::now();
    const json::Value first = envelope(peer_key_, kPeer, kAgent, now);
    const json::Value second = envelope(peer_key_, kPeer, kAgent, now);
    // Item 5 is a tampered copy of item 6 and carries the same id. If a refused item's id were
    // remembered, the genuine message behind it would be dropped as a duplicate. Item 4 repeats
    // item 1, and items 3 and 7 have good envelopes with a wrong sender key or kid.
    std::vector<json::Value> frame{
        item(1, first, sender(peer_key_)),
        item(2, with(envelope(peer_key_, kPeer, kAgent, now), "hop", 1), sender(peer_key_)),
        item(3, envelope(peer_key_, kPeer, kAgent, now), sender(other_key_)),
        item(4, first, sender(peer_key_)),
        item(5, with(second, "hop", 1), sender(peer_key_)),
        item(6, second, sender(peer_key_)),
        item(7, envelope(peer_key_, kPeer, kAgent, now),
             with(sender(peer_key_), "kid", other_key_.kid())),
    };
    const std::string first_id = *first.get("id")->if_string();
    const std::string second_id = *second.get("id")->if_string();
    auto acked = co_await connection::deliver(shared, handler_, frame);
    CO_ASSERT_THAT(acked, IsOk());
    // The five items that were not accepted are consumed too, so the acknowledgement covers the
    // whole frame.
    EXPECT_EQ(*acked, 7);
    auto committed = co_await RecordingHandler::committed(store);
    CO_ASSERT_THAT(committed, IsOk());
    // The second message is "known" because item 1 had already stored the key in a committed
    // transaction. Item 3 left no pending key behind, as its signature was refused first.
    EXPECT_EQ(*committed, (std::vector<std::string>{"message " + first_id + " first_seen seq=1",
                                                    "message " + second_id + " known seq=6"}));
    EXPECT_THAT(co_await scalar(store, "SELECT count(*) FROM seen_ids"), IsOkAndHolds(2));
    EXPECT_THAT(co_await scalar(store, "SELECT last_seq FROM agents"), IsOkAndHolds(7));
  });
}

// Each item has a transaction of its own, so a handler error at seq 3 undoes that item alone and
// ends the loop.
TEST_F(InboundTest, HandlerErrorKeepsEarlierItemsAndUndoesTheFailingOne) {
  run([&](store::Store& store, connection::Shared& shared) -> asio::awaitable<void> {
    const auto now = Timestamp::now();
    std::vector<json::Value> frame;
    for (int seq = 1; seq <= 5; ++seq) {
      frame.push_back(item(seq, envelope(peer_key_, kPeer, kAgent, now), sender(peer_key_)));
    }
    handler_.fail_seq(3);
    auto acked = co_await connection::deliver(shared, handler_, frame);
    // The caller gets the error and no seq, even though two items were committed; how far the
    // frame got is read from `last_seq`.
    CO_ASSERT_FALSE(acked.has_value());
    EXPECT_EQ(acked.error().display(), "handler refused");
    EXPECT_THAT(co_await scalar(store, "SELECT last_seq FROM agents"), IsOkAndHolds(2));
    EXPECT_THAT(co_await scalar(store, "SELECT count(*) FROM seen_ids"), IsOkAndHolds(2));
    auto committed = co_await RecordingHandler::committed(store);
    CO_ASSERT_THAT(committed, IsOk());
    EXPECT_EQ(committed->size(), 2u);
    // Three calls against two committed rows: the failing call was counted in memory, but its row
    // was rolled back.
    EXPECT_EQ(handler_.calls().size(), 3u);  // items 4 and 5 were never processed
  });
}

}  // namespace
}  // namespace parlox_client::inbound
