/*
 * Turns the text of config.toml into a checked `Settings`. `Settings::parse` has `read_raw`
 * produce raw records, then hands agents, workspaces, the single sections and runtimes, in that
 * order, to the resolve functions. Those convert texts such as "L2", "30m" or "~/src" into typed
 * values and fill in defaults. The first failed check ends the whole parse, so the order of the
 * checks decides which of several mistakes the user is told about. Results are built in local
 * objects, so a failure never hands out a half-filled record.
 */
#include "client/state/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "client/state/config_raw.hpp"
#include "client/state/platform.hpp"
#include "proto/address.hpp"

namespace parlox_client::config {
namespace {

using error::Error;

Error bad(std::string_view message) {
  return Error::invalid(fmt::format("config.toml: {}", message));
}

// "L0" to "L4", nothing else.
std::optional<std::uint8_t> level(std::string_view text) {
  // The length test comes first and makes both index reads valid, even for empty text. "L3" gives
  // '3' - '0' = 3, while "l3", "L5" and "L10" give nothing.
  if (text.size() != 2 || text[0] != 'L' || text[1] < '0' || text[1] > '4') {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(text[1] - '0');
}

// Spelled out as ASCII ranges, so the answer doesn't depend on the locale and the bytes of a
// multi-byte UTF-8 character fail.
bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Emptiness needs its own test because `all_of` is true for an empty range. The limit of 64 counts
// bytes.
bool workspace_name(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::ranges::all_of(s, [](char c) {
    return name_char(c) || c == '.' || c == '-' || c == '_';
  });
}

bool mcp_server_name(std::string_view s) {
  return !s.empty() && s.size() <= 32 &&
         std::ranges::all_of(s, [](char c) { return name_char(c) || c == '_' || c == '-'; }) &&
         s != "parlox" && s != "vemo" && s != "browser";
}

// The first character may not be a digit, so "A1" passes and "1A" fails. A reserved name is
// refused only on an exact, case-sensitive match.
bool env_name(std::string_view s) {
  static constexpr std::array<std::string_view, 8> kReserved = {
      "HOME", "TMP", "TEMP", "TMPDIR", "USERPROFILE", "CODEX_HOME", "PARLOX_HOME", "VEMO_HOME"};
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) {
    return false;
  }
  return std::ranges::all_of(s, [](char c) { return name_char(c) || c == '_'; }) &&
         std::ranges::find(kReserved, s) == kReserved.end();
}

// A contact with a '*' must be "*.<namespace>@<domain>": "xx.<rest>" a valid agent address.
bool contact_pattern(std::string_view c) {
  // A contact without '*' is accepted here without looking at its form; only patterns are checked.
  if (c.find('*') == std::string_view::npos) {
    return true;
  }
  return c.size() > 1 && c.starts_with("*.") &&
         parlox_proto::address::Address::parse(fmt::format("xx.{}", c.substr(2))).has_value();
}

// Whether the text holds a C0 or C1 control character or DEL.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain `char` may be signed. Without the cast, bytes from 0x80 up could be negative and would
    // count as below 0x20.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      return true;
    }
    // U+0080..U+009F are encoded C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      // The bound on `i + 1` covers a text that ends in a lone C2. C2 A0, the no-break space, lies
      // just above the range and passes.
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        return true;
      }
    }
  }
  return false;
}

std::expected<WakeOnText, Error> resolve_wake(const RawWake& raw) {
  WakeOnText w;
  if (raw.level) {
    const auto l = level(*raw.level);
    if (!l) {
      return std::unexpected(bad("wake_on_text level must be L0–L4"));
    }
    w.level = *l;
  }
  // "L0" is a valid level text, so it gets past the check above and must be refused here. An
  // absent level keeps the default of 1 and passes.
  if (w.level == 0) {
    return std::unexpected(bad("wake_on_text level must be L1, L2, L3 or L4"));
  }
  w.workspace = raw.workspace;
  w.max_hop = raw.max_hop.value_or(0);
  return w;
}

// A map entry is written only for a setting the peer really has, so a missing key means that
// nothing was configured. On failure `out` may already hold earlier peers; `resolve_agent` then
// drops it.
std::expected<void, Error> resolve_peers(const RawAgent& raw, AgentSettings& out) {
  for (const auto& [peer, p] : raw.peer) {
    if (p.wake_on_text) {
      auto w = resolve_wake(*p.wake_on_text);
      if (!w) {
        return std::unexpected(w.error());
      }
      out.wake_on_text[peer] = *w;
    }
    if (p.on_peer_change) {
      if (*p.on_peer_change == "notify") {
        out.on_peer_change[peer] = OnPeerChange::Notify;
      } else if (*p.on_peer_change == "pause") {
        out.on_peer_change[peer] = OnPeerChange::Pause;
      } else {
        return std::unexpected(bad("on_peer_change must be notify or pause"));
      }
    }
  }
  return {};
}

// Checks the metering fields against one another and copies them to `out` only once all of them
// have passed.
std::expected<void, Error> resolve_metering(const RawAgent& raw, AgentSettings& out) {
  if (raw.model && !parlox_runtime::template_::plain_setting(*raw.model)) {
    return std::unexpected(
        bad(fmt::format("model of agent {} is not a plain model name", raw.address)));
  }
  if (raw.usage_validation) {
    if (auto valid = raw.usage_validation->validate(); !valid) {
      return std::unexpected(valid.error());  // passed on without the prefix
    }
    if (!raw.model) {
      return std::unexpected(bad("usage_validation requires an explicit model"));
    }
  }
  // The budget is validated together with the model, which may be absent at this point. It also
  // excludes `usage_validation` and is tied to one runtime by exact text.
  if (raw.model_call_budget) {
    auto valid = raw.model_call_budget->validate(raw.model);
    if (!valid) {
      return std::unexpected(valid.error());  // passed on without the prefix
    }
    if (raw.usage_validation || raw.runtime != "metered-api") {
      return std::unexpected(
          bad("model_call_budget requires runtime=metered-api and cannot be combined with "
              "usage_validation"));
    }
  }
  out.usage_validation = raw.usage_validation;
  out.model_call_budget = raw.model_call_budget;
  out.runtime = raw.runtime;
  out.model = raw.model;
  return {};
}

// An absent text keeps `into`'s default; an invalid one fails with `message`.
std::expected<void, Error> resolve_duration(const std::optional<std::string>& text, Duration& into,
                                            std::string_view message) {
  if (!text) {
    return {};
  }
  const auto d = duration(*text);
  if (!d) {
    return std::unexpected(bad(message));
  }
  into = *d;
  return {};
}

std::expected<AgentSettings, Error> resolve_agent(const RawAgent& raw) {
  AgentSettings a;
  if (auto r = resolve_peers(raw, a); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = resolve_metering(raw, a); !r) {
    return std::unexpected(r.error());
  }
  // L0 is allowed here, unlike for `wake_on_text`. An absent text keeps the default of 1.
  if (raw.max_level) {
    const auto l = level(*raw.max_level);
    if (!l) {
      return std::unexpected(bad("max_level must be L0–L4"));
    }
    a.max_level = *l;
  }
  // A configured 0 is raised to 1, whereas a `queue_limit` of 0 stays 0. The fallbacks given to
  // `value_or` override the initialisers in `AgentSettings`, so a changed default must be changed
  // in both places.
  a.max_concurrency = std::max<std::uint64_t>(raw.max_concurrency.value_or(1), 1);
  a.queue_limit = raw.queue_limit.value_or(20);
  // Each row ties a raw text to its destination and its error message. The pointers refer to `raw`
  // and `a`, which both outlive the loop below.
  const std::array<std::tuple<const std::optional<std::string>*, Duration*, std::string_view>, 3>
      durations{{
          {&raw.default_timeout, &a.default_timeout,
           "default_timeout must look like 30m, 90s or 2h"},
          {&raw.input_timeout, &a.input_timeout, "input_timeout must look like 30m, 90s or 2h"},
          {&raw.session_idle_release, &a.session_idle_release,
           "session_idle_release must look like 30d, 12h or 90s"},
      }};
  a.default_max_turns = raw.default_max_turns.value_or(30);
  for (const auto& [text, into, message] : durations) {
    if (auto r = resolve_duration(*text, *into, message); !r) {
      return std::unexpected(r.error());
    }
  }
  return a;
}

// Returns the read directories followed by the write directories in one list, one entry for each
// input. `resolve_workspace` relies on this order and count to separate them again.
std::expected<std::vector<std::filesystem::path>, Error> trusted_dirs(
    const RawWorkspace& raw, const std::filesystem::path& user_home) {
  std::vector<std::filesystem::path> dirs;
  for (const Texts* list : {&raw.trusted_read_dirs, &raw.trusted_write_dirs}) {
    for (const std::string& d : *list) {
      std::filesystem::path p = expand(d, user_home);
      // The absolute test runs on the expanded path, so "~/src" passes when `user_home` is
      // absolute, while "src" and "~bob/src" fail. The control character test looks at the text as
      // the user wrote it.
      if (!p.is_absolute() || has_control(d)) {
        return std::unexpected(bad(fmt::format(
            "workspace {} trusted paths must be absolute paths or start with ~/", raw.name)));
      }
      dirs.push_back(std::move(p));
    }
  }
  return dirs;
}

std::expected<Workspace, Error> resolve_workspace(const RawWorkspace& raw,
                                                  const std::filesystem::path& user_home) {
  // This check goes first because the later messages print the name as it is. Only here, where it
  // may hold arbitrary bytes, is it quoted.
  if (!workspace_name(raw.name)) {
    return std::unexpected(
        bad(fmt::format("workspace name {} is not valid", platform::debug_quoted(raw.name))));
  }
  if (!std::ranges::all_of(raw.contacts, contact_pattern)) {
    return std::unexpected(bad(fmt::format(
        "workspace {} has a contact pattern that is not `*.<namespace>@<domain>`", raw.name)));
  }
  Workspace w;
  w.name = raw.name;
  w.path = expand(raw.path, user_home);
  // Tested after expansion, so "~" is accepted with an absolute home. An empty path is not
  // absolute and fails too.
  if (!w.path.is_absolute()) {
    return std::unexpected(bad(fmt::format("workspace {} needs an absolute path", raw.name)));
  }
  auto dirs = trusted_dirs(raw, user_home);
  if (!dirs) {
    return std::unexpected(dirs.error());
  }
  for (const std::string& e : raw.trusted_env) {
    if (!env_name(e)) {
      return std::unexpected(bad(fmt::format(
          "workspace {} has an invalid or reserved trusted_env name: {}", raw.name, e)));
    }
  }
  // An absent level stays unset rather than becoming a default, so a workspace without a limit can
  // be told from one with L0.
  if (raw.max_level) {
    w.max_level = level(*raw.max_level);
    if (!w.max_level) {
      return std::unexpected(bad("workspace max_level must be L0–L4"));
    }
  }
  // The read directories come first in the list: with two read and one write directory, the split
  // lies at index 2. Either part may be empty.
  const auto split = dirs->begin() + static_cast<std::ptrdiff_t>(raw.trusted_read_dirs.size());
  w.trusted_read_dirs.assign(dirs->begin(), split);
  w.trusted_write_dirs.assign(split, dirs->end());
  for (const auto& [name, server] : raw.mcp_servers) {
    if (!mcp_server_name(name)) {
      return std::unexpected(bad(fmt::format(
          "mcp server name {} must be 1-32 letters, digits, _ or -, and not \"parlox\", "
          "\"vemo\" or \"browser\"",
          platform::debug_quoted(name))));
    }
    w.mcp_servers[name] = server.url;
  }
  w.agents = raw.agents;
  w.contacts = raw.contacts;
  w.net_allow = raw.net_allow;
  w.trusted_env = raw.trusted_env;
  w.browser = raw.browser;
  return w;
}

std::expected<NodeEndpoint, Error> resolve_node(const RawNode& raw) {
  const auto fail = [] {
    return std::unexpected(bad("[node] url must look like wss://node.example.com/v0/ws"));
  };
  const std::size_t sep = raw.url.find("://");
  if (sep == std::string::npos) {
    return fail();
  }
  const std::string_view scheme = std::string_view(raw.url).substr(0, sep);
  if (scheme != "wss" && scheme != "ws") {
    return fail();
  }
  const std::string_view rest = std::string_view(raw.url).substr(sep + 3);
  // Without a '/', `find` returns `npos` and `substr` takes the whole rest. The search for ':'
  // below works the same way when there is no port.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) {
    return fail();
  }
  NodeEndpoint e;
  e.domain = raw.domain ? *raw.domain : std::string(authority.substr(0, authority.find(':')));
  if (raw.api_url) {
    std::string_view api = *raw.api_url;
    while (api.ends_with('/')) {
      api.remove_suffix(1);
    }
    e.api = std::string(api);
  } else {
    e.api = fmt::format("{}://{}", scheme == "wss" ? "https" : "http", authority);
  }
  e.url = raw.url;
  return e;
}

// [node], [service], [archive] and [keys], in that order.
std::expected<void, Error> resolve_sections(const RawSettings& raw, Settings& s) {
  if (raw.node) {
    auto e = resolve_node(*raw.node);
    if (!e) {
      return std::unexpected(e.error());
    }
    s.node = std::move(*e);
  }
  if (raw.service && raw.service->health_check_interval) {
    const auto d = duration(*raw.service->health_check_interval);
    // "0s" is a readable duration but is refused as an interval. `!d` must be tested before `d` is
    // dereferenced.
    if (!d || d->count() == 0) {
      return std::unexpected(bad("[service] health_check_interval must look like 30m, 90s or 2h"));
    }
    s.health_check_interval = d;
  }
  if (raw.archive && raw.archive->attachments_retention) {
    const std::string& text = *raw.archive->attachments_retention;
    // The word is compared first because `duration` would reject it. The `std::optional` wrapper
    // gives both branches the same type.
    const auto d = text == "forever" ? std::optional(Duration::max()) : duration(text);
    if (!d) {
      return std::unexpected(
          bad("[archive] attachments_retention must look like 30d or 12h, or be forever"));
    }
    s.attachments_retention = d;
  }
  if (raw.keys && raw.keys->store) {
    if (*raw.keys->store == "keychain") {
      s.key_store = KeyStoreChoice::Keychain;
    } else if (*raw.keys->store == "file") {
      s.key_store = KeyStoreChoice::File;
    } else {
      return std::unexpected(bad("[keys] store must be keychain or file"));
    }
  }
  return {};
}

// Has no failure path: `bin` is stored as written, and read directories are expanded but not
// required to be absolute.
void resolve_runtimes(const RawSettings& raw, const std::filesystem::path& user_home, Settings& s) {
  for (const auto& [name, rt] : raw.runtime) {
    if (rt.bin) {
      s.runtime_bins[name] = *rt.bin;
    }
    // Indexing creates the entry even if no directories follow, so each listed runtime has a key
    // here, while `runtime_bins` has one only when `bin` is set.
    auto& dirs = s.runtime_read_dirs[name];
    for (const std::string& d : rt.read_dirs) {
      dirs.push_back(expand(d, user_home));
    }
    s.runtime_net_allow[name] = rt.net_allow;
  }
}

}  // namespace

std::expected<Settings, Error> Settings::parse(std::string_view text,
                                               const std::filesystem::path& user_home) {
  auto raw = read_raw(text);
  if (!raw) {
    return std::unexpected(bad(raw.error()));
  }
  Settings s;
  for (const RawAgent& a : raw->agent) {
    auto resolved = resolve_agent(a);
    if (!resolved) {
      return std::unexpected(resolved.error());
    }
    // When two agents share an address, the later one replaces the earlier one completely; their
    // fields are not merged.
    s.agents.insert_or_assign(a.address, std::move(*resolved));
  }
  for (const RawWorkspace& w : raw->workspace) {
    auto resolved = resolve_workspace(w, user_home);
    if (!resolved) {
      return std::unexpected(resolved.error());
    }
    // Keeps file order, and duplicates too, which matters because the workspace lookups take the
    // first match.
    s.workspaces.push_back(std::move(*resolved));
  }
  if (auto r = resolve_sections(*raw, s); !r) {
    return std::unexpected(r.error());
  }
  resolve_runtimes(*raw, user_home, s);
  return s;
}

}  // namespace parlox_client::config
