// The registration operations of the client against the fake node: the challenge exchange, a
// new Agent, a take-over and the outbound-only steps, with a solver that answers in-process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon/client.hpp"
#include "proto/json.hpp"
#include "runtime/apc.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node.hpp"

namespace parlox_client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_testkit::FakeNode;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using store::AgentRecord;
using testing::Property;

// The fake node registers under this address, and the tests seed rows with it so that a
// registration meets an existing Agent.
constexpr const char* kAddress = "agent.owner@node.test";

// Answers with a fixed object, or fails; remembers what it was asked.
class FixedSolver final : public Solver {
 public:
  // When set, solve returns this text as an invalid error instead of the answer.
  std::optional<std::string> fail;
  // One entry for each call, so its size tells whether an exchange got as far as the solver.
  std::vector<std::string> prompts;

  asio::awaitable<std::expected<json::Value, error::Error>> solve(std::string prompt,
                                                                  json::Value) override {
    // Recorded before the failure check, so a solver that fails still counts as asked.
    prompts.push_back(std::move(prompt));
    if (fail) {
      co_return std::unexpected(error::Error::invalid(*fail));
    }
    co_return json::Value(json::Object{{"q1", "Mia"}, {"q2", 3}});
  }
};

// Matches a failed result whose display() equals the text in full, so a prefix such as "network: "
// or "node refused: " is part of what a test pins down.
auto Displays(std::string text) { return HasError(Property(&error::Error::display, text)); }

class Registration : public testing::Test {
 public:  // the table's arrangements reach into the fixture
  // Opens the home for `body` and closes it again.
  template <class F>
  void with_client(F body) {
    // Blocks until the coroutine is over; the callers' bodies write to locals by reference and the
    // callers read them straight afterwards.
    parlox_testkit::run_async(
        [&]() -> asio::awaitable<void> {
          config::Settings s;
          s.node = config::NodeEndpoint{"node.test", node_.api(), ""};
          auto client = co_await Client::open(home_.path(), s);
          // If the home cannot be opened, the coroutine ends here and the body never runs; the
          // callers' locals then keep their starting values.
          CO_ASSERT_TRUE(client.has_value());
          co_await body(*client);
          // Each helper opens the same home afresh and closes it, so what a later call sees has
          // been through the store and the key directory, not a client kept in memory.
          co_await client->store().close();
        },
        2);
  }

  std::expected<AgentRecord, error::Error> enroll() {
    // A placeholder failure: if the body never runs, the caller sees an error and not an empty
    // success.
    std::expected<AgentRecord, error::Error> out = std::unexpected(error::Error::invalid(""));
    with_client([&](Client& c) -> asio::awaitable<void> {
      out = co_await c.enroll("tok", "claude", "agent", solver_);
    });
    return out;
  }

  std::vector<fs::path> key_files() const {
    std::vector<fs::path> out;
    // A home without a key directory counts as one without keys; iterating a missing directory
    // would throw.
    if (fs::exists(home_.path() / "keys")) {
      for (const auto& e : fs::directory_iterator(home_.path() / "keys")) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  std::vector<AgentRecord> agents() {
    std::vector<AgentRecord> out;
    with_client([&](Client& c) -> asio::awaitable<void> {
      auto all = co_await c.store().agents();
      CO_ASSERT_TRUE(all.has_value());
      out = *all;
    });
    return out;
  }

  // Returns the number of rows the statement yields, not a value read from them. Callers therefore
  // select a constant per row, and a DELETE with RETURNING 1 gives the number of rows deleted.
  std::int64_t count(const std::string& sql) {
    // No row count can be -1, so a query that failed is not mistaken for one that found nothing.
    std::int64_t n = -1;
    with_client([&](Client& c) -> asio::awaitable<void> {
      auto rows = co_await c.store().query(sql);
      CO_ASSERT_TRUE(rows.has_value());
      n = static_cast<std::int64_t>(rows->size());
    });
    return n;
  }

  // Counts requests by exact target; comparing the count before and after a step shows whether
  // that step reached the node.
  std::size_t node_calls(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : node_.requests()) {
      n += r.target == target ? 1 : 0;
    }
    return n;
  }

  // Requests to `target` get `reply`; everything else goes to the fake's own handling.
  void answer(const std::string& target, FakeNode::Reply reply) {
    // The handler outlives this call, so it holds copies of the target and the reply. Setting it
    // replaces the handler before it: a test that answers the same target twice gets the second
    // reply from then on.
    node_.set_handler(
        [target, reply](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
          if (r.target == target) {
            return reply;
          }
          return std::nullopt;
        });
  }

  // GoogleTest builds a new fixture for each test, so the home, the node and the solver start out
  // fresh; within one test they are shared by all helper calls.
  parlox_testkit::TempDir home_;
  FakeNode node_;
  FixedSolver solver_;
};

TEST_F(Registration, ANewAgentIsRegisteredWithItsSignedAnswerAndStored) {
  auto record = enroll();
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(record->address, kAddress);
  EXPECT_EQ(record->runtime, "claude");
  EXPECT_FALSE(record->outbound_only);
  const auto regs = node_.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].answer_ok, true);
  EXPECT_EQ(regs[0].name, "agent");
  EXPECT_EQ(regs[0].token, "tok");
  // The solver was given the quiz of the node's challenge.
  ASSERT_EQ(solver_.prompts.size(), 1u);
  EXPECT_THAT(solver_.prompts[0], testing::HasSubstr("- q1：Who signed for the order?\n"));
  const auto keys = key_files();
  ASSERT_EQ(keys.size(), 1u);
  // The file name ties a key to its row: the kid in the record plus ".ed25519".
  EXPECT_EQ(keys[0].filename(), record->kid + ".ed25519");
  struct stat st{};
  ASSERT_EQ(::stat(keys[0].c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions; 0600 lets the owner alone read
  // and write the private key.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Runs the exchange with a failure at each stage in turn and expects the same outcome every time:
// the exact error text, no key file and no Agent row.
TEST_F(Registration, AFailedExchangeLeavesNoKeyAndNoRow) {
  struct Case {
    const char* name;
    std::function<void(Registration&)> arrange;
    std::string text;
    // Whether the failure comes after the solver was asked. A refused begin or an unreadable
    // challenge must not cost a run of the solver.
    bool solved;
  };
  // Listed in the order of the exchange: begin, reading the challenge, solving, complete, and the
  // check of the kid that the node reports back.
  const std::vector<Case> cases = {
      {"begin refused",
       [](Registration& t) {
         t.answer("/v0/register/begin",
                  parlox_testkit::error_reply(403, "token_expired", "expired"));
       },
       "node refused: token_expired (expired)", false},
      {"challenge id a number",
       [](Registration& t) {
         // The challenge id is the number 7 where a string is expected, so the exchange ends
         // before the questions matter.
         t.answer("/v0/register/begin",
                  FakeNode::Reply{200,
                                  R"({"registration_id":"r","challenge":{"challenge_id":7,)"
                                  R"("document":"d","questions":[]}})",
                                  {}});
       },
       "network: the challenge has no id", false},
      {"unreadable challenge",
       [](Registration& t) {
         // The challenge id is a valid string here, so the error has to come from the rest of the
         // challenge, where the question's id is the number 1.
         t.answer("/v0/register/begin",
                  FakeNode::Reply{200,
                                  R"({"registration_id":"r","challenge":{"challenge_id":"c",)"
                                  R"("document":"d","questions":[{"id":1,"ask":"a"}]}})",
                                  {}});
       },
       "network: the node sent a challenge this client cannot read", false},
      {"solver fails",
       [](Registration& t) { t.solver_.fail = "the runtime gave no usable answer"; },
       "the runtime gave no usable answer", true},
      {"complete refused",
       [](Registration& t) {
         t.answer("/v0/register/complete",
                  parlox_testkit::error_reply(400, "apc_failed", "wrong answers"));
       },
       "node refused: apc_failed (wrong answers)", true},
      {"wrong kid", [](Registration& t) { t.node_.report_wrong_kid(true); },
       "network: the node registered a different key than the one submitted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the solver, the handler and the kid switch are reset first;
    // otherwise the arrangement of one case would decide the outcome of the next.
    solver_ = FixedSolver{};
    node_.set_handler({});
    node_.report_wrong_kid(false);
    c.arrange(*this);
    EXPECT_THAT(enroll(), Displays(c.text));
    EXPECT_EQ(solver_.prompts.size(), c.solved ? 1u : 0u);
    // The home is shared as well: a key or row left behind by one case would also fail the cases
    // after it.
    EXPECT_TRUE(key_files().empty());
    EXPECT_TRUE(agents().empty());
  }
}

// The seeded row already holds the address the node hands out, so the store fails only after the
// node has accepted the new key. Deleting the key at that point would leave the node with an
// identity nobody can sign for.
TEST_F(Registration, AnInsertFailingAfterTheNodeRegisteredTheKeyKeepsIt) {
  with_client([&](Client& c) -> asio::awaitable<void> {
    EXPECT_THAT(co_await c.store().execute(
                    "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES "
                    "(?, 'codex', 'old', 'file:old', 1)",
                    {std::string(kAddress)}),
                IsOk());
  });
  auto record = enroll();
  ASSERT_FALSE(record.has_value());
  EXPECT_THAT(record.error().display(), testing::StartsWith("local store: "));
  EXPECT_EQ(node_.registrations().at(0).completed, true);
  // The seeded row names a key that has no file, so the single file found is the newly registered
  // key.
  EXPECT_EQ(key_files().size(), 1u);
}

// The old row gets values a fresh one would not have: created_at 5, paused, last_seq 7 and
// outbound_only. What survives the take-over shows which columns are kept and which are rewritten.
TEST_F(Registration, ATakeOverUpdatesTheRowInPlaceAndDropsTheOldKey) {
  const auto old_key = parlox_proto::keys::SigningKey::generate().value();
  with_client([&](Client& c) -> asio::awaitable<void> {
    // Saved through the client's own key store, so the row holds a real key reference and the
    // removal of the old key can be observed on disk.
    auto old_ref = c.keys().save(old_key);
    CO_ASSERT_TRUE(old_ref.has_value());
    EXPECT_THAT(co_await c.store().execute(
                    "INSERT INTO agents (address, runtime, kid, key_ref, created_at, paused, "
                    "last_seq, outbound_only) VALUES (?, 'codex', ?, ?, 5, 1, 7, 1)",
                    {std::string(kAddress), old_key.kid(), *old_ref}),
                IsOk());
  });
  std::expected<AgentRecord, error::Error> moved = std::unexpected(error::Error::invalid(""));
  with_client([&](Client& c) -> asio::awaitable<void> {
    moved = co_await c.take_over("migrate", "claude", solver_);
  });
  ASSERT_THAT(moved, IsOk());
  EXPECT_EQ(moved->runtime, "claude");
  EXPECT_NE(moved->kid, old_key.kid());
  EXPECT_TRUE(moved->paused);
  EXPECT_EQ(moved->last_seq, 7);
  EXPECT_FALSE(moved->outbound_only);  // as the node says
  // The old creation time is still there, so the row was updated and not deleted and inserted
  // again.
  EXPECT_EQ(count("SELECT 1 FROM agents WHERE created_at = 5"), 1);
  const auto keys = key_files();
  // One file with the new kid means two things: the new key was saved and the old one was removed.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].filename(), moved->kid + ".ed25519");
  // A take-over sends no name.
  EXPECT_EQ(node_.requests().at(0).body.find("\"name\""), std::string::npos);
}

// The caller names the address it wants, but the fake node answers with kAddress. The client has
// to notice the mismatch and leave the existing Agent as it was.
TEST_F(Registration, ATakeOverAnsweredWithAnotherAgentsAddressChangesNothing) {
  const auto old_key = parlox_proto::keys::SigningKey::generate().value();
  with_client([&](Client& c) -> asio::awaitable<void> {
    auto old_ref = c.keys().save(old_key);
    CO_ASSERT_TRUE(old_ref.has_value());
    EXPECT_THAT(co_await c.store().execute(
                    "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES "
                    "(?, 'codex', ?, ?, 5)",
                    {std::string(kAddress), old_key.kid(), *old_ref}),
                IsOk());
  });
  // A snapshot of all rows, compared as whole records below, so a change to any compared field
  // shows up.
  const auto before = agents();
  std::expected<AgentRecord, error::Error> moved = std::unexpected(error::Error::invalid(""));
  with_client([&](Client& c) -> asio::awaitable<void> {
    moved = co_await c.take_over("migrate", "claude", solver_, "wanted.owner@node.test");
  });
  EXPECT_THAT(moved,
              Displays("network: the node took over another agent than wanted.owner@node.test"));
  // The node had already completed the registration when the client refused it, so the check rests
  // on the node's final answer.
  EXPECT_EQ(node_.registrations().at(0).completed, true);
  EXPECT_EQ(agents(), before);
  const auto keys = key_files();
  // Asserts just that the old key is still there, since the untouched row refers to it; whether
  // the new key is kept as well is left open.
  EXPECT_TRUE(std::ranges::any_of(
      keys, [&](const fs::path& k) { return k.filename() == old_key.kid() + ".ed25519"; }));
}

// With no row to update, a take-over has to insert one, with a creation time of its own and not
// paused.
TEST_F(Registration, ATakeOverOfAnUnknownAgentInsertsItsRow) {
  std::expected<AgentRecord, error::Error> moved = std::unexpected(error::Error::invalid(""));
  with_client([&](Client& c) -> asio::awaitable<void> {
    moved = co_await c.take_over("migrate", "codex", solver_);
  });
  ASSERT_THAT(moved, IsOk());
  EXPECT_EQ(agents().size(), 1u);
  EXPECT_EQ(count("SELECT 1 FROM agents WHERE created_at > 0 AND paused = 0"), 1);
}

// Drives the registration in separate steps, with the answer supplied by the caller and no solver
// involved. Each step opens its own client, so the pending registration must survive in the store
// between them.
class Outbound : public Registration {
 protected:
  // Begins a registration and returns its id, which the later steps need; the id is empty if begin
  // failed.
  std::string begin() {
    std::string id;
    with_client([&](Client& c) -> asio::awaitable<void> {
      // The final true is the no_setup choice: it is stored with the pending row and comes back in
      // the completed result.
      auto begun = co_await c.begin_outbound("tok", "claude", "agent", true);
      CO_ASSERT_TRUE(begun.has_value());
      id = begun->registration_id;
      EXPECT_NE(begun->challenge.get("challenge_id"), nullptr);
    });
    return id;
  }
  std::expected<OutboundCompleted, error::Error> complete(const std::string& id,
                                                          std::string_view answer) {
    std::expected<OutboundCompleted, error::Error> out = std::unexpected(error::Error::invalid(""));
    with_client([&](Client& c) -> asio::awaitable<void> {
      // The value() call throws on text that does not parse, so callers pass well-formed JSON. An
      // array such as [1] parses and is left for the client to refuse.
      out = co_await c.complete_outbound(id, json::parse(answer).value());
    });
    return out;
  }
  std::expected<void, error::Error> cancel(const std::string& id) {
    // A default expected<void> is a success, so if the home could not be opened, the assertion in
    // with_client is what fails the test, not this result.
    std::expected<void, error::Error> out;
    with_client([&](Client& c) -> asio::awaitable<void> { out = co_await c.cancel_outbound(id); });
    return out;
  }
};

TEST_F(Outbound, CompleteStoresTheAgentAndReceiptAndAReplayAsksNothing) {
  const std::string id = begin();
  // Begin alone already writes the row and the key; the row is not yet marked as submitted,
  // because no answer has gone out.
  EXPECT_EQ(count("SELECT 1 FROM pending_outbound WHERE submitted = 0 AND no_setup = 1"), 1);
  EXPECT_EQ(key_files().size(), 1u);
  auto done = complete(id, R"({"q1":"Mia","q2":3})");
  ASSERT_THAT(done, IsOk());
  EXPECT_TRUE(done->record.outbound_only);
  EXPECT_TRUE(done->no_setup);
  EXPECT_EQ(node_.registrations().at(0).answer_ok, true);
  EXPECT_EQ(count("SELECT 1 FROM pending_outbound"), 0);
  // The receipt keeps a hash of 32 bytes, by which a later replay can be compared with the
  // accepted answer.
  EXPECT_EQ(count("SELECT 1 FROM completed_outbound WHERE length(answer_hash) = 32"), 1);

  const auto calls = node_calls("/v0/register/complete");
  // The same answer with its members swapped and other spacing: the replay is matched by content,
  // not by the bytes of the text.
  auto again = complete(id, R"({ "q2": 3, "q1": "Mia" })");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->record, done->record);
  // The count has not moved, so the replay was answered from the stored receipt without asking the
  // node.
  EXPECT_EQ(node_calls("/v0/register/complete"), calls);
  // One changed value, "Ann" for "Mia", makes it a different answer, and the receipt is not handed
  // out for it.
  EXPECT_THAT(complete(id, R"({"q1":"Ann","q2":3})"),
              Displays("registration replay must use the same node and answer"));
}

// A refused begin gives the caller no id, so nothing could be cancelled later; the client has to
// clean up its own key and row.
TEST_F(Outbound, ARefusedBeginLeavesNoKeyAndNoRow) {
  answer("/v0/register/begin", parlox_testkit::error_reply(403, "token_used", "used"));
  with_client([&](Client& c) -> asio::awaitable<void> {
    EXPECT_THAT(co_await c.begin_outbound("tok", "claude", "agent", false),
                Displays("node refused: token_used (used)"));
  });
  EXPECT_TRUE(key_files().empty());
  EXPECT_EQ(count("SELECT 1 FROM pending_outbound"), 0);
}

// Walks one registration through a refusal, a lost reply, a refused cancellation and a successful
// retry. The submitted column tells whether the node might already hold the key.
TEST_F(Outbound, TheSubmittedMarkDecidesWhetherCancelMayDropTheKey) {
  const std::string id = begin();
  // Neither of these two errors uses up the pending registration: the steps below go on with the
  // same id.
  EXPECT_THAT(complete(id, "[1]"), Displays("answer must be a JSON object"));
  EXPECT_THAT(complete("reg_none", "{}"),
              Displays("no pending outbound registration with this id in this local directory"));

  // The node refused the answer: back to pending, and cancellable.
  answer("/v0/register/complete", parlox_testkit::error_reply(400, "apc_failed", "wrong"));
  EXPECT_THAT(complete(id, R"({"q1":"x"})"), Displays("node refused: apc_failed (wrong)"));
  EXPECT_EQ(count("SELECT 1 FROM pending_outbound WHERE submitted = 0"), 1);

  // The node could not be read: the answer may have gone through, so cancel refuses.
  answer("/v0/register/complete", FakeNode::Reply{502, "<html>bad gateway</html>", {}});
  auto lost = complete(id, R"({"q1":"Mia"})");
  ASSERT_FALSE(lost.has_value());
  // A 502 with an HTML body says nothing about the outcome, so it is reported as a network error
  // and not as a refusal by the node.
  EXPECT_EQ(lost.error().kind(), error::Error::Kind::kNetwork);
  EXPECT_THAT(cancel(id), Displays("registration may already have succeeded; retry agent "
                                   "complete with the same answer before discarding its key"));
  EXPECT_EQ(key_files().size(), 1u);

  // Retried, it completes; then nothing is left to cancel and the key is the Agent's.
  node_.set_handler({});
  // Repeats the answer whose reply was lost, as the message of the refused cancellation asks.
  EXPECT_THAT(complete(id, R"({"q1":"Mia"})"), IsOk());
  // Cancelling after completion succeeds but changes nothing: the key and the Agent row are still
  // there below.
  EXPECT_THAT(cancel(id), IsOk());
  EXPECT_EQ(key_files().size(), 1u);
  EXPECT_EQ(agents().size(), 1u);
}

TEST_F(Outbound, CancelDropsAPendingRegistrationWithItsKeyAndIgnoresUnknownIds) {
  const std::string id = begin();
  EXPECT_THAT(cancel(id), IsOk());
  EXPECT_EQ(count("SELECT 1 FROM pending_outbound"), 0);
  EXPECT_TRUE(key_files().empty());
  // An id the store does not know is a success too, so a cancellation can be repeated without
  // harm.
  EXPECT_THAT(cancel("reg_unknown"), IsOk());
  EXPECT_THAT(complete(id, R"({"q1":"Mia"})"),
              Displays("no pending outbound registration with this id in this local directory"));
}

// A completion the node refuses clears the mark while another completion's answer may still be
// at the node; a cancellation must then not discard the key the node goes on to register.
TEST_F(Outbound, OverlappingCompletionsAndACancellationKeepTheKeyTheNodeHolds) {
  using namespace std::chrono_literals;
  // One registration gets two answers at once: the node refuses the first and holds the second
  // while a cancellation runs.
  const std::string id = begin();
  // Guards the counter and both flags, which the test's thread and the node's handler share; every
  // change is followed by a notification.
  std::mutex mu;
  std::condition_variable changed;
  int arrived = 0;
  bool refuse_first = false;
  bool cancel_over = false;
  node_.set_handler([&](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
    if (r.target != "/v0/register/complete") {
      return std::nullopt;
    }
    std::unique_lock lock(mu);
    // A copy of the arrival number: arrived may move on while this request waits, but its own role
    // must not change.
    const int n = ++arrived;
    changed.notify_all();
    if (n == 1) {
      changed.wait_for(lock, 60s, [&] { return refuse_first; });
      return parlox_testkit::error_reply(400, "apc_failed", "wrong");
    }
    // Held until the cancellation is over, or for a while when it waits for this answer.
    changed.wait_for(lock, 3s, [&] { return cancel_over; });
    return std::nullopt;
  });
  // Gives up after 60 seconds and returns false, so a step that never happens fails an assertion
  // instead of hanging the test.
  const auto until = [&](auto ready) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 60s, ready);
  };
  // Sets the flag under the mutex, so a waiter cannot check it, miss the change and then sleep
  // through the notification.
  const auto release = [&](bool& flag) {
    std::lock_guard lock(mu);
    flag = true;
    changed.notify_all();
  };

  // Each completion blocks until it is done, so both run on threads of their own. The wait below
  // makes sure that the wrong answer is the first to arrive, the one the handler refuses.
  auto wrong = std::async(std::launch::async, [&] { return complete(id, R"({"q1":"x"})"); });
  ASSERT_TRUE(until([&] { return arrived == 1; }));
  auto right = std::async(std::launch::async, [&] { return complete(id, R"({"q1":"Mia"})"); });
  std::this_thread::sleep_for(500ms);  // time for the second run to mark the registration
  release(refuse_first);
  EXPECT_THAT(wrong.get(), Displays("node refused: apc_failed (wrong)"));
  // Cancels only once the second answer is at the node, the moment when dropping the key would do
  // harm.
  ASSERT_TRUE(until([&] { return arrived == 2; }));
  const auto cancelled = cancel(id);
  release(cancel_over);
  const auto done = right.get();
  // The handler refers to this test's locals, so it is taken out before they go away.
  node_.set_handler({});

  ASSERT_EQ(node_.registrations().size(), 1u);
  ASSERT_TRUE(node_.registrations()[0].completed);
  EXPECT_THAT(done, IsOk());
  // The cancellation may report success, as long as the key, the Agent row and the cleared pending
  // row below agree with what the node registered.
  EXPECT_THAT(cancelled, IsOk());
  EXPECT_EQ(key_files().size(), 1u);
  ASSERT_EQ(agents().size(), 1u);
  EXPECT_EQ(count("SELECT 1 FROM pending_outbound"), 0);
}

TEST_F(Outbound, ARowRemovedWhileTheAnswerWasAtTheNodeStoresNoAgent) {
  const std::string id = begin();
  node_.set_handler([&](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
    if (r.target == "/v0/register/complete") {
      // Runs inside the node's handler, so the row vanishes after the answer was sent and before
      // the reply is read. It uses a second client on the same home while the first one is still
      // waiting.
      EXPECT_EQ(count("DELETE FROM pending_outbound RETURNING 1"), 1);
    }
    return std::nullopt;
  });
  EXPECT_THAT(complete(id, R"({"q1":"Mia"})"), Displays("this registration was canceled"));
  node_.set_handler({});
  EXPECT_TRUE(agents().empty());
  // No receipt is written either, so a replay cannot bring back the cancelled registration.
  EXPECT_EQ(count("SELECT 1 FROM completed_outbound"), 0);
}

TEST_F(Outbound, AnIdentityThatIsNotOutboundOnlyIsRefusedAndStaysSubmitted) {
  const std::string id = begin();
  node_.report_wrong_kid(true);
  EXPECT_THAT(complete(id, R"({"q1":"Mia"})"),
              Displays("network: the node did not register the expected outbound-only identity"));
  // The node answered with success, so it may hold a key; the mark stays set, and with it a
  // cancellation is refused, as the test of the submitted mark shows.
  EXPECT_EQ(count("SELECT 1 FROM pending_outbound WHERE submitted = 1"), 1);
  EXPECT_TRUE(agents().empty());
}

}  // namespace
}  // namespace parlox_client
