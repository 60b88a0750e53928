/*
 * Keeps two records of the handler's calls: a list in memory, guarded by a mutex, and rows in a
 * table written on the caller's transaction. Messages, notices and sent reports go through
 * write(), which fills both; the online and send-failed calls reach only the list. Comparing
 * calls() with committed() therefore shows which calls ran but did not commit. The table must
 * exist before the first call that writes a row.
 */
#include "testkit/recording_handler.hpp"

#include <fmt/format.h>

#include "client/link/inbound.hpp"

namespace parlox_testkit {

namespace store = parlox_client::store;
using parlox_client::error::Error;

namespace {
// The insert leaves n to the database, and committed() sorts by it.
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS handler_calls (n INTEGER PRIMARY KEY, what TEXT NOT NULL)";
constexpr std::string_view kInsert = "INSERT INTO handler_calls (what) VALUES (?)";
}  // namespace

std::vector<std::string> RecordingHandler::calls() const {
  std::lock_guard held(mutex_);
  return calls_;
}

void RecordingHandler::fail_seq(std::int64_t seq) {
  std::lock_guard held(mutex_);
  // The seq is never taken out again, so an item delivered a second time is refused again.
  // Messages and notices share this one set.
  failing_seqs_.insert(seq);
}

void RecordingHandler::fail_online() {
  std::lock_guard held(mutex_);
  fail_online_ = true;
}

void RecordingHandler::remember(std::string call) {
  std::lock_guard held(mutex_);
  calls_.push_back(std::move(call));
}

// Notes the call first, then refuses or inserts. After fail_seq(7), a message with seq 7 shows up
// in calls() but adds no row, and the caller gets the error.
store::Async<void> RecordingHandler::write(store::Transaction& tx, std::string what,
                                           std::optional<std::int64_t> seq) {
  remember(what);
  {
    // The lock ends with this block because the insert below may suspend, and the coroutine could
    // resume on another thread, which must not unlock a std::mutex it did not lock.
    std::lock_guard held(mutex_);
    if (seq && failing_seqs_.contains(*seq)) {
      co_return std::unexpected(Error::invalid("handler refused"));
    }
  }
  parlox_client::store::Params params{std::move(what)};
  auto inserted = co_await tx.execute(kInsert, std::move(params));
  if (!inserted) {
    co_return std::unexpected(inserted.error());
  }
  co_return std::expected<void, Error>();
}

store::Async<void> RecordingHandler::on_message(store::Transaction& tx,
                                                const parlox_client::inbound::Incoming& message) {
  co_return co_await write(
      tx,
      fmt::format("message {} {} seq={}", message.envelope.id.to_string(),
                  parlox_client::inbound::peer_key_text(message.peer_key), message.seq),
      message.seq);
}

store::Async<void> RecordingHandler::on_notice(store::Transaction& tx,
                                               const parlox_client::inbound::Notice& notice) {
  co_return co_await write(tx, fmt::format("notice {} seq={}", notice.kind, notice.seq),
                           notice.seq);
}

store::Async<void> RecordingHandler::on_online() {
  remember("online");
  // Taken only after remember() has returned, since that locks the same non-recursive mutex.
  std::lock_guard held(mutex_);
  if (fail_online_) {
    co_return std::unexpected(Error::invalid("handler refused"));
  }
  co_return std::expected<void, Error>();
}

store::Async<void> RecordingHandler::on_sent(store::Transaction& tx, std::string_view,
                                             const parlox_client::connection::Accepted& accepted) {
  // With no seq to match, fail_seq never makes this call fail.
  co_return co_await write(tx, fmt::format("sent {}", accepted.id), std::nullopt);
}

boost::asio::awaitable<void> RecordingHandler::on_send_failed(
    std::string id, parlox_client::error::NodeError error) {
  remember(fmt::format("send_failed {} {}", id, error.code));
  co_return;
}

store::Async<void> RecordingHandler::install(store::Store& store) {
  auto created = co_await store.execute(kCreate);
  if (!created) {
    co_return std::unexpected(created.error());
  }
  co_return std::expected<void, Error>();
}

store::Async<std::vector<std::string>> RecordingHandler::committed(store::Store& store) {
  auto rows = co_await store.query("SELECT what FROM handler_calls ORDER BY n");
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    auto what = row.get<std::string>("what");
    if (!what) {
      // One unreadable row fails the whole query instead of giving a shortened list.
      co_return std::unexpected(what.error());
    }
    out.push_back(std::move(*what));
  }
  co_return out;
}

}  // namespace parlox_testkit
