// The local message archive: every message an Agent receives or sends is appended as one JSON
// line to <root>/<agent>/<YYYY-MM>.jsonl and indexed in state.db (archive_index, threads), so
// threads can be listed and read, unread messages taken or waited for, and the node's notices
// collected. Recording runs on the caller's open transaction; reading takes its own lease.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/async/blocking.hpp"
#include "client/async/broadcast.hpp"
#include "client/state/store.hpp"
#include "proto/json.hpp"
#include "proto/time.hpp"

namespace parlox_client::mailbox {

using parlox_proto::json::Value;
using store::Async;

// A row of archive_index as read.
struct IndexRow {
  std::string id, direction, peer, thread, type;
  std::optional<std::string> task_id;
  std::int64_t at = 0;  // milliseconds
  std::string file;     // e.g. "2026-10.jsonl"
  std::int64_t offset = 0, length = 0;
  friend bool operator==(const IndexRow&, const IndexRow&) = default;
};

// One loaded message.
struct Entry {
  IndexRow row;
  Value record;  // the parsed archive line
  parlox_proto::time::Timestamp at;
  // The record's "envelope" member; JSON null when it has none.
  const Value& envelope() const;
};

struct ThreadSummary {
  std::string thread, peer;
  std::optional<std::string> title;
  std::int64_t last_activity_at = 0;
  std::int64_t unread = 0;
  friend bool operator==(const ThreadSummary&, const ThreadSummary&) = default;
};

// Which unread messages a reader wants; an absent member matches everything.
struct Scope {
  std::optional<std::string> thread;
  std::optional<std::string> task_id;
};

// The statements of an Agent's unread summary, each with the Agent as its one parameter: the
// count and the earliest time ("n", "earliest"), then the distinct senders ("peer").
inline constexpr std::array<std::string_view, 2> kUnreadSummary = {
    "SELECT count(*) AS n, min(at) AS earliest FROM archive_index WHERE agent = ? AND unread = 1",
    "SELECT DISTINCT peer FROM archive_index WHERE agent = ? AND unread = 1 ORDER BY peer"};

struct Unread {
  std::int64_t count = 0;
  std::optional<std::int64_t> earliest_at;
  std::vector<std::string> peers;  // distinct, ascending
  friend bool operator==(const Unread&, const Unread&) = default;
};

// The unread summary of `agent` on `c` (inside the caller's job).
[[nodiscard]] std::expected<Unread, store::Error> unread_on(store::Connection& c,
                                                            const std::string& agent);

// A received message as the link accepted it.
struct InboundMessage {
  const Value* envelope = nullptr;  // the parsed envelope object (required)
  std::string_view canonical;       // its canonical text, "sig" included (not copied)
  std::int64_t seq = 0;
  std::string sender_kind, sender_kid;
  std::string peer_key;  // "known", "first_seen" or "changed"
  std::optional<parlox_proto::time::Timestamp> received_at;
};

// A node notice: kind, peer, detail and its delivery sequence number.
struct NoticeRecord {
  std::string kind, peer;
  Value detail;
  std::int64_t seq = 0;
};

// What take_notices returns.
struct TakenNotice {
  std::string kind, peer;
  Value detail;
  friend bool operator==(const TakenNotice&, const TakenNotice&) = default;
};

// What a wait learns from the broadcast: (agent, thread, task id).
struct Announcement {
  std::string agent, thread;
  std::optional<std::string> task_id;
};

// The index fields of one message.
struct IndexFields {
  std::string id, direction, peer, thread, type;
  std::optional<std::string> task_id, title;
  std::int64_t at = 0;
  bool unread = false;
};

// A received message's line, appended to the archive before its transaction and indexed in it
// later (`Mailbox::index_archived`); the key state is the one written into the line.
struct Archived {
  IndexFields fields;
  std::string file;
  std::int64_t offset = 0, length = 0;
  std::string peer_key;
};

// The task a message belongs to: a task's own id; the body's "task_id" for task.update,
// task.result, task.input and task.cancel; none otherwise.
std::optional<std::string> task_of(std::string_view type, const Value& body, std::string_view id);

// The title a new thread gets: the first line of a task's title or of a text's first text
// part, trimmed, at most 80 characters (may be empty); none for other types or without text.
std::optional<std::string> title_of(std::string_view type, const Value& body);

// The index fields of an envelope object. Inbound: peer is the group when sent to one, else
// the sender; unread for text, task, task.update and task.result. Outbound: peer is the
// recipient, never unread. Error: Invalid when a required member is missing.
[[nodiscard]] std::expected<IndexFields, store::Error> fields_of(const Value& envelope,
                                                                 bool inbound, std::int64_t at);

class Mailbox {
 public:
  Mailbox(std::filesystem::path root, store::Store store);
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Archives, indexes and (when unread) announces one received message, on `tx`.
  Async<void> record_inbound(store::Lease& tx, std::string agent, const InboundMessage& message);
  // record_inbound in two halves, so that a caller holds the store's connection for the index
  // only: `archive_inbound` gives the job that appends the line and flushes it, and leaves the
  // line in `archived` (which, like what `message` points to, must outlive the job);
  // `index_archived` then indexes it and (when unread) announces it, on `tx`. A large line is
  // written on the mailbox's own thread, holding no connection; a small one on the store's
  // worker, right before the transaction.
  store::Prelude archive_inbound(std::string agent, InboundMessage message,
                                 std::optional<Archived>& archived);
  Async<void> index_archived(store::Lease& tx, std::string agent, const Archived& archived);
  // Archives and indexes one sent message after the node accepted it, on `tx`.
  Async<void> record_outbound(store::Lease& tx, std::string agent, const Value& envelope,
                              std::string signed_text);
  // The shared step: append the record, then upsert threads and archive_index on `tx`.
  Async<void> index(store::Lease& tx, std::string agent, IndexFields fields, std::string record);
  // Appends one line under <root>/<directory>/<file>; the record's offset. Blocking.
  [[nodiscard]] std::expected<std::int64_t, store::Error> append(const std::string& directory,
                                                                 const std::string& file,
                                                                 std::string_view record);
  // `append` of a record given in pieces, written as they are (a large envelope is not copied
  // into one record first).
  [[nodiscard]] std::expected<std::int64_t, store::Error> append(
      const std::string& directory, const std::string& file,
      std::initializer_list<std::string_view> pieces);
  // Reads one message back by one seek and one exact read. Blocking.
  [[nodiscard]] std::expected<Entry, store::Error> load(const std::string& agent,
                                                        const IndexRow& row) const;

  Async<std::vector<ThreadSummary>> threads(std::string agent, std::optional<std::string> peer,
                                            std::int64_t limit);
  // The newest `limit` messages of a thread, oldest first.
  Async<std::vector<Entry>> read_thread(std::string agent, std::string thread, std::int64_t limit);
  // The oldest unread messages in scope, marked read in one transaction (none on failure).
  Async<std::vector<Entry>> take_unread(std::string agent, Scope scope, std::int64_t limit);
  // take_unread(…, 50), waiting up to `timeout` for something in scope to arrive.
  Async<std::vector<Entry>> wait(std::string agent, Scope scope, std::chrono::milliseconds timeout);
  Async<Unread> unread(std::string agent);
  // Stores a notice on `tx`; a repeated (agent, seq) keeps the first.
  Async<void> record_notice(store::Lease& tx, std::string agent, const NoticeRecord& notice);
  // Unread notices in sequence order, all marked read; a detail that is not JSON is null.
  Async<std::vector<TakenNotice>> take_notices(std::string agent);
  // "follow_up" notices of this thread (read or not): (detail, at).
  Async<std::vector<std::pair<Value, std::int64_t>>> follow_up_reports(std::string agent,
                                                                       std::string thread);
  Async<std::optional<Entry>> entry(std::string agent, std::string id);

  // Receives an announcement for every unread message recorded from now on.
  async::Broadcast<Announcement>::Receiver subscribe() const { return announcements_.subscribe(); }
  const std::filesystem::path& root() const { return root_; }

 private:
  [[nodiscard]] std::expected<std::vector<Entry>, store::Error> load_all(
      const std::string& agent, const std::vector<store::Row>& rows) const;
  // The threads and archive_index rows of an appended line, on the worker with `c`.
  [[nodiscard]] static std::expected<void, store::Error> write_index(store::Connection& c,
                                                                     const std::string& agent,
                                                                     const Archived& archived);

  std::filesystem::path root_;
  store::Store store_;
  std::mutex append_mu_;
  std::set<std::string> private_dirs_;  // folders made private by an append, under append_mu_
  async::Broadcast<Announcement> announcements_{64};
  async::BlockingPool appends_{1};  // archive_inbound's large appends, off the store's worker
};

}  // namespace parlox_client::mailbox
