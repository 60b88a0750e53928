// A message handler for node-link tests. Every call is kept in memory, and the calls that run
// inside a transaction also write a row of `handler_calls` on that transaction, so a test sees
// exactly what committed and what rolled back. A call can be made to fail by seq or by name.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/link/connection.hpp"

namespace parlox_testkit {

class RecordingHandler : public parlox_client::connection::Handler {
 public:
  // "message {id} {peer_key} seq={seq}", "notice {kind} seq={seq}", "online",
  // "sent {id}", "send_failed {id} {code}", in call order.
  std::vector<std::string> calls() const;

  // on_message / on_notice of the item with this seq fail with Invalid "handler refused".
  void fail_seq(std::int64_t seq);
  // on_online fails with Invalid "handler refused".
  void fail_online();

  parlox_client::store::Async<void> on_message(
      parlox_client::store::Transaction& tx,
      const parlox_client::inbound::Incoming& message) override;
  parlox_client::store::Async<void> on_notice(
      parlox_client::store::Transaction& tx, const parlox_client::inbound::Notice& notice) override;
  parlox_client::store::Async<void> on_online() override;
  parlox_client::store::Async<void> on_sent(
      parlox_client::store::Transaction& tx, std::string_view envelope,
      const parlox_client::connection::Accepted& accepted) override;
  boost::asio::awaitable<void> on_send_failed(std::string id,
                                              parlox_client::error::NodeError error) override;

  // Creates the `handler_calls` table in the test's database; call once before the handler.
  static parlox_client::store::Async<void> install(parlox_client::store::Store& store);
  // The `what` texts of the committed rows of `handler_calls`, in insertion order.
  static parlox_client::store::Async<std::vector<std::string>> committed(
      parlox_client::store::Store& store);

 private:
  parlox_client::store::Async<void> write(parlox_client::store::Transaction& tx, std::string what,
                                          std::optional<std::int64_t> seq);
  void remember(std::string call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<std::int64_t> failing_seqs_;
  bool fail_online_ = false;
};

}  // namespace parlox_testkit
