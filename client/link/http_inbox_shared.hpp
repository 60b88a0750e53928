// The reliable HTTP inbox on a running link: `SharedHttpLink` gives the inbox and the HTTP
// sending step a link's `Shared` state and `Handler`, with items inspected and accepted by the
// same inbound processing as the WebSocket road and refusals treated by the same outbox rule.
#pragma once

#include <memory>

#include "client/link/connection.hpp"
#include "client/link/http_inbox_link.hpp"
#include "client/link/session.hpp"

namespace parlox_client::connection {

class SharedHttpLink final : public HttpLink {
 public:
  // `session` is the same link as the WebSocket road sees it (for the shared refusal rule).
  SharedHttpLink(std::shared_ptr<Shared> shared, std::shared_ptr<Handler> handler,
                 SessionLink& session)
      : shared_(std::move(shared)), handler_(std::move(handler)), session_(session) {}

  const node::Identity& identity() const override { return shared_->outbox->identity; }
  const config::NodeEndpoint& endpoint() const override { return shared_->endpoint; }
  store::Store& store() override { return shared_->outbox->pool; }
  bool shared_outbox() const override { return shared_->settings.shared_outbox; }
  ReportedStatus status() override { return shared_->status(); }
  void publish(const State& state) override { shared_->state_watch.send(state); }
  std::expected<std::string, error::Error> seal(const parlox_proto::json::Value& value,
                                                parlox_proto::time::Timestamp now) override {
    return session_.seal(value, now);
  }
  void resolve(const std::string& id, std::variant<Acceptance, error::NodeError> verdict) override;
  Async<void> refused(const std::string& id, const error::NodeError& refusal) override {
    return connection::refused(session_, id, refusal);
  }
  Async<void> on_online() override { return handler_->on_online(); }
  Async<void> on_sent(store::Transaction& tx, const std::string& sent_text,
                      const Acceptance& accepted) override;
  boost::asio::awaitable<void> on_send_failed(const std::string& id,
                                              const error::NodeError& refusal) override {
    return handler_->on_send_failed(id, refusal);
  }
  Async<BatchItem> inspect(const parlox_proto::json::Value& item,
                           parlox_proto::time::Timestamp now) override;
  Async<void> accept(store::Transaction& tx, BatchItem& item,
                     parlox_proto::time::Timestamp now) override;
  void after_commit() override;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Handler> handler_;
  SessionLink& session_;
  // Whether the handler was given a message or notice since the last commit.
  bool handed_ = false;
};

}  // namespace parlox_client::connection
