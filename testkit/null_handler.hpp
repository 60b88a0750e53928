// A message handler for node-link tests that takes everything and does nothing with it, only
// counting the messages recorded as sent.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "client/link/connection.hpp"

namespace parlox_testkit {

// Each override ignores its arguments and finishes at once with success, so the link driving it
// never meets a refusal, and nothing is written through the transactions it hands over. The one
// piece of state is a public counter that on_sent raises and a test reads directly. It is atomic,
// so a test thread may read it while a runtime thread is raising it.
class NullHandler final : public parlox_client::connection::Handler {
 public:
  parlox_client::store::Async<void> on_message(parlox_client::store::Transaction&,
                                               const parlox_client::inbound::Incoming&) override {
    co_return std::expected<void, parlox_client::error::Error>{};
  }
  parlox_client::store::Async<void> on_notice(parlox_client::store::Transaction&,
                                              const parlox_client::inbound::Notice&) override {
    co_return std::expected<void, parlox_client::error::Error>{};
  }
  parlox_client::store::Async<void> on_online() override {
    co_return std::expected<void, parlox_client::error::Error>{};
  }
  parlox_client::store::Async<void> on_sent(parlox_client::store::Transaction&, std::string_view,
                                            const parlox_client::connection::Accepted&) override {
    // Counted as soon as the body runs, so the number stays raised even if the caller later rolls
    // the transaction back.
    ++sent;
    co_return std::expected<void, parlox_client::error::Error>{};
  }
  boost::asio::awaitable<void> on_send_failed(std::string,
                                              parlox_client::error::NodeError) override {
    co_return;
  }
  std::atomic<int> sent{0};
};

}  // namespace parlox_testkit
