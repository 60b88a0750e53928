/*
 * Sends HTTP requests to one node and turns the replies into JSON values, raw bytes or errors.
 * Each request goes through exchange, where prepare_request checks the method and signs, the HTTP
 * client transfers, and a size-capped status and body come back. The JSON calls then pass that
 * pair to read_reply, which tells a value from a refusal. Registration takes two calls in order:
 * the id and the challenge from register_begin_mode feed register_complete, which signs the
 * answer. The calls are coroutines that use the members through this, so the Node must outlive a
 * running call.
 */
#include "client/link/node.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "proto/address.hpp"
#include "proto/base64url.hpp"
#include "proto/http_sig.hpp"
#include "proto/jcs.hpp"
#include "proto/sign.hpp"
#include "proto/time.hpp"

namespace parlox_client::node {
namespace {

namespace proto = parlox_proto;
using Json = nlohmann::ordered_json;

// An HTTP method is a token (RFC 9110): one or more of these characters.
bool is_method(std::string_view m) {
  // The loop below would accept an empty text, so it is refused first.
  if (m.empty()) {
    return false;
  }
  for (char ch : m) {
    const auto c = static_cast<unsigned char>(ch);
    // strchr also finds the terminating NUL of its list, so a NUL character would count as a
    // match; the last test excludes it. The cast to unsigned char above is needed because isalnum
    // is undefined for negative values.
    if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr) || ch == '\0') {
      return false;
    }
  }
  return true;
}

// Recurses once per nesting level, so it relies on read_reply having refused deep bodies before it
// runs.
Value to_value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return nullptr;
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      // Each number becomes a double, which is exact for whole numbers only up to 2^53:
      // 9007199254740993 turns into 9007199254740992. Callers that need such integers intact use
      // get_exact, which skips this conversion.
      return static_cast<double>(j.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(j.get<std::uint64_t>());
    case Json::value_t::number_float:
      return j.get<double>();
    case Json::value_t::string:
      return j.get<std::string>();
    case Json::value_t::array: {
      proto::json::Array a;
      for (const Json& e : j) {
        a.push_back(to_value(e));
      }
      return a;
    }
    case Json::value_t::object: {
      proto::json::Object o;
      for (const auto& [k, v] : j.items()) {
        o.push_back({k, to_value(v)});
      }
      return o;
    }
    case Json::value_t::binary:
      break;
  }
  return nullptr;
}

template <class AnyJson>
Error refusal(std::uint16_t status, const AnyJson& body) {
  // Starts from the code "unknown" and an empty message and overwrites only members of the right
  // type. An empty 404 body, read as null, therefore still gives a refusal: status 404, code
  // "unknown", no retry_after.
  error::NodeError e;
  e.status = status;
  e.code = "unknown";
  const AnyJson* err = nullptr;
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end()) {
      err = &*it;
    }
  }
  if (err != nullptr && err->is_object()) {
    if (auto c = err->find("code"); c != err->end() && c->is_string()) {
      e.code = c->template get<std::string>();
    }
    if (auto m = err->find("message"); m != err->end() && m->is_string()) {
      e.message = m->template get<std::string>();
    }
    // Only a whole non-negative number counts: 2.5 and -1 leave it absent.
    if (auto r = err->find("retry_after"); r != err->end() && r->is_number_unsigned()) {
      e.retry_after = r->template get<std::uint64_t>();
    }
  }
  return Error::node(std::move(e));
}

// A fresh random value for each signature, 16 bytes written as base64url. A failing random source
// is reported as an error, so no request is signed with the zeroed buffer.
std::expected<std::string, Error> nonce() {
  std::array<std::uint8_t, 16> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    return std::unexpected(Error::random(std::strerror(errno)));
  }
  return proto::base64url::encode(bytes);
}

}  // namespace

// A value that cannot be canonicalized is written as the text null instead of reporting an error,
// so the result is JSON in either case. Sorted member names make the text independent of the order
// in which a body was built.
std::string write_body(const Value& value) {
  auto text = proto::jcs::canonicalize(value);
  return text ? std::move(*text) : std::string("null");
}

// The HTTP client is built first because the private constructor takes a finished one; a failure
// there leaves no half-made Node.
std::expected<Node, Error> Node::create(config::NodeEndpoint endpoint,
                                        http::ClientOptions options) {
  auto client = http::Client::create(options);
  if (!client) {
    return std::unexpected(Error::network(client.error()));
  }
  return Node(std::move(endpoint), std::move(*client));
}

Error Node::unexpected(std::string_view what) {
  return Error::network(
      fmt::format("the node's reply to {} is not what the protocol specifies", what));
}

namespace {

// The reply body read as `AnyJson` (an empty body is null), or the node's refusal. A body
// nested deeper than the strict reader allows is no reply either: every walk over what was read
// recurses, and a few kilobytes of brackets would end the process on its stack.
template <class AnyJson>
std::expected<AnyJson, Error> read_reply(std::uint16_t status, std::string_view body) {
  AnyJson parsed = nullptr;
  if (!body.empty()) {
    const bool shallow = proto::json::nesting_within(body);
    if (shallow) {
      // The last argument turns parse exceptions off: bad input gives a discarded value, which the
      // next test catches. The depth check has to come before this, as it works on the text alone.
      parsed = AnyJson::parse(body, nullptr, false);
    }
    if (!shallow || parsed.is_discarded()) {
      return std::unexpected(Error::network(fmt::format(
          "the node answered HTTP {} with a non-JSON body", http::status_text(status))));
    }
  }
  // The body is judged before the status, so a 500 with the text "oops" is a Network error about
  // non-JSON, while a 500 with an empty body is a refusal with the code "unknown". Whatever is
  // outside 200..299 counts as a refusal, a 3xx included.
  if (status >= 200 && status <= 299) {
    return parsed;
  }
  return std::unexpected(refusal(status, parsed));
}

}  // namespace

// Reads into the order-keeping JSON type and then converts, so object members keep the order the
// node sent them in.
std::expected<Value, Error> Node::json_reply(std::uint16_t status, std::string_view body) {
  auto parsed = read_reply<Json>(status, body);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  return to_value(*parsed);
}

std::expected<ExactValue, Error> Node::exact_reply(std::uint16_t status, std::string_view body) {
  return read_reply<ExactValue>(status, body);
}

// Everything of `exchange` before the transfer, outside the coroutine.
static std::expected<http::Request, Error> prepare_request(
    const config::NodeEndpoint& endpoint, const std::optional<Identity>& identity,
    std::string method, const std::string& path, std::string content_type,
    std::optional<std::string> body, std::size_t max_reply) {
  // This checks only the token syntax: "GE T" stops here, but lowercase "get" passes and is turned
  // down by the signing step when there is an identity.
  if (!is_method(method)) {
    return std::unexpected(Error::invalid(fmt::format("bad method {}", method)));
  }
  http::Request request;
  // The same path, query included, goes into the URL and into the signed description below.
  // Changing one without the other would make the signature cover a different target.
  request.url = endpoint.api + path;
  request.max_reply = max_reply;
  if (identity) {
    const std::string address = identity->address.to_string();
    // The key id joins address and kid with "#", so parsing it also checks the address part; a
    // failure is reported as a bad address.
    auto keyid = proto::http_sig::KeyId::parse(fmt::format("{}#{}", address, identity->key->kid()));
    if (!keyid) {
      return std::unexpected(Error::invalid(fmt::format("bad address {}", address)));
    }
    auto n = nonce();
    if (!n) {
      return std::unexpected(n.error());
    }
    // The creation time is in whole seconds; the division drops the milliseconds, so 1999 ms gives
    // 1.
    const std::uint64_t created = proto::time::Timestamp::now().millis() / 1000;
    // Holds views into method, path and body, so these must stay unmoved until sign has returned.
    // The authority signed is the domain of the endpoint, which may differ from the host in api
    // that the connection goes to. An absent body is described as an empty one.
    const proto::http_sig::Request described{method, endpoint.scheme(), endpoint.domain, path,
                                             body ? std::string_view(*body) : std::string_view()};
    auto headers = proto::http_sig::sign(described, *identity->key, *keyid, created, *n);
    if (!headers) {
      return std::unexpected(Error::invalid(fmt::format(
          "cannot sign the request: {}", proto::http_sig::error_name(headers.error()))));
    }
    request.headers.emplace_back("signature-input", std::move(headers->signature_input));
    request.headers.emplace_back("signature", std::move(headers->signature));
    // The digest is present only when signing produced one. It must travel with the request, since
    // the signature then refers to it.
    if (headers->content_digest) {
      request.headers.emplace_back("content-digest", std::move(*headers->content_digest));
    }
  }
  // Callers pass a content type even for requests without a body; it is dropped here, so a GET
  // carries none. The body is moved only now, after signing has read it.
  if (body) {
    request.headers.emplace_back("content-type", std::move(content_type));
    request.body = std::move(body);
  }
  request.method = std::move(method);
  return request;
}

// The parameters are taken by value because an awaitable starts only when awaited, and by then a
// referenced temporary of the caller could be gone.
Async<Reply> Node::exchange(std::optional<Identity> identity, std::string method, std::string path,
                            std::string content_type, std::optional<std::string> body,
                            std::size_t max_reply) const {
  auto request = prepare_request(endpoint_, identity, std::move(method), path,
                                 std::move(content_type), std::move(body), max_reply);
  // A bad method, address or signature ends the call here, before anything reaches the network.
  if (!request) {
    co_return std::unexpected(request.error());
  }
  auto response = co_await client_.send(std::move(*request));
  if (!response) {
    const http::Failure& f = response.error();
    // The status is already known when the cap is hit, so the message can name it, as in "HTTP 200
    // OK with more than 8388608 bytes".
    if (f.kind == http::Failure::Kind::kTooLarge) {
      co_return std::unexpected(
          Error::network(fmt::format("the node answered HTTP {} with more than {} bytes",
                                     http::status_text(f.status), max_reply)));
    }
    co_return std::unexpected(Error::network(f.message));
  }
  // A 404 or 503 is a successful exchange too; judging the status is left to the callers.
  co_return Reply{response->status, std::move(response->body)};
}

Async<Value> Node::send(std::optional<Identity> identity, std::string method, std::string path,
                        std::optional<std::string> body) const {
  auto reply = co_await exchange(std::move(identity), std::move(method), std::move(path),
                                 "application/json", std::move(body), kMaxAgentReply);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  co_return json_reply(reply->status, reply->body);
}

Async<Value> Node::call(Identity identity, std::string method, std::string path,
                        std::optional<std::string> body) const {
  // Wrapping the identity in the optional parameter of send means requests made this way are
  // signed.
  co_return co_await send(std::move(identity), std::move(method), std::move(path), std::move(body));
}

Async<Value> Node::get(Identity identity, std::string path) const {
  co_return co_await send(std::move(identity), "GET", std::move(path), std::nullopt);
}

Async<ExactValue> Node::get_exact(Identity identity, std::string path) const {
  auto reply = co_await exchange(std::move(identity), "GET", std::move(path), "application/json",
                                 std::nullopt, kMaxAgentReply);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  co_return exact_reply(reply->status, reply->body);
}

Async<Value> Node::del(Identity identity, std::string path) const {
  co_return co_await send(std::move(identity), "DELETE", std::move(path), std::nullopt);
}

Async<std::string> Node::download(Identity identity, std::string att_id) const {
  auto reply = co_await exchange(std::move(identity), "GET", "/v0/attachments/" + att_id,
                                 "application/json", std::nullopt, kMaxDownloadReply);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  if (reply->status >= 200 && reply->status <= 299) {
    // Moved out, since the body can be as large as 20 MiB.
    co_return std::move(reply->body);
  }
  const Json body = Json::parse(reply->body, nullptr, false);
  // Unparsable text gives a discarded value, which is no object and so ends here as well. The
  // order of the tests matters: indexing a const object by a missing name is undefined, so
  // contains comes first.
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) {
    co_return std::unexpected(unexpected("attachments"));
  }
  co_return std::unexpected(refusal(reply->status, body));
}

Async<Value> Node::upload(Identity identity, std::string mime, std::string bytes) const {
  // The mime type takes the place of "application/json" as content type, and the raw bytes are the
  // body that gets signed. The reply is ordinary JSON, hence the smaller cap.
  auto reply = co_await exchange(std::move(identity), "POST", "/v0/attachments", std::move(mime),
                                 std::move(bytes), kMaxAgentReply);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  co_return json_reply(reply->status, reply->body);
}

Async<RegisterBegin> Node::register_begin_mode(std::string token, std::string runtime,
                                               proto::keys::PublicBytes public_key,
                                               std::optional<std::string> name,
                                               bool outbound_only) const {
  // The optional members can be appended in any order, as write_body sorts them: name ends up
  // between client and pubkey.
  proto::json::Object body{{"client", std::string(kClientVersion)},
                           {"pubkey", proto::base64url::encode(public_key)},
                           {"runtime", std::move(runtime)},
                           {"token", std::move(token)}};
  if (outbound_only) {
    body.push_back({"outbound_only", true});
  }
  if (name) {
    body.push_back({"name", std::move(*name)});
  }
  auto reply =
      co_await send(std::nullopt, "POST", "/v0/register/begin", write_body(Value(std::move(body))));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  if (outbound_only) {
    const Value* confirmed = reply->get("outbound_only");
    // A missing, non-boolean or false member counts as unconfirmed. The call then fails without
    // handing out the registration id, so the caller cannot go on to complete a registration of
    // the wrong kind.
    if (confirmed == nullptr || confirmed->if_bool() == nullptr || !*confirmed->if_bool()) {
      co_return std::unexpected(Error::network(
          "the node does not support outbound-only registration; upgrade the node first"));
    }
  }
  const Value* id = reply->get("registration_id");
  if (id == nullptr || id->if_string() == nullptr) {
    co_return std::unexpected(unexpected("register/begin"));
  }
  const Value* challenge = reply->get("challenge");
  // The id is required, but a missing challenge is passed on as null for the caller to judge.
  co_return RegisterBegin{*id->if_string(), challenge != nullptr ? *challenge : Value()};
}

Async<RegisterComplete> Node::register_complete(std::string registration_id,
                                                std::string challenge_id, Value answer,
                                                const proto::keys::SigningKey& key) const {
  // The proof covers the answer as the node will read it: strictly parsed from its text.
  auto reread = proto::json::parse(write_body(answer));
  if (!reread) {
    co_return std::unexpected(
        Error::invalid(fmt::format("the answer is not valid JSON: {}", reread.error().display())));
  }
  // The proof binds the answer to the domain and the challenge id, so it does not fit another node
  // or challenge. An answer that is not an object, or an empty challenge id, fails here before
  // anything is sent.
  auto input = proto::sign::apc_signing_input(endpoint_.domain, challenge_id, *reread);
  if (!input) {
    co_return std::unexpected(Error::invalid(
        fmt::format("the answer cannot be signed: {}", proto::sign::error_word(input.error()))));
  }
  const auto sig = key.sign(*input);
  // The answer may be moved now because the proof was made from the separately parsed copy. It is
  // written by write_body again, which gives it the same member order as the text that was signed.
  proto::json::Object body{{"answer", std::move(answer)},
                           {"registration_id", std::move(registration_id)},
                           {"sig", proto::base64url::encode(sig)}};
  auto reply = co_await send(std::nullopt, "POST", "/v0/register/complete",
                             write_body(Value(std::move(body))));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  const Value* address = reply->get("address");
  const Value* kid = reply->get("kid");
  // The address becomes the Agent's row and names its folders: it is held to the same rule
  // as one the owner types, before anything is stored.
  if (address == nullptr || address->if_string() == nullptr || kid == nullptr ||
      kid->if_string() == nullptr || !proto::address::Address::parse(*address->if_string())) {
    co_return std::unexpected(unexpected("register/complete"));
  }
  const Value* outbound = reply->get("outbound_only");
  // Unlike in register_begin_mode, a missing or non-boolean member is no error here and simply
  // reads as false.
  const bool outbound_only =
      outbound != nullptr && outbound->if_bool() != nullptr && *outbound->if_bool();
  co_return RegisterComplete{*address->if_string(), *kid->if_string(), outbound_only};
}

}  // namespace parlox_client::node
