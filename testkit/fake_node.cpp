#include "testkit/fake_node.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

namespace parlox_testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

std::string encode(const unsigned char* data, std::size_t n, int variant) {
  std::string out(sodium_base64_ENCODED_LEN(n, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> decode(const std::string& text, int variant) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &n, nullptr, variant) != 0) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

std::string kid_of(const std::array<unsigned char, 32>& key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.data(), key.size());
  return encode(digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING).substr(0, 16);
}

std::string digest_of(const std::string& body) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  return "sha-256=:" + encode(digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL) + ":";
}

bool verify(const std::array<unsigned char, 32>& key, const std::string& message,
            const std::string& signature) {
  return signature.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

std::string param(const std::string& params, const std::string& name) {
  std::smatch m;
  const std::regex re(";" + name + "=(\"[^\"]*\"|[0-9]+)");
  if (!std::regex_search(params, m, re)) {
    return {};
  }
  std::string v = m[1];
  if (!v.empty() && v.front() == '"') {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

struct FakeNode::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  std::map<std::string, std::array<unsigned char, 32>> agents;
  std::map<std::pair<std::string, std::string>, Reply> routes;
  Handler handler;
  std::vector<Request> requests;
  std::vector<Registration> registrations;
  bool wrong_kid = false;

  // The check of one signed request, rebuilt from the RFC 9421 rules as the node applies them.
  std::string check_signature(Request& r) {
    const std::string input = r.headers["signature-input"];
    if (!input.starts_with("sig1=(")) {
      return "signature-input is not labelled sig1";
    }
    const std::string params = input.substr(5);
    const auto close = params.find(')');
    std::vector<std::string> components;
    std::regex item("\"([^\"]+)\"");
    const std::string list = params.substr(1, close - 1);
    for (auto it = std::sregex_iterator(list.begin(), list.end(), item);
         it != std::sregex_iterator(); ++it) {
      components.push_back((*it)[1]);
    }
    if (param(params, "alg") != "ed25519" || param(params, "tag") != "parlox-v0") {
      return "wrong alg or tag";
    }
    const std::string keyid = param(params, "keyid");
    const auto hash = keyid.find('#');
    if (hash == std::string::npos) {
      return "bad keyid";
    }
    r.signer = keyid.substr(0, hash);
    std::array<unsigned char, 32> key{};
    {
      std::lock_guard lock(mu);
      auto it = agents.find(r.signer);
      if (it == agents.end()) {
        return "unknown agent " + r.signer;
      }
      key = it->second;
    }
    if (keyid.substr(hash + 1) != kid_of(key)) {
      return "kid does not name the agent's key";
    }
    const auto created = std::stoull("0" + param(params, "created"));
    const auto expires = std::stoull("0" + param(params, "expires"));
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    if (expires != created + 60 || now > expires || created > now + 60) {
      return "stale or malformed created/expires";
    }
    const bool covers_digest =
        std::find(components.begin(), components.end(), "content-digest") != components.end();
    if (!r.body.empty() && (!covers_digest || r.headers["content-digest"] != digest_of(r.body))) {
      return "content-digest missing or wrong";
    }
    std::string base;
    for (const std::string& c : components) {
      std::string value;
      if (c == "@method") {
        value = r.method;
      } else if (c == "@authority") {
        value = options.domain;
      } else if (c == "@target-uri") {
        value = "http://" + options.domain + r.target;
      } else if (c == "content-digest") {
        value = r.headers["content-digest"];
      } else {
        return "unexpected component " + c;
      }
      base += "\"" + c + "\": " + value + "\n";
    }
    base += "\"@signature-params\": " + params;
    const std::string sig_header = r.headers["signature"];
    if (!sig_header.starts_with("sig1=:") || !sig_header.ends_with(":")) {
      return "signature is not labelled sig1";
    }
    auto sig = decode(sig_header.substr(6, sig_header.size() - 7), sodium_base64_VARIANT_ORIGINAL);
    if (!sig || !verify(key, base, *sig)) {
      return "signature does not verify";
    }
    return {};
  }

  Reply register_begin(const Request& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["token"].is_string() || !body["runtime"].is_string() ||
        !body["pubkey"].is_string()) {
      return error_reply(400, "invalid_request", "token, runtime and pubkey are required");
    }
    auto pub = decode(body["pubkey"].get<std::string>(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    if (!pub || pub->size() != 32) {
      return error_reply(400, "invalid_request", "pubkey");
    }
    Registration reg;
    std::lock_guard lock(mu);
    reg.registration_id = "reg_" + std::to_string(1000 + registrations.size());
    reg.challenge_id = "apc_" + std::to_string(1000 + registrations.size());
    reg.token = body["token"];
    reg.runtime = body["runtime"];
    reg.name = body.value("name", "agent");
    std::copy(pub->begin(), pub->end(), reg.public_key.begin());
    reg.outbound_only = body.value("outbound_only", false);
    json reply = {{"registration_id", reg.registration_id},
                  {"challenge",
                   {{"challenge_id", reg.challenge_id},
                    {"deadline_ms", 60000},
                    {"document", "Order A-17 was signed for by Mia in March."},
                    {"questions",
                     {{{"id", "q1"}, {"ask", "Who signed for the order?"}},
                      {{"id", "q2"}, {"ask", "In which month?"}}}}}}};
    if (reg.outbound_only && options.outbound_only_supported) {
      reply["outbound_only"] = true;
    }
    registrations.push_back(std::move(reg));
    return Reply{200, reply.dump(), {}};
  }

  Reply register_complete(const Request& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["registration_id"].is_string() || !body["sig"].is_string()) {
      return error_reply(400, "invalid_request", "registration_id and sig are required");
    }
    std::lock_guard lock(mu);
    for (Registration& reg : registrations) {
      if (reg.registration_id != body["registration_id"].get<std::string>()) {
        continue;
      }
      // nlohmann's json keeps objects sorted and dumps compactly: the canonical text for the
      // answers tests use (no floating-point numbers).
      reg.answer = body["answer"].dump();
      const std::string input =
          "parlox-apc-v0\n" + options.domain + "\n" + reg.challenge_id + "\n" + reg.answer;
      auto sig = decode(body["sig"].get<std::string>(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
      reg.answer_ok = sig && verify(reg.public_key, input, *sig);
      if (!*reg.answer_ok) {
        return error_reply(400, "bad_answer", "the answer's signature does not verify");
      }
      reg.completed = true;
      const std::string address = reg.name + ".owner@" + options.domain;
      agents[address] = reg.public_key;
      std::string kid = kid_of(reg.public_key);
      if (wrong_kid) {
        kid.back() = kid.back() == 'A' ? 'B' : 'A';
      }
      json reply = {{"address", address}, {"kid", kid}};
      if (reg.outbound_only && options.outbound_only_supported) {
        reply["outbound_only"] = true;
      }
      return Reply{200, reply.dump(), {}};
    }
    return error_reply(404, "not_found", "no such registration");
  }

  Reply answer(Request& r) {
    if (r.headers.contains("signature-input")) {
      r.is_signed = true;
      r.failure = check_signature(r);
      r.signature_ok = r.failure.empty();
    }
    Handler h;
    std::optional<Reply> routed;
    {
      std::lock_guard lock(mu);
      h = handler;
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (auto it = routes.find({r.method, path}); it != routes.end()) {
        routed = it->second;
      }
    }
    if (r.is_signed && !r.signature_ok) {
      return error_reply(401, "bad_signature", r.failure);
    }
    if (h) {
      if (auto reply = h(r)) {
        return *reply;
      }
    }
    if (routed) {
      return *routed;
    }
    if (r.method == "POST" && r.target == "/v0/register/begin") {
      return register_begin(r);
    }
    if (r.method == "POST" && r.target == "/v0/register/complete") {
      return register_complete(r);
    }
    return error_reply(404, "not_found", "");
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
      auto req = parser.release();
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& field : req) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        r.headers[name] = std::string(field.value());
      }
      r.body = req.body();
      Reply reply = answer(r);
      {
        std::lock_guard lock(mu);
        requests.push_back(r);
      }
      if (reply.drop) {
        stream.socket().close(ec);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.keep_alive(req.keep_alive());
      // After keep_alive, so that a scripted "connection: close" ends the connection.
      for (const auto& [name, value] : reply.headers) {
        res.set(name, value);
      }
      if (!reply.body.empty()) {
        res.set(http::field::content_type, "application/json");
      }
      res.body() = std::move(reply.body);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) {
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeNode::Reply error_reply(std::uint16_t status, const std::string& code,
                            const std::string& message, std::optional<std::uint64_t> retry_after) {
  json error = {{"code", code}, {"message", message}};
  if (retry_after) {
    error["retry_after"] = *retry_after;
  }
  return FakeNode::Reply{status, json{{"error", error}}.dump(), {}};
}

FakeNode::FakeNode(Options options) : impl_(std::make_unique<Impl>()) {
  if (sodium_init() < 0) {
    throw std::runtime_error("libsodium cannot start");
  }
  impl_->options = std::move(options);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeNode::~FakeNode() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeNode::api() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

const std::string& FakeNode::domain() const { return impl_->options.domain; }

void FakeNode::add_agent(const std::string& address,
                         const std::array<unsigned char, 32>& public_key) {
  std::lock_guard lock(impl_->mu);
  impl_->agents[address] = public_key;
}

void FakeNode::on(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{method, path}] = std::move(reply);
}

void FakeNode::report_wrong_kid(bool wrong) {
  std::lock_guard lock(impl_->mu);
  impl_->wrong_kid = wrong;
}

void FakeNode::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<FakeNode::Request> FakeNode::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<FakeNode::Registration> FakeNode::registrations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->registrations;
}

}  // namespace parlox_testkit
