/*
 * Builds a complete task engine in a temporary directory and drives it from a plain test thread.
 * The constructor starts the io threads, opens the store, adds the Agent's row and then creates
 * the manager on top of them; the destructor undoes this in reverse. Helpers hand a coroutine to
 * run(), which blocks until it finishes, so they can capture locals and arguments by reference.
 * Messages are built as envelope text, parsed into the inbound form and delivered in a
 * transaction, followed by after_commit.
 */
#include "testkit/engine_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/link/compose.hpp"
#include "client/state/mailbox.hpp"
#include "proto/envelope.hpp"
#include "proto/jcs.hpp"
#include "proto/time.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_testkit {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
namespace store = parlox_client::store;
namespace tasks = parlox_client::tasks;
using parlox_client::error::Error;

namespace {

// SQL NULL and the text "NULL" come out the same, and a blob's bytes are not shown.
std::string text_of(const store::SqlValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return "<blob>";
        }
      },
      value.variant());
}

}  // namespace

EngineHome::EngineHome(std::string settings_toml, int threads, std::string node_api)
    : key_(std::make_shared<const parlox_proto::keys::SigningKey>(
          *parlox_proto::keys::SigningKey::generate())),
      clock_(std::make_shared<ManualClock>(kEngineStart)) {
  // The threads must exist before the first run(), which blocks on work they carry out; with a
  // count of 0 it would wait forever. The work guard, declared before them, keeps io_.run() from
  // returning while there is nothing to do.
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
  if (!settings_toml.empty()) {
    dir_.write("config.toml", settings_toml);
  }
  auto settings = parlox_client::config::Settings::parse(settings_toml, home());
  EXPECT_THAT(settings, IsOk());
  // The manager is given this store and acts for this Agent, so both have to be in place before it
  // is created.
  run([&]() -> asio::awaitable<void> {
    auto opened = co_await store::Store::open(home() / "state.db");
    EXPECT_THAT(opened, IsOk());
    if (opened) {
      store_ = *opened;
      EXPECT_THAT(co_await add_agent(store_, kEngineAgent, *key_), IsOk());
    }
  });
  // Only the HTTP base can be pointed at a fake node; the WebSocket address is fixed.
  auto node = parlox_client::node::Node::create(
      parlox_client::config::NodeEndpoint{"node.test", node_api, "ws://127.0.0.1:9/v0/ws"});
  EXPECT_THAT(node, IsOk());
  auto launcher = std::make_unique<RecordingLauncher>();
  // The raw pointer is taken before ownership moves to the manager. It lets tests inspect the
  // launcher, and is valid only as long as the manager lives.
  launcher_ = launcher.get();
  parlox_runtime::template_::Template tmpl;
  tmpl.name = "codex";
  tmpl.program = "codex";
  tasks::EngineOptions options;
  options.clock = clock_;
  options.stop_poll = std::chrono::milliseconds(5);
  options.probes = probes_;
  // Settings that fail to parse have already failed the test; the defaults used here let
  // construction finish.
  manager_.emplace(tasks::TaskManager::create(
      tasks::ClientParts{home(), std::move(*node), store_},
      parlox_client::connection::Outbox(identity_of(kEngineAgent, *key_), store_),
      std::make_shared<parlox_client::mailbox::Mailbox>(home() / "archive", store_),
      identity_of(kEngineAgent, *key_), settings.value_or(parlox_client::config::Settings{}),
      std::move(tmpl), std::move(launcher), options));
}

// The order matters. The manager goes first because it works on the store, and closing the store
// is a coroutine that still needs the threads. Only then is the work guard released, so that
// io_.run() can return; joining before that would hang.
EngineHome::~EngineHome() {
  manager_.reset();
  run([&]() -> asio::awaitable<void> { co_await store_.close(); });
  work_.reset();
  for (auto& t : threads_) {
    t.join();
  }
}

std::string EngineHome::envelope_text(const PeerMessage& message) const {
  parlox_client::compose::Draft draft(message.to, message.type, message.body);
  draft.thread = message.thread;
  draft.hop = message.hop;
  auto prepared = parlox_client::compose::prepare(message.from, std::move(draft));
  EXPECT_THAT(prepared, IsOk());
  json::Object& object = *prepared->value.if_object();
  // prepare() has already put an id in the object, so a requested one replaces the value in place;
  // appending would leave two "id" members.
  for (auto& member : object) {
    if (member.key == "id" && message.id) {
      member.value = json::Value(*message.id);
    }
  }
  // Time comes from the manual clock, so the text follows the test's time: at the start value of
  // 1772600767000 ms it is 2026-03-04 05:06:07 UTC. Appending at the end is fine because
  // canonicalize sorts the members.
  object.push_back({"created_at", json::Value(parlox_proto::time::Timestamp::from_millis(
                                                  static_cast<std::uint64_t>(clock_->now_millis()))
                                                  ->to_string())});
  if (message.expires_at) {
    object.push_back({"expires_at", json::Value(parlox_proto::time::Timestamp::from_millis(
                                                    static_cast<std::uint64_t>(*message.expires_at))
                                                    ->to_string())});
  }
  return *parlox_proto::jcs::canonicalize(prepared->value);
}

parlox_client::inbound::Incoming EngineHome::incoming(const PeerMessage& message,
                                                      parlox_client::inbound::PeerKey key) const {
  const std::string text = envelope_text(message);
  auto envelope = parlox_proto::envelope::parse(text);
  EXPECT_TRUE(envelope.has_value()) << (envelope ? "" : envelope.error().display());
  // The canonical text is the very string the envelope was parsed from, so the two agree.
  // Sequence, key id and sender kind are fixed: two messages built here both carry seq 1 and
  // differ only by their envelope and key state.
  parlox_client::inbound::Incoming out{.envelope = std::move(*envelope),
                                       .received_at = std::nullopt,
                                       .sender_pubkey = {},
                                       .canonical = text,
                                       .sender_kind = "agent",
                                       .sender_kid = "k1",
                                       .seq = 1,
                                       .peer_key = key};
  return out;
}

std::expected<void, Error> EngineHome::in_transaction(
    const std::function<store::Async<void>(store::Transaction&)>& call) {
  std::expected<void, Error> out;
  run([&]() -> asio::awaitable<void> {
    auto tx = co_await store_.begin();
    // A failed begin is reported without running the call. An error from the call is returned as
    // it is and skips the commit, so the transaction goes out of scope uncommitted; otherwise the
    // commit's own result is returned.
    if (!tx) {
      out = std::unexpected(tx.error());
      co_return;
    }
    out = co_await call(*tx);
    if (out) {
      out = co_await tx->commit();
    }
  });
  return out;
}

std::expected<void, Error> EngineHome::as_the_link(
    const std::function<store::Async<void>(store::Transaction&)>& handler) {
  auto done = in_transaction(handler);
  // A failed commit also arrives here as an error, so after_commit runs only once the handler's
  // changes are stored, and outside the transaction.
  if (done) {
    manager_->after_commit();
  }
  return done;
}

std::expected<void, Error> EngineHome::deliver(const parlox_client::inbound::Incoming& message) {
  return as_the_link([&](store::Transaction& tx) { return manager_->on_message(tx, message); });
}

std::expected<void, Error> EngineHome::notice(const parlox_client::inbound::Notice& notice) {
  return as_the_link([&](store::Transaction& tx) { return manager_->on_notice(tx, notice); });
}

void EngineHome::execute(std::string_view sql, store::Params params) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_THAT(co_await store_.execute(sql, std::move(params)), IsOk()) << sql;
  });
}

std::vector<std::vector<std::string>> EngineHome::rows(std::string_view sql, store::Params params) {
  std::vector<std::vector<std::string>> out;
  run([&]() -> asio::awaitable<void> {
    auto got = co_await store_.query(sql, std::move(params));
    EXPECT_THAT(got, IsOk()) << sql;
    // A failed query returns no rows, just like an empty result, but it has already failed the
    // test.
    if (!got) {
      co_return;
    }
    for (const auto& row : *got) {
      std::vector<std::string> values;
      for (const auto& v : row.values()) {
        values.push_back(text_of(v));
      }
      out.push_back(std::move(values));
    }
  });
  return out;
}

std::int64_t EngineHome::scalar(std::string_view sql, store::Params params) {
  std::int64_t out = -1;
  run([&]() -> asio::awaitable<void> {
    // The qualified name is needed because the member function hides the free function of the same
    // name. A result of -1 can mean an error or a real -1; only the error also fails the test.
    auto got = co_await parlox_testkit::scalar(store_, sql, std::move(params));
    EXPECT_THAT(got, IsOk()) << sql;
    out = got.value_or(-1);
  });
  return out;
}

void EngineHome::put_grant(const std::string& peer, int level, bool v2, const std::string& set) {
  // Replacing a conflicting row discards what an earlier `set` changed in it: columns not listed
  // here return to their defaults.
  execute(
      "INSERT OR REPLACE INTO grants_cache (agent, peer, direction, level, active, updated_at, "
      "owner_friend_v2) VALUES (?, ?, 'by_me', ?, 1, 0, ?)",
      {kEngineAgent, peer, std::int64_t{level}, v2});
  if (!set.empty()) {
    // The list is pasted in as SQL because column names cannot be bound as parameters. It must be
    // a non-empty assignment list without a WHERE; agent and peer are still bound.
    execute("UPDATE grants_cache SET " + set + " WHERE agent = ? AND peer = ?",
            {kEngineAgent, peer});
  }
}

std::vector<json::Value> EngineHome::queued(const std::string& type) {
  std::vector<json::Value> out;
  // rowid settles the order of messages with equal created_at, which would otherwise be
  // unspecified.
  for (const auto& row : rows("SELECT envelope FROM outbox ORDER BY created_at, rowid")) {
    auto envelope = json::parse(row[0]);
    EXPECT_TRUE(envelope.has_value());
    // An envelope without a type is skipped. Comparing whole JSON values means a type that is not
    // a string never matches.
    if (envelope && envelope->get("type") != nullptr &&
        *envelope->get("type") == json::Value(type)) {
      out.push_back(*envelope->get("body"));
    }
  }
  return out;
}

// Returns nullopt when no row matches and also when the lease or the query fails, though a failure
// is recorded against the test. The id is placed between quotes in the filter text, so it must not
// contain a quote itself.
std::optional<tasks::TaskRow> EngineHome::row(const std::string& task_id) {
  std::optional<tasks::TaskRow> out;
  run([&]() -> asio::awaitable<void> {
    auto lease = co_await store_.acquire();
    EXPECT_THAT(lease, IsOk());
    if (!lease) {
      co_return;
    }
    auto rows =
        co_await tasks::tasks_where(*lease, kEngineAgent, fmt::format("task_id = '{}'", task_id));
    EXPECT_THAT(rows, IsOk());
    if (rows && !rows->empty()) {
      out = rows->front();
    }
  });
  return out;
}

}  // namespace parlox_testkit
