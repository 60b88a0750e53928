/*
 * Plays an exchange between two agents, with the node held in this process and two daemons and an
 * MCP server as child processes. The calls build on each other: `create_homes` writes the homes
 * and registers both agents at the node, `start_daemons` runs a daemon on each home and waits for
 * both connections, and `start_mcp` opens the sender's tool server for `call_tool`. `next_step`
 * and `acknowledged` then watch the traffic at the node. These waits go through `keep_trying`, so
 * a cancellation cuts them short; `stop` ends the processes.
 */
#include "testkit/demo.hpp"

#include <boost/asio/awaitable.hpp>
#include <fstream>
#include <thread>

#include "client/daemon/client.hpp"
#include "client/state/config.hpp"
#include "proto/keys.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/threaded_runtime.hpp"

namespace parlox_testkit::demo {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Parts without a string `text` are skipped: "a", a part with no text and "b" give "a\nb".
std::string joined_text(const json& parts) {
  std::string out;
  if (!parts.is_array()) {
    return out;
  }
  for (const auto& part : parts) {
    if (part.is_object() && part.contains("text") && part["text"].is_string()) {
      out += (out.empty() ? "" : "\n") + part["text"].get<std::string>();
    }
  }
  return out;
}

// A missing or mistyped member reads as empty. `contains` has to come first, because operator[] on
// a const json must not be given an absent key.
std::string text_member(const json& object, const char* name) {
  return object.is_object() && object.contains(name) && object[name].is_string()
             ? object[name].get<std::string>()
             : std::string();
}

// One Agent in a new home, as registration leaves it: config.toml, the key file and the row.
std::expected<std::array<unsigned char, 32>, std::string> make_home(ThreadedRuntime& rt,
                                                                    const Home& home,
                                                                    const fs::path& user,
                                                                    const std::string& config,
                                                                    const std::string& runtime) {
  std::error_code ec;
  fs::create_directories(home.path, ec);
  if (ec) {
    return std::unexpected("cannot create " + home.path.string() + ": " + ec.message());
  }
  fs::permissions(home.path, fs::perms::owner_all, ec);
  std::ofstream(home.path / "config.toml") << config;
  auto settings = parlox_client::config::Settings::parse(config, user);
  if (!settings) {
    return std::unexpected(settings.error().display());
  }
  auto key = parlox_proto::keys::SigningKey::generate();
  if (!key) {
    return std::unexpected("no random source: " + key.error().message());
  }
  std::string failure = rt.run([&]() -> asio::awaitable<std::string> {
    auto client = co_await parlox_client::Client::open(home.path, *settings);
    if (!client) {
      co_return client.error().display();
    }
    // The reason is kept rather than returned at once, so that the store is closed on the failing
    // paths too. The key is saved before the row is added, so a failed save leaves no row naming
    // it.
    std::string why;
    if (auto saved = client->keys().save(*key); !saved) {
      why = saved.error().display();
    } else if (auto added = co_await add_agent(client->store(), home.address, *key, false, runtime);
               !added) {
      why = added.error().display();
    }
    (void)co_await client->store().close();
    co_return why;
  });
  if (!failure.empty()) {
    return std::unexpected(home.address + ": " + failure);
  }
  return key->public_key().bytes();
}

}  // namespace

Scenario::Scenario(Options options) : options_(std::move(options)), node_(kDomain) {
  sender_ = Home{kSender, options_.dir / "alice", options_.dir / "alice" / "logs" / "parloxd.log"};
  // The runtime becomes the start of the address: a value other than `kRuntime`, say "x", gives
  // "x.bob@" followed by `kDomain`.
  const std::string receiver = options_.receiver_runtime == kRuntime
                                   ? std::string(kReceiver)
                                   : options_.receiver_runtime + ".bob@" + kDomain;
  receiver_ = Home{receiver, options_.dir / "bob", options_.dir / "bob" / "logs" / "parloxd.log"};
}

// After an explicit `stop` this one has little to wait for, as each child keeps its status.
Scenario::~Scenario() { stop(); }

// Runs `step` in slices of 100 ms so that `cancelled` is asked between them. The clock is checked
// after the step, so even a limit of zero gives one try, and the last slice may run past the
// limit: with 250 ms and steps that use their whole slice, the third ends at about 300 ms and the
// result is false. Cancellation gives false too, so callers cannot tell the two apart.
bool Scenario::keep_trying(std::chrono::milliseconds limit,
                           const std::function<bool(std::chrono::milliseconds)>& step) const {
  constexpr std::chrono::milliseconds kSlice(100);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cancelled()) {
    if (step(kSlice)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
  }
  return false;
}

std::optional<std::string> Scenario::mcp_line(std::chrono::milliseconds limit) {
  std::optional<std::string> line;
  keep_trying(limit, [&](std::chrono::milliseconds slice) {
    line = mcp_->read_line(slice);
    // The end of output ends the wait too: the server has gone.
    return line.has_value() || mcp_->wait(std::chrono::milliseconds(0)).has_value();
  });
  return line;
}

std::map<std::string, std::string> Scenario::environment() const {
  std::string path;
  for (const auto& dir : options_.path) {
    path += dir.string() + ":";
  }
  // HOME and PATH are set after the copy and so replace the caller's values. With `path` holding
  // /a and /b and `dir` being /t, PATH starts "/a:/b:/t/bin:" and the system directories follow.
  // The child gets this map as its whole environment, so a variable it needs must be in
  // `options_.env`.
  auto env = options_.env;
  env["HOME"] = (options_.dir / "user").string();
  env["PATH"] = path + (options_.dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
  return env;
}

std::expected<void, std::string> Scenario::create_homes() {
  std::error_code ec;
  fs::create_directories(options_.dir / "user", ec);
  fs::create_directories(options_.dir / "bin", ec);
  if (options_.runtime) {
    // Installed as `kRuntime` in `bin`, which comes after the caller's own directories on PATH, so
    // a program of that name in one of those is found first.
    fs::copy_file(*options_.runtime, options_.dir / "bin" / kRuntime,
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
      return std::unexpected("cannot install the runtime program: " + ec.message());
    }
  }
  // The file key store agrees with the "file:" prefix that `add_agent` writes into `key_ref`.
  const std::string config = node_.config_section() + "\n[keys]\nstore = \"file\"\n";
  ThreadedRuntime rt(2);
  for (Home* home : {&sender_, &receiver_}) {
    const bool receiver = home == &receiver_;
    // The receiver's extra config follows the `[keys]` table, so in TOML a bare key at its start
    // would belong to that table.
    auto key = make_home(rt, *home, options_.dir / "user",
                         receiver ? config + options_.receiver_config : config,
                         receiver ? options_.receiver_runtime : std::string(kRuntime));
    if (!key) {
      return std::unexpected(key.error());
    }
    home->public_key = *key;
    node_.add_agent(home->address, *key);
  }
  // Granted once the node knows both agents, and for this one pair order only: receiver first,
  // then sender.
  node_.grant(receiver_.address, sender_.address, "L1");
  return {};
}

std::expected<void, std::string> Scenario::start_daemons() {
  for (const Home* home : {&sender_, &receiver_}) {
    std::error_code ec;
    fs::create_directories(home->log.parent_path(), ec);
    auto child = ChildProcess::start(
        ChildProcess::Spawn{options_.parlox,
                            {"--home", home->path.string(), "daemon", "--until-stdin-closes"},
                            environment(),
                            home->log});
    if (!child) {
      return std::unexpected(child.error());
    }
    // Stored before the wait, so that a daemon that fails to start still belongs to `daemons_` and
    // is ended by `stop`. The reference is taken after the push and must not be used past the next
    // one, which may move the elements.
    daemons_.push_back(std::move(*child));
    auto& daemon = daemons_.back();
    const bool started = keep_trying(options_.limit, [&](std::chrono::milliseconds slice) {
      return daemon.logged("parloxd 已启动", slice) || daemon.wait(slice).has_value();
    });
    // The wait above also ends when the daemon exits, so its end is checked again here: one that
    // logged its start and then exited counts as failed.
    if (!started || daemon.wait(std::chrono::milliseconds(0))) {
      return std::unexpected("the daemon of " + home->address + " did not start:\n" +
                             daemons_.back().err());
    }
  }
  // A logged start does not yet mean a connection. Both links are tested in one predicate, so they
  // must be up at the same moment.
  const bool online = keep_trying(options_.limit, [&](std::chrono::milliseconds slice) {
    return node_.ws().wait_for(
        [&] {
          return node_.ws().connected(sender_.address) && node_.ws().connected(receiver_.address);
        },
        slice);
  });
  if (!online) {
    return std::unexpected("the daemons did not both connect to the node");
  }
  return {};
}

std::expected<json, std::string> Scenario::start_mcp() {
  auto child = ChildProcess::start(
      ChildProcess::Spawn{options_.parlox,
                          {"--home", sender_.path.string(), "mcp", "--agent", sender_.address},
                          environment(),
                          options_.dir / "mcp.log",
                          true});
  if (!child) {
    return std::unexpected(child.error());
  }
  // Kept before the handshake, so that `stop` and `mcp_err` reach the server even when initialize
  // fails.
  mcp_.emplace(std::move(*child));
  // The handshake and the tool calls draw from one counter, so a late reply cannot match a newer
  // request.
  const int id = next_id_++;
  const json initialize = {{"jsonrpc", "2.0"},
                           {"id", id},
                           {"method", "initialize"},
                           {"params",
                            {{"protocolVersion", "2025-06-18"},
                             {"capabilities", json::object()},
                             {"clientInfo", {{"name", "parlox-demo"}, {"version", "1"}}}}}};
  if (!mcp_->write_input(initialize.dump() + "\n")) {
    return std::unexpected("parlox mcp does not read its input:\n" + mcp_->err());
  }
  for (;;) {
    // The limit starts afresh for each line here, whereas `call_tool` holds one deadline over all
    // the lines it reads.
    auto line = mcp_line(options_.limit);
    if (!line) {
      return std::unexpected("parlox mcp did not answer initialize:\n" + mcp_->err());
    }
    // With exceptions off, a line that is not JSON becomes a discarded value, fails `is_object`
    // and is passed over. A notification has no id, compares as null and is passed over too.
    json reply = json::parse(*line, nullptr, false);
    if (reply.is_object() && reply.value("id", json()) == json(id)) {
      if (!reply.contains("result")) {
        return std::unexpected("parlox mcp refused initialize: " + *line);
      }
      // MCP expects this notification after the initialize result and before ordinary requests, so
      // it goes out before the caller can use `call_tool`.
      mcp_->write_input(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                        "\n");
      return reply["result"];
    }
  }
}

std::expected<json, std::string> Scenario::call_tool(const std::string& name, const json& arguments,
                                                     std::chrono::milliseconds limit) {
  if (!mcp_) {
    return std::unexpected("parlox mcp is not running");
  }
  const int id = next_id_++;
  const json call = {{"jsonrpc", "2.0"},
                     {"id", id},
                     {"method", "tools/call"},
                     {"params", {{"name", name}, {"arguments", arguments}}}};
  if (!mcp_->write_input(call.dump() + "\n")) {
    return std::unexpected("parlox mcp does not read its input:\n" + mcp_->err());
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Lines for other ids use up the same deadline. Once it has passed, the negative rest is
    // raised to zero, and `mcp_line` still makes one try of up to 100 ms.
    auto line = mcp_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) {
      return std::unexpected(name + " got no answer:\n" + mcp_->err());
    }
    json reply = json::parse(*line, nullptr, false);
    if (!reply.is_object() || reply.value("id", json()) != json(id)) {
      continue;
    }
    const json result = reply.value("result", json());
    // A reply without a result object is a protocol error, reported with the raw line; a tool that
    // ran and failed has a result with `isError`, and its text parts become the message.
    if (!result.is_object()) {
      return std::unexpected(name + " failed: " + *line);
    }
    if (result.value("isError", false)) {
      const json content = result.value("content", json::array());
      return std::unexpected(name + ": " + joined_text(content));
    }
    return result.value("structuredContent", json());
  }
}

// The caller owns `cursor` and passes it back on each call to get the following step. Messages of
// other tasks are stepped over for good, so each task followed needs a cursor of its own.
std::optional<Step> Scenario::next_step(const std::string& task_id, std::size_t& cursor) {
  std::optional<Step> found;
  keep_trying(options_.limit, [&](std::chrono::milliseconds slice) {
    return node_.ws().wait_for(
        [&] {
          const auto relayed = node_.ws().relayed();
          // The increment still runs after a match, and then `found` ends the loop, leaving
          // `cursor` just past the match. With another task's message at 0 and ours at 1, a start
          // at 0 returns message 1 and leaves 2. A repeated call of the predicate then changes
          // nothing.
          for (; cursor < relayed.size() && !found; ++cursor) {
            const auto& r = relayed[cursor];
            json envelope = json::parse(r.envelope, nullptr, false);
            const json body = envelope.is_object() ? envelope.value("body", json()) : json();
            // The task message carries the id itself, in the envelope; the later ones refer to it
            // through `task_id` in the body.
            const bool ours = r.type == "task" ? text_member(envelope, "id") == task_id
                                               : text_member(body, "task_id") == task_id;
            if (!ours) {
              continue;
            }
            found = Step{r.type,
                         text_member(body, "state"),
                         text_member(body, "reason"),
                         joined_text(body.value("parts", json())),
                         body.is_object() ? body.value("usage", json()) : json(),
                         r.from,
                         r.to,
                         r.seq,
                         envelope};
          }
          return found.has_value();
        },
        slice);
  });
  return found;
}

bool Scenario::acknowledged(const std::string& address, std::int64_t seq) {
  return keep_trying(options_.limit, [&](std::chrono::milliseconds slice) {
    // A higher acknowledgement counts as well: waiting for 5 is met by 7.
    return node_.ws().wait_for([&] { return node_.ws().acked(address) >= seq; }, slice);
  });
}

std::string Scenario::mcp_err() const { return mcp_ ? mcp_->err() : std::string(); }

std::vector<int> Scenario::stop() {
  // The server is stopped but `mcp_` stays set, so `mcp_err` can still read its error output
  // afterwards.
  if (mcp_) {
    mcp_->stop(std::chrono::seconds(10));
  }
  std::vector<int> statuses;
  // Every input is closed before the first wait, so the daemons wind down side by side: two that
  // take 6 s each are done in about 6 s, not 12.
  for (auto& daemon : daemons_) {
    daemon.close_input();
  }
  for (auto& daemon : daemons_) {
    statuses.push_back(daemon.stop(std::chrono::seconds(10)));
  }
  // Filled up to two entries for daemons that never started: a single one that exited with 0 gives
  // {0, -1}.
  while (statuses.size() < 2) {
    statuses.push_back(-1);
  }
  return statuses;
}

}  // namespace parlox_testkit::demo
