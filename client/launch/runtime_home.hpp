// A run's private runtime home: the directory an agent runtime sees as its configuration home
// instead of the owner's own. It is built from the runtime's template, lent copies of the
// owner's login files (shared by the concurrent runs of one home and kept in step with the
// owner's files), given the configuration files derived from the owner's ones, and stripped of
// everything that carries credentials when the run ends.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "client/state/error.hpp"
#include "runtime/include_config.hpp"
#include "runtime/mcp.hpp"
#include "runtime/template.hpp"

namespace parlox_client::runtime_home {

namespace fs = std::filesystem;
using parlox_runtime::template_::Env;
using parlox_runtime::template_::Template;

// The live runs holding each lent login copy: the first run to lend a file writes the copy,
// the last to give it back deletes it. The daemon keeps one for all its run homes.
class Lent {
 public:
  // Counts one more run holding `copy`; the first one writes it with `write` first, and a
  // failed write leaves no count behind and is returned.
  template <typename Write>
  std::expected<void, std::error_code> borrow(const fs::path& copy, Write&& write) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = counts_.try_emplace(copy, 0);
    if (it->second == 0) {
      if (auto written = write(); !written) {
        counts_.erase(it);
        return written;
      }
    }
    ++it->second;
    return {};
  }
  // One run fewer holds `copy`; the last one (or one the map does not know) deletes the file,
  // found below `run_home` without following a link.
  void give_back(const fs::path& run_home, const fs::path& copy);
  std::size_t count(const fs::path& copy) const;

 private:
  mutable std::mutex mutex_;
  std::map<fs::path, std::size_t> counts_;
};

// Login copies larger than this are not believed to be login files and are never synced.
inline constexpr std::size_t kMaxLoginFile = 1 << 20;

// Who a run is, named in the log of its login files; empty parts are left out.
struct RunLabel {
  std::string agent;
  std::string task;
  std::string peer;
};

// One owner login file lent to one run.
struct Seeded {
  fs::path owner;  // the owner's file
  fs::path copy;   // its copy inside the run home
  std::string baseline;
  std::optional<std::pair<std::string, std::string>> pending;  // (owner, copy) seen once
  bool write_back = false;
  fs::path home;  // the run home: below it the copy is read without following any link
  parlox_runtime::template_::Renewal renewal = {};  // what of the copy a renewal may change
  RunLabel label = {};
  bool copy_refused = false;     // the copy was not a plain file: it is not looked at again
  bool renewal_refused = false;  // a copy unlike the owner's login was refused (and logged)
  std::optional<std::string> taken = std::nullopt;  // the copy whose renewal the owner's file holds

  // Reconciles the owner's file and the copy. A difference is acted on when two calls in a row
  // see the same pair of contents, or at once with `final`; the owner's side wins. With
  // `write_back`, a copy the run changed gives the owner's file only what `renewal` names
  // (`parlox_runtime::renewal::take`): the owner's file keeps every other member, and a copy
  // that is no renewal of the owner's login is refused, logged once per run. A copy that is a
  // link, not a regular file or too large is refused and logged, and not read again during the
  // run. Unreadable or empty sides are left alone. Never fails.
  void sync(bool final);
};

class RuntimeHome {
 public:
  RuntimeHome() = default;
  explicit RuntimeHome(std::shared_ptr<Lent> lent) : lent_(std::move(lent)) {}
  RuntimeHome(RuntimeHome&& other) noexcept;
  RuntimeHome& operator=(RuntimeHome&& other) noexcept;
  RuntimeHome(const RuntimeHome&) = delete;
  RuntimeHome& operator=(const RuntimeHome&) = delete;
  ~RuntimeHome() { finish(); }

  // Gives everything back: removes the gateway directory and every created file, makes the
  // final sync of each lent copy and returns it to `Lent`. Never fails; a second call does
  // nothing.
  void finish();

  // Names the run in the log of each lent login file.
  void label(const RunLabel& who);

  std::vector<std::string> writable;  // the run's extra writable paths ("~/" allowed)
  std::vector<std::string> hosts;     // extra egress hosts ("host" or "host:port")
  std::vector<fs::path> socket_dirs;  // directories where the run may bind Unix sockets
  std::vector<Seeded> seeded;
  std::vector<fs::path> created;  // removed by finish
  fs::path run_home;              // the folder `created` lies in
  std::optional<fs::path> gateway;

 private:
  std::shared_ptr<Lent> lent_;
};

// Prepares the run home `run_home` for one run of `t`: sets the template's home variable (and
// the other variables of its configuration) in `env`, seeds the owner's login files, makes the
// links, empty files, derived and rendered configuration files and home files. `servers` is
// the run's MCP servers (null for a run without them); `keys` the saved provider keys.
// Fails with "cannot prepare the runtime's home: {}" or "Hermes requires a private gateway
// port"; what was made until then is given back.
[[nodiscard]] std::expected<RuntimeHome, error::Error> prepare(
    const Template& t, const fs::path& run_home, Env& env,
    const parlox_runtime::mcp::Servers* servers, const parlox_runtime::include_config::Run& run,
    const parlox_runtime::include_config::ProviderKeys& keys, std::shared_ptr<Lent> lent);

// Removes what a crashed earlier run left in `run_home`: the seeded copies and the derived
// and rendered configuration files, each removal logged. Never fails.
void clear_stale(const Template& t, const fs::path& run_home);

// (source, copy, write-back) of each seed whose source and name resolve.
struct SeedPath {
  fs::path source;
  fs::path copy;
  bool write_back = false;
  parlox_runtime::template_::Renewal renewal = {};
};
std::vector<SeedPath> seeds(const std::vector<parlox_runtime::template_::Seed>& list,
                            const fs::path& run_home);

// `base` joined with `name` when every component of `name` is plain, else with its last
// component when that is plain, else nothing: the result never leaves `base`.
std::optional<fs::path> inside(const fs::path& base, std::string_view name);

// Replaces `path` through "<stem>.parlox-partial" next to it (`confined::write` in its folder,
// which must exist); the temporary file is removed when that fails.
[[nodiscard]] std::expected<void, std::error_code> replace(const fs::path& path,
                                                           std::string_view bytes);

}  // namespace parlox_client::runtime_home
