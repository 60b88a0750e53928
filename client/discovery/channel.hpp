// The discovery channel: the node link's handler of one Agent, wrapping its task engine. Every
// call goes to the inner handler first; the channel then records the turns the Agent has to
// answer in `discovery_inbox` (inside the link's delivery transaction), applies the node's
// discovery notices, puts turns that failed for lack of the network back in line when the link
// comes online, and reports a discovery reply the node refused for good with its real usage.
// A worker (worker.hpp) answers the recorded turns when the Agent has a responder.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/async/notify.hpp"
#include "client/async/watch.hpp"
#include "client/discovery/failure.hpp"
#include "client/discovery/responder.hpp"
#include "client/link/connection.hpp"
#include "client/link/outbox.hpp"

namespace parlox_client::discovery_channel {

// Shared by the channel and its worker.
struct Inbox {
  node::Node node;
  node::Identity identity;
  mutable store::Store pool;  // its operations are not const; copies share one store
  // The id of the session closed last; every closure wakes the observers.
  async::Watch<std::optional<std::string>> closed{std::nullopt};
  // One stored permit: "a turn may be pending".
  async::Notify wake;
  bool has_responder = false;

  Inbox(node::Node n, node::Identity id, store::Store p, bool responder)
      : node(std::move(n)), identity(std::move(id)), pool(std::move(p)), has_responder(responder) {}

  discovery_agent::AgentLink link() const { return {node, identity, pool}; }
  std::string agent() const { return identity.address.to_string(); }
};

struct WorkerOptions {
  std::chrono::milliseconds turn_limit{180'000};  // one turn, from its start to its reply
};

class WorkerHandle;

class Channel final : public connection::Handler {
 public:
  // Builds the channel around `inner` and, with a responder, starts its worker on a strand of
  // `executor`. Cannot fail.
  static std::shared_ptr<Channel> create(boost::asio::any_io_executor executor,
                                         std::shared_ptr<connection::Handler> inner,
                                         node::Node node, node::Identity identity,
                                         store::Store pool, connection::Outbox outbox,
                                         std::unique_ptr<discovery_agent::Responder> responder,
                                         std::filesystem::path status_dir,
                                         WorkerOptions options = {});
  ~Channel() override;

  // Records the turn (`session`, `seq`) to answer on `conn` and wakes the worker. A seq
  // outside 0 to 7 or a session without "thr_" is dropped without error; a turn that has a row
  // keeps it; a closed session records nothing. Only the store's error is returned.
  store::Async<void> record(store::Lease& conn, const std::string& session, std::int32_t seq,
                            std::optional<std::string> cause, std::uint8_t hop);

  std::optional<store::Prelude> prepare_message(inbound::Incoming& message) override;
  store::Async<void> on_message(store::Transaction& tx, const inbound::Incoming& message) override;
  store::Async<void> on_notice(store::Transaction& tx, const inbound::Notice& notice) override;
  void after_commit() override;
  store::Async<void> on_online() override;
  store::Async<void> on_sent(store::Transaction& tx, std::string_view envelope,
                             const connection::Accepted& accepted) override;
  boost::asio::awaitable<void> on_send_failed(std::string id, error::NodeError error) override;

  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }
  bool has_worker() const { return worker_ != nullptr; }
  // Cancels the worker, if any, and waits until it has ended.
  boost::asio::awaitable<void> stop_worker();

 private:
  Channel(std::shared_ptr<connection::Handler> inner, std::shared_ptr<Inbox> inbox);

  std::shared_ptr<connection::Handler> inner_;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<WorkerHandle> worker_;
};

}  // namespace parlox_client::discovery_channel
