#include "testkit/fake_chat.hpp"

#include <sodium.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "proto/base64url.hpp"

namespace parlox_testkit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

struct FakeChat::Impl {
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;
  std::string key;
  mutable std::mutex lock;
  Script script;
  std::vector<Request> requests;

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() > 0) {
      asio::steady_timer t(io, d);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Stream> s) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto [hs] = co_await s->async_handshake(asio::ssl::stream_base::server, tok);
    if (hs) {
      co_return;
    }
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(4 * 1024 * 1024);
    auto [rd, n] = co_await http::async_read(*s, buffer, parser, tok);
    if (rd) {
      co_return;
    }
    const auto& req = parser.get();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.authorization = std::string(req[http::field::authorization]);
    r.content_type = std::string(req[http::field::content_type]);
    r.body = req.body();
    for (const auto& f : req) {
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
    crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(r.body.data()),
                       r.body.size());
    r.body_hash = parlox_proto::base64url::encode(d);
    r.bearer_ok = r.authorization == "Bearer " + key;
    Script current;
    {
      std::lock_guard held(lock);
      requests.push_back(r);
      current = script;
    }
    const Reply reply = current(r);
    co_await pause(reply.delay);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    for (const auto& [k, v] : reply.headers) {
      head += k + ": " + v + "\r\n";
    }
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    auto [w0, m0] = co_await asio::async_write(*s, asio::buffer(head), tok);
    if (w0) {
      co_return;
    }
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
      if (i > 0) {
        co_await pause(reply.gap);
      }
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", reply.pieces[i].size());
      const std::string chunk = size + reply.pieces[i] + "\r\n";
      auto [w, m] = co_await asio::async_write(*s, asio::buffer(chunk), tok);
      if (w) {
        co_return;
      }
    }
    if (reply.cut) {
      s->next_layer().close();
      co_return;
    }
    auto [w1, m1] = co_await asio::async_write(*s, asio::buffer(std::string("0\r\n\r\n")), tok);
    if (!w1) {
      co_await s->async_shutdown(tok);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return;
      }
      auto s = std::make_shared<Stream>(std::move(socket), ssl);
      asio::co_spawn(io, serve(s), asio::detached);
    }
  }
};

FakeChat::FakeChat(TestCa ca, std::string key) : impl_(std::make_unique<Impl>()) {
  impl_->key = std::move(key);
  impl_->ssl.use_certificate_chain(asio::buffer(ca.server_cert_pem));
  impl_->ssl.use_private_key(asio::buffer(ca.server_key_pem), asio::ssl::context::pem);
  impl_->script = [](const Request& r) {
    if (!r.bearer_ok) {
      return Reply{401, {R"({"error":{"message":"No auth credentials found","code":401}})"}};
    }
    return Reply{200, {completion().dump()}};
  };
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeChat::~FakeChat() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeChat::origin() const { return "https://localhost:" + std::to_string(impl_->port); }

void FakeChat::set_script(Script script) {
  std::lock_guard held(impl_->lock);
  impl_->script = std::move(script);
}

std::vector<FakeChat::Request> FakeChat::requests() const {
  std::lock_guard held(impl_->lock);
  return impl_->requests;
}

nlohmann::json FakeChat::completion(const std::string& id) {
  return {{"id", id},
          {"model", "deepseek/deepseek-v4.1-flash-20261017"},
          {"provider", "DeepInfra"},
          {"object", "chat.completion"},
          {"choices",
           {{{"index", 0},
             {"finish_reason", "stop"},
             {"message", {{"role", "assistant"}, {"content", "hello"}}}}}},
          {"usage",
           {{"prompt_tokens", 1000},
            {"completion_tokens", 50},
            {"total_tokens", 1050},
            {"prompt_tokens_details", {{"cached_tokens", 200}}},
            {"completion_tokens_details", {{"reasoning_tokens", 10}}}}}};
}

std::vector<FakeChat::Broken> FakeChat::broken_completions() {
  using nlohmann::json;
  return {
      {"fractional prompt", [](json& r) { r["usage"]["prompt_tokens"] = 1000.0; },
       "missing or invalid usage"},
      {"total absent", [](json& r) { r["usage"].erase("total_tokens"); },
       "missing or invalid usage"},
      {"completion string", [](json& r) { r["usage"]["completion_tokens"] = "50"; },
       "missing or invalid usage"},
      {"no prompt details", [](json& r) { r["usage"].erase("prompt_tokens_details"); },
       "invalid cached usage"},
      {"negative reasoning",
       [](json& r) { r["usage"]["completion_tokens_details"]["reasoning_tokens"] = -1; },
       "invalid reasoning usage"},
      {"cache writes",
       [](json& r) { r["usage"]["prompt_tokens_details"]["cache_write_tokens"] = 3; },
       "cache writes are unsupported by this adapter"},
      {"other provider", [](json& r) { r["provider"] = "deepinfra"; }, "unexpected model provider"},
      {"prompt above context",
       [](json& r) {
         r["usage"]["prompt_tokens"] = 1'048'577;
         r["usage"]["total_tokens"] = 1'048'627;
       },
       "usage outside reserved contract"},
      {"total not the sum", [](json& r) { r["usage"]["total_tokens"] = 1051; },
       "usage outside reserved contract"},
      {"completion above max",
       [](json& r) {
         r["usage"]["completion_tokens"] = 1001;
         r["usage"]["total_tokens"] = 2001;
       },
       "usage outside reserved contract"},
      {"cached above prompt",
       [](json& r) { r["usage"]["prompt_tokens_details"]["cached_tokens"] = 1001; },
       "usage outside reserved contract"},
      {"reasoning above completion",
       [](json& r) { r["usage"]["completion_tokens_details"]["reasoning_tokens"] = 51; },
       "usage outside reserved contract"},
      {"model suffix", [](json& r) { r["model"] = "deepseek/deepseek-v4.1-flash"; },
       "usage outside reserved contract"},
      {"no id", [](json& r) { r.erase("id"); }, "missing provider request ID"},
      {"id 256 bytes", [](json& r) { r["id"] = std::string(256, 'i'); },
       "missing provider request ID"},
      {"empty content", [](json& r) { r["choices"][0]["message"]["content"] = ""; },
       "missing text result"},
      {"length finish", [](json& r) { r["choices"][0]["finish_reason"] = "length"; },
       "incomplete or unsafe text result"},
      {"private key in answer",
       [](json& r) {
         r["choices"][0]["message"]["content"] =
             "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----";
       },
       "incomplete or unsafe text result"},
  };
}

}  // namespace parlox_testkit
