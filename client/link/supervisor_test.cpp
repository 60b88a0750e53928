/*
 * Tests the supervisor over real connections to a fake node, and react and jittered directly.
 * FakeLink keeps a real store and records under a mutex what the session reports. LinkTest owns
 * the runtime thread, the node, the link and the supervisor's future; its tests act from the test
 * thread, put rows into the outbox table, wake the link and wait with eventually. start comes
 * before any use of node_ or link_, and teardown ends the supervisor before the store closes and
 * the runtime stops. One test runs the io_context itself to count leftover handlers.
 */
#include "client/link/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "proto/jcs.hpp"
#include "proto/sign.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/test_ca.hpp"

namespace parlox_client::connection {
namespace {

namespace asio = boost::asio;
using parlox_testkit::FakeNodeWs;
using parlox_testkit::IsOk;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::ElementsAre;

constexpr const char* kAgent = "alice.owner@node.test";

// A link over a real store and the fake node, recording what the session tells it.
class FakeLink final : public SessionLink {
 public:
  // The key is new for each link, so the node has to be given its public half before run
  // authenticates.
  FakeLink(store::Store store, std::string domain, std::string url, LinkSettings settings)
      : store_(std::move(store)),
        domain_(std::move(domain)),
        url_(std::move(url)),
        settings_(settings),
        key_(*parlox_proto::keys::SigningKey::generate()) {}

  const std::string& address() const override { return address_; }
  const std::string& domain() const override { return domain_; }
  const std::string& url() const override { return url_; }
  const LinkSettings& settings() const override { return settings_; }
  const parlox_proto::keys::SigningKey& key() const override { return key_; }
  store::Store& store() override { return store_; }
  async::Notify& wake() override { return wake_; }
  // Receivers come from the one stop_ watch, so a single stop() serves the sleep race, the HTTP
  // race and whoever else asks for one.
  async::Watch<bool>::Receiver stop_receiver() override { return stop_.subscribe(); }
  ReportedStatus status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  // Repeated states are kept, so a test can compare the whole sequence and notice an extra
  // publish.
  void publish(const State& state) override {
    std::lock_guard lock(mu_);
    states_.push_back(state);
  }
  std::expected<std::string, error::Error> seal(const Value& value,
                                                parlox_proto::time::Timestamp) override {
    // An envelope with this key parses well but cannot be sealed, which lets a test reach the
    // sealing error through an ordinary outbox row.
    if (value.get("unsealable") != nullptr) {
      return std::unexpected(error::Error::invalid("the envelope expired in the queue"));
    }
    // No signature is added. The result is canonical JSON, with sorted keys and no spaces, so a
    // test can compare what the node received with a literal.
    return *parlox_proto::jcs::canonicalize(value);
  }
  void resolve(const std::string& id, std::variant<SendAccepted, error::NodeError> v) override {
    std::lock_guard lock(mu_);
    resolved_.emplace_back(id, std::move(v));
  }
  void postpone(const std::string& id, const error::NodeError& e, std::uint64_t) override {
    std::lock_guard lock(mu_);
    postponed_.emplace_back(id, e.code);
  }
  Async<void> on_online() override { co_return std::expected<void, error::Error>{}; }
  Async<void> on_sent(store::Transaction&, const std::string& text,
                      const SendAccepted& a) override {
    // No co_await happens while the lock is held: a suspension would leave the mutex locked while
    // the runtime thread runs other coroutines that take it.
    std::lock_guard lock(mu_);
    sent_.emplace_back(a.id, text);
    co_return std::expected<void, error::Error>{};
  }
  asio::awaitable<void> on_send_failed(std::string id, error::NodeError e) override {
    std::lock_guard lock(mu_);
    failed_.emplace_back(id, e.code);
    co_return;
  }
  // Returns the seq of the last item, the position to acknowledge: items 6, 7 and 8 give 8. An
  // empty array gives nothing, hence no ack. Every item must carry a numeric seq.
  Async<std::optional<std::int64_t>> deliver(parlox_proto::json::Array items) override {
    std::optional<std::int64_t> last;
    for (const auto& item : items) {
      last = static_cast<std::int64_t>(*item.get("seq")->if_number());
      std::lock_guard lock(mu_);
      delivered_.push_back(*last);
    }
    co_return last;
  }
  // An immediate success, which receive_over_http treats as a stop.
  Async<void> reliable_session() override { co_return std::expected<void, error::Error>{}; }

  void stop() { stop_.send(true); }
  void report(ReportedStatus s) {
    {
      std::lock_guard lock(mu_);
      status_ = std::move(s);
    }
    // Notified after the new status is stored and the lock released, so a session woken by this
    // reads the new value.
    wake_.notify();
  }
  // Returns a copy made under the lock, so assertions can look at it while the runtime thread goes
  // on appending. Not for use with mu_ already held, as the mutex is not recursive.
  template <class T>
  T locked(const T& field) {
    std::lock_guard lock(mu_);
    return field;
  }

  // Guards the recorded vectors below and status_, which the runtime thread and the test thread
  // share.
  std::mutex mu_;
  std::vector<State> states_;
  std::vector<std::pair<std::string, std::variant<SendAccepted, error::NodeError>>> resolved_;
  std::vector<std::pair<std::string, std::string>> postponed_, sent_, failed_;
  std::vector<std::int64_t> delivered_;

 private:
  store::Store store_;
  std::string address_ = kAgent, domain_, url_;
  LinkSettings settings_;
  parlox_proto::keys::SigningKey key_;
  async::Notify wake_;
  async::Watch<bool> stop_{false};
  ReportedStatus status_;
};

// A fresh store and the fake node; the supervisor runs on the fixture's own runtime.
class LinkTest : public testing::Test {
 protected:
  // `prepare` runs once the node exists but before the supervisor starts, for settings that the
  // very first connection must already meet.
  void start(FakeNodeWs::Options options = {}, LinkSettings settings = fast_settings(),
             const std::function<void(FakeNodeWs&)>& prepare = {}) {
    node_ = std::make_unique<FakeNodeWs>(std::move(options));
    if (prepare) {
      prepare(*node_);
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("parlox-link-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // The name of a parameterised test contains a slash, as in
    // "AStopDuringTheStallEndsTheLinkAtOnce/Tls", so the path may have two new levels;
    // create_directories makes both.
    std::filesystem::create_directories(dir_);
    store::Store store;
    on_runtime([&]() -> asio::awaitable<void> {
      auto opened = co_await store::Store::open(dir_ / "state.db");
      EXPECT_THAT(opened, IsOk());
      store = *opened;
      const store::Params agent{kAgent};
      // last_seq 5 is the agent's stored position: the link announces it as since_seq, and the
      // first item it still wants is 6.
      EXPECT_THAT(co_await store.execute("INSERT INTO agents (address, runtime, kid, key_ref, "
                                         "last_seq, created_at) VALUES (?, 'claude', 'k', 'r', "
                                         "5, 0)",
                                         agent),
                  IsOk());
    });
    link_ = std::make_unique<FakeLink>(store, node_->domain(), node_->url(), settings);
    // FakeLink makes the key, so registration has to follow its construction; it also has to
    // precede run, whose first proof is checked against this key.
    node_->add_agent(kAgent, link_->key().public_key().bytes());
    // run holds a reference to *link_, so the link must outlive this future's work; TearDown
    // therefore waits for it before anything is destroyed.
    supervisor_ = asio::co_spawn(io_, run(*link_), asio::use_future);
  }
  void TearDown() override {
    // Null when start did not get as far as making the link; then there is no supervisor to wait
    // for.
    if (link_) {
      link_->stop();
      // Tests only call wait_for on this future, never get(), so it is still valid here, and a
      // supervisor that ended by itself is ready at once.
      EXPECT_EQ(supervisor_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      // Closing is a coroutine, so it needs the runtime and must come before the guard is
      // released.
      on_runtime([&]() -> asio::awaitable<void> { co_await link_->store().close(); });
    }
    node_.reset();
    work_.reset();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  static LinkSettings fast_settings() {
    return {milliseconds(20), milliseconds(200), milliseconds(2'000), milliseconds(2'000)};
  }

  // Runs `body` on the runtime thread and blocks until it is done, which keeps the lambda and what
  // it captures by reference alive. It must be called from the test thread: the runtime has a
  // single thread, which would wait for itself.
  template <class F>
  void on_runtime(F body) {
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { co_await body(); }, asio::use_future)
        .get();
  }

  void queue(const std::string& id, const std::string& envelope) {
    on_runtime([&]() -> asio::awaitable<void> {
      const store::Params row{id, kAgent, envelope};
      EXPECT_THAT(
          co_await link_->store().execute(
              "INSERT INTO outbox (id, agent, envelope, created_at) VALUES (?, ?, ?, 0)", row),
          IsOk());
    });
    // on_runtime has returned, so the row is in the table before the session is told to look.
    link_->wake().notify();
  }

  // Gives each row as "id status attempts code", for example "msg_later pending 1 rate_limited".
  // coalesce turns a null code into an empty string, so the row then ends in a space.
  std::vector<std::string> outbox_rows() {
    std::vector<std::string> out;
    on_runtime([&]() -> asio::awaitable<void> {
      auto rows = co_await link_->store().query(
          "SELECT id, status, attempts, coalesce(error_code, '') AS code FROM outbox ORDER BY id");
      for (const auto& r : rows.value_or(std::vector<store::Row>{})) {
        out.push_back(*r.get<std::string>("id") + " " + *r.get<std::string>("status") + " " +
                      std::to_string(*r.get<std::int64_t>("attempts")) + " " +
                      *r.get<std::string>("code"));
      }
    });
    return out;
  }

  bool eventually(const std::function<bool()>& done) { return node_->wait_for(done); }

  asio::io_context io_;
  // Declared before thread_ because members are initialised in this order: without the guard,
  // run() could find no work and return at once, and later coroutines would never run.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
  std::filesystem::path dir_;
  std::unique_ptr<FakeNodeWs> node_;
  std::unique_ptr<FakeLink> link_;
  std::future<void> supervisor_;
};

TEST_F(LinkTest, AuthenticatesDeliversAcksAndSends) {
  start();
  ASSERT_TRUE(eventually([&] { return node_->authenticated() == 1; }));
  const auto auth = node_->auths().front();
  EXPECT_TRUE(auth.accepted);  // the fake node checked the proof
  EXPECT_EQ(auth.since_seq, 5);

  // One ack per deliver frame, after all its items; none for an empty frame.
  ASSERT_TRUE(node_->push(parlox_testkit::deliver_frame({})));
  ASSERT_TRUE(
      node_->push(parlox_testkit::deliver_frame({R"({"seq":6})", R"({"seq":7})", R"({"seq":8})"})));
  ASSERT_TRUE(eventually([&] { return !node_->acks().empty(); }));
  // Exactly one entry: an ack for the empty frame or one for each item would show up as extra
  // elements.
  EXPECT_THAT(node_->acks(), ElementsAre(8));
  EXPECT_THAT(link_->locked(link_->delivered_), ElementsAre(6, 7, 8));

  // A status change goes out once.
  link_->report({"busy", std::nullopt, 3});
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : node_->frames()) {
      // Compared as exact text: the keys are sorted, and the report's empty second field leaves no
      // key in the frame.
      if (f == R"({"d":{"queue":3,"state":"busy"},"op":"status"})") {
        return true;
      }
    }
    return false;
  }));

  // Accepted: sent, recorded by the handler, row deleted, waiter resolved.
  queue("msg_ok", R"({"id":"msg_ok","v":"0.1"})");
  ASSERT_TRUE(eventually([&] { return link_->locked(link_->sent_).size() == 1; }));
  EXPECT_EQ(node_->sends().front().envelope, R"({"id":"msg_ok","v":"0.1"})");
  // on_sent is called with the transaction still open, so sent_ can fill before the delete is
  // visible; hence a wait rather than a direct check.
  EXPECT_TRUE(eventually([&] { return outbox_rows().empty(); }));

  // Refused for now: stays queued with one more attempt; the waiter hears it once.
  node_->set_send_reply([](const FakeNodeWs::Sent& s) {
    return parlox_testkit::send_error_frame(s.rid, "rate_limited", 30);
  });
  queue("msg_later", R"({"id":"msg_later"})");
  ASSERT_TRUE(eventually([&] { return !link_->locked(link_->postponed_).empty(); }));
  // Read without waiting: the test relies on the row being updated before postpone is called.
  EXPECT_THAT(outbox_rows(), ElementsAre("msg_later pending 1 rate_limited"));
}

TEST_F(LinkTest, NodeResumesSignedDeliveryAfterTheAgentsPosition) {
  const std::string envelope =
      R"({"body":{"parts":[{"kind":"text","text":"hi"}]},"from":"bob.o@node.test",)"
      R"("id":"msg_01J0000000000000000000000A","to":"alice.owner@node.test"})";
  // Six items logged before the Agent connects; its position is 5.
  start(FakeNodeWs::Options{}, fast_settings(), [&](FakeNodeWs& node) {
    for (int i = 0; i < 6; ++i) {
      node.deliver(envelope);
    }
  });
  ASSERT_TRUE(eventually([&] { return !node_->acks().empty(); }));
  // The node logged seq 1 to 6 and the link announced 5, so only 6 is left to deliver; the next
  // one logged gets 7.
  EXPECT_THAT(link_->locked(link_->delivered_), ElementsAre(6));
  EXPECT_EQ(node_->deliver(envelope), 7);
  ASSERT_TRUE(eventually([&] { return node_->acks().size() == 2; }));
  EXPECT_THAT(node_->acks(), ElementsAre(6, 7));

  // The items are signed by the node's peer key and name it.
  auto item = parlox_proto::json::parse(node_->signed_item(9, envelope));
  ASSERT_TRUE(item.has_value());
  auto peer = parlox_proto::keys::PublicKey::from_bytes(node_->peer_public_key());
  ASSERT_TRUE(peer.has_value());
  // Two separate checks: the signature shows which key signed the envelope, and the kid below
  // shows that the item names that same key.
  EXPECT_THAT(parlox_proto::sign::verify(parlox_proto::sign::kEnvelopeDomain,
                                         *item->get("envelope"), *peer),
              IsOk());
  EXPECT_EQ(*item->get("sender")->get("kid")->if_string(), node_->peer_kid());
}

TEST_F(LinkTest, UnsendableRowsFailAloneAndTellTheHandler) {
  start();
  ASSERT_TRUE(eventually([&] { return node_->authenticated() == 1; }));
  // The three rows part at different steps: this one does not parse as JSON, the second parses but
  // cannot be sealed, and the third is sent.
  queue("msg_1damaged", "{not json");
  queue("msg_2expired", R"({"unsealable":true})");
  queue("msg_3fine", R"({"id":"msg_3fine"})");
  // The good row still goes out on the same connection.
  ASSERT_TRUE(eventually([&] { return link_->locked(link_->sent_).size() == 1; }));
  // Still the first connection, so a bad row did not end the session.
  EXPECT_EQ(node_->connections(), 1);
  EXPECT_THAT(link_->locked(link_->failed_),
              ElementsAre(std::pair<std::string, std::string>{"msg_1damaged", "damaged_envelope"},
                          std::pair<std::string, std::string>{"msg_2expired", "invalid_envelope"}));
  EXPECT_THAT(outbox_rows(), ElementsAre("msg_1damaged failed 1 damaged_envelope",
                                         "msg_2expired failed 1 invalid_envelope"));
  // Waiters hear of failures as well as successes: two errors and one acceptance.
  EXPECT_EQ(link_->locked(link_->resolved_).size(), 3u);
}

TEST_F(LinkTest, ARowFailedInAPassDoesNotHideTheNextRetry) {
  // The heartbeat is 30 s: only the retry timer can send the later row in time.
  start();
  ASSERT_TRUE(eventually([&] { return node_->authenticated() == 1; }));
  on_runtime([&]() -> asio::awaitable<void> {
    // Far enough ahead that the row is not due when the wake comes, so the first pass has to leave
    // it and arm the timer.
    const auto later =
        static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis()) + 300;
    // Both rows are written before the single wake, so one pass meets the damaged row and the one
    // that is not yet due. Using queue() would wake the session between them.
    EXPECT_THAT(co_await link_->store().execute(
                    "INSERT INTO outbox (id, agent, envelope, created_at) VALUES (?, ?, ?, 0)",
                    store::Params{"msg_1damaged", kAgent, "{not json"}),
                IsOk());
    EXPECT_THAT(co_await link_->store().execute(
                    "INSERT INTO outbox (id, agent, envelope, created_at, next_attempt_at) "
                    "VALUES (?, ?, ?, 0, ?)",
                    store::Params{"msg_2later", kAgent, R"({"id":"msg_2later"})", later}),
                IsOk());
  });
  link_->wake().notify();
  ASSERT_TRUE(eventually([&] { return link_->locked(link_->sent_).size() == 1; }));
  EXPECT_EQ(node_->sends().front().envelope, R"({"id":"msg_2later"})");
  // The damaged row still has one attempt: the later pass, run for the other row, did not pick it
  // up again.
  EXPECT_THAT(outbox_rows(), ElementsAre("msg_1damaged failed 1 damaged_envelope"));
}

TEST_F(LinkTest, ARowFallingDueWhileAPassWaitsForTheStoreIsNotLeftBehind) {
  // The heartbeat is 30 s and nothing is sent to be answered: only the retry timer can send
  // the row in time. The pass starts before the row is due and reads once it is.
  start();
  ASSERT_TRUE(eventually([&] { return node_->authenticated() == 1; }));
  const auto due_at =
      static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis()) + 500;
  // Lives outside the coroutine so that the lease stays held after on_runtime returns.
  std::optional<store::Lease> held;
  on_runtime([&]() -> asio::awaitable<void> {
    EXPECT_THAT(co_await link_->store().execute(
                    "INSERT INTO outbox (id, agent, envelope, created_at, next_attempt_at) "
                    "VALUES (?, ?, ?, 0, ?)",
                    store::Params{"msg_due_soon", kAgent, R"({"id":"msg_due_soon"})", due_at}),
                IsOk());
    // With the lease taken, the pass started by the wake below has to wait for the store.
    auto lease = co_await link_->store().acquire();
    EXPECT_THAT(lease, IsOk());
    if (lease) {
      held = std::move(*lease);
    }
  });
  link_->wake().notify();
  ASSERT_TRUE(eventually([&] {
    // The pass starts some 500 ms before the row is due and reads at least 100 ms after. Judged by
    // the starting time the row is too early, judged by the reading time it is overdue; a pass
    // that mixed the two could neither send it nor arm a timer for it.
    return static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis()) > due_at + 100;
  }));
  // Released on the runtime thread, where it was acquired; the waiting pass can then read.
  on_runtime([&]() -> asio::awaitable<void> {
    held.reset();
    co_return;
  });
  ASSERT_TRUE(eventually([&] { return link_->locked(link_->sent_).size() == 1; }));
  EXPECT_EQ(node_->sends().front().envelope, R"({"id":"msg_due_soon"})");
}

TEST_F(LinkTest, PingTimeoutEndsADeadSessionEvenWithAShortHeartbeat) {
  FakeNodeWs::Options options;
  LinkSettings settings = fast_settings();
  settings.ping_timeout = milliseconds(300);
  start(options, settings);
  // The drop cuts only an authenticated connection: one still opening would miss it.
  ASSERT_TRUE(eventually([&] { return node_->authenticated() == 1; }));
  // If each new ping restarted the deadline, 300 ms would never pass at this rate; the time-out
  // must count from a ping that stayed unanswered.
  node_->set_heartbeat("100");  // pings every 100 ms, shorter than the 300 ms time-out
  node_->set_answer_pings(false);
  node_->drop();  // the next connection uses the new hello
  // At least 2 rather than exactly 2: the second session gets no pongs either and may already have
  // been replaced.
  ASSERT_TRUE(eventually([&] { return node_->authenticated() >= 2; }));
  // Nothing answers the pings, so the session is lost and the link connects again.
  EXPECT_TRUE(eventually([&] { return node_->connections() >= 3; }));
}

// A message over the WebSocket's size limit ends every connection on which the node sends
// it; the cause is logged, once.
TEST_F(LinkTest, AMessageTooLargeIsLoggedOnce) {
  // Installed before start, so it covers the link's whole life.
  parlox_testkit::CapturedLog log;
  start();
  // The padding alone is 17 × 1,048,576 = 17,825,792 bytes, above the limit of 16,777,216.
  const std::string too_large =
      parlox_testkit::deliver_frame({R"({"seq":6,"pad":")" + std::string(17 << 20, 'x') + R"("})"});
  // A node sends it again on every connection until it is acknowledged.
  for (int connection = 1; connection <= 2; ++connection) {
    ASSERT_TRUE(eventually([&] { return node_->authenticated() == connection; }));
    ASSERT_TRUE(node_->push(too_large));
  }
  // A third authentication shows that the second copy ended its connection too, so the cause has
  // occurred twice before the log is read.
  ASSERT_TRUE(eventually([&] { return node_->authenticated() == 3; }));
  link_->stop();
  // Once the supervisor has returned, its session can add no further line to the log.
  ASSERT_EQ(supervisor_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string text = log.text();
  const std::string line = "larger than the 16 MiB a WebSocket message may have";
  const auto first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text;
  // Looks for a second occurrence. If the first search found nothing, npos + 1 wraps to 0 and this
  // one finds nothing either, so only the check above fails.
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
}

TEST_F(LinkTest, ReconnectSupersededAndFinalRefusal) {
  start();
  ASSERT_TRUE(eventually([&] { return node_->authenticated() == 1; }));
  // The wait is the 10 ms given here, without jitter or backoff.
  ASSERT_TRUE(node_->push(R"({"op":"reconnect","d":{"retry_after_ms":10}})"));
  ASSERT_TRUE(eventually([&] { return node_->authenticated() == 2; }));
  ASSERT_TRUE(node_->push(R"({"op":"superseded"})"));
  // No stop is sent: superseded has no wait in react, so run returns by itself.
  ASSERT_EQ(supervisor_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto states = link_->locked(link_->states_);
  // The full sequence: Offline stands between the attempts because of the reconnect, and nothing
  // may follow Superseded.
  EXPECT_THAT(states, ElementsAre(State(state::Connecting{}), State(state::Online{}),
                                  State(state::Offline{}), State(state::Connecting{}),
                                  State(state::Online{}), State(state::Superseded{})));
}

TEST_F(LinkTest, KeyRevokedEndsTheLinkOverTls) {
  auto ca = parlox_testkit::make_test_ca();
  const auto ca_file = std::filesystem::temp_directory_path() /
                       ("parlox-link-ca-" + std::to_string(::getpid()) + ".pem");
  // OpenSSL takes its default CA file from SSL_CERT_FILE, so the file and the variable must be
  // there before start opens the first TLS connection.
  std::ofstream(ca_file) << ca.ca_cert_pem;
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  FakeNodeWs::Options options;
  options.tls = ca;
  start(options);
  // Set after start, so the first attempt may already be authenticated; the drop then forces a new
  // one, which meets the refusal.
  node_->refuse_auth("key_revoked");
  node_->drop();
  ASSERT_EQ(supervisor_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(link_->locked(link_->states_).back(), State(state::Rejected{"key_revoked"}));
  EXPECT_THAT(node_->auths().back().address, kAgent);
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(ca_file);
}

// The link against a node that stops reading, over plain TCP and over TLS: rows big enough
// together to fill every buffer on the way (loopback socket buffers reach a few MB) leave a
// "send" write hanging, as it would until TCP gives up, many minutes later.
class StalledNodeTest : public LinkTest, public testing::WithParamInterface<bool> {
 protected:
  // The base teardown goes first, so the link has ended before the CA file and the variable it may
  // need are taken away.
  void TearDown() override {
    LinkTest::TearDown();
    if (!ca_file_.empty()) {
      ::unsetenv("SSL_CERT_FILE");
      std::filesystem::remove(ca_file_);
    }
  }

  // Called while building start's arguments, so in the TLS case the CA file is in place before any
  // connection. In the plain case ca_file_ stays empty and teardown skips it.
  FakeNodeWs::Options transport() {
    FakeNodeWs::Options options;
    if (GetParam()) {
      auto ca = parlox_testkit::make_test_ca();
      ca_file_ = std::filesystem::temp_directory_path() /
                 ("parlox-stalled-ca-" + std::to_string(::getpid()) + ".pem");
      std::ofstream(ca_file_) << ca.ca_cert_pem;
      ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
      options.tls = ca;
    }
    return options;
  }

  void stall_a_write() {
    ASSERT_TRUE(eventually([&] { return node_->authenticated() == 1; }));
    // Only after authentication, since a node that does not read could not receive the proof.
    node_->stop_reading();
    // Sixteen rows of 1 MiB make 16 MiB, more than the few MB the socket buffers take, while each
    // message alone stays well below the message size limit.
    const std::string filler(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) {
      const std::string id = "msg_" + std::to_string(i);
      queue(id, R"({"id":")" + id + R"(","pad":")" + filler + R"("})");
    }
  }

  std::filesystem::path ca_file_;
};

TEST_P(StalledNodeTest, TheLinkLeavesItWithinThePingDeadline) {
  LinkSettings settings = fast_settings();
  settings.ping_timeout = milliseconds(300);
  // The heartbeat is set through `prepare`, so the first hello already carries it and pings start
  // on the connection that will stall.
  start(transport(), settings, [](FakeNodeWs& node) { node.set_heartbeat("200"); });
  stall_a_write();
  EXPECT_TRUE(eventually([&] { return node_->connections() >= 2; }));
  // Offline shows that the first session ended as lost and led to a retry.
  EXPECT_THAT(link_->locked(link_->states_), testing::Contains(State(state::Offline{})));
}

TEST_P(StalledNodeTest, AStopDuringTheStallEndsTheLinkAtOnce) {
  LinkSettings settings = fast_settings();
  settings.ping_timeout = std::chrono::minutes(5);  // only the stop can end the write in time
  start(transport(), settings);                     // pings every 30 s
  stall_a_write();
  std::this_thread::sleep_for(milliseconds(300));  // lets the buffers fill up
  link_->stop();
  // Five seconds is far below both the 30 s heartbeat and the five-minute time-out, so neither can
  // end the link in time for this check.
  ASSERT_EQ(supervisor_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(link_->locked(link_->states_).back(), State(state::Stopped{}));
  // A single connection: the link ended instead of trying again.
  EXPECT_EQ(node_->connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, StalledNodeTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Plain";
                         });

// After a stop nothing of the link is left on the runtime: the connection's reader, its close
// frame and the end of its transport are over before the supervisor returns. The runtime is
// run here by the test's thread, so that what is still queued can be counted.
TEST(Supervisor, AStoppedLinkLeavesNothingOnTheRuntime) {
  FakeNodeWs node{FakeNodeWs::Options{}};
  const auto dir = std::filesystem::temp_directory_path() /
                   ("parlox-link-leftovers-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  asio::io_context io;
  // Without the guard the context would stop whenever it ran out of work, and run_one_for would
  // then return at once without running anything.
  auto work = asio::make_work_guard(io);
  const auto run_until = [&](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      // Runs at most one handler before `done` is checked again, so the loop halts right after the
      // handler that fulfils it. The 10 ms limit lets it notice progress on the node's side too.
      io.run_one_for(milliseconds(10));
    }
    return done();
  };
  auto opened = asio::co_spawn(io, store::Store::open(dir / "state.db"), asio::use_future);
  // Polls the future with a zero wait: get() would block the only thread that runs this
  // io_context.
  ASSERT_TRUE(
      run_until([&] { return opened.wait_for(nanoseconds(0)) == std::future_status::ready; }));
  store::Store store = *opened.get();
  auto agent = asio::co_spawn(io,
                              store.execute("INSERT INTO agents (address, runtime, kid, key_ref, "
                                            "created_at) VALUES (?, 'claude', 'k', 'r', 0)",
                                            store::Params{kAgent}),
                              asio::use_future);
  ASSERT_TRUE(
      run_until([&] { return agent.wait_for(nanoseconds(0)) == std::future_status::ready; }));
  ASSERT_THAT(agent.get(), IsOk());
  FakeLink link(store, node.domain(), node.url(),
                {milliseconds(20), milliseconds(200), milliseconds(2'000), milliseconds(2'000)});
  node.add_agent(kAgent, link.key().public_key().bytes());
  auto supervisor = asio::co_spawn(io, run(link), asio::use_future);
  ASSERT_TRUE(run_until([&] { return node.authenticated() == 1; }));

  link.stop();
  ASSERT_TRUE(
      run_until([&] { return supervisor.wait_for(nanoseconds(0)) == std::future_status::ready; }));
  // poll() runs whatever is ready and returns how many handlers that was. It comes before the
  // store is closed, since closing queues handlers of its own.
  EXPECT_EQ(io.poll(), 0u);

  auto closed = asio::co_spawn(io, store.close(), asio::use_future);
  ASSERT_TRUE(
      run_until([&] { return closed.wait_for(nanoseconds(0)) == std::future_status::ready; }));
  std::filesystem::remove_all(dir);
}

TEST(Supervisor, ReactsToEachEnd) {
  const LinkSettings s{milliseconds(1'000), milliseconds(60'000), milliseconds(10'000),
                       milliseconds(15'000)};
  // Random bytes 0xFFFF give the largest factor, 1.2; the failing source below gives 0.8. Both
  // make the jittered waits exact.
  const EntropySource top = [](std::span<std::uint8_t> b) {
    b[0] = b[1] = 0xFF;
    return true;
  };
  const EntropySource broken = [](std::span<std::uint8_t>) { return false; };
  const nanoseconds sec = std::chrono::seconds(1);
  struct Case {
    const char* name;
    SessionEnd end;
    nanoseconds backoff;
    const EntropySource* entropy;
    State published;
    std::optional<nanoseconds> wait;
    nanoseconds backoff_after;
  };
  // The lost cases work out as 4 s × 0.8 = 3.2 s, then 8 s; 60 s × 1.2 = 72 s, then min(120, 60) =
  // 60 s; and after being online, 1 s × 0.8 = 0.8 s whatever the old backoff, then 2 s. The
  // refusal and reconnect rows use `top`, so their round 60 s and 5 s also show that no jitter is
  // applied.
  const Case cases[] = {
      {"stopped", end::Stopped{}, 4 * sec, &top, state::Stopped{}, std::nullopt, 4 * sec},
      {"superseded", end::Superseded{}, 4 * sec, &top, state::Superseded{}, std::nullopt, 4 * sec},
      {"key revoked", end::Rejected{"key_revoked"}, 4 * sec, &top, state::Rejected{"key_revoked"},
       std::nullopt, 4 * sec},
      {"other refusal", end::Rejected{"unknown"}, 4 * sec, &top, state::Rejected{"unknown"},
       60 * sec, 4 * sec},
      {"reconnect", end::Reconnect{milliseconds(5'000)}, 16 * sec, &top, state::Offline{}, 5 * sec,
       sec},
      {"lost before online doubles", end::Lost{false}, 4 * sec, &broken, state::Offline{},
       nanoseconds(3'200'000'000), 8 * sec},
      {"lost at the cap", end::Lost{false}, 60 * sec, &top, state::Offline{}, 72 * sec, 60 * sec},
      {"lost after online restarts", end::Lost{true}, 32 * sec, &broken, state::Offline{},
       nanoseconds(800'000'000), 2 * sec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reaction r = react(c.end, c.backoff, s, kAgent, *c.entropy);
    EXPECT_EQ(r.published, c.published);
    EXPECT_EQ(r.wait, c.wait);
    EXPECT_EQ(r.backoff, c.backoff_after);
  }
  // Uses the operating system's entropy, so only the bounds can be checked: 1 s times 0.8 to 1.2.
  for (int i = 0; i < 100; ++i) {
    const nanoseconds j = jittered(sec);
    EXPECT_GE(j, nanoseconds(800'000'000));
    EXPECT_LE(j, nanoseconds(1'200'000'000));
  }
}

}  // namespace
}  // namespace parlox_client::connection
