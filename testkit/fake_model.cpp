#include "testkit/fake_model.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace parlox_testkit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;
using Stream = asio::ssl::stream<tcp::socket>;

namespace {

constexpr int kInputTokens = 11;
constexpr int kOutputTokens = 7;

// What one model turn says: a text, or a call of the tool `call` with `input`.
struct Turn {
  std::string text;
  std::string call;
  json input = json::object();
};

// The body a client compressed with gzip, as it was; nothing when it is not valid gzip.
std::optional<std::string> gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    return std::nullopt;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[16384];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) {
    return std::nullopt;
  }
  return out;
}

std::string text_of(const json& v) {
  if (v.is_string()) {
    return v.get<std::string>();
  }
  std::string out;
  if (v.is_array()) {
    for (const auto& part : v) {
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        out += part["text"].get<std::string>();
      }
    }
  }
  return out;
}

// The user text of the conversation, the tool results in it (tool name and text) and the
// offered tools, as each API spells them; `body` is the whole request.
struct Conversation {
  std::string body;
  std::string user_text;
  std::vector<std::pair<std::string, std::string>> tool_results;
  std::vector<std::string> tools;
};

Conversation anthropic_conversation(const json& body, const std::string& raw) {
  Conversation c;
  c.body = raw;
  for (const auto& tool : body.value("tools", json::array())) {
    c.tools.push_back(tool.value("name", ""));
  }
  std::map<std::string, std::string> called;  // tool use id -> tool name
  for (const auto& m : body.value("messages", json::array())) {
    const json content = m.value("content", json());
    const bool user = m.value("role", "") == "user";
    if (content.is_string()) {
      c.user_text += user ? content.get<std::string>() : "";
      continue;
    }
    for (const auto& block : content.is_array() ? content : json::array()) {
      const std::string type = block.value("type", "");
      if (type == "tool_use") {
        called[block.value("id", "")] = block.value("name", "");
      } else if (type == "tool_result") {
        c.tool_results.emplace_back(called[block.value("tool_use_id", "")],
                                    text_of(block.value("content", json())));
      } else if (type == "text" && user) {
        c.user_text += block.value("text", "");
      }
    }
  }
  return c;
}

// codex's code mode reaches nested tools (an MCP server's) from JavaScript run by its "exec"
// tool; the script this server writes names the tool it calls on its first line.
constexpr std::string_view kScriptMark = "// calls ";
// What the script answers when the tool is not among the script's tools yet: codex starts an
// MCP server alongside the turn, and on a busy machine a step can begin before its tools are
// listed. The model then runs the script again in the next step, as a model would, a few times.
constexpr std::string_view kNotListed = "not listed yet: ";
constexpr int kScriptTries = 5;

std::string script_calling(const std::string& wanted) {
  return std::string(kScriptMark) + wanted + "\nconst t = ALL_TOOLS.find(t => t.name.endsWith(\"" +
         wanted + "\"));\nif (!t) {\n  text(\"" + std::string(kNotListed) +
         "\" + ALL_TOOLS.map(t => t.name).join(\",\"));\n} else {\n"
         "  const r = await tools[t.name]({});\n"
         "  text(\"tools: \" + ALL_TOOLS.map(t => t.name).join(\",\") + \"\\n\" + "
         "JSON.stringify(r));\n}\n";
}

Conversation openai_conversation(const json& body, const std::string& raw) {
  Conversation c;
  c.body = raw;
  auto offer = [&c](const json& tools) {
    for (const auto& tool : tools) {
      if (tool.contains("name") && !tool.contains("tools")) {
        c.tools.push_back(tool.value("name", ""));
      }
      // Namespaced tools are called by their namespace and name.
      for (const auto& inner : tool.value("tools", json::array())) {
        c.tools.push_back(tool.value("name", "") + "__" + inner.value("name", ""));
      }
    }
  };
  offer(body.value("tools", json::array()));
  const json input = body.value("input", json());
  if (input.is_string()) {
    c.user_text = input.get<std::string>();
  }
  std::map<std::string, std::string> called;  // call id -> tool name
  for (const auto& item : input.is_array() ? input : json::array()) {
    const std::string type = item.value("type", "");
    if (type == "additional_tools") {
      offer(item.value("tools", json::array()));
    } else if (type == "function_call") {
      const std::string ns = item.value("namespace", "");
      called[item.value("call_id", "")] = (ns.empty() ? "" : ns + "__") + item.value("name", "");
    } else if (type == "custom_tool_call") {
      const std::string script = item.value("input", "");
      called[item.value("call_id", "")] =
          script.starts_with(kScriptMark)
              ? script.substr(kScriptMark.size(), script.find('\n') - kScriptMark.size())
              : item.value("name", "");
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      c.tool_results.emplace_back(called[item.value("call_id", "")],
                                  text_of(item.value("output", json())));
    } else if (item.value("role", "") == "user") {
      c.user_text += text_of(item.value("content", json()));
    }
  }
  return c;
}

Conversation gemini_conversation(const json& body, const std::string& raw) {
  Conversation c;
  c.body = raw;
  for (const auto& tool : body.value("tools", json::array())) {
    for (const auto& decl : tool.value("functionDeclarations", json::array())) {
      c.tools.push_back(decl.value("name", ""));
    }
  }
  for (const auto& content : body.value("contents", json::array())) {
    for (const auto& part : content.value("parts", json::array())) {
      if (part.contains("functionResponse")) {
        c.tool_results.emplace_back(part["functionResponse"].value("name", ""),
                                    part["functionResponse"].value("response", json()).dump());
      } else if (content.value("role", "") == "user") {
        c.user_text += part.value("text", "");
      }
    }
  }
  return c;
}

// The name in the request of a tool that ends with `wanted`: an offered one, else one named in
// the text (a tool the runtime offers only once a search has loaded it).
std::string tool_named(const Conversation& c, const std::string& wanted, bool offered) {
  for (const auto& name : c.tools) {
    if (name.ends_with(wanted)) {
      return name;
    }
  }
  if (offered) {
    return "";
  }
  for (auto at = c.body.find(wanted); at != std::string::npos; at = c.body.find(wanted, at + 1)) {
    auto begin = at;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(c.body[begin - 1])) != 0 ||
                         c.body[begin - 1] == '_' || c.body[begin - 1] == '-')) {
      --begin;
    }
    const auto end = at + wanted.size();
    if (end == c.body.size() ||
        (std::isalnum(static_cast<unsigned char>(c.body[end])) == 0 && c.body[end] != '_')) {
      return c.body.substr(begin, end - begin);
    }
  }
  return "";
}

Turn decide(const Conversation& c, const std::string& text) {
  const std::string mark = "[[tool:";
  const auto at = c.user_text.find(mark);
  if (at == std::string::npos) {
    return Turn{text, "", {}};
  }
  const auto end = c.user_text.find("]]", at);
  const std::string wanted = end == std::string::npos
                                 ? std::string()
                                 : c.user_text.substr(at + mark.size(), end - at - mark.size());
  if (wanted.empty()) {
    return Turn{text, "", {}};
  }
  int not_listed = 0;
  for (const auto& [name, result] : c.tool_results) {
    if (!name.ends_with(wanted)) {
      continue;
    }
    if (result.find(kNotListed) != std::string::npos && ++not_listed < kScriptTries) {
      continue;
    }
    return Turn{"tool said: " + result, "", {}};
  }
  if (auto name = tool_named(c, wanted, true); !name.empty()) {
    return Turn{"", name, json::object()};
  }
  // codex reaches an MCP server's tools from its code mode.
  if (std::ranges::find(c.tools, "functions__exec") != c.tools.end()) {
    return Turn{"", "functions__exec", script_calling(wanted)};
  }
  // claude offers an MCP server's tools through its tool search.
  const bool searching = std::ranges::find(c.tools, "ToolSearch") != c.tools.end();
  if (auto name = tool_named(c, wanted, false); searching && !name.empty()) {
    return Turn{"", "ToolSearch", {{"query", "select:" + name}, {"max_results", 5}}};
  }
  return Turn{"no tool named " + wanted + " was offered", "", {}};
}

std::string event(const std::string& name, const json& data) {
  return (name.empty() ? "" : "event: " + name + "\n") + "data: " + data.dump() + "\n\n";
}

// `id` makes the answer's message and call ids unique: runtimes merge messages of one id.
std::string anthropic_answer(const json& body, const Turn& turn, const std::string& id, bool& sse) {
  const std::string model = body.value("model", "claude");
  json block = turn.call.empty() ? json{{"type", "text"}, {"text", turn.text}}
                                 : json{{"type", "tool_use"},
                                        {"id", "toolu_" + id},
                                        {"name", turn.call},
                                        {"input", json::object()}};
  const std::string stop = turn.call.empty() ? "end_turn" : "tool_use";
  const json usage = {{"input_tokens", kInputTokens}, {"output_tokens", kOutputTokens}};
  sse = body.value("stream", false);
  if (!sse) {
    return json{{"id", "msg_" + id},        {"type", "message"},  {"role", "assistant"},
                {"model", model},           {"content", {block}}, {"stop_reason", stop},
                {"stop_sequence", nullptr}, {"usage", usage}}
        .dump();
  }
  json start_block = block;
  json delta;
  if (turn.call.empty()) {
    start_block["text"] = "";
    delta = {{"type", "text_delta"}, {"text", turn.text}};
  } else {
    start_block["input"] = json::object();
    delta = {{"type", "input_json_delta"}, {"partial_json", turn.input.dump()}};
  }
  std::string out;
  out += event("message_start",
               {{"type", "message_start"},
                {"message",
                 {{"id", "msg_" + id},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", kInputTokens}, {"output_tokens", 1}}}}}});
  out += event("content_block_start",
               {{"type", "content_block_start"}, {"index", 0}, {"content_block", start_block}});
  out += event("content_block_delta",
               {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}});
  out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  out += event("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", kOutputTokens}}}});
  out += event("message_stop", {{"type", "message_stop"}});
  return out;
}

std::string openai_answer(const json& body, const Turn& turn, const std::string& id) {
  json item;
  std::string out;
  if (turn.call.empty()) {
    item = {{"type", "message"},
            {"id", "msg_" + id},
            {"role", "assistant"},
            {"status", "completed"},
            {"content",
             {{{"type", "output_text"}, {"text", turn.text}, {"annotations", json::array()}}}}};
  } else {
    // An MCP tool offered in a namespace is called by its namespace and its own name.
    const auto split = turn.call.rfind("__");
    if (turn.input.is_string()) {
      item = {{"type", "custom_tool_call"}, {"id", "ctc_" + id},
              {"call_id", "call_" + id},    {"name", turn.call.substr(split + 2)},
              {"input", turn.input},        {"status", "completed"}};
    } else {
      item = {{"type", "function_call"},        {"id", "fc_" + id},
              {"call_id", "call_" + id},        {"name", turn.call},
              {"arguments", turn.input.dump()}, {"status", "completed"}};
      if (split != std::string::npos) {
        for (const auto& tool : body.value("tools", json::array())) {
          if (tool.value("name", "") == turn.call.substr(0, split) && tool.contains("tools")) {
            item["namespace"] = turn.call.substr(0, split);
            item["name"] = turn.call.substr(split + 2);
          }
        }
      }
    }
  }
  json response = {{"id", "resp_" + id},
                   {"object", "response"},
                   {"model", body.value("model", "gpt")},
                   {"status", "in_progress"},
                   {"output", json::array()}};
  out += event("response.created", {{"type", "response.created"}, {"response", response}});
  out += event("response.output_item.added",
               {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}});
  if (turn.call.empty()) {
    out += event("response.output_text.delta", {{"type", "response.output_text.delta"},
                                                {"item_id", "msg_" + id},
                                                {"output_index", 0},
                                                {"content_index", 0},
                                                {"delta", turn.text}});
  }
  out += event("response.output_item.done",
               {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  response["status"] = "completed";
  response["output"] = {item};
  response["usage"] = {{"input_tokens", kInputTokens},
                       {"input_tokens_details", {{"cached_tokens", 0}}},
                       {"output_tokens", kOutputTokens},
                       {"output_tokens_details", {{"reasoning_tokens", 0}}},
                       {"total_tokens", kInputTokens + kOutputTokens}};
  out += event("response.completed", {{"type", "response.completed"}, {"response", response}});
  return out;
}

// The plainest value a JSON schema (JSON Schema or Gemini's own form) admits: an object of its
// required properties, the first of an enumeration, else an empty or zero value.
json sample(const json& schema) {
  if (!schema.is_object()) {
    return nullptr;
  }
  if (schema.contains("enum") && schema["enum"].is_array() && !schema["enum"].empty()) {
    return schema["enum"][0];
  }
  std::string type = schema.value("type", json("object")).is_string()
                         ? schema.value("type", std::string("object"))
                         : std::string("object");
  std::ranges::transform(type, type.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (type == "object") {
    json out = json::object();
    const json props = schema.value("properties", json::object());
    for (const auto& name : schema.value("required", json::array())) {
      if (name.is_string() && props.contains(name.get<std::string>())) {
        out[name.get<std::string>()] = sample(props[name.get<std::string>()]);
      }
    }
    return out;
  }
  if (type == "array") {
    return json::array();
  }
  if (type == "string") {
    return "x";
  }
  if (type == "boolean") {
    return false;
  }
  return 0;
}

std::string gemini_answer(const json& body, const Turn& turn, bool sse) {
  // A request for a JSON answer (the CLI's own routing and checks) gets one its schema admits.
  const json config = body.value("generationConfig", json::object());
  const json schema = config.contains("responseJsonSchema")
                          ? config["responseJsonSchema"]
                          : config.value("responseSchema", json());
  const bool wants_json = config.value("responseMimeType", "") == "application/json";
  const json part = wants_json && turn.call.empty() ? json{{"text", sample(schema).dump()}}
                    : turn.call.empty()
                        ? json{{"text", turn.text}}
                        : json{{"functionCall", {{"name", turn.call}, {"args", turn.input}}}};
  const json answer = {{"candidates",
                        {{{"content", {{"role", "model"}, {"parts", {part}}}},
                          {"finishReason", "STOP"},
                          {"index", 0}}}},
                       {"usageMetadata",
                        {{"promptTokenCount", kInputTokens},
                         {"candidatesTokenCount", kOutputTokens},
                         {"totalTokenCount", kInputTokens + kOutputTokens}}},
                       {"modelVersion", "gemini-fake"}};
  return sse ? event("", answer) : answer.dump();
}

}  // namespace

struct FakeModel::Impl {
  Options options;
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{asio::make_strand(io)};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::vector<Request> requests;
  std::atomic<int> answers{0};
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // The answer's status, content type and body; records the request.
  std::tuple<http::status, std::string, std::string> answer(
      const http::request<http::string_body>& req) {
    Request r;
    r.at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.host = std::string(req[http::field::host]);
    for (const auto name : {"authorization", "x-api-key", "x-goog-api-key"}) {
      if (const auto v = req[name]; !v.empty()) {
        r.credential = std::string(v);
      }
    }
    r.body = req.body();
    r.encoding = std::string(req[http::field::content_encoding]);
    if (r.encoding == "gzip") {
      r.body = gunzip(r.body).value_or(r.body);
    }
    const json body = json::parse(r.body, nullptr, false);
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::tuple<http::status, std::string, std::string> out{
        http::status::not_found, "application/json",
        R"({"error":{"type":"not_found_error","message":"not served here"}})"};
    const bool post = req.method() == http::verb::post && body.is_object();
    if (post && path == "/v1/oauth/token" && body.value("grant_type", "") == "refresh_token") {
      r.api = "oauth";
      r.credential = body.value("refresh_token", "");
      r.answer = kRenewedAccessToken;
      out = {http::status::ok, "application/json",
             json{{"token_type", "Bearer"},
                  {"access_token", kRenewedAccessToken},
                  {"refresh_token", kRenewedRefreshToken},
                  {"expires_in", 28'800},
                  {"scope", body.value("scope", "user:inference user:profile")}}
                 .dump()};
    } else if (post && path == "/v1/messages/count_tokens") {
      out = {http::status::ok, "application/json", json{{"input_tokens", kInputTokens}}.dump()};
    } else if (post && path == "/v1/messages") {
      const Conversation c = anthropic_conversation(body, r.body);
      const Turn turn = decide(c, options.text);
      bool sse = false;
      std::string text = anthropic_answer(body, turn, std::to_string(++answers), sse);
      r.api = "anthropic";
      r.tools = c.tools;
      r.answer = turn.call.empty() ? turn.text : "call " + turn.call;
      out = {http::status::ok, sse ? "text/event-stream" : "application/json", std::move(text)};
    } else if (post && path.ends_with("/responses")) {
      const Conversation c = openai_conversation(body, r.body);
      const Turn turn = decide(c, options.text);
      r.api = "openai";
      r.tools = c.tools;
      r.answer = turn.call.empty() ? turn.text : "call " + turn.call;
      out = {http::status::ok, "text/event-stream",
             openai_answer(body, turn, std::to_string(++answers))};
    } else if (post && path.ends_with(":countTokens")) {
      out = {http::status::ok, "application/json", json{{"totalTokens", kInputTokens}}.dump()};
    } else if (post &&
               (path.ends_with(":generateContent") || path.ends_with(":streamGenerateContent"))) {
      const Conversation c = gemini_conversation(body, r.body);
      const Turn turn = decide(c, options.text);
      const bool sse = path.ends_with(":streamGenerateContent");
      r.api = "gemini";
      r.tools = c.tools;
      r.answer = turn.call.empty() ? turn.text : "call " + turn.call;
      out = {http::status::ok, sse ? "text/event-stream" : "application/json",
             gemini_answer(body, turn, sse)};
    }
    {
      std::lock_guard held(lock);
      requests.push_back(std::move(r));
    }
    changed.notify_all();
    return out;
  }

  asio::awaitable<void> serve(Stream s) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    if (auto [hs] = co_await s.async_handshake(asio::ssl::stream_base::server, tok); hs) {
      co_return;
    }
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      parser.header_limit(64 * 1024);
      if (auto [rd, n] = co_await http::async_read(s, buffer, parser, tok); rd) {
        co_return;
      }
      const auto& req = parser.get();
      auto [status, type, body] = answer(req);
      http::response<http::string_body> res{status, 11};
      res.set(http::field::content_type, type);
      res.set(http::field::cache_control, "no-cache");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(body);
      res.prepare_payload();
      if (auto [wr, m] = co_await http::async_write(s, res, tok); wr || !res.keep_alive()) {
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io),
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return;
      }
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serve(Stream(std::move(socket), ssl)), asio::detached);
    }
  }
};

FakeModel::FakeModel(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->ssl.use_certificate_chain(asio::buffer(impl_->options.ca.server_cert_pem));
  impl_->ssl.use_private_key(asio::buffer(impl_->options.ca.server_key_pem),
                             asio::ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address(impl_->options.address), impl_->options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
  for (int i = 0; i < 2; ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

FakeModel::~FakeModel() {
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    t.join();
  }
}

std::uint16_t FakeModel::port() const { return impl_->port; }

std::vector<FakeModel::Request> FakeModel::requests() const {
  std::lock_guard held(impl_->lock);
  return impl_->requests;
}

bool FakeModel::wait_for(const std::function<bool(const std::vector<Request>&)>& done,
                         std::chrono::milliseconds limit) const {
  std::unique_lock held(impl_->lock);
  return impl_->changed.wait_for(held, limit, [&] { return done(impl_->requests); });
}

}  // namespace parlox_testkit
