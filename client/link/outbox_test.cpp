/*
 * Exercises an outbox over a real SQLite state.db in a temporary directory: queued messages become
 * rows, senders wait for verdicts, and the receiver readiness check runs against a scripted fake
 * node. The fixture opens the store, registers the Agent and hands both store and outbox to each
 * test body as a coroutine. Most checks look at two kinds of state side by side, the rows in the
 * database and the waiters and wake signal in memory behind inner(), because a send has to keep
 * them in step. No link runs here, so tests call postpone and resolve themselves to play the
 * node's answers.
 */
#include "client/link/outbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/async/notify.hpp"
#include "client/async/oneshot.hpp"
#include "client/link/connection.hpp"
#include "proto/base64url.hpp"
#include "proto/jcs.hpp"
#include "proto/json.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node.hpp"

namespace parlox_client::connection {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using parlox_proto::keys::SigningKey;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::run_async;
using parlox_testkit::scalar;

constexpr const char* kAgent = "alice.ann@node.example";
constexpr const char* kPeer = "bob.ben@node.example";

json::Value parts(std::string text) {
  return json::Array{json::Object{{"kind", "text"}, {"text", std::move(text)}}};
}
// The body is a parameter so that a test can make the message too large; the default is for tests
// that only need some valid message.
compose::Draft text_draft(std::string text = "hi") {
  return compose::Draft(kPeer, "text", json::Object{{"parts", parts(std::move(text))}});
}
// Unlike a text, a queued task also writes a row to the tasks table, so tests use this draft to
// see both tables change together.
compose::Draft task_draft() {
  return compose::Draft(
      kPeer, "task",
      json::Object{{"title", "Review"}, {"parts", parts("please")}, {"required_level", "L1"}});
}

// A fresh state.db with the Agent registered, and its outbox.
class OutboxTest : public testing::Test {
 protected:
  // Opens the store, registers the Agent before building the outbox, and closes the store after
  // the body. The body gets references into this coroutine's frame, so it must not leave work
  // behind that still uses them.
  template <class F>
  void run(F body) {
    run_async([&]() -> asio::awaitable<void> {
      auto store = co_await store::Store::open(dir_.path() / "state.db");
      EXPECT_THAT(store, IsOk());
      // The fatal ASSERT macros of gtest use a plain return, which a coroutine may not contain;
      // hence a non-fatal check followed by co_return before the store is dereferenced.
      if (!store) {
        co_return;
      }
      EXPECT_THAT(co_await parlox_testkit::add_agent(*store, kAgent, key_), IsOk());
      Outbox outbox(parlox_testkit::identity_of(kAgent, key_), *store);
      co_await body(*store, outbox);
      co_await store->close();
    });
  }

  parlox_testkit::TempDir dir_;
  // A fixed seed gives the same key in every run. Registration, the outbox identity and the fake
  // node all take this one key, so signatures made by one verify at the other.
  SigningKey key_ = SigningKey::from_seed(parlox_proto::keys::Seed{1});
};

TEST_F(OutboxTest, QueueWritesInTheCallersTransactionOnly) {
  run([&](store::Store& store, Outbox& outbox) -> asio::awaitable<void> {
    // Rolled back: neither the outbox row nor the task row remains.
    {
      // The block ends this transaction's lifetime before the test begins another on the same
      // store.
      auto tx = co_await store.begin();
      EXPECT_THAT(co_await outbox.queue(*tx, task_draft()), IsOk());
      EXPECT_THAT(co_await tx->rollback(), IsOk());
    }
    EXPECT_THAT(co_await scalar(store, "SELECT count(*) FROM outbox"), IsOkAndHolds(0));
    EXPECT_THAT(co_await scalar(store, "SELECT count(*) FROM tasks"), IsOkAndHolds(0));

    // Committed: a task has its 'pending_send' row, a text has none.
    auto tx = co_await store.begin();
    // Two messages share one transaction, so a single commit must yield two outbox rows but only
    // one task row.
    auto task = co_await outbox.queue(*tx, task_draft());
    auto text = co_await outbox.queue(*tx, text_draft());
    EXPECT_THAT(co_await tx->commit(), IsOk());
    EXPECT_FALSE(outbox.inner()->wake.try_acquire());  // queue never wakes; the caller does
    EXPECT_THAT(co_await scalar(store, "SELECT count(*) FROM outbox"), IsOkAndHolds(2));
    const store::Params task_row{task->id, kPeer};
    EXPECT_THAT(co_await scalar(store,
                                "SELECT count(*) FROM tasks WHERE task_id = ? AND state = "
                                "'pending_send' AND direction = 'out' AND peer = ?",
                                task_row),
                IsOkAndHolds(1));
    const store::Params text_id{text->id};
    EXPECT_THAT(co_await scalar(store, "SELECT count(*) FROM tasks WHERE task_id = ?", text_id),
                IsOkAndHolds(0));

    // The stored envelope is the unsigned form, under the row's own id.
    auto rows = co_await store.query("SELECT envelope FROM outbox WHERE id = ?", text_id);
    CO_ASSERT_THAT(rows, IsOk());
    auto envelope = json::parse(*rows->front().get<std::string>("envelope"));
    CO_ASSERT_THAT(envelope, IsOk());
    // get gives a null pointer for an absent member, so these two lines check that the keys are
    // missing, not that they hold null. The created_at meant here is the envelope's member, not
    // the outbox column of that name.
    EXPECT_EQ(envelope->get("created_at"), nullptr);
    EXPECT_EQ(envelope->get("sig"), nullptr);
    EXPECT_EQ(*envelope->get("id"), json::Value(text->id));
    EXPECT_EQ(*envelope->get("thread"), json::Value(text->thread));
  });
}

TEST_F(OutboxTest, RefusedMessageLeavesNoRowAndNoWaiter) {
  run([&](store::Store& store, Outbox& outbox) -> asio::awaitable<void> {
    // 70,000 characters of text already exceed the limit of 64 KiB, 65,536 bytes, before the rest
    // of the envelope is counted. The refusal must leave nothing in either place: no row, and no
    // waiter that nobody would ever resolve.
    auto queued =
        co_await outbox.send_following(text_draft(std::string(70'000, 'x')), std::nullopt);
    CO_ASSERT_FALSE(queued.has_value());
    EXPECT_EQ(queued.error().display(), "the message is larger than 64 KiB");
    EXPECT_THAT(co_await scalar(store, "SELECT count(*) FROM outbox"), IsOkAndHolds(0));
    EXPECT_TRUE(outbox.inner()->waiters.empty());
    EXPECT_FALSE(outbox.inner()->wake.try_acquire());
  });
}

// A sender cancelled while its row is being written is cancelled at the commit that follows:
// neither the row nor its waiter stays behind.
TEST_F(OutboxTest, ASenderCancelledBeforeItsCommitLeavesNoWaiter) {
  run([&](store::Store& store, Outbox& outbox) -> asio::awaitable<void> {
    // Writing the row takes a while, so that the cancellation arrives while it runs.
    EXPECT_THAT(co_await store.execute("CREATE TABLE ballast (n INTEGER)"), IsOk());
    // Fills ballast with the numbers 1 to 3000 through a recursive query, as raw material for the
    // slow trigger below.
    EXPECT_THAT(co_await store.execute("INSERT INTO ballast WITH RECURSIVE c(x) AS (SELECT 1 "
                                       "UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                                       "SELECT x FROM c"),
                IsOk());
    // Each insert into outbox now counts the join of ballast with itself, 3000 times 3000 or
    // 9,000,000 pairs, inside the same statement. That holds the write open long enough for a
    // cancellation to land in it.
    EXPECT_THAT(co_await store.execute("CREATE TRIGGER slow_row AFTER INSERT ON outbox BEGIN "
                                       "SELECT count(*) FROM ballast a, ballast b; END"),
                IsOk());
    auto ex = co_await asio::this_coro::executor;
    async::Notify began;
    auto [answer, answered] = async::Oneshot<bool>::channel();  // whether it failed
    asio::cancellation_signal cancel;
    auto send = [&]() -> asio::awaitable<bool> {
      // The callback runs inside the send's own transaction, so its signal tells the test that the
      // transaction is open. It returns success, which lets the send go on to write its row.
      auto queued = co_await outbox.send_following_after(
          [&began](store::Transaction&) -> store::Async<void> {
            began.notify();
            co_return std::expected<void, Error>{};
          },
          text_draft(), std::nullopt);
      co_return queued.has_value();
    };
    asio::co_spawn(
        ex, send,
        asio::bind_cancellation_slot(
            cancel.slot(), [answer = std::move(answer)](std::exception_ptr e, bool queued) mutable {
              // A cancelled send may end with an exception or with an error value, depending on
              // where the cancellation is noticed. Both count as failure, so the test does not
              // depend on which one occurs.
              std::move(answer).send(e != nullptr || !queued);
            }));
    co_await began.ready();
    // The callback signals before the slow insert, so the pause gives the send time to get into
    // it. Cancelling straight away could stop the send earlier and miss the case under test.
    asio::steady_timer soon(ex, std::chrono::milliseconds(50));
    co_await soon.async_wait(asio::use_awaitable);
    // Terminal is the kind of cancellation that a coroutine started by co_spawn reacts to by
    // default.
    cancel.emit(asio::cancellation_type::terminal);
    // Waiting for the answer also ensures that the spawned coroutine has finished. It refers to
    // locals of this body, and the checks below would mean little while its transaction was still
    // open.
    EXPECT_EQ(co_await answered.receive(), std::optional<bool>(true));
    EXPECT_THAT(co_await scalar(store, "SELECT count(*) FROM outbox"), IsOkAndHolds(0));
    // The waiters map is shared with the sending code, so it is read under its mutex.
    std::lock_guard held(outbox.inner()->waiters_mutex);
    EXPECT_TRUE(outbox.inner()->waiters.empty());
  });
}

TEST_F(OutboxTest, SendFollowingRecordsTheFollowUpAgreement) {
  // root_is_task says which root the stored row must carry: the new task's own id when true, the
  // root given in the record when false. An absent collaborators value stands for SQL NULL.
  struct Case {
    const char* name;
    std::optional<FollowRecord> follow;
    std::int64_t rows;
    bool root_is_task;
    std::optional<std::string> collaborators;
  };
  // This record has no root and no collaborators. Sending it must store the queued task's id as
  // root and NULL for collaborators, not an empty JSON array.
  const FollowRecord base{std::nullopt, "merge the result", "L2", std::nullopt, "Review", {}, 2};
  FollowRecord chained = base;
  chained.root = "msg_01HZZZZZZZZZZZZZZZZZZZZZZZ";
  chained.collaborators = {"carl.cid@node.example", "dora.dee@node.example"};
  const Case cases[] = {
      {"no agreement", std::nullopt, 0, false, std::nullopt},
      {"first task, no collaborators", base, 1, true, std::nullopt},
      {"chained, two collaborators", chained, 1, false,
       R"(["carl.cid@node.example","dora.dee@node.example"])"},
  };
  run([&](store::Store& store, Outbox& outbox) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto queued = co_await outbox.send_following(task_draft(), c.follow);
      CO_ASSERT_THAT(queued, IsOk());
      // send_following commits and wakes by itself, whereas queue leaves both to its caller. The
      // waiter must be registered as well, or a quick verdict would find nobody to receive it.
      EXPECT_TRUE(outbox.inner()->wake.try_acquire());
      EXPECT_TRUE(outbox.inner()->waiters.contains(queued->id));
      const store::Params by_id{queued->id};
      EXPECT_THAT(
          co_await scalar(store, "SELECT count(*) FROM follow_ups WHERE task_id = ?", by_id),
          IsOkAndHolds(c.rows));
      // Without an agreement there is no follow_ups row, and front() on an empty result would be
      // undefined.
      if (c.rows == 0) {
        continue;
      }
      auto row = co_await store.query(
          "SELECT root, collaborators, peer, thread FROM follow_ups WHERE task_id = ?", by_id);
      CO_ASSERT_THAT(row, IsOk());
      const auto& r = row->front();
      EXPECT_EQ(*r.get<std::string>("root"), c.root_is_task ? queued->id : *chained.root);
      EXPECT_EQ(*r.get<std::optional<std::string>>("collaborators"), c.collaborators);
      EXPECT_EQ(*r.get<std::string>("peer"), kPeer);
      EXPECT_EQ(*r.get<std::string>("thread"), queued->thread);
    }
  });
}

TEST_F(OutboxTest, VerdictsReachTheWaitingSender) {
  run([&](store::Store&, Outbox& outbox) -> asio::awaitable<void> {
    // Shared is built on this outbox's inner state, so postpone and resolve look up the same
    // waiters that send_following registers. The default endpoint and settings suffice because no
    // link is started.
    Shared shared(config::NodeEndpoint{}, LinkSettings{}, outbox.inner());
    const Postponed later{"rate_limited", "slow down", 1'700'000'060'000};
    const Accepted accepted{"", "online", std::nullopt};

    // A postponement first; the waiter stays and is resolved later all the same.
    auto first = co_await outbox.send_following(text_draft(), std::nullopt);
    CO_ASSERT_THAT(first, IsOk());
    // The id is copied first because verdict takes the queued message by move, after which first
    // must not be read.
    const std::string first_id = first->id;
    postpone(shared, first_id, later);
    auto v1 = co_await verdict(std::move(*first));
    EXPECT_EQ(v1, std::optional<Verdict>(later));
    EXPECT_TRUE(outbox.inner()->waiters.contains(first_id));
    // The sender's handle has already been given to verdict, yet the entry is still in the map.
    // Resolving must remove it all the same, or the map would grow with each postponed message.
    resolve(shared, first_id, accepted);
    EXPECT_FALSE(outbox.inner()->waiters.contains(first_id));

    // Both there: the final answer wins.
    auto second = co_await outbox.send_following(text_draft(), std::nullopt);
    CO_ASSERT_THAT(second, IsOk());
    // Both answers arrive before anyone waits. Were they handed out in order of arrival, verdict
    // would return the postponement; it must return accepted.
    postpone(shared, second->id, later);
    resolve(shared, second->id, accepted);
    EXPECT_EQ(co_await verdict(std::move(*second)), std::optional<Verdict>(accepted));

    // outcome() passes over postponements and waits for the final answer.
    auto third = co_await outbox.send_following(text_draft(), std::nullopt);
    CO_ASSERT_THAT(third, IsOk());
    const NodeError refused{std::nullopt, "not_friends", "no grant", 403};
    const std::string third_id = third->id;
    postpone(shared, third_id, later);
    auto answer = [&]() -> asio::awaitable<std::optional<Outcome>> {
      co_return co_await outcome(std::move(*third));
    };
    auto refuse = [&]() -> asio::awaitable<void> {
      // Going through the executor once gives outcome the chance to pass the postponement and
      // start waiting. Resolving at once would only repeat the case above, where both answers are
      // already there.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      resolve(shared, third_id, refused);
    };
    using namespace asio::experimental::awaitable_operators;
    // The operator runs both coroutines and waits for both. The void result of refuse is dropped,
    // so got is just the outcome.
    auto got = co_await (answer() && refuse());
    EXPECT_EQ(got, std::optional<Outcome>(refused));

    // A waiter replaced or dropped without an answer: the channel closes, verdict is absent.
    auto fourth = co_await outbox.send_following(text_draft(), std::nullopt);
    CO_ASSERT_THAT(fourth, IsOk());
    {
      // The lock lasts only for this block. Holding it across the co_await below would keep the
      // mutex locked while the coroutine is suspended.
      std::lock_guard held(outbox.inner()->waiters_mutex);
      outbox.inner()->waiters.erase(fourth->id);
    }
    EXPECT_EQ(co_await verdict(std::move(*fourth)), std::nullopt);
  });
}

// The node's side of the readiness check, scripted on the fake node: the first call hands out
// `challenge` and `readiness_id`; the ready call passes only with a valid proof over the
// challenge by the Agent's key.
class PreflightTest : public OutboxTest {
 protected:
  // Leaving out either argument drops that member from the first reply, which lets a test play an
  // incomplete node. The handler keeps copies of both, so they outlive this call.
  void script(std::optional<json::Value> challenge, std::optional<std::string> readiness_id) {
    node_.add_agent(kAgent, key_.public_key().bytes());
    node_.set_handler([this, challenge, readiness_id](const parlox_testkit::FakeNode::Request& r)
                          -> std::optional<parlox_testkit::FakeNode::Reply> {
      // Only the exact target is the first call; any other path is treated as the ready call. The
      // handler does not check the id in the path, so tests do that from the recorded requests.
      if (r.target == "/v0/receiver-preflights") {
        json::Object reply;
        if (challenge) {
          reply.push_back({"challenge", *challenge});
        }
        if (readiness_id) {
          reply.push_back({"readiness_id", *readiness_id});
        }
        return parlox_testkit::FakeNode::Reply{
            200, parlox_proto::jcs::canonicalize(json::Value(reply)).value(), {}};
      }
      auto body = json::parse(r.body);
      const json::Value* proof = body ? body->get("proof") : nullptr;
      auto signature = proof && proof->if_string()
                           ? parlox_proto::base64url::decode(*proof->if_string())
                           : std::nullopt;
      // The proof covers a fixed first line and then the challenge as canonical JSON, whose keys
      // are sorted. For nonce n1 and at 5 the second line is {"at":5,"nonce":"n1"}, whatever order
      // the members were given in.
      const std::string signed_text =
          "parlox-receiver-readiness-v1\n" +
          parlox_proto::jcs::canonicalize(challenge.value_or(json::Value())).value();
      parlox_proto::keys::Signature sig{};
      // The length is compared before the copy, since sig has a fixed size. The comma operator
      // then fills sig just before verify reads it.
      const bool ok = signature && signature->size() == sig.size() &&
                      (std::copy(signature->begin(), signature->end(), sig.begin()),
                       key_.public_key().verify(signed_text, sig));
      if (!ok) {
        return parlox_testkit::error_reply(400, "bad_proof", "");
      }
      return parlox_testkit::FakeNode::Reply{200, R"({"ready":true})", {}};
    });
  }

  config::NodeEndpoint endpoint() const {
    return config::NodeEndpoint{node_.domain(), node_.api(), ""};
  }

  // The handler reads key_ through this. As a member of the derived class the node is destroyed
  // before the base's key_.
  parlox_testkit::FakeNode node_;
};

TEST_F(PreflightTest, ProofOverTheChallengeIsAcceptedAndTheIdStaysOneSegment) {
  script(json::Object{{"nonce", "n1"}, {"at", 5}}, "rdy 1/../x");
  run([&](store::Store&, Outbox& outbox) -> asio::awaitable<void> {
    auto reply = co_await outbox.receiver_preflight(endpoint(), "switch_to_http");
    CO_ASSERT_THAT(reply, IsOk());
    EXPECT_EQ(*reply, (json::Value(json::Object{{"ready", true}})));
  });
  const auto requests = node_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].signature_ok);
  EXPECT_TRUE(requests[1].signature_ok);
  // The space and both slashes are escaped, so the id cannot add path segments. Its two dots stay,
  // because once the slashes are escaped they are not a segment of their own.
  EXPECT_EQ(requests[1].target, "/v0/receiver-preflights/rdy%201%2F..%2Fx/ready");
  // The body is compared byte for byte, so a change to the capabilities, the version or the key
  // order shows up here. task_scheduler is true because the fixture's Agent is not registered as
  // outbound-only.
  EXPECT_EQ(
      requests[0].body,
      R"({"client":{"capabilities":["http_pull","durable_batch","receipt_ack","history_lost",)"
      R"("probe_reply","task_execution"],"storage_ready":true,"task_scheduler":true,)"
      R"("version":"parloxd/0.1.0+reliable-inbox.2"},"purpose":"switch_to_http"})");
}

TEST_F(PreflightTest, MissingChallengeSignsNull) {
  // With no challenge in the reply, the fake node expects a proof over the first line followed by
  // the JSON text null.
  script(std::nullopt, "rdy_1");
  run([&](store::Store&, Outbox& outbox) -> asio::awaitable<void> {
    EXPECT_THAT(co_await outbox.receiver_preflight(endpoint(), "p"), IsOk());
  });
}

TEST_F(PreflightTest, MissingReadinessIdFailsAfterTheFirstCall) {
  script(json::Object{{"nonce", "n"}}, std::nullopt);
  run([&](store::Store&, Outbox& outbox) -> asio::awaitable<void> {
    auto reply = co_await outbox.receiver_preflight(endpoint(), "p");
    CO_ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().display(), "network: missing readiness id");
  });
  EXPECT_EQ(node_.requests().size(), 1u);  // nothing sent without an id
}

TEST_F(PreflightTest, OutboundOnlyAgentHasNoTaskSchedulerAndUnknownAgentSendsNothing) {
  script(json::Object{}, "rdy_1");
  // Uses run_async directly because the fixture's run would register the Agent, and the first half
  // needs a store that does not know it.
  run_async([&]() -> asio::awaitable<void> {
    auto store = co_await store::Store::open(dir_.path() / "state.db");
    CO_ASSERT_THAT(store, IsOk());
    Outbox stranger(parlox_testkit::identity_of(kAgent, key_), *store);
    auto refused = co_await stranger.receiver_preflight(endpoint(), "p");
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "unknown local Agent");
    EXPECT_TRUE(node_.requests().empty());

    // The same outbox object succeeds once the row exists, so registration is looked up at each
    // call rather than remembered from construction.
    CO_ASSERT_THAT(co_await parlox_testkit::add_agent(*store, kAgent, key_, /*outbound_only=*/true),
                   IsOk());
    CO_ASSERT_THAT(co_await stranger.receiver_preflight(endpoint(), "p"), IsOk());
    co_await store->close();
  });
  const auto requests = node_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].body.find(R"("task_scheduler":false)"), std::string::npos);
}

TEST(OutboxPath, SegmentEncodingKeepsOnlyUnreservedBytes) {
  struct Case {
    const char* name;
    std::string in;
    const char* out;
  };
  // Bytes are escaped one at a time, so the two UTF-8 bytes of one accented letter give two
  // escapes. Dots are escaped only when they make up the whole segment, as "." or ".."; in
  // "../x/y" they stay, since the escaped slashes keep them part of a longer segment.
  const Case cases[] = {
      {"well-formed id unchanged", "rdy_01HZX-a.b~c", "rdy_01HZX-a.b~c"},
      {"path separators", "../x/y", "..%2Fx%2Fy"},
      {"query and fragment", "a?b#c", "a%3Fb%23c"},
      {"percent and space", "a% b", "a%25%20b"},
      {"non-ASCII bytes", "\xC3\xA9", "%C3%A9"},
      {"a dot segment", ".", "%2E"},
      {"a parent segment", "..", "%2E%2E"},
      {"dots that are no dot segment", "...", "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_path_segment(c.in), c.out);
  }
}

}  // namespace
}  // namespace parlox_client::connection
