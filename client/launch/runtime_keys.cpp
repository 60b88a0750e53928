/*
 * Prepares what a runtime needs before it starts: a model catalogue in its home and the saved API
 * keys of the providers it will use. supply runs the two steps in order, because the key step
 * reads the catalogue copy the first step placed to learn which variables belong to a provider.
 * Both steps write their results into the shared Invocation's environment. A failed download, copy
 * or export is logged and the run goes on with less. File work and the larger parsing jobs run on
 * the blocking pool, so the event loop is not held up.
 */
#include "client/launch/runtime_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <fstream>
#include <type_traits>
#include <utility>

#include "client/async/hand_over.hpp"
#include "client/launch/process.hpp"
#include "client/launch/runtime_files.hpp"
#include "client/launch/runtime_home.hpp"
#include "client/launch/runtime_server.hpp"
#include "client/state/confined.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"

namespace parlox_client::runtime_keys {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kModule = "parlox_client::runtime_keys";

void warn(std::string_view message, std::initializer_list<log::Field> fields) {
  log::event(spdlog::level::warn, kModule, message, fields);
}

std::optional<std::chrono::system_clock::time_point> modified(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool fresh(const fs::path& cache, const SupplyOptions& options) {
  auto time = modified(cache);
  if (!time) {
    return false;
  }
  const auto now = options.now();
  // A modification time in the future counts as stale, so a clock set back cannot keep a cache
  // alive. The age limit itself is excluded: with a limit of 60 minutes, 59 minutes is fresh and
  // exactly 60 is not.
  return *time <= now && now - *time < options.max_age;
}

// ".<32 hex>.part" or ".models-<32 hex>.part": a name no concurrent run uses.
std::optional<std::string> random_hex() {
  auto hex = runtime_server::secret();
  if (!hex) {
    return std::nullopt;
  }
  return *hex;
}

// Writes a temporary file beside the cache and renames it over the old one, so a concurrent reader
// finds either the old catalogue or the complete new one. Staying in the same folder keeps the
// rename within one file system.
std::error_code store(const fs::path& cache, std::string_view body) {
  std::error_code ec;
  fs::create_directories(cache.parent_path(), ec);
  if (ec) {
    return ec;
  }
  auto hex = random_hex();
  if (!hex) {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  const fs::path temp = cache.string() + "." + *hex + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Closing flushes the buffer, so a full disk may show up only here; the stream is tested
    // afterwards for that reason.
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return std::make_error_code(std::errc::io_error);
    }
  }
  fs::rename(temp, cache, ec);
  if (ec) {
    // A separate code keeps the rename error in `ec` for the caller, which the removal would
    // otherwise overwrite.
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return ec;
}

// Runs `work` on the blocking pool; the caller resumes on its own executor.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> off_loop(asio::any_io_executor blocking, Work work) {
  using Result = std::invoke_result_t<Work&>;
  // The closure owns `work`, but the callers' lambdas capture by reference. Those references hold
  // because the caller stays suspended here, with its locals alive, until the work is done.
  co_return co_await async::spawn_on(
      blocking,
      [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); });
}

asio::awaitable<std::optional<fs::path>> catalog(const Template& t, const fs::path& home,
                                                 const fs::path& run_home, Invocation& invocation,
                                                 const Services& services) {
  // The template must have a catalogue; supply checks this before calling.
  const ModelCatalog& spec = *t.model_catalog;
  const fs::path cache = cache_path(home, spec.url);
  const bool use_cache =
      co_await off_loop(services.blocking, [&] { return fresh(cache, services.options); });
  if (!use_cache) {
    auto body = co_await fetch(services.http, spec.url, services.options.catalog_limit);
    if (!body) {
      warn("cannot fetch the runtime's model catalog",
           {log::field("error", body.error()), log::field("url", spec.url)});
    } else if (auto ec =
                   co_await off_loop(services.blocking, [&] { return store(cache, *body); })) {
      warn("cannot cache the runtime's model catalog", {log::field("error", ec.message())});
    }
  }
  // This step also runs after a failed download or store, so an expired cache still serves.
  // Nothing is placed when no cache file exists or the copy fails, and then the variable is left
  // unset.
  auto placed = co_await off_loop(services.blocking, [&]() -> std::optional<fs::path> {
    std::error_code ec;
    if (!fs::exists(cache, ec)) {
      return std::nullopt;
    }
    return place(cache, run_home, spec);
  });
  if (placed) {
    invocation.env[spec.env] = placed->string();
  }
  co_return placed;
}

// Absent and malformed text both become JSON null. The functions that take the result test for an
// object first, so null acts like an empty document.
json parse_or_null(const std::optional<std::string>& text) {
  if (!text) {
    return nullptr;
  }
  json value = json::parse(*text, nullptr, false);
  return value.is_discarded() ? json(nullptr) : value;
}

// A file in the run home, which the runtime can write: read without following links.
std::optional<std::string> read_in_home(const fs::path& run_home, const fs::path& path,
                                        std::size_t limit) {
  auto text = confined::read(run_home, path, limit);
  return text ? std::optional(std::move(*text)) : std::nullopt;
}

// Returns the names of the key variables that apply to this run and puts the exported values into
// the invocation. Without an export command that is the template's whole list; with one, the list
// is narrowed to the selected providers. The narrowed list is returned even when the export is
// refused or fails.
asio::awaitable<Strings> exported(const Template& t, const fs::path& home, const fs::path& run_home,
                                  Invocation& invocation, const std::optional<std::string>& model,
                                  const std::optional<fs::path>& placed, const Services& services) {
  if (!t.credentials_export) {
    co_return t.key_env;
  }
  const auto& options = services.options;
  // The configuration and the catalogue copy are files of the run home; the catalogue can be
  // large, so it is also parsed off the event loop.
  auto [config, catalogue] = co_await off_loop(services.blocking, [&] {
    json config = nullptr;
    if (t.include_config) {
      if (auto path = runtime_home::inside(run_home, t.include_config->file)) {
        config = parse_or_null(read_in_home(run_home, *path, options.catalog_limit));
      }
    }
    json catalogue =
        placed ? parse_or_null(read_in_home(run_home, *placed, options.catalog_limit)) : nullptr;
    return std::pair{std::move(config), std::move(catalogue)};
  });
  const Strings providers = selected_providers(config, model);
  Strings allowed = allowed_variables(catalogue, providers, t.key_env);
  // With no allowed variable keys_from would drop every key, so the program is not started at all.
  if (allowed.empty()) {
    co_return allowed;
  }
  // The export runs the program outside the sandbox: never one a run could have changed.
  const auto exposed = co_await off_loop(services.blocking, [&] {
    return runtime_files::exposed(invocation.program, runtime_files::places(home, {}));
  });
  // A value here means the program is exposed, which is the case for refusing, not for going on.
  if (exposed) {
    warn("the runtime's saved API keys are not exported",
         {log::field("program", invocation.program),
          log::field("fix", runtime_files::fix(*exposed, t.name))});
    co_return allowed;
  }
  auto run = co_await services.exporter.run(invocation.program, *t.credentials_export,
                                            options.export_timeout, options.export_limit);
  if (run && run->success) {
    // The output is filtered by the same providers and names as above, so a key of an unselected
    // provider does not reach the environment even though the program printed it.
    auto keys = co_await off_loop(
        services.blocking, [&] { return keys_from(run->output, catalogue, providers, allowed); });
    for (auto& [name, key] : keys) {
      invocation.env[name] = std::move(key);
    }
  } else {
    warn("cannot export the runtime's saved API keys", {log::field("program", invocation.program)});
  }
  co_return allowed;
}

// The pointer refers into `catalog` and is valid only while that document lives unchanged. A null
// document, an unknown provider and an `env` that is not an array all give null.
const json* env_list(const json& catalog, const std::string& provider) {
  if (!catalog.is_object()) {
    return nullptr;
  }
  auto entry = catalog.find(provider);
  if (entry == catalog.end() || !entry->is_object()) {
    return nullptr;
  }
  auto env = entry->find("env");
  return env == entry->end() || !env->is_array() ? nullptr : &*env;
}

// The parameter is an unsigned char because the character tests are undefined for negative values.
// "ACME_KEY2" passes; "acme_key" and an empty name do not.
bool upper_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isdigit(c) != 0 || std::isupper(c) != 0 || c == '_';
  });
}

bool contains(const Strings& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Nothing means that no finished process came back. A program that ended badly still gives a
// result, with success false; exported treats the two alike.
asio::awaitable<std::optional<Exported>> HostExporter::run(std::string program, Strings args,
                                                           std::chrono::milliseconds timeout,
                                                           std::size_t limit) {
  auto finished = co_await process::run_to_end(platform::command(std::move(program)).args(args),
                                               std::nullopt, timeout, limit);
  if (!finished) {
    co_return std::nullopt;
  }
  co_return Exported{finished->success, std::move(finished->stdout_text)};
}

// Replaces everything but ASCII letters and digits, so no slash survives and the name stays a
// single file in the cache folder: "a.b/c" becomes "catalog-a_b_c".
fs::path cache_path(const fs::path& home, std::string_view url) {
  std::string name = "catalog-";
  for (unsigned char c : url) {
    name.push_back(std::isalnum(c) != 0 && c < 0x80 ? static_cast<char>(c) : '_');
  }
  return home / "cache" / name;
}

asio::awaitable<std::expected<std::string, std::string>> fetch(const http::Client& http,
                                                               std::string url, std::size_t limit) {
  http::Request request{"GET", std::move(url), {}, std::nullopt, limit};
  auto reply = co_await http.send(std::move(request));
  if (!reply) {
    co_return std::unexpected(reply.error().message);
  }
  // Other statuses go on to the body check. An empty reply fails there, since text that does not
  // parse is not an object.
  if (reply->status >= 400 && reply->status <= 599) {
    co_return std::unexpected(http::status_text(reply->status));
  }
  // Checking before the body is returned keeps an error page or a cut-off reply from replacing a
  // usable cache.
  if (!json::parse(reply->body, nullptr, false).is_object()) {
    co_return std::unexpected("the catalog is not a JSON object");
  }
  co_return std::move(reply->body);
}

std::optional<fs::path> place(const fs::path& cache, const fs::path& run_home,
                              const ModelCatalog& catalog) {
  // Only the last part of the configured name is used, so the copy lands directly in the run home:
  // "conf/models.json" gives "models.json". A name ending in a slash has an empty last part and is
  // refused below.
  const fs::path name = fs::path(catalog.file).filename();
  if (name.empty() || name == "." || name == "..") {
    return std::nullopt;
  }
  const fs::path dest = run_home / name;
  // `temp` stays null until this call has created the file, so a failed open does not remove
  // something that was there before.
  auto fail = [](const fs::path* temp, const std::string& error) -> std::optional<fs::path> {
    if (temp != nullptr) {
      std::error_code ec;
      fs::remove(*temp, ec);
    }
    warn("cannot place the model catalog in the runtime's home", {log::field("error", error)});
    return std::nullopt;
  };
  auto hex = random_hex();
  if (!hex) {
    return fail(nullptr, "no random source");
  }
  const fs::path temp = run_home / (".models-" + *hex + ".part");
  std::ifstream in(cache, std::ios::binary);
  if (!in) {
    return fail(nullptr, "cannot open " + cache.string());
  }
  // O_EXCL makes the open fail if the name exists, even as a link, so the copy cannot be written
  // through something already in the run home.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(nullptr, std::error_code(errno, std::generic_category()).message());
  }
  bool ok = true;
  char buffer[65536];
  // The last short block sets the stream's failure state, yet gcount still reports its bytes. A
  // file of 100000 bytes is written as 65536 and then 34464, after which the loop ends. The inner
  // loop continues after partial writes.
  while (ok && in) {
    in.read(buffer, sizeof buffer);
    std::size_t left = static_cast<std::size_t>(in.gcount());
    const char* at = buffer;
    while (ok && left > 0) {
      const ssize_t n = ::write(fd, at, left);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // A write of zero bytes counts as failure; otherwise `left` would not shrink and the loop
      // could spin forever.
      ok = n > 0;
      at += ok ? n : 0;
      left -= ok ? static_cast<std::size_t>(n) : 0;
    }
  }
  // The input loop also ends on a read error; only reaching the end of the file proves the copy is
  // complete.
  ok = ok && in.eof();
  // close stands on the left so that it runs even after a failure. Its own error counts too, as it
  // may report a delayed write error.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    return fail(&temp, "cannot copy the catalog");
  }
  std::error_code ec;
  // The rename replaces an existing file, or a link itself rather than its target. It fails if the
  // name is a folder, and the temporary copy is then removed.
  fs::rename(temp, dest, ec);
  if (ec) {
    return fail(&temp, ec.message());
  }
  return dest;
}

Strings selected_providers(const json& config, const std::optional<std::string>& model) {
  auto text_at = [&](const char* key) -> std::optional<std::string> {
    if (config.is_object()) {
      auto it = config.find(key);
      if (it != config.end() && it->is_string()) {
        return it->get<std::string>();
      }
    }
    return std::nullopt;
  };
  Strings providers;
  // A model given by the caller takes the place of the configured "model", while "small_model"
  // comes from the configuration in either case. With "acme/big" and "acme/mini" the result is
  // "acme" once.
  for (const auto& candidate : {model ? model : text_at("model"), text_at("small_model")}) {
    if (!candidate) {
      continue;
    }
    const auto slash = candidate->find('/');
    // Both sides of the slash must be non-empty: "big", "/big" and "acme/" are skipped. Only the
    // first slash divides, so "acme/x/y" gives "acme".
    if (slash == std::string::npos || slash == 0 || slash + 1 == candidate->size()) {
      continue;
    }
    std::string provider = candidate->substr(0, slash);
    if (!contains(providers, provider)) {
      providers.push_back(std::move(provider));
    }
  }
  return providers;
}

// Keeps the names that both the catalogue lists for a selected provider and the template permits,
// in provider order. A name shared by two providers appears twice, which does not matter to the
// membership tests here. Without a catalogue the result is empty.
Strings allowed_variables(const json& catalog, const Strings& providers, const Strings& names) {
  Strings allowed;
  for (const auto& provider : providers) {
    if (const json* env = env_list(catalog, provider)) {
      for (const auto& name : *env) {
        if (name.is_string() && contains(names, name.get<std::string>())) {
          allowed.push_back(name.get<std::string>());
        }
      }
    }
  }
  return allowed;
}

// Picks keys out of the exported JSON array. An entry that fails a check is skipped without
// affecting the others, and output that is not an array gives no keys.
std::map<std::string, std::string> keys_from(std::string_view exported, const json& catalog,
                                             const Strings& providers, const Strings& allowed) {
  std::map<std::string, std::string> keys;
  const json entries = json::parse(exported, nullptr, false);
  if (!entries.is_array()) {
    return keys;
  }
  for (const auto& entry : entries) {
    if (!entry.is_object()) {
      continue;
    }
    auto value = entry.find("value");
    auto active = entry.find("active");
    auto id = entry.find("integrationID");
    // `active` must be the JSON value true; the string "true" or the number 1 does not count.
    if (value == entry.end() || !value->is_object() || active == entry.end() ||
        *active != json(true) || id == entry.end() || !id->is_string() ||
        !contains(providers, id->get<std::string>())) {
      continue;
    }
    auto type = value->find("type");
    auto key = value->find("key");
    if (type == value->end() || *type != json("key") || key == value->end() || !key->is_string() ||
        key->get<std::string>().empty()) {
      continue;
    }
    const json* env = env_list(catalog, id->get<std::string>());
    if (env == nullptr || env->empty() || !(*env)[0].is_string()) {
      continue;
    }
    // A key goes to the first variable of its provider's list and to no other. For ["ACME_KEY",
    // "ACME_ALT"] it is stored under ACME_KEY, and dropped if only ACME_ALT is allowed.
    const std::string name = (*env)[0].get<std::string>();
    if (upper_name(name) && contains(allowed, name)) {
      // A later entry for the same variable replaces an earlier one.
      keys[name] = key->get<std::string>();
    }
  }
  return keys;
}

// The paths, model and services are taken by value so that they last across suspensions. The
// template and the invocation are references, so the caller must keep both alive until the
// awaitable finishes.
asio::awaitable<Strings> supply(const Template& t, fs::path home, fs::path run_home,
                                Invocation& invocation, std::optional<std::string> model,
                                Services services) {
  std::optional<fs::path> placed;
  if (t.model_catalog) {
    placed = co_await catalog(t, home, run_home, invocation, services);
  }
  co_return co_await exported(t, home, run_home, invocation, model, placed, services);
}

}  // namespace parlox_client::runtime_keys
