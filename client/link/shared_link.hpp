// The WebSocket road of a running link: `SharedLink` lets the session and the supervisor work
// on a link's `Shared` state and its `Handler`, and `websocket_supervisor` is the task an
// `AgentHandle` starts for it.
#pragma once

#include <memory>
#include <string>

#include "client/link/connection.hpp"
#include "client/link/inbound.hpp"
#include "client/link/session.hpp"

namespace parlox_client::connection {

class SharedLink final : public SessionLink {
 public:
  SharedLink(std::shared_ptr<Shared> shared, std::shared_ptr<Handler> handler);

  const std::string& address() const override { return address_; }
  const std::string& domain() const override { return shared_->endpoint.domain; }
  const std::string& url() const override { return shared_->endpoint.url; }
  const LinkSettings& settings() const override { return shared_->settings; }
  const parlox_proto::keys::SigningKey& key() const override;
  store::Store& store() override { return shared_->outbox->pool; }
  async::Notify& wake() override { return shared_->outbox->wake; }
  async::Watch<bool>::Receiver stop_receiver() override { return shared_->stop_watch.subscribe(); }
  ReportedStatus status() override { return shared_->status(); }
  void publish(const State& state) override { shared_->state_watch.send(state); }
  std::expected<std::string, error::Error> seal(const parlox_proto::json::Value& value,
                                                parlox_proto::time::Timestamp now) override;
  void resolve(const std::string& id, std::variant<SendAccepted, error::NodeError> v) override;
  void postpone(const std::string& id, const error::NodeError& refusal,
                std::uint64_t next_attempt_at) override;
  Async<void> on_online() override { return handler_->on_online(); }
  Async<void> on_sent(store::Transaction& tx, const std::string& sent_text,
                      const SendAccepted& accepted) override;
  boost::asio::awaitable<void> on_send_failed(std::string id, error::NodeError refusal) override {
    return handler_->on_send_failed(std::move(id), std::move(refusal));
  }
  Async<std::optional<std::int64_t>> deliver(parlox_proto::json::Array items) override {
    return connection::deliver(*shared_, *handler_, std::move(items));
  }
  // The reliable HTTP inbox, for a node that demands HTTP receiving.
  Async<void> reliable_session() override;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Handler> handler_;
  std::string address_;
};

// The supervisor task for AgentHandle::start: runs the link's attempts over the WebSocket.
AgentHandle::Supervisor websocket_supervisor(std::shared_ptr<Handler> handler);

}  // namespace parlox_client::connection
