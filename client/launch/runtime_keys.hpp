// What a confined run cannot fetch for itself, supplied from outside the sandbox: the
// runtime's model catalogue (downloaded at most once a day per address into the home's cache
// and copied into the run home) and the API keys the owner saved in the runtime's own
// credential store (exported by the runtime's program on the host), limited to the providers
// the run's configuration selects. It also decides which API-key variables of the daemon's own
// environment the run may see.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/link/http_client.hpp"
#include "runtime/template.hpp"

namespace parlox_client::runtime_keys {

namespace fs = std::filesystem;
using nlohmann::json;
using parlox_runtime::template_::Invocation;
using parlox_runtime::template_::ModelCatalog;
using parlox_runtime::template_::Strings;
using parlox_runtime::template_::Template;

// What the key export printed and whether it succeeded (exit 0 within its time).
struct Exported {
  bool success = false;
  std::string output;
};

// Runs the runtime's key export on the host. Tests put a double in its place.
class Exporter {
 public:
  virtual ~Exporter() = default;
  // Runs `program` with `args` unconfined (the daemon's own environment and working
  // directory), standard input empty, for at most `timeout`, keeping at most `limit` bytes of
  // standard output; nothing when it cannot be started.
  virtual boost::asio::awaitable<std::optional<Exported>> run(std::string program, Strings args,
                                                              std::chrono::milliseconds timeout,
                                                              std::size_t limit) = 0;
};

// The export as a child process of the daemon: the time limit ends its whole process group,
// and its output is cut at the limit while it is read, the rest drained so that the program
// never blocks on a full pipe.
class HostExporter final : public Exporter {
 public:
  boost::asio::awaitable<std::optional<Exported>> run(std::string program, Strings args,
                                                      std::chrono::milliseconds timeout,
                                                      std::size_t limit) override;
};

struct SupplyOptions {
  std::chrono::seconds max_age{86400};  // a cached catalogue younger than this is used
  std::chrono::milliseconds export_timeout{30'000};
  std::size_t export_limit = 8 * 1024 * 1024;
  std::size_t catalog_limit = 64 * 1024 * 1024;  // largest catalogue read
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// The outside services `supply` uses.
struct Services {
  const http::Client& http;  // its request time limit bounds the download (30 s by default)
  Exporter& exporter;
  // Where the file work (cache, run home, configuration) runs: a blocking pool, never an
  // event-loop thread.
  boost::asio::any_io_executor blocking;
  SupplyOptions options = {};
};

// Supplies one run, after its run home was prepared: places the catalogue and sets its
// variable in `invocation.env`, exports the saved keys of the selected providers into it. The
// export runs the program on the host, so a program whose files a run of the program home
// `home` could have written (runtime_files.hpp) exports nothing.
// Returns the API-key variables the run may take over from the daemon's environment. Never
// fails: every problem is logged and leaves the run without the missing piece.
boost::asio::awaitable<Strings> supply(const Template& t, fs::path home, fs::path run_home,
                                       Invocation& invocation, std::optional<std::string> model,
                                       Services services);

// "<home>/cache/catalog-<url with every character but ASCII letters and digits as '_'>".
fs::path cache_path(const fs::path& home, std::string_view url);

// The catalogue at `url`: a body that is a JSON object, else an error text.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch(const http::Client& http,
                                                                      std::string url,
                                                                      std::size_t limit);

// Copies the cached catalogue into the run home under the catalogue's file name, through a
// randomly named temporary file; the placed path, or nothing (logged).
std::optional<fs::path> place(const fs::path& cache, const fs::path& run_home,
                              const ModelCatalog& catalog);

// The providers of the run's model (`model`, else the configuration's "model") and of the
// configuration's "small_model": the text before a "/" that is neither first nor last.
Strings selected_providers(const json& config, const std::optional<std::string>& model);

// The catalogue's "env" names of each provider that are among `names`, in order.
Strings allowed_variables(const json& catalog, const Strings& providers, const Strings& names);

// Variable -> key of each active exported "key" entry of a selected provider whose catalogue
// variable (the first "env" name, upper case) is allowed.
std::map<std::string, std::string> keys_from(std::string_view exported, const json& catalog,
                                             const Strings& providers, const Strings& allowed);

}  // namespace parlox_client::runtime_keys
