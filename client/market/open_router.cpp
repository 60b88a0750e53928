/*
 * Sends chat requests to the model provider through libcurl, off the caller's thread, and reduces
 * each outcome to parsed JSON or a short message. from_config reads the key from the environment
 * and passes it to from_key, which checks it and creates the curl handle. send queues a transfer
 * on a pool of one thread, where perform runs the blocking request while on_body collects the
 * reply. A refusal goes through classify_refusal, which reports the status and a fixed label, not
 * the provider's own text.
 */
#include "client/market/open_router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>

#include "client/async/hand_over.hpp"
#include "client/link/curl_library.hpp"
#include "client/state/log.hpp"

namespace parlox_client::model_budget {

namespace asio = boost::asio;

struct OpenRouter::Shared {
  Shared(std::string k, OpenRouterOptions o, const curl::Library& l, CURL* c)
      : key(std::move(k)), options(std::move(o)), lib(l), curl(c), pool(1) {}
  // The pool is joined first, because a transfer still running on it uses the curl handle. The
  // join waits for the pool's thread, so the last reference must not be dropped on that thread.
  ~Shared() {
    pool.join();
    lib.easy_cleanup(curl);
  }
  std::string key;
  OpenRouterOptions options;
  const curl::Library& lib;
  std::mutex lock;  // one transfer at a time on the handle (it keeps the connection)
  CURL* curl;
  asio::thread_pool pool;
};

namespace {

// Lives on perform's stack for one transfer and is filled by on_body.
struct Transfer {
  const curl::Library* lib = nullptr;
  CURL* curl = nullptr;
  long status = 0;
  std::string body;
  bool over_limit = false;  // success body above 1 MiB
  bool error_full = false;  // error body kept up to its last whole piece
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // By the first piece of the body the final status is known; it decides which of the two size
  // limits applies.
  if (t->status == 0) {
    t->lib->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  }
  const bool success = t->status >= 200 && t->status <= 299;
  // A piece that would pass the limit is refused whole. Returning less than `len` makes curl end
  // with a write error, so the flag is what later tells this deliberate stop from a broken
  // connection.
  if (t->body.size() + len > (success ? kMaxReplyBody : kMaxErrorBody)) {
    (success ? t->over_limit : t->error_full) = true;
    return 0;  // stops the transfer; the kept bytes are whole pieces
  }
  t->body.append(data, len);
  return len;
}

// U+FFFD for every invalid UTF-8 sequence, ASCII letters lower-cased.
std::string lowered_text(std::string_view bytes) {
  // Serializing with the replace handler is what repairs the bytes, so the parse that follows
  // always gets valid JSON.
  std::string s = nlohmann::json(std::string(bytes))
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // dump() quotes and escapes; read it back for the plain text with replacements.
  s = nlohmann::json::parse(s).get<std::string>();
  std::transform(s.begin(), s.end(), s.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return s;
}

std::expected<nlohmann::json, std::string> perform(OpenRouter::Shared& s, const std::string& body) {
  std::lock_guard held(s.lock);
  const curl::Library& lib = s.lib;
  CURL* c = s.curl;
  // Clears the options of the last transfer but keeps the live connection, so each option has to
  // be set again below.
  lib.easy_reset(c);
  Transfer t;
  t.lib = &lib;
  t.curl = c;
  const std::string url = s.options.origin + std::string(kChatPath);
  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which does not go with several threads.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_PROXY, "");  // the environment's proxy settings are not consulted
  // A redirect is not followed, so the key goes to the configured origin only; a 3xx reply ends as
  // a refusal.
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.options.timeout.count()));
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    lib.easy_setopt(c, CURLOPT_CAINFO, ca);
  }
  lib.easy_setopt(c, CURLOPT_POST, 1L);
  lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // curl does not copy the body: it must stay alive until easy_perform returns. The calling
  // coroutine's frame holds it.
  lib.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const std::string auth = "Authorization: Bearer " + s.key;
  curl_slist* headers = lib.slist_append(nullptr, auth.c_str());
  headers = lib.slist_append(headers, "Content-Type: application/json");
  // A header name without a value removes the header that curl would add to larger bodies, and
  // with it the wait for a "100 Continue".
  headers = lib.slist_append(headers, "Expect:");
  // Frees the list on every return below; curl only borrows it during the transfer.
  std::unique_ptr<curl_slist, decltype(lib.slist_free_all)> guard(headers, lib.slist_free_all);
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = lib.easy_perform(c);
  long status = 0;
  // Asked of curl again instead of taken from `t`, whose status stays 0 when a reply has no body
  // and on_body is never called.
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The headers stay on this stack frame only; nothing of the key survives the transfer.
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  // No reply status arrived, so whether the provider processed the request cannot be told.
  if (status == 0) {
    return std::unexpected("model transport outcome unknown");
  }
  if (status >= 200 && status <= 299) {
    // Tested before `rc`, because stopping at the limit also makes `rc` an error and would read as
    // an interruption.
    if (t.over_limit) {
      return std::unexpected("model response exceeds limit");
    }
    if (rc != CURLE_OK) {
      return std::unexpected("model response interrupted");
    }
    auto parsed = nlohmann::json::parse(t.body, nullptr, false);
    if (parsed.is_discarded()) {
      return std::unexpected("invalid model JSON response");
    }
    return parsed;
  }
  // An error body cut at its limit is still enough to classify; any other curl error counts as an
  // interruption.
  if (rc != CURLE_OK && !t.error_full) {
    return std::unexpected("model error response interrupted");
  }
  return std::unexpected(classify_refusal(status, t.body));
}

// Takes the body by value so that it lives in this frame. The raw pointer is kept valid by the
// shared_ptr that send holds.
asio::awaitable<std::expected<nlohmann::json, std::string>> transfer(OpenRouter::Shared* s,
                                                                     std::string body) {
  co_return perform(*s, body);
}

}  // namespace

std::string classify_refusal(long status, std::string_view body) {
  // The rules are tried in order and the first match wins: a text with both "region" and "credit"
  // is a region restriction. A 403 with "Region not supported" gives "model HTTP 403: region
  // restriction; outcome requires review".
  static constexpr std::array<std::pair<std::array<std::string_view, 2>, std::string_view>, 6>
      kRules{{
          {{"terms of service", ""}, "provider terms restriction"},
          {{"region", "country"}, "region restriction"},
          {{"credit", "balance"}, "account balance"},
          {{"privacy", "data policy"}, "provider privacy policy"},
          {{"cloudflare", ""}, "edge refusal"},
          {{"permission", "not allowed"}, "account permission"},
      }};
  const std::string text = lowered_text(body);
  std::string_view label = "provider refusal";
  for (const auto& [words, name] : kRules) {
    // An empty word is skipped because it would be found in any text.
    if (std::ranges::any_of(words, [&](std::string_view w) {
          return !w.empty() && text.find(w) != std::string::npos;
        })) {
      label = name;
      break;
    }
  }
  return fmt::format("model HTTP {}: {}; outcome requires review", status, label);
}

std::expected<OpenRouter, error::Error> OpenRouter::from_config(
    const config::ModelCallBudget& config, OpenRouterOptions options) {
  const char* value = std::getenv(config.credential_env.c_str());
  // Only an unset variable ends here; one that is set but empty is refused by from_key as an
  // invalid credential.
  if (value == nullptr) {
    return std::unexpected(invalid("publisher model credential environment variable is missing"));
  }
  std::string key(value);
  try {
    (void)nlohmann::json(key).dump();  // throws on bytes that are not UTF-8
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(invalid("publisher model credential environment variable is missing"));
  }
  return from_key(std::move(key), std::move(options));
}

std::expected<OpenRouter, error::Error> OpenRouter::from_key(std::string key,
                                                             OpenRouterOptions options) {
  // Printable ASCII without the space: a line break in the key could otherwise end the
  // Authorization header early.
  if (key.empty() || key.size() > 8'192 ||
      !std::ranges::all_of(key, [](char c) { return c >= 33 && c <= 126; })) {
    return std::unexpected(invalid("invalid publisher credential"));
  }
  auto lib = curl::library();
  // The reason goes to the log only. The null handle below then covers both a library that did not
  // load and a handle that could not be created, with one error for the caller.
  if (!lib) {
    log::event(spdlog::level::warn, "model_budget", "cannot initialize direct model client",
               {log::field("reason", lib.error())});
  }
  CURL* handle = lib ? (*lib)->easy_init() : nullptr;
  if (handle == nullptr) {
    return std::unexpected(invalid("cannot initialize direct model client"));
  }
  // Shared takes over the handle and frees it in its destructor.
  return OpenRouter(std::make_shared<Shared>(std::move(key), std::move(options), **lib, handle));
}

asio::awaitable<std::expected<nlohmann::json, std::string>> OpenRouter::send(
    const nlohmann::json& body) {
  // A reference of its own in the coroutine's frame keeps key, handle and pool alive even if the
  // OpenRouter object is destroyed during the transfer.
  const std::shared_ptr<Shared> keep = shared_;
  // Not cancellable midway: the transfer is bounded by its own time limit, and a cancelled
  // caller sees the cancellation at its next await.
  // The handing-over thread holds the pool until the hand-over has returned: the transport may
  // be dropped by this caller, resumed on another thread, at once.
  co_return co_await async::spawn_held(
      keep, keep->pool.get_executor(),
      transfer(keep.get(), body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
      async::Cancellation::kept_out);
}

}  // namespace parlox_client::model_budget
