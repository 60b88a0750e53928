/*
 * Prints what a machine's owner asks about Agents and peers: the state of the local Agents, the
 * key changes waiting for confirmation, and all Agents the owner has. status and manage_peers open
 * the home, run their coroutines through run_on, flush the output and close the store, whatever
 * the outcome. What the daemon recorded about runtimes is read from files in the home and used
 * when its socket is listening. list_all_agents asks the owner's API and compares the answer with
 * the kids stored locally, opening the home just for those.
 */
#include "cli/local/status.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <system_error>

#include "cli/daemon_holder.hpp"
#include "cli/explain.hpp"
#include "cli/helpers.hpp"
#include "cli/join/runtime.hpp"
#include "cli/local/home.hpp"
#include "cli/owned_agents.hpp"
#include "client/link/peers.hpp"
#include "client/state/config_links.hpp"
#include "client/state/mailbox.hpp"
#include "client/state/platform.hpp"
#include "client/tasks/confined_check.hpp"
#include "client/tasks/health.hpp"
#include "proto/brand.hpp"
#include "proto/time.hpp"

namespace parlox {
namespace {

namespace fs = std::filesystem;
using parlox_proto::brand::current;

// agent_lines reads the result by the column name "count(*)", so an alias here has to be changed
// there too.
constexpr std::string_view kPendingCount =
    "SELECT count(*) FROM outbox WHERE agent = ? AND status = 'pending'";
// A pending_kid marks a peer that showed another key. Sorting by peer first puts the Agents that
// know the same peer next to each other; list_peers reads these columns by name.
constexpr std::string_view kPendingKeys =
    "SELECT agent, peer, kid, pending_kid, pending_since FROM peers "
    "WHERE pending_kid IS NOT NULL ORDER BY peer, agent";

using Step = boost::asio::awaitable<std::expected<void, std::string>>;

// Closes the store and hands `outcome` back unchanged, so a failed close does not hide the result
// of the command.
Outcome close(Runtime runtime, parlox_client::store::Store& store, Outcome outcome) {
  auto closed = local::run_on(runtime, [](parlox_client::store::Store s) -> Step {
    co_await s.close();
    co_return std::expected<void, std::string>();
  }(store));
  (void)closed;  // nothing is left to lose once the command's work is done
  return outcome;
}

using Findings = std::map<std::string, parlox_client::tasks::ConfinedFinding>;
using Problems = std::map<std::string, parlox_client::tasks::RuntimeProblem>;

// What the running daemon keeps about each Agent in <home>/<folder>, read by `read`, by Agent.
template <class Map, class Read>
Map kept_by_agent(const fs::path& home, std::string_view folder, Read read) {
  // A missing folder makes `it` the end iterator and gives an empty map; an error on the way ends
  // the loop with what was read so far. The file name is taken as the Agent's address, and a file
  // `read` gets nothing from is left out.
  Map out;
  std::error_code ec;
  for (fs::directory_iterator it(home / folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string agent = it->path().filename().string();
    if (auto kept = read(home, agent)) {
      out.emplace(agent, std::move(*kept));
    }
  }
  return out;
}

// The read folders that config.toml names now for `runtime`, as a finding records them.
std::vector<std::string> read_dirs(const parlox_client::config::Settings& settings,
                                   const std::string& runtime) {
  // The order of config.toml is kept, because agent_lines compares this list with the recorded one
  // element by element. A runtime without an entry gives an empty list.
  std::vector<std::string> out;
  if (const auto dirs = settings.runtime_read_dirs.find(runtime);
      dirs != settings.runtime_read_dirs.end()) {
    for (const fs::path& dir : dirs->second) {
      out.push_back(dir.string());
    }
  }
  return out;
}

// Prints one line for each Agent and, when its runtime cannot take tasks, a second one with the
// reason. All counts are gathered before the first line, so a database error leaves no
// half-printed list.
Step agent_lines(local::Home& home, std::FILE* out, const Findings& findings,
                 const Problems& problems) {
  auto agents = co_await home.store.agents();
  if (!agents) {
    co_return std::unexpected(agents.error().display());
  }
  if (agents->empty()) {
    fmt::print(out, "本机还没有注册任何 Agent。用 {} agent add 注册一个。\n", current().cli);
    co_return std::expected<void, std::string>();
  }
  // Every Agent's counts in one job and one read transaction: a trip to the store's thread and
  // a fresh check of the journal per statement would cost more than the statements.
  struct Counts {
    std::int64_t unread = 0;
    std::int64_t pending = 0;
  };
  using parlox_client::error::Error;
  // A query that gives no row counts as 0; a failed query or column read is passed on as an error.
  const auto count = [](parlox_client::store::Connection& c, std::string_view sql,
                        const std::string& agent,
                        std::string_view column) -> std::expected<std::int64_t, Error> {
    auto row = c.query_optional(sql, {agent});
    if (!row) {
      return std::unexpected(row.error());
    }
    return *row ? (*row)->get<std::int64_t>(column) : std::expected<std::int64_t, Error>(0);
  };
  std::expected<std::vector<Counts>, Error> counts = std::vector<Counts>();
  {
    // The inner block gives the connection back as soon as the counting is done, before anything
    // is printed.
    auto lease = co_await home.store.acquire();
    if (!lease) {
      co_return std::unexpected(lease.error().display());
    }
    counts = co_await lease->call(
        [&](parlox_client::store::Connection& c) -> std::expected<std::vector<Counts>, Error> {
          // The reads share one snapshot, so a message arriving in between cannot show up in the
          // figures of one Agent and be absent from another's.
          if (auto begun = c.execute("BEGIN"); !begun) {
            return std::unexpected(begun.error());
          }
          std::vector<Counts> all;
          for (const auto& agent : *agents) {
            auto unread = count(c, parlox_client::mailbox::kUnreadSummary[0], agent.address, "n");
            auto pending = count(c, kPendingCount, agent.address, "count(*)");
            // The transaction must end before the connection goes back. The rollback's own result
            // is dropped so that the error reported is the one that stopped the counting.
            if (!unread || !pending) {
              (void)c.execute("ROLLBACK");
              return std::unexpected(!unread ? unread.error() : pending.error());
            }
            // Pushed in the order of `agents`, which is what lets the printing loop below use one
            // index for both lists.
            all.push_back({*unread, *pending});
          }
          (void)c.execute("COMMIT");
          return all;
        });
  }
  if (!counts) {
    co_return std::unexpected(counts.error().display());
  }
  for (std::size_t i = 0; i < agents->size(); ++i) {
    const auto& agent = (*agents)[i];
    fmt::print(out, "{}  运行时 {}  未读 {}  待发 {}{}{}\n", agent.address, agent.runtime,
               (*counts)[i].unread, (*counts)[i].pending, agent.paused ? "  已暂停" : "",
               agent.outbound_only ? "  仅发起" : "");
    // A sandbox finding takes precedence over a standing health problem, so an Agent gets at most
    // one reason. Both maps are empty when the daemon is not running.
    if (const auto found = findings.find(agent.address); found != findings.end()) {
      const std::string runtime = owner::plain(found->second.runtime);
      // Three cases, tested in this order: a read folder was refused; the folders in config.toml
      // differ from those the finding was made with; or nothing has changed since. If the finding
      // recorded no folders and config.toml now lists /opt/x, the lists differ and the owner is
      // told to restart the daemon, not to add a folder again.
      if (found->second.refused) {
        fmt::print(out,
                   "  运行时 {} 接不了任务：只读文件夹 {} 没有通过本机的安全检查（路径上有任务"
                   "能换掉的链接，或者它是、包含或位于私密文件夹），改好之后自动恢复\n",
                   runtime, owner::plain(*found->second.refused));
      } else if (found->second.read_dirs != read_dirs(home.settings, found->second.runtime)) {
        fmt::print(out,
                   "  运行时 {} 在沙箱里启动不了，接不了任务；config.toml 的 [runtime.{}] "
                   "read_dirs 改过了，重启 {} 之后才用得上\n",
                   runtime, runtime, current().daemon());
      } else {
        // The configuration is still the one that failed, so the advice names the program whose
        // folder has to be added.
        fmt::print(out,
                   "  运行时 {} 在沙箱里启动不了，接不了任务：把它安装所在的文件夹加进 "
                   "config.toml 的 [runtime.{}] read_dirs（程序 {}）\n",
                   runtime, runtime, owner::plain(found->second.program));
      }
    } else if (const auto problem = problems.find(agent.address); problem != problems.end()) {
      fmt::print(out, "  运行时 {} {}，接不了任务\n", owner::plain(agent.runtime),
                 join::unusable_reason(problem->second.code, problem->second.fix));
    }
  }
  co_return std::expected<void, std::string>();
}

// The configured folders a run would meet a link on the way to, each with what to write in its
// place: a workspace like that fails every task, and nothing else tells the owner why.
void linked_lines(const parlox_client::config::Settings& settings, std::FILE* out) {
  namespace links = parlox_client::config_links;
  // The user's home is needed both to find the links and to write the paths. Without it these
  // lines are left out and the command still succeeds.
  auto user_home = owner::user_home();
  if (!user_home) {
    return;
  }
  for (const links::Linked& l : links::find(settings, *user_home)) {
    const std::string path = owner::plain(links::written(l.path, *user_home));
    const std::string real = owner::plain(links::written(l.real, *user_home));
    if (l.kind == links::Linked::Kind::kWorkspace) {
      fmt::print(out,
                 "工作区 {} 的路径 {} 经过链接，任务在里面都不会执行：把 config.toml 里的它改写成"
                 "它真正的位置 {}\n",
                 owner::plain(l.owner), path, real);
    } else {
      fmt::print(out,
                 "运行时 {} 的 read_dirs 里 {} 经过链接：把 config.toml 里的它改写成它真正的位置 "
                 "{}\n",
                 owner::plain(l.owner), path, real);
    }
  }
}

// Prints each waiting key change with the command that confirms it. An empty result is a normal
// answer, not an error.
Step list_peers(local::Home& home, std::FILE* out) {
  auto rows = co_await home.store.query(kPendingKeys);
  if (!rows) {
    co_return std::unexpected(rows.error().display());
  }
  if (rows->empty()) {
    fmt::print(out, "没有等待确认的公钥变更。\n");
    co_return std::expected<void, std::string>();
  }
  for (const auto& row : *rows) {
    // Each read gives a value or an error, and all of them are checked before the first is
    // dereferenced.
    auto agent = row.get<std::string>("agent");
    auto peer = row.get<std::string>("peer");
    auto kid = row.get<std::string>("kid");
    auto pending_kid = row.get<std::string>("pending_kid");
    auto since = row.get<std::int64_t>("pending_since");
    // Going over pointers avoids copying the four strings; `since` has another type and is checked
    // on its own.
    for (const auto* failed : {&agent, &peer, &kid, &pending_kid}) {
      if (!*failed) {
        co_return std::unexpected(failed->error().display());
      }
    }
    if (!since) {
      co_return std::unexpected(since.error().display());
    }
    // The cast would turn a negative value into a huge one, -1 into 18446744073709551615, so it is
    // caught first. A time that is negative or cannot be represented prints as an empty text and
    // the change is still listed.
    const auto at =
        *since < 0 ? std::nullopt
                   : parlox_proto::time::Timestamp::from_millis(static_cast<std::uint64_t>(*since));
    fmt::print(out,
               "{}（{} 的联系人）出示了另一把公钥\n  原来的 kid：{}\n  新的 kid：  {}\n"
               "  最早见于：  {}\n  向对方的 Owner 核实之后确认：{} peer trust {} --kid {}\n",
               *peer, *agent, *kid, *pending_kid, at ? at->to_string() : std::string(),
               current().cli, *peer, *pending_kid);
  }
  co_return std::expected<void, std::string>();
}

// `args` is taken by value because a coroutine keeps its parameters in its frame, so it does not
// depend on the caller's object. `agents` holds the Agents for which the key was accepted; an
// empty list is reported as an error, since the command then changed nothing.
Step trust_update(local::Home& home, peer_command::Trust args, std::FILE* out) {
  auto agents = co_await parlox_client::peers::trust_pending(home.store, args.address, args.kid);
  if (!agents) {
    co_return std::unexpected(agents.error().display());
  }
  if (agents->empty()) {
    co_return std::unexpected(
        fmt::format("{} 没有等待确认的公钥 {}。用 {} peer list 查看当前等待确认的变更",
                    args.address, args.kid, current().cli));
  }
  fmt::print(out,
             "已信任 {} 的新公钥 {}（{}）。\n"
             "此前因为公钥变更而被拒绝的任务不会自动重做，需要对方重新发送。\n",
             args.address, args.kid, fmt::join(*agents, "、"));
  co_return std::expected<void, std::string>();
}

// A plain function and not a coroutine: the confirmation waits on the calling thread, so it holds
// up no runtime thread. The store is not touched until the owner agrees.
Outcome trust(local::Home& home, const peer_command::Trust& args, std::FILE* out, Runtime runtime,
              const confirm::Options& dialog) {
  auto allowed =
      confirm::allow(fmt::format("信任 {} 的新公钥 {}？\n之后它可以继续以原来的等级让你的 Agent "
                                 "干活。只有向对方的 Owner 核实过才应当同意。",
                                 args.address, args.kid),
                     dialog);
  // An error means that the question could not be settled. A refusal is an answer, so it prints a
  // line and returns success without a change.
  if (!allowed) {
    return std::unexpected(allowed.error());
  }
  if (!*allowed) {
    fmt::print(out, "没有信任。\n");
    return {};
  }
  return local::run_on(runtime, trust_update(home, args, out));
}

// Fills `kids` with address and kid of each local Agent. The caller's map is written through a
// reference, which holds because run_on blocks until this is done.
Step read_local_kids(const fs::path& home, std::map<std::string, std::string>& kids) {
  auto opened = co_await local::open(home);
  if (!opened) {
    co_return std::unexpected(opened.error());
  }
  auto agents = co_await opened->store.agents();
  // Closed before the result is looked at, so that the failure path closes the store as well.
  co_await opened->store.close();
  if (!agents) {
    co_return std::unexpected(agents.error().display());
  }
  for (const auto& agent : *agents) {
    kids.emplace(agent.address, agent.kid);
  }
  co_return std::expected<void, std::string>();
}

// A Step carries no value, so the list goes out through `owned`, which is left as it was on
// failure. The client is a parameter by value and lives in the coroutine's frame during the
// request.
Step fetch_owned(parlox_client::owner_api::OwnerApi client,
                 std::vector<agents::OwnedAgent>& owned) {
  auto listed = co_await agents::owned_agents(client);
  if (!listed) {
    co_return std::unexpected(owner::explain(std::move(listed.error())));
  }
  owned = std::move(*listed);
  co_return std::expected<void, std::string>();
}

}  // namespace

Outcome status(const fs::path& home, std::FILE* out, Runtime runtime) {
  auto opened = local::run_on(runtime, local::open(home));
  if (!opened) {
    return std::unexpected(opened.error());
  }
  // Decides three things below: whether the recorded findings count, whether the health problems
  // do, and what the last line says about the daemon.
  const bool up = parlox_client::platform::socket_listening(local::daemon_socket(opened->dir));
  // A finding is the running daemon's; one a stopped daemon left says nothing now.
  // The runtimes the daemon found starting on this machine but not in the sandbox, and why it
  // found others unable to take tasks.
  const Findings findings =
      up ? kept_by_agent<Findings>(opened->dir, "confinement", parlox_client::tasks::read_finding)
         : Findings{};
  const Problems problems =
      up ? kept_by_agent<Problems>(opened->dir, "health", parlox_client::tasks::standing_problem)
         : Problems{};
  auto lines = local::run_on(runtime, agent_lines(*opened, out, findings, problems));
  // When the Agents could not be read, the link and daemon lines are skipped and the error is
  // returned once the store is closed.
  if (lines) {
    linked_lines(opened->settings, out);
    fmt::print(
        out, "{}：{}\n", current().daemon(),
        up ? "正在运行" + holder_note(parlox_client::daemon::holder(opened->dir)) : "没有运行");
  }
  std::fflush(out);
  return close(runtime, opened->store, std::move(lines));
}

Outcome manage_peers(const fs::path& home, const PeerCommand& command, std::FILE* out,
                     Runtime runtime, const confirm::Options& dialog) {
  auto opened = local::run_on(runtime, local::open(home));
  if (!opened) {
    return std::unexpected(opened.error());
  }
  Outcome outcome;
  // Anything other than Trust lists the waiting keys, so a new alternative of PeerCommand would
  // end up there unless it gets a branch of its own.
  if (const auto* args = std::get_if<peer_command::Trust>(&command)) {
    outcome = trust(*opened, *args, out, runtime, dialog);
  } else {
    outcome = local::run_on(runtime, list_peers(*opened, out));
  }
  std::fflush(out);
  return close(runtime, opened->store, std::move(outcome));
}

Outcome list_all_agents(const fs::path& home, std::FILE* out, Runtime runtime) {
  // Reads the settings alone, because local::open would create the directory and state.db.
  auto read = settings(home);
  if (!read) {
    return std::unexpected(read.error());
  }
  // address -> kid of the Agents on this machine. A home without state.db has none, and
  // none is created; any failure to look at the file counts as no file.
  std::map<std::string, std::string> local_kids;
  std::error_code ec;
  const auto state_db = fs::status(home / "state.db", ec);
  if (!ec && fs::exists(state_db)) {
    // Once state.db exists, failing to read it ends the command; going on would show local Agents
    // without their mark.
    if (auto read_kids = local::run_on(runtime, read_local_kids(home, local_kids)); !read_kids) {
      return read_kids;
    }
  }
  auto client = owner::api(home, *read, true);
  if (!client) {
    return std::unexpected(client.error());
  }
  std::vector<agents::OwnedAgent> owned;
  // The whole list is fetched before the first line is printed, so a failed request leaves no
  // partial output.
  if (auto fetched = local::run_on(runtime, fetch_owned(*client, owned)); !fetched) {
    return fetched;
  }
  if (owned.empty()) {
    fmt::print(out, "你名下还没有 Agent。用 {} setup 接入一个。\n", current().cli);
  }
  for (const auto& agent : owned) {
    std::string_view mark;
    // An Agent with no local entry gets no mark. If the API gives no kid or the same one as stored
    // here, it is marked as on this machine. If it gives k2 while k1 is stored, the local copy is
    // marked as no longer valid.
    if (const auto here = local_kids.find(agent.address); here != local_kids.end()) {
      mark = !agent.kid || *agent.kid == here->second ? "  本机" : "  本机上的那一份已经失效";
    }
    fmt::print(out, "{}  运行时 {}  {}{}\n", owner::plain(agent.address),
               owner::plain(agent.runtime), agent.describe(), mark);
  }
  std::fflush(out);
  return {};
}

}  // namespace parlox
