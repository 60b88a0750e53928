/*
 * Runs a WebSocket server as coroutines on one io_context thread: it takes a single connection,
 * sends hello, answers the first auth, then keeps reading to count acks. Frames from write() are
 * posted to that thread and queued until the connection is online, then sent one after another.
 * The queue, the write flag and the kept frames are touched only on that thread and need no lock;
 * the online flag and the ack count are atomic because the test reads them from its own.
 */
#include "testkit/frame_node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <thread>
#include <vector>

namespace parlox_testkit {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct FrameNode::Impl {
  using Ws = websocket::stream<tcp::socket>;

  asio::awaitable<void> serve() {
    // Errors come back as values in the tuple, so a closed connection ends the coroutine quietly
    // instead of throwing.
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto [aec, socket] = co_await acceptor.async_accept(tok);
    if (aec) {
      co_return;
    }
    ws = std::make_unique<Ws>(std::move(socket));
    // The decorator adds the subprotocol to the handshake response, so it has to be set before
    // async_accept.
    ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(boost::beast::http::field::sec_websocket_protocol, "parlox.v0.json");
    }));
    if (auto [ec] = co_await ws->async_accept(tok); ec) {
      co_return;
    }
    ws->text(true);
    if (!co_await send(std::make_shared<const std::string>(
            R"({"op":"hello","d":{"nonce":"frame-node","node":"node.test","heartbeat_ms":30000}})"))) {
      co_return;
    }
    boost::beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, tok);
      if (ec) {
        co_return;
      }
      const std::string text = boost::beast::buffers_to_string(buffer.data());
      buffer.consume(n);
      if (text.find(R"("op":"auth")") != std::string::npos && !online) {
        if (!co_await send(std::make_shared<const std::string>(R"({"op":"auth.ok","d":{}})"))) {
          co_return;
        }
        // Set only after auth.ok is written, so no queued frame can overtake it. Frames posted
        // earlier are sent by the drain here, later ones by the drain that write() starts.
        online = true;
        co_await drain();
      } else if (text.find(R"("op":"ack")") != std::string::npos) {
        ++acks;
      }
    }
  }

  // One write at a time, as Beast allows; only on the node's thread.
  asio::awaitable<bool> send(std::shared_ptr<const std::string> frame) {
    auto [ec, n] =
        co_await ws->async_write(asio::buffer(*frame), asio::as_tuple(asio::use_awaitable));
    // Only the pointer is stored, after the write has finished with the buffer; the text itself is
    // not copied.
    held.push_back(std::move(frame));
    co_return !ec;
  }

  // The frames handed over so far, in order; each write waits for the one before.
  asio::awaitable<void> drain() {
    // If a second drain starts while a write is pending, it sees the flag and returns at once; the
    // first one finds the new frame on its next round. With A being written and B posted, B goes
    // out from A's loop.
    while (!waiting.empty() && !writing) {
      writing = true;
      auto frame = std::move(waiting.front());
      waiting.pop_front();
      (void)co_await send(std::move(frame));
      writing = false;
    }
  }

  asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor is built from io, so io must be declared
  // before it.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::unique_ptr<Ws> ws;
  std::deque<std::shared_ptr<const std::string>> waiting;
  std::vector<std::shared_ptr<const std::string>> held;  // written frames, kept as promised
  bool writing = false;
  std::atomic<bool> online{false};
  std::atomic<int> acks{0};
  std::thread thread;
};

FrameNode::FrameNode() : impl_(std::make_unique<Impl>()) {
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  // The acceptor already listens by then, so a client may connect straight away.
  asio::co_spawn(impl_->io, impl_->serve(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FrameNode::~FrameNode() {
  // Stopping abandons pending reads and writes; the join then makes sure nothing on the thread
  // still uses Impl when it is freed.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FrameNode::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/v0/ws";
}

void FrameNode::write(std::shared_ptr<const std::string> frame) {
  asio::post(impl_->io, [impl = impl_.get(), frame = std::move(frame)]() mutable {
    impl->waiting.push_back(std::move(frame));
    // This check runs on the node's thread, as does the switch to online, so a frame cannot slip
    // between the two and stay queued.
    if (impl->online) {
      asio::co_spawn(impl->io, impl->drain(), asio::detached);
    }
  });
}

bool FrameNode::online() const { return impl_->online.load(); }

int FrameNode::acks() const { return impl_->acks.load(); }

}  // namespace parlox_testkit
