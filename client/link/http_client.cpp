#include "client/link/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "client/async/hand_over.hpp"
#include "client/link/curl_library.hpp"

namespace parlox_client::http {

namespace asio = boost::asio;

struct Client::Shared {
  Shared(const ClientOptions& o, const curl::Library& l)
      : options(o), lib(l), pool(std::max<std::size_t>(o.threads, 1)) {}
  ~Shared() {
    pool.join();
    // A transfer that uses the connection cache keeps it in use: they go first.
    for (CURL* c : idle_transfers) {
      lib.easy_cleanup(c);
    }
    if (share != nullptr) {
      lib.share_cleanup(share);
    }
  }

  // A transfer handle from the idle ones, or a new one. Kept handles spare each request the
  // handle's set-up, its own wake-up socket pair and its first buffers.
  CURL* take_transfer() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle_transfers.empty()) {
        CURL* c = idle_transfers.back();
        idle_transfers.pop_back();
        return c;
      }
    }
    return lib.easy_init();
  }
  // Every option goes back to its default (the last request's pointers with it); live
  // connections stay in the shared cache.
  void give_back(CURL* c) {
    lib.easy_reset(c);
    std::lock_guard lock(idle_mu);
    if (idle_transfers.size() < kIdleTransfers) {
      idle_transfers.push_back(c);
      return;
    }
    lib.easy_cleanup(c);
  }

  static constexpr std::size_t kIdleTransfers = 8;
  ClientOptions options;
  const curl::Library& lib;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mu;
  std::vector<CURL*> idle_transfers;  // guarded by idle_mu
  asio::thread_pool pool;
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Client::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

struct Origin {
  std::string scheme, host, port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of `url`, resolved against `base` when given (a Location may be relative).
std::optional<Origin> origin_of(const curl::Library& lib, const std::string& url,
                                const char* base) {
  CURLU* u = lib.url();
  if (u == nullptr) {
    return std::nullopt;
  }
  std::optional<Origin> out;
  if ((base == nullptr || lib.url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK) &&
      lib.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (lib.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        lib.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        lib.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      Origin o{scheme, host, port};
      std::transform(o.host.begin(), o.host.end(), o.host.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      out = std::move(o);
    }
    lib.free(scheme);
    lib.free(host);
    lib.free(port);
  }
  lib.url_cleanup(u);
  return out;
}

struct Transfer {
  const curl::Library* lib = nullptr;
  CURL* curl = nullptr;
  std::size_t max_reply = 0;
  std::string body;
  bool too_large = false;
  bool foreign_redirect = false;
  long status = 0;  // of the response whose headers are being read
  std::optional<Origin> origin;
};

// Called by curl about once a second while it waits, and on every transfer of data.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  return abort->load() ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Checked before appending, so a reply over the cap is never held in memory.
  if (t->body.size() + len > t->max_reply) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (t->status < 300 || t->status > 399 || line.size() < 9) {
    return len;
  }
  std::string name(line.substr(0, 9));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name != "location:") {
    return len;
  }
  std::string target(line.substr(9));
  auto trim = [](std::string& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
      s.pop_back();
    }
    s.erase(0, s.find_first_not_of(" \t"));
  };
  trim(target);
  char* current = nullptr;
  t->lib->easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &current);
  if (!t->origin || origin_of(*t->lib, target, current) != t->origin) {
    // The request's headers (a signature among them) must not be replayed to another host.
    t->foreign_redirect = true;
    return 0;
  }
  return len;
}

}  // namespace

std::string status_text(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) {
      return fmt::format("{} {}", status, reason);
    }
  }
  return fmt::format("{}", status);
}

std::expected<Client, std::string> Client::create(ClientOptions options) {
  auto loaded = curl::library();
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  const curl::Library& lib = **loaded;
  auto shared = std::make_shared<Shared>(options, lib);
  shared->share = lib.share_init();
  if (shared->share == nullptr) {
    return std::unexpected(std::string("cannot create the connection cache"));
  }
  lib.share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share);
  lib.share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  lib.share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (curl_lock_data d :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (CURLSHcode rc = lib.share_setopt(shared->share, CURLSHOPT_SHARE, d); rc != CURLSHE_OK) {
      return std::unexpected(std::string(lib.share_strerror(rc)));
    }
  }
  return Client(std::move(shared));
}

std::expected<Response, Failure> Client::perform(const Request& request,
                                                 const std::atomic<bool>* abort) const {
  const curl::Library& lib = shared_->lib;
  auto give_back = [shared = shared_.get()](CURL* c) { shared->give_back(c); };
  std::unique_ptr<CURL, decltype(give_back)> curl(shared_->take_transfer(), give_back);
  if (!curl) {
    return std::unexpected(Failure{Failure::Kind::kTransport, "cannot create a transfer", 0});
  }
  CURL* c = curl.get();
  Transfer t;
  t.lib = &lib;
  t.curl = c;
  t.max_reply = request.max_reply;
  t.origin = origin_of(lib, request.url, nullptr);

  std::array<char, CURL_ERROR_SIZE> errbuf{};
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  lib.easy_setopt(c, CURLOPT_SHARE, shared_->share);
  lib.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(shared_->options.total_timeout.count()));
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, shared_->options.max_redirects > 0 ? 1L : 0L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, shared_->options.max_redirects);
  if (!shared_->options.unix_socket.empty()) {
    lib.easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, shared_->options.unix_socket.c_str());
    lib.easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (abort != nullptr) {
    lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib.easy_setopt(c, CURLOPT_XFERINFODATA, abort);
    lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (!shared_->options.ca_file.empty()) {
    lib.easy_setopt(c, CURLOPT_CAINFO, shared_->options.ca_file.c_str());
  } else if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
    lib.easy_setopt(c, CURLOPT_CAINFO, env);
  }

  // Methods curl knows by option keep its own redirect rules; a custom method string would be
  // repeated on every hop.
  if (request.method == "GET" && !request.body) {
    lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    lib.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      lib.easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // curl reads the body during the transfer: point it at the request's own bytes.
    static const char kNothing[] = "";
    const char* data = request.body ? request.body->data() : kNothing;
    const std::size_t size = request.body ? request.body->size() : 0;
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, data);
  }

  // No default headers of our own or of curl's: no Accept, no Expect, and no form content type
  // on a POST without a body.
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    headers = lib.slist_append(headers, fmt::format("{}: {}", name, value).c_str());
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    has_content_type = has_content_type || lower == "content-type";
  }
  headers = lib.slist_append(headers, "Accept:");
  headers = lib.slist_append(headers, "Expect:");
  if (!has_content_type) {
    headers = lib.slist_append(headers, "Content-Type:");
  }
  std::unique_ptr<curl_slist, decltype(lib.slist_free_all)> header_guard(headers,
                                                                         lib.slist_free_all);
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = lib.easy_perform(c);
  long status = 0;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (t.too_large) {
    return std::unexpected(
        Failure{Failure::Kind::kTooLarge, "reply too large", static_cast<std::uint16_t>(status)});
  }
  if (t.foreign_redirect) {
    return std::unexpected(Failure{Failure::Kind::kTransport, "redirect to another origin refused",
                                   static_cast<std::uint16_t>(status)});
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf.data()) : lib.easy_strerror(rc);
    return std::unexpected(
        Failure{Failure::Kind::kTransport, std::move(text), static_cast<std::uint16_t>(status)});
  }
  return Response{static_cast<std::uint16_t>(status), std::move(t.body)};
}

namespace {

// Runs on a pool thread. Not owning: the caller's `send` frame keeps the client alive until
// it resumes, and the last reference must never be dropped on a pool thread (that joins the
// pool).
asio::awaitable<std::expected<Response, Failure>> transfer(
    const Client* client, Request request, std::shared_ptr<const std::atomic<bool>> abort) {
  co_return client->perform(request, abort.get());
}

}  // namespace

asio::awaitable<std::expected<Response, Failure>> Client::send(Request request) const {
  const Client keep = *this;
  // The caller's cancellation is not passed to the pool coroutine: Asio would throw it out of
  // that coroutine's frame, which ends the process. It sets a flag that curl's progress
  // callback reads instead, so the transfer ends soon; the caller sees the cancellation at its
  // next await.
  auto abort = std::make_shared<std::atomic<bool>>(false);
  asio::cancellation_slot slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) {
    slot.assign([abort](asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) != asio::cancellation_type::none) {
        abort->store(true);
      }
    });
  }
  // The handing-over thread holds the pool until the hand-over has returned: this caller may
  // resume on another thread at once and drop the last copy of the client.
  auto result = co_await async::spawn_held(shared_, shared_->pool.get_executor(),
                                           transfer(&keep, std::move(request), abort),
                                           async::Cancellation::kept_out);
  if (slot.is_connected()) {
    slot.clear();
  }
  co_return result;
}

}  // namespace parlox_client::http
