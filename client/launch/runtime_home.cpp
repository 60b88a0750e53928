/*
 * Builds the private home of one run, keeps its login copies in step with the owner's files, and
 * takes it apart again at the end. `prepare` runs its steps in a fixed order, each filling `env`
 * and recording what it made in a `RuntimeHome`; that object's destructor calls `finish`, so an
 * early return on failure undoes the recorded work. Between the two, `Seeded::sync` compares both
 * sides of each login file and moves changes across. Runs sharing a home also share one `Lent`,
 * whose counts decide who writes a copy and who deletes it.
 */
#include "client/launch/runtime_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "client/launch/model_keys.hpp"
#include "client/launch/runtime_server.hpp"
#include "client/state/confined.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "client/state/terminal_text.hpp"
#include "client/state/write_fully.hpp"
#include "runtime/renewal.hpp"
#include "runtime/run_home.hpp"

namespace parlox_client::runtime_home {
namespace {

namespace ic = parlox_runtime::include_config;
namespace rh = parlox_runtime::run_home;
using parlox_runtime::template_::McpDelivery;

constexpr std::string_view kModule = "parlox_client::runtime_home";

error::Error failed(const std::error_code& ec) {
  return error::Error::invalid("cannot prepare the runtime's home: " + ec.message());
}

// Has to be called straight after the failing system call, since a later call may overwrite
// `errno`.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A path ending in a slash yields an empty last component and an absolute path starts with its
// root; both are refused here together with "." and "..", so a joined name cannot climb out of its
// base.
bool plain(const fs::path& component) {
  return !component.empty() && component != "." && component != ".." &&
         component != component.root_path();
}

// The last component of `name`, when it is a plain one.
std::optional<fs::path> last_component(std::string_view name) {
  // "a/b" gives "b", while "a/", "/" and "a/.." give nothing, because their last component is
  // empty or "..".
  fs::path last = fs::path(name).filename();
  if (!plain(last)) {
    return std::nullopt;
  }
  return last;
}

error::Error failed(const confined::Failure& failure) { return failed(failure.error); }

void add_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) {
    list.push_back(std::move(value));
  }
}

// A path that does not resolve and a file that cannot be read both count as an empty
// configuration, so an owner without one does not stop the run.
std::string read_or_empty(std::string_view owner_path) {
  auto path = model_keys::expand(owner_path);
  if (!path) {
    return {};
  }
  return platform::read_file(*path).value_or(std::string());
}

// The run can replace any folder of its home with a link: the daemon's folders on the way are
// made anew instead of followed.
std::expected<void, error::Error> write_in_home(const fs::path& run_home, const fs::path& path,
                                                std::string_view bytes) {
  if (auto written = confined::write(run_home, path, bytes, confined::Make::kRepair); !written) {
    return std::unexpected(failed(written.error()));
  }
  return {};
}

// The gateway directory of a hermes run: "/tmp/vm-<secret>", made alone with mode 0700.
std::expected<void, error::Error> make_gateway(RuntimeHome& home, const fs::path& run_home,
                                               Env& env) {
  auto secret = runtime_server::secret();
  if (!secret) {
    return std::unexpected(secret.error());
  }
  const fs::path dir = fs::path("/tmp") / ("vm-" + *secret);
  // `mkdir` fails when the name exists in any form, even as a link, so a directory made by
  // somebody else is never adopted.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return std::unexpected(failed(last_error()));
  }
  // Recorded before the path is resolved: if `real_path` fails, `finish` still finds the directory
  // and removes it.
  home.gateway = dir;
  auto canonical = platform::real_path(dir);
  if (!canonical) {
    return std::unexpected(failed(canonical.error()));
  }
  // From here on the resolved path is used everywhere, so the variable, the writable list and the
  // socket list agree even where /tmp is itself a link.
  home.gateway = *canonical;
  env["XDG_RUNTIME_DIR"] = canonical->string();
  home.writable.push_back(canonical->string());
  home.socket_dirs = {run_home, *canonical};
  return {};
}

std::expected<void, error::Error> seed(RuntimeHome& home, const Template& t,
                                       const fs::path& run_home, Lent& lent) {
  for (const auto& s : seeds(t.seeds, run_home)) {
    auto bytes = platform::read_file(s.source);
    // An owner file that cannot be read is no error: the run simply starts without that login.
    if (!bytes) {
      continue;
    }
    // The lambda runs only for the first holder, and under the mutex of `Lent`; a second run
    // borrowing the same copy waits until it is written and then only raises the count.
    auto borrowed = lent.borrow(s.copy, [&]() -> std::expected<void, std::error_code> {
      if (auto w = confined::write(run_home, s.copy, *bytes, confined::Make::kRepair); !w) {
        return std::unexpected(w.error().error);
      }
      return {};
    });
    if (!borrowed) {
      return std::unexpected(failed(borrowed.error()));
    }
    // Added only after the borrow succeeded, so `finish` gives back exactly what was counted. The
    // owner's bytes just read become the baseline that `sync` measures later changes against.
    home.seeded.push_back(
        Seeded{s.source, s.copy, *bytes, std::nullopt, s.write_back, run_home, s.renewal});
  }
  return {};
}

// True only for a symbolic link. The stored text is compared first, which also works when the
// target does not exist; otherwise both sides are resolved, so two spellings of one directory
// still match.
bool same_target(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) {
    return false;
  }
  const fs::path current = fs::read_symlink(link, ec);
  if (ec) {
    return false;
  }
  if (current == target) {
    return true;
  }
  auto a = platform::real_path(link);
  auto b = platform::real_path(target);
  return a && b && *a == *b;
}

std::expected<void, error::Error> make_links(const Template& t, const fs::path& run_home) {
  for (const auto& link : t.links) {
    auto target = model_keys::expand(link.target);
    auto name = last_component(link.name);
    if (!target || !name) {
      continue;
    }
    const fs::path at = run_home / *name;
    // A link that is already right is left alone, so that it does not vanish for a moment under
    // another run using the same home.
    if (same_target(at, *target)) {
      continue;
    }
    // Whatever else has the name must go first, because creating a link fails on an existing
    // entry. When the target is not a directory no link follows, and an outdated one is thereby
    // gone.
    if (auto removed = confined::remove(run_home, *name); !removed) {
      return std::unexpected(failed(removed.error()));
    }
    std::error_code ec;
    if (fs::is_directory(*target, ec)) {
      fs::create_directory_symlink(*target, at, ec);
      if (ec) {
        return std::unexpected(failed(ec));
      }
    }
  }
  return {};
}

std::expected<void, error::Error> touch(const Template& t, const fs::path& run_home) {
  for (const auto& name : t.empty_files) {
    auto last = last_component(name);
    if (!last) {
      continue;
    }
    auto made = confined::write_new(run_home, *last, "", confined::Make::kNone);
    // A file that already exists keeps its contents and counts as success. These files are not
    // added to `created`, so they outlive the run.
    if (!made && made.error().error != std::errc::file_exists) {
      return std::unexpected(failed(made.error()));
    }
  }
  return {};
}

// The derived YAML configuration, the dotenv file beside it and their hosts.
std::expected<void, error::Error> derive(RuntimeHome& home, const Template& t,
                                         const fs::path& run_home, const Env& env,
                                         const parlox_runtime::mcp::Servers* servers) {
  std::string owner_yaml;
  std::string taken;
  // This part comes first because the sections found here also decide what the dotenv file gets;
  // without a home configuration `taken` stays empty.
  if (t.home_config) {
    owner_yaml = read_or_empty(t.home_config->user_file);
    taken = rh::taken_sections(owner_yaml, t.home_config->keys);
    for (auto& host : rh::url_hosts(t.url_keys, taken)) {
      add_unique(home.hosts, std::move(host));
    }
  }
  if (t.env_file) {
    auto dest = inside(run_home, t.env_file->file);
    auto source = model_keys::expand(t.env_file->user_file);
    // An unresolved path is turned into an error like a failed read, so the one test below covers
    // both; without an owner's dotenv file none is derived.
    auto owner_env = source ? platform::read_file(*source)
                            : std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (dest && owner_env) {
      if (auto w = write_in_home(run_home, *dest, rh::derived_env(*t.env_file, *owner_env, taken));
          !w) {
        return w;
      }
      home.created.push_back(*dest);
    }
  }
  if (t.home_config) {
    if (auto name = last_component(t.home_config->file)) {
      const parlox_runtime::mcp::Servers none;
      // `env` already carries the home variable and any gateway directory set by the earlier
      // steps. A null `servers` is passed on as an empty set, and a failure text is returned as it
      // is, without the usual prefix.
      auto text = rh::derived_config(t, owner_yaml, env, servers ? *servers : none);
      if (!text) {
        return std::unexpected(error::Error::invalid(text.error()));
      }
      if (auto w = write_in_home(run_home, *name, *text); !w) {
        return w;
      }
      home.created.push_back(run_home / *name);
    }
  }
  return {};
}

// The owner's JSON configuration of an included file: the named file, or the same name with
// "c" appended when only that exists; parsed leniently.
std::optional<ic::json> owner_config(const ic::IncludeConfig& config) {
  auto path = model_keys::expand(config.user_file);
  if (!path) {
    return std::nullopt;
  }
  std::error_code ec;
  // For example, "settings.json" is replaced by "settings.jsonc" only if the first is not a
  // regular file and the second is. If neither exists, the read below fails and the result is
  // empty.
  if (!fs::is_regular_file(*path, ec) && path->string().ends_with(".json")) {
    fs::path other = path->string() + "c";
    if (fs::is_regular_file(other, ec)) {
      path = other;
    }
  }
  auto text = platform::read_file(*path);
  return text ? ic::parse_lenient(*text) : std::nullopt;
}

std::expected<void, error::Error> include(RuntimeHome& home, const Template& t,
                                          const fs::path& run_home, Env& env,
                                          const parlox_runtime::mcp::Servers* servers,
                                          const ic::Run& run, const ic::ProviderKeys& keys) {
  const auto& config = *t.include_config;
  // When the file name does not resolve, the whole step is skipped, including the directories, the
  // variables and the preload script.
  auto file = inside(run_home, config.file);
  if (!file) {
    return {};
  }
  auto user = owner_config(config);
  // The host lookup gets an empty object when the owner has no readable configuration, whereas
  // `render` below is given the missing value itself.
  for (auto& host : config.model_hosts(user ? *user : ic::json::object(), run.model)) {
    home.hosts.push_back(std::move(host));
  }
  // The servers go into this file only when the template delivers them through the runtime's own
  // configuration; otherwise `render` sees null.
  const bool own = servers != nullptr && t.mcp_delivery == McpDelivery::kOwnConfig;
  const auto value = config.render(user, run, own ? servers : nullptr, keys);
  if (auto w = write_in_home(run_home, *file, ic::file_text(value)); !w) {
    return w;
  }
  home.created.push_back(*file);
  if (config.config_env) {
    env[*config.config_env] = file->string();
  }
  for (const auto& [variable, dir_name] : config.dirs) {
    auto last = last_component(dir_name);
    if (!last) {
      continue;
    }
    if (auto made = confined::open_dir(run_home, *last, confined::Make::kRepair); !made) {
      return std::unexpected(failed(made.error()));
    }
    env[variable] = (run_home / *last).string();
  }
  if (config.preload) {
    const fs::path script = run_home / "parlox-preload.cjs";
    // The expected size is also the read limit. The script is written only when it is missing,
    // unreadable or different, and it is not listed in `created`, so later runs of the home find
    // it in place.
    auto current = confined::read(run_home, script, config.preload->size());
    if (!current || *current != *config.preload) {
      if (auto w = write_in_home(run_home, script, *config.preload); !w) {
        return w;
      }
    }
    // Node loads a module named by `--require` before the program's main script. The assignment
    // replaces any value `env` held for this variable.
    env["NODE_OPTIONS"] = "--require " + script.string();
  }
  return {};
}

std::expected<void, error::Error> home_files(const Template& t, const fs::path& run_home,
                                             const ic::Run& run) {
  if (t.home_files.empty()) {
    return {};
  }
  // Resolved paths are preferred for the content, and the given ones serve when resolving fails.
  auto canonical = platform::real_path(run.workspace);
  const std::string cwd = canonical ? canonical->string() : run.workspace;
  auto real_home = platform::real_path(run_home);
  const std::string home = real_home ? real_home->string() : run_home.string();
  for (const auto& file : t.home_files) {
    auto path = inside(run_home, file.path);
    if (!path) {
      continue;
    }
    const std::string content = rh::home_file_content(file, cwd, home);
    // Files that already hold the wanted content are not rewritten. They are not recorded for
    // removal either, so they stay in the home between runs.
    if (auto current = confined::read(run_home, *path, content.size());
        current && *current == content) {
      continue;
    }
    if (auto w = write_in_home(run_home, *path, content); !w) {
      return w;
    }
  }
  return {};
}

}  // namespace

void Lent::give_back(const fs::path& run_home, const fs::path& copy) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(copy);
  // With two holders the count drops to one and the file stays; with one holder, or an unknown
  // copy, the code goes on to delete it. The deletion happens under the lock, so a concurrent
  // `borrow` cannot write a fresh copy that is then removed.
  if (it != counts_.end() && it->second >= 2) {
    --it->second;
    return;
  }
  if (it != counts_.end()) {
    counts_.erase(it);
  }
  (void)confined::remove(run_home, copy);
}

std::size_t Lent::count(const fs::path& copy) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(copy);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<fs::path> inside(const fs::path& base, std::string_view name) {
  if (name.empty()) {
    return std::nullopt;
  }
  const fs::path rel(name);
  // "a/b" becomes base/a/b, "../x" and "/etc/x" both become base/x, and "a/" gives nothing. The
  // check looks at the text only; links on disk are left to the `confined` calls.
  if (std::all_of(rel.begin(), rel.end(), plain) && !name.ends_with('/')) {
    return base / rel;
  }
  auto last = last_component(name);
  if (!last) {
    return std::nullopt;
  }
  return base / *last;
}

// `seed` and `clear_stale` both take their paths from here, so a copy lent by one run is looked
// for under the same name when cleaning up. Entries that do not resolve are dropped silently.
std::vector<SeedPath> seeds(const std::vector<parlox_runtime::template_::Seed>& list,
                            const fs::path& run_home) {
  std::vector<SeedPath> out;
  for (const auto& s : list) {
    auto source = model_keys::expand(s.from);
    auto copy = inside(run_home, s.to);
    if (source && copy) {
      out.push_back(SeedPath{*source, *copy, s.sync_back, s.renewal});
    }
  }
  return out;
}

std::expected<void, std::error_code> replace(const fs::path& path, std::string_view bytes) {
  auto written = confined::write(path.parent_path(), path.filename(), bytes, confined::Make::kNone);
  if (!written) {
    return std::unexpected(written.error().error);
  }
  return {};
}

namespace {

// The log fields naming `seeded`'s run, then `more`.
std::vector<log::Field> fields(const Seeded& seeded, std::vector<log::Field> more) {
  std::vector<log::Field> out;
  for (const auto& [key, value] :
       {std::pair{"agent", &seeded.label.agent}, std::pair{"task", &seeded.label.task},
        std::pair{"peer", &seeded.label.peer}}) {
    if (!value->empty()) {
      out.push_back(log::field(key, *value));
    }
  }
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return out;
}

}  // namespace

// `baseline` is the owner's text as last reconciled, and `taken` the copy whose renewal it already
// includes. Say both files hold A and the run changes its copy to B: the first call stores (A, B)
// in `pending`, the second merges B into the owner's file as A2 and sets `baseline` to A2 and
// `taken` to B. The third finds exactly that state and stops.
void Seeded::sync(bool final) {
  if (copy_refused) {
    return;
  }
  auto owner_text = platform::read_file(owner);
  auto copy_text = confined::read(home, copy, kMaxLoginFile);
  if (!copy_text && copy_text.error().refused) {
    // The run put it there and may keep it there: once is enough to say so.
    copy_refused = true;
    log::event(spdlog::level::warn, kModule,
               "the runtime's login copy is not a plain file; it was not read",
               fields(*this, {log::field("file", copy.string()),
                              log::field("error", copy_text.error().error.message())}));
  }
  if (!owner_text || !copy_text) {
    return;
  }
  // Equal sides settle everything, even when both changed to the same text, and the shared text
  // becomes the new baseline.
  if (*owner_text == *copy_text) {
    baseline = *owner_text;
    pending.reset();
    return;
  }
  // An empty file may be one caught between truncation and writing; copying it over would wipe the
  // login on the other side.
  if (owner_text->empty() || copy_text->empty()) {
    return;
  }
  // The owner's file holds what this copy renewed and no more: nothing is left to do.
  if (*owner_text == baseline && taken == *copy_text) {
    pending.reset();
    return;
  }
  auto pair = std::pair{*owner_text, *copy_text};
  // A file caught halfway through a write gives a different pair on the next call, so the wait
  // starts again. The final call cannot wait for another one and acts on what it sees.
  if (!final && pending != pair) {
    pending = std::move(pair);
    return;
  }
  pending.reset();
  const fs::path* from = nullptr;
  const fs::path* to = nullptr;
  const std::string* content = nullptr;
  std::optional<std::string> renewed;
  // A changed owner's file takes precedence over the copy; the branches after this one run only
  // when the copy alone differs.
  if (*owner_text != baseline) {
    // Another run sharing this copy wrote its renewal back: the copy holds what the owner's file
    // took of it, and the runtime's own members beside it stay.
    if (write_back) {
      // A successful result holding nothing means the owner's file lacks no renewed member, so
      // both texts are accepted as they are and nothing is written.
      if (auto took = parlox_runtime::renewal::take(renewal, *owner_text, *copy_text);
          took && !*took) {
        baseline = *owner_text;
        taken = *copy_text;
        return;
      }
    }
    // The warning is only for a real conflict. If the copy still equals the baseline, or its
    // renewal was already taken, overwriting it loses nothing of the login.
    if (*copy_text != baseline && taken != *copy_text) {
      log::event(spdlog::level::warn, kModule,
                 "the runtime's login file changed on both sides during a task; the owner's copy "
                 "was kept",
                 fields(*this, {log::field("file", owner.string())}));
    }
    from = &owner, to = &copy, content = &*owner_text;
  } else if (!write_back) {
    return;
  } else {
    // There are three outcomes: an error for a copy that is no renewal, an empty value when no
    // renewable member differs, and otherwise the full new text for the owner's file.
    auto took = parlox_runtime::renewal::take(renewal, *owner_text, *copy_text);
    if (!took) {
      // Member names only: the values are secrets.
      if (!std::exchange(renewal_refused, true)) {
        const auto& why = took.error();
        log::event(spdlog::level::warn, kModule,
                   "the runtime's login copy is not a renewal of the owner's login; it was not "
                   "written back",
                   fields(*this, {log::field("file", owner.string()),
                                  log::field("member", why.member.empty()
                                                           ? std::string("(file)")
                                                           : terminal_text::flatten(why.member)),
                                  log::field("reason", why.reason)}));
      }
      return;
    }
    if (!*took) {
      // Nothing a renewal changes differs: the rest of the copy is the run's own business.
      taken = *copy_text;
      return;
    }
    renewed = std::move(**took);
    from = &copy, to = &owner, content = &*renewed;
  }
  // The copy lives in the run home: no folder on the way to it is followed or made.
  std::expected<void, std::error_code> written;
  if (to == &copy) {
    if (auto w = confined::write(home, copy, *content, confined::Make::kNone); !w) {
      written = std::unexpected(w.error().error);
    }
  } else {
    written = replace(*to, *content);
  }
  // `baseline` and `taken` keep their old values here, so later calls see the same difference and
  // try again.
  if (!written) {
    log::event(spdlog::level::err, kModule,
               "the runtime renewed its login but the other copy of the login file could not be "
               "updated; the runtime may need to be logged in again",
               fields(*this, {log::field("error", written.error().message()),
                              log::field("file", to->string())}));
    return;
  }
  log::event(spdlog::level::info, kModule,
             "the runtime renewed its login; the other copy of the login file was updated",
             fields(*this, {log::field("from", from->string()), log::field("to", to->string())}));
  // In both directions the text just written is what the owner's file now holds. After a write to
  // the owner, the copy may still differ in its other members, so its text is remembered in
  // `taken`; after a write to the copy, both sides are equal and nothing needs remembering.
  baseline = *content;
  taken = to == &owner ? std::optional<std::string>(*copy_text) : std::nullopt;
}

// The members that `finish` acts on are explicitly emptied in the source, so its destructor
// removes nothing. This matters most for `gateway`, since a moved-from optional still counts as
// holding a value.
RuntimeHome::RuntimeHome(RuntimeHome&& other) noexcept
    : writable(std::move(other.writable)),
      hosts(std::move(other.hosts)),
      socket_dirs(std::move(other.socket_dirs)),
      seeded(std::exchange(other.seeded, {})),
      created(std::exchange(other.created, {})),
      run_home(std::move(other.run_home)),
      gateway(std::exchange(other.gateway, std::nullopt)),
      lent_(std::move(other.lent_)) {}

RuntimeHome& RuntimeHome::operator=(RuntimeHome&& other) noexcept {
  if (this != &other) {
    // What this object holds must be given back before the members are overwritten, while
    // `run_home` and `lent_` still belong to it. The test above keeps a self-assignment from
    // tearing down its own home.
    finish();
    writable = std::move(other.writable);
    hosts = std::move(other.hosts);
    socket_dirs = std::move(other.socket_dirs);
    seeded = std::exchange(other.seeded, {});
    created = std::exchange(other.created, {});
    run_home = std::move(other.run_home);
    gateway = std::exchange(other.gateway, std::nullopt);
    lent_ = std::move(other.lent_);
  }
  return *this;
}

// Reaches only the files already seeded, so it has to come after `prepare`.
void RuntimeHome::label(const RunLabel& who) {
  for (auto& s : seeded) {
    s.label = who;
  }
}

void RuntimeHome::finish() {
  // The run could write all of these: nothing on the way to them is followed.
  if (auto dir = std::exchange(gateway, std::nullopt)) {
    (void)confined::remove(dir->parent_path(), dir->filename());
  }
  // Each list is swapped for an empty one before it is walked, which is what makes a second call
  // do nothing.
  for (const auto& path : std::exchange(created, {})) {
    (void)confined::remove(run_home, path);
  }
  for (auto& s : std::exchange(seeded, {})) {
    // The last sync must come before the copy is given back, because giving it back may delete the
    // file and with it a renewal not yet saved.
    s.sync(true);
    // An object built without a `Lent` has no count to consult and deletes the copy directly.
    if (lent_) {
      lent_->give_back(s.home, s.copy);
    } else {
      (void)confined::remove(s.home, s.copy);
    }
  }
}

std::expected<RuntimeHome, error::Error> prepare(const Template& t, const fs::path& run_home,
                                                 Env& env,
                                                 const parlox_runtime::mcp::Servers* servers,
                                                 const ic::Run& run, const ic::ProviderKeys& keys,
                                                 std::shared_ptr<Lent> lent) {
  // Without a shared `Lent` the run gets its own, so its copies are written at the start and
  // deleted at the end regardless of other runs.
  if (!lent) {
    lent = std::make_shared<Lent>();
  }
  RuntimeHome home(lent);
  home.run_home = run_home;
  for (const auto& dir : t.home_dirs) {
    if (auto path = inside(run_home, dir)) {
      home.writable.push_back(path->string());
    }
  }
  // A template without a home variable gets only its writable paths: nothing is created on disk
  // and `env` is left untouched.
  if (!t.config_home_env) {
    return home;
  }
  // The folder has to exist before the steps, as some of them write into it without making missing
  // folders.
  if (auto made = create_private_dir(run_home); !made) {
    return std::unexpected(failed(made.error()));
  }
  env[*t.config_home_env] = platform::utf8_lossy(run_home.string());
  home.writable.push_back(platform::utf8_lossy(run_home.string()));
  // Starts out as success, and each later step runs only while it still is, so the first failure
  // skips the rest and is the one returned.
  std::expected<void, error::Error> step;
  if (t.name == "hermes") {
    step = make_gateway(home, run_home, env);
  }
  if (step) {
    step = seed(home, t, run_home, *lent);
  }
  if (step) {
    step = make_links(t, run_home);
  }
  if (step) {
    step = touch(t, run_home);
  }
  if (step) {
    step = derive(home, t, run_home, env, servers);
  }
  if (step && t.include_config) {
    step = include(home, t, run_home, env, servers, run, keys);
  }
  if (step) {
    step = home_files(t, run_home, run);
  }
  // Returning destroys `home`, which removes the recorded files and gives back the copies.
  // Variables already put into `env` stay there.
  if (!step) {
    return std::unexpected(step.error());
  }
  return home;
}

// Deletes without asking `Lent` for live holders, so it must not be called while a run is using
// this home.
void clear_stale(const Template& t, const fs::path& run_home) {
  std::vector<fs::path> paths;
  for (const auto& s : seeds(t.seeds, run_home)) {
    paths.push_back(s.copy);
  }
  // Sections the template lacks become null pointers and are skipped in the loop.
  for (const std::string* name :
       {t.home_config ? &t.home_config->file : nullptr, t.env_file ? &t.env_file->file : nullptr,
        t.include_config ? &t.include_config->file : nullptr}) {
    if (name != nullptr) {
      if (auto path = inside(run_home, *name)) {
        paths.push_back(*path);
      }
    }
  }
  for (const auto& path : paths) {
    // Logs only when something was really deleted; an absent file and a failed removal both pass
    // silently, and the loop goes on to the next path.
    if (auto removed = confined::remove(run_home, path); removed && *removed) {
      log::event(spdlog::level::warn, kModule,
                 "removed a file with the runtime's credentials left behind by an earlier run",
                 {log::field("file", path.string())});
    }
  }
}

}  // namespace parlox_client::runtime_home
