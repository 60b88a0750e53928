/*
 * Turns the text of config.toml into a RawSettings record, checking shape and types while levels
 * and durations stay plain text. `read_raw` parses the text and hands one Reader to a function for
 * each section, which pulls its fields out by key. The Reader holds the first error, and after it
 * each read gives an empty value, so the section functions run on without checking and `read_raw`
 * drops the half-filled record at the end. The order of the reads thus decides which of several
 * errors is reported. The path strings passed down serve only the messages.
 */
#include "client/state/config_raw.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace parlox_client::config {
namespace {

// The article is part of the text because it goes straight after "found" in a message.
std::string_view kind_name(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date or time";
    default:
      return "nothing";
  }
}

// Starts with a space so that it can be appended directly to a message. The position is that of
// the node itself, not of its key.
std::string at(const toml::node& n) {
  const auto& b = n.source().begin;
  return fmt::format(" at line {}, column {}", b.line, b.column);
}

// Walks the document in a fixed order and keeps the first error; once one is recorded every
// further read is skipped, so callers read a whole record and check `failed()` once.
class Reader {
 public:
  bool failed() const { return error_.has_value(); }
  // Call only when `failed()` is true, since the optional is dereferenced unchecked. The message
  // is moved out but the optional stays set, so the Reader still counts as failed.
  std::string take_error() { return std::move(*error_); }

  void fail(std::string message) {
    if (!error_) {
      error_ = std::move(message);
    }
  }

  // After an error each table looks empty, which is what makes all later reads do nothing.
  const toml::node* get(const toml::table& t, std::string_view key) const {
    return failed() ? nullptr : t.get(key);
  }

  // The node at `key` when it has the wanted type; nothing when absent (a required key
  // records an error) or of another type (records an error).
  template <typename T>
  const T* typed(const toml::table& t, std::string_view key, std::string_view path,
                 std::string_view want, bool required = false) {
    const toml::node* n = get(t, key);
    if (n == nullptr) {
      // A null node means either that the key is absent or that an earlier error stopped the
      // reading; only the first is a missing field.
      if (required && !failed()) {
        fail(fmt::format("missing field `{}` in `{}`", key, path.empty() ? "the file" : path));
      }
      return nullptr;
    }
    // There is no conversion between types, so `model = 5` is an error rather than the text "5".
    // The pointer leads into the parsed document and is valid only as long as that is.
    if (const T* v = n->as<T>()) {
      return v;
    }
    fail(fmt::format("invalid type for `{}`: expected {}, found {}{}", join(path, key), want,
                     kind_name(n->type()), at(*n)));
    return nullptr;
  }

  // The text is copied out of the document. An empty result means the key is absent or reading has
  // failed; only `failed()` tells the two apart.
  std::optional<std::string> text(const toml::table& t, std::string_view key,
                                  std::string_view path) {
    const auto* v = typed<toml::value<std::string>>(t, key, path, "a string");
    return v ? std::optional(v->get()) : std::nullopt;
  }

  // Only presence and type are checked, so an empty string written in the file is accepted and
  // looks the same as the value returned after an error.
  std::string required_text(const toml::table& t, std::string_view key, std::string_view path) {
    const auto* v = typed<toml::value<std::string>>(t, key, path, "a string", true);
    return v ? v->get() : std::string();
  }

  std::optional<bool> boolean(const toml::table& t, std::string_view key, std::string_view path) {
    const auto* v = typed<toml::value<bool>>(t, key, path, "a boolean");
    return v ? std::optional(v->get()) : std::nullopt;
  }

  std::optional<std::uint64_t> integer(const toml::table& t, std::string_view key,
                                       std::string_view path, std::uint64_t max,
                                       bool required = false) {
    const std::string want = fmt::format("an integer from 0 to {}", max);
    // TOML integers are signed 64-bit, so a `max` of the largest unsigned value admits anything
    // from 0 to 2^63 - 1.
    const auto* v = typed<toml::value<std::int64_t>>(t, key, path, want, required);
    if (v == nullptr) {
      return std::nullopt;
    }
    const std::int64_t i = v->get();
    // The sign is tested before the cast, because -1 would become 2^64 - 1 and pass the widest
    // limit. With `max` 255, 255 is accepted while 256 and -1 are errors.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) {
      fail(fmt::format("invalid value {} for `{}`: expected {}{}", i, join(path, key), want,
                       at(*v)));
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(i);
  }

  // The 0 returned after an error is never seen by the caller of `read_raw`, because the whole
  // record is dropped.
  std::uint64_t required_u64(const toml::table& t, std::string_view key, std::string_view path) {
    return integer(t, key, path, std::numeric_limits<std::uint64_t>::max(), true).value_or(0);
  }

  // An absent key and an empty array both give an empty list.
  Texts texts(const toml::table& t, std::string_view key, std::string_view path) {
    Texts out;
    const auto* a = typed<toml::array>(t, key, path, "an array of strings");
    if (a == nullptr) {
      return out;
    }
    // Stops at the first element of the wrong type; the index in the message counts from 0.
    for (std::size_t i = 0; i < a->size() && !failed(); ++i) {
      const toml::node& n = *a->get(i);
      if (const auto* s = n.as_string()) {
        out.push_back(s->get());
      } else {
        fail(fmt::format("invalid type for `{}[{}]`: expected a string, found {}{}",
                         join(path, key), i, kind_name(n.type()), at(n)));
      }
    }
    return out;
  }

  // The elements of an array of tables; each element must be a table.
  std::vector<const toml::table*> tables(const toml::table& t, std::string_view key) {
    // Holds pointers into the document, not copies, so the document must outlive the list.
    std::vector<const toml::table*> out;
    const auto* a = typed<toml::array>(t, key, "", "an array of tables");
    if (a == nullptr) {
      return out;
    }
    for (std::size_t i = 0; i < a->size() && !failed(); ++i) {
      const toml::node& n = *a->get(i);
      if (const auto* tab = n.as_table()) {
        out.push_back(tab);
      } else {
        fail(fmt::format("invalid type for `{}[{}]`: expected a table, found {}{}", key, i,
                         kind_name(n.type()), at(n)));
      }
    }
    return out;
  }

  const toml::table* table(const toml::table& t, std::string_view key, std::string_view path) {
    return typed<toml::table>(t, key, path, "a table");
  }

  // Records an error for the first key of `t` that is not in `known`.
  void only(const toml::table& t, std::string_view path,
            std::initializer_list<std::string_view> known) {
    // The table is walked in sorted key order, so with several unknown keys the error names the
    // first by name, not the first in the file.
    for (const auto& [k, v] : t) {
      if (failed()) {
        return;
      }
      if (std::find(known.begin(), known.end(), k.str()) == known.end()) {
        fail(fmt::format("unknown field `{}` in `{}`, expected one of `{}`{}", k.str(), path,
                         fmt::join(known, "`, `"), at(v)));
      }
    }
  }

  // An empty path stands for the top level: "" and `agent` give `agent`, while `agent[0]` and
  // `model` give `agent[0].model`.
  static std::string join(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
  }

  // A table key as it would be written in a path: bare when it is a bare TOML key.
  static std::string key_text(std::string_view key) {
    // The empty key needs its own check because `all_of` is true for it. A key such as `a.b` gets
    // quotes, so its dot is not taken for a step in the path.
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-';
    });
    return bare ? std::string(key) : fmt::format("\"{}\"", key);
  }

 private:
  // Set at most once and never cleared; while it is empty, everything read so far was accepted.
  std::optional<std::string> error_;
};

// Unknown keys are looked for first, so a misspelt required key is reported as unknown rather than
// as missing. Only types and sign are checked here; the limits are those of
// `UsageValidation::validate`.
UsageValidation read_policy(Reader& r, const toml::table& t, const std::string& path) {
  r.only(t, path,
         {"budget_microcredits", "input_microcredits_per_million",
          "cached_input_microcredits_per_million", "output_microcredits_per_million",
          "max_usage_silence_s"});
  UsageValidation p;
  p.budget_microcredits = r.required_u64(t, "budget_microcredits", path);
  p.input_microcredits_per_million = r.required_u64(t, "input_microcredits_per_million", path);
  p.cached_input_microcredits_per_million =
      r.required_u64(t, "cached_input_microcredits_per_million", path);
  p.output_microcredits_per_million = r.required_u64(t, "output_microcredits_per_million", path);
  // The fallback repeats the default in UsageValidation, so the two must change together. It
  // applies only when the key is left out: a written 0 stays 0 and is refused by `validate`.
  p.max_usage_silence_s =
      r.integer(t, "max_usage_silence_s", path, std::numeric_limits<std::uint64_t>::max())
          .value_or(60);
  return p;
}

// `review_pass` is the only key that may be left out. The limits are not checked here, and the
// rule on the model needs the agent's own `model`, which this table does not hold.
ModelCallBudget read_budget(Reader& r, const toml::table& t, const std::string& path) {
  r.only(t, path,
         {"credential_env", "budget_microcredits", "input_microcredits_per_million",
          "cached_input_microcredits_per_million", "output_microcredits_per_million",
          "max_output_tokens", "review_pass"});
  ModelCallBudget c;
  c.credential_env = r.required_text(t, "credential_env", path);
  c.budget_microcredits = r.required_u64(t, "budget_microcredits", path);
  c.input_microcredits_per_million = r.required_u64(t, "input_microcredits_per_million", path);
  c.cached_input_microcredits_per_million =
      r.required_u64(t, "cached_input_microcredits_per_million", path);
  c.output_microcredits_per_million = r.required_u64(t, "output_microcredits_per_million", path);
  c.max_output_tokens = r.required_u64(t, "max_output_tokens", path);
  c.review_pass = r.boolean(t, "review_pass", path).value_or(false);
  return c;
}

// Keys other than the two read here are ignored, whereas the `wake_on_text` table refuses any it
// does not know.
RawPeer read_peer(Reader& r, const toml::table& t, const std::string& path) {
  RawPeer p;
  p.on_peer_change = r.text(t, "on_peer_change", path);
  if (const auto* w = r.table(t, "wake_on_text", path)) {
    const std::string wpath = path + ".wake_on_text";
    r.only(*w, wpath, {"level", "workspace", "max_hop"});
    RawWake wake;
    wake.level = r.text(*w, "level", wpath);
    wake.workspace = r.text(*w, "workspace", wpath);
    // The limit of 255 makes the narrowing below exact; without it, 256 would turn into 0.
    if (auto hop = r.integer(*w, "max_hop", wpath, 255)) {
      wake.max_hop = static_cast<std::uint8_t>(*hop);
    }
    // Set whenever the table is present, even if it is empty, so an empty `wake_on_text` differs
    // from none.
    p.wake_on_text = std::move(wake);
  }
  return p;
}

// The two metering tables are read before `address`, so a mistake in one of them is reported ahead
// of a missing address.
RawAgent read_agent(Reader& r, const toml::table& t, const std::string& path) {
  constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
  RawAgent a;
  if (const auto* u = r.table(t, "usage_validation", path)) {
    a.usage_validation = read_policy(r, *u, path + ".usage_validation");
  }
  if (const auto* b = r.table(t, "model_call_budget", path)) {
    a.model_call_budget = read_budget(r, *b, path + ".model_call_budget");
  }
  a.address = r.required_text(t, "address", path);
  a.runtime = r.text(t, "runtime", path);
  a.model = r.text(t, "model", path);
  a.max_level = r.text(t, "max_level", path);
  a.max_concurrency = r.integer(t, "max_concurrency", path, kU64);
  a.queue_limit = r.integer(t, "queue_limit", path, kU64);
  a.default_timeout = r.text(t, "default_timeout", path);
  // The limit keeps the cast exact: 4294967296 is an error instead of wrapping to 0.
  if (auto turns =
          r.integer(t, "default_max_turns", path, std::numeric_limits<std::uint32_t>::max())) {
    a.default_max_turns = static_cast<std::uint32_t>(*turns);
  }
  a.input_timeout = r.text(t, "input_timeout", path);
  a.session_idle_release = r.text(t, "session_idle_release", path);
  if (const auto* peers = r.table(t, "peer", path)) {
    for (const auto& [k, v] : *peers) {
      // The quoted form of the key is for messages only; the map below is keyed by the name as
      // parsed.
      const std::string ppath = path + ".peer." + Reader::key_text(k.str());
      if (const auto* pt = v.as_table()) {
        a.peer[std::string(k.str())] = read_peer(r, *pt, ppath);
      } else {
        // The loop may go on after this, because later reads do nothing and later errors are
        // dropped.
        r.fail(fmt::format("invalid type for `{}`: expected a table, found {}{}", ppath,
                           kind_name(v.type()), at(v)));
      }
    }
  }
  return a;
}

// Only `name` and `path` are required. Paths are kept as written, with no "~" expanded and no
// check that they exist.
RawWorkspace read_workspace(Reader& r, const toml::table& t, const std::string& path) {
  RawWorkspace w;
  w.name = r.required_text(t, "name", path);
  w.path = r.required_text(t, "path", path);
  w.agents = r.texts(t, "agents", path);
  w.contacts = r.texts(t, "contacts", path);
  w.max_level = r.text(t, "max_level", path);
  w.net_allow = r.texts(t, "net_allow", path);
  w.trusted_read_dirs = r.texts(t, "trusted_read_dirs", path);
  w.trusted_write_dirs = r.texts(t, "trusted_write_dirs", path);
  w.trusted_env = r.texts(t, "trusted_env", path);
  if (const auto* servers = r.table(t, "mcp_servers", path)) {
    for (const auto& [k, v] : *servers) {
      const std::string spath = path + ".mcp_servers." + Reader::key_text(k.str());
      if (const auto* st = v.as_table()) {
        // A server entry must have a `url`; other keys in it are ignored.
        w.mcp_servers[std::string(k.str())] = RawMcpServer{r.required_text(*st, "url", spath)};
      } else {
        r.fail(fmt::format("invalid type for `{}`: expected a table, found {}{}", spath,
                           kind_name(v.type()), at(v)));
      }
    }
  }
  w.browser = r.boolean(t, "browser", path).value_or(false);
  return w;
}

// A section's record is assigned only when its table is present, so an empty `[keys]` still sets
// `out.keys`.
void read_sections(Reader& r, const toml::table& doc, RawSettings& out) {
  if (const auto* k = r.table(doc, "keys", "")) {
    out.keys = RawKeys{r.text(*k, "store", "keys")};
  }
  if (const auto* s = r.table(doc, "service", "")) {
    out.service = RawService{r.text(*s, "health_check_interval", "service")};
  }
  if (const auto* a = r.table(doc, "archive", "")) {
    out.archive = RawArchive{r.text(*a, "attachments_retention", "archive")};
  }
  if (const auto* n = r.table(doc, "node", "")) {
    RawNode node;
    // Required only inside a `[node]` table; a file without that table gives no error.
    node.url = r.required_text(*n, "url", "node");
    node.domain = r.text(*n, "domain", "node");
    node.api_url = r.text(*n, "api_url", "node");
    out.node = std::move(node);
  }
}

// Each key under `runtime` is a runtime's name, and each value must be a table whose fields may
// all be left out.
void read_runtimes(Reader& r, const toml::table& doc, RawSettings& out) {
  const auto* runtimes = r.table(doc, "runtime", "");
  if (runtimes == nullptr) {
    return;
  }
  for (const auto& [k, v] : *runtimes) {
    const std::string path = "runtime." + Reader::key_text(k.str());
    const auto* t = v.as_table();
    if (t == nullptr) {
      r.fail(fmt::format("invalid type for `{}`: expected a table, found {}{}", path,
                         kind_name(v.type()), at(v)));
      return;
    }
    RawRuntime rt;
    rt.bin = r.text(*t, "bin", path);
    rt.read_dirs = r.texts(*t, "read_dirs", path);
    rt.net_allow = r.texts(*t, "net_allow", path);
    out.runtime[std::string(k.str())] = std::move(rt);
  }
}

}  // namespace

// The parser throws on a syntax error; it is caught here, so callers get every parse or type error
// as the same kind of text.
std::expected<RawSettings, std::string> read_raw(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return std::unexpected(
        fmt::format("{} at line {}, column {}", e.description(), b.line, b.column));
  }
  Reader r;
  RawSettings out;
  read_sections(r, doc, out);
  // These pointers lead into `doc`, which lives until the function returns.
  const auto agents = r.tables(doc, "agent");
  for (std::size_t i = 0; i < agents.size() && !r.failed(); ++i) {
    // The index counts from 0, so a mistake in the second `[[agent]]` entry is reported under
    // `agent[1]`.
    out.agent.push_back(read_agent(r, *agents[i], fmt::format("agent[{}]", i)));
  }
  const auto workspaces = r.tables(doc, "workspace");
  for (std::size_t i = 0; i < workspaces.size() && !r.failed(); ++i) {
    out.workspace.push_back(read_workspace(r, *workspaces[i], fmt::format("workspace[{}]", i)));
  }
  read_runtimes(r, doc, out);
  if (r.failed()) {
    return std::unexpected(r.take_error());
  }
  return out;
}

}  // namespace parlox_client::config
