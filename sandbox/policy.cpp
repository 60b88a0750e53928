/*
 * Turns a Policy into the text of a Seatbelt profile and into the command line that runs a program
 * under it. Data flows one way: command() checks the platform, seatbelt_command() resolves the
 * paths through canonical(), seatbelt() writes the rules and environment() builds the variables.
 * Paths reach the profile text through literal(), so one that cannot be quoted fails the whole
 * profile. Errors travel as std::expected values, and the first one ends the work. The order of
 * the emitted rules carries meaning, because a later matching rule overrides an earlier one.
 */
#include "sandbox/policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace parlox_sandbox {

namespace fs = std::filesystem;

std::string SandboxError::display() const {
  // invalid() is null unless the variant holds an InvalidPath, and the only other alternative is
  // Unsupported.
  if (const auto* bad = invalid()) {
    return fmt::format("{}: {}", bad->path.string(), bad->reason);
  }
  return "no sandbox is implemented for this platform";
}

namespace policy {
namespace {

// The code points of `text`, or nothing when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 1;
    char32_t cp = c;
    char32_t min = 0;
    // The lead byte fixes the sequence length, its payload bits and the smallest code point that
    // needs that length. Bytes 0x80 to 0xBF cannot start a sequence, and together with 0xF5 and
    // above they fall into the last branch. Example: C2 85 gives len 2 and cp 0x02, then (0x02 <<
    // 6) | 0x05 = 0x85.
    if (c >= 0xC0 && c < 0xE0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c < 0xF5) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else if (c >= 0x80) {
      return std::nullopt;
    }
    // Must come before the continuation bytes are read: a text ending in a lone C3 would otherwise
    // be read past its end.
    if (i + len > text.size()) {
      return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) {
        return std::nullopt;
      }
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below its minimum 0x80), values past the last
    // code point (F4 90 80 80 gives 0x110000) and surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Takes code points, not bytes: 0x80 to 0x9F also occur as continuation bytes of ordinary text,
// such as the 0x94 in E7 94 A8.
bool control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Follows links and removes dot components, which needs the path to exist. The error names the
// path as the caller gave it, with the system's message as the reason.
std::expected<fs::path, SandboxError> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) {
    return std::unexpected(SandboxError::invalid_path(path, ec.message()));
  }
  return real;
}

std::expected<std::vector<fs::path>, SandboxError> resolve_all(const std::vector<fs::path>& in) {
  std::vector<fs::path> out;
  out.reserve(in.size());
  for (const fs::path& p : in) {
    auto real = resolve(p);
    if (!real) {
      return std::unexpected(real.error());
    }
    out.push_back(std::move(*real));
  }
  return out;
}

// A file that may not exist yet: its parent resolved, its own name kept.
std::expected<std::vector<fs::path>, SandboxError> resolve_files(const std::vector<fs::path>& in) {
  std::vector<fs::path> out;
  out.reserve(in.size());
  for (const fs::path& p : in) {
    // "a.lock" has no parent and "/" has no file name, so neither can be split into a directory to
    // resolve and a name to keep.
    if (!p.has_parent_path() || !p.has_filename()) {
      return std::unexpected(SandboxError::invalid_path(p, "not a file path"));
    }
    auto parent = resolve(p.parent_path());
    if (!parent) {
      return std::unexpected(parent.error());
    }
    out.push_back(*parent / p.filename());
  }
  return out;
}

// Appends " (<kind> <literal>)" for every path, or the first quoting error.
std::expected<void, SandboxError> append_paths(std::string& line, std::string_view kind,
                                               const std::vector<fs::path>& paths) {
  for (const fs::path& p : paths) {
    auto quoted = literal(p);
    if (!quoted) {
      return std::unexpected(quoted.error());
    }
    line += fmt::format(" ({} {})", kind, *quoted);
  }
  return {};
}

// One rule line "(<head> (<kind> ..) ..)" over `paths`, skipped when `paths` is empty.
std::expected<void, SandboxError> rule(std::string& out, std::string_view head,
                                       std::string_view kind, const std::vector<fs::path>& paths) {
  // Without this, the line would be a head with no path filter, which applies to every path, as
  // "(allow file-read*)" in kHead does.
  if (paths.empty()) {
    return {};
  }
  // Built apart from `out`, so a quoting error leaves no half-written rule behind.
  std::string line = fmt::format("({}", head);
  if (auto ok = append_paths(line, kind, paths); !ok) {
    return ok;
  }
  out += line + ")\n";
  return {};
}

// The fixed start of every profile. The import has to precede "(deny network*)", so that the
// denial overrides network rules brought in by it. The broad "(allow file-read*)" near the end is
// narrowed by the hidden-places rule that seatbelt() appends next.
constexpr std::string_view kHead =
    "(version 1)\n"
    "(deny default)\n"
    "(import \"system.sb\")\n"
    "; system.sb 里可能放行了个别网络通道（比如域名解析），这里重新全部关掉：\n"
    "; 域名解析也是一条能把数据带出去的路\n"
    "(deny network*)\n"
    "\n"
    "(allow process-fork)\n"
    "(allow process-exec)\n"
    "(allow signal (target same-sandbox))\n"
    "(allow process-info* (target same-sandbox))\n"
    "(allow sysctl-read)\n"
    "(allow user-preference-read)\n"
    "(allow mach-lookup\n"
    "  (global-name \"com.apple.system.opendirectoryd.libinfo\")\n"
    "  (global-name \"com.apple.system.logger\")\n"
    "  (global-name \"com.apple.logd\")\n"
    "  (global-name \"com.apple.system.notification_center\")\n"
    "  (global-name \"com.apple.SystemConfiguration.configd\")\n"
    "  ; 很多程序会用系统信任库校验服务器证书，\n"
    "  ; 要能问到下面这几个系统服务，否则一个 HTTPS 连接也建立不起来。\n"
    "  ; 钥匙串里的条目仍然读不到：钥匙串文件在看不见的位置里（见 HIDDEN）\n"
    "  (global-name \"com.apple.trustd.agent\")\n"
    "  (global-name \"com.apple.trustd\")\n"
    "  (global-name \"com.apple.SecurityServer\")\n"
    "  (global-name \"com.apple.ocspd\")\n"
    "  (global-name \"com.apple.TrustEvaluationAgent\")\n"
    "  (global-name \"com.apple.bsd.dirhelper\")\n"
    "  (global-name \"com.apple.system.opendirectoryd.membership\")\n"
    "  (global-name \"com.apple.cfprefsd.daemon\")\n"
    "  (global-name \"com.apple.cfprefsd.agent\"))\n"
    "(allow ipc-posix-shm-read* (ipc-posix-name \"apple.shm.notification_center\"))\n"
    "\n"
    "(allow file-read*)\n"
    "(allow file-write-data (literal \"/dev/null\") (literal \"/dev/zero\") (literal "
    "\"/dev/dtracehelper\"))\n"
    "(allow file-ioctl (literal \"/dev/null\") (literal \"/dev/dtracehelper\"))\n";

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary. A
  // variable set to nothing yields an empty string, not nullopt.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

bool supported() {
  std::error_code ec;
  return fs::is_regular_file("/usr/bin/sandbox-exec", ec);
}

// The checks run in a fixed order, encoding first, so a path with several defects reports the
// encoding one. The control check needs the decoded points.
std::expected<std::string, SandboxError> literal(const fs::path& path) {
  const std::string& text = path.native();
  auto points = decode_utf8(text);
  if (!points) {
    return std::unexpected(SandboxError::invalid_path(path, "not valid UTF-8"));
  }
  if (!path.is_absolute()) {
    return std::unexpected(SandboxError::invalid_path(path, "not an absolute path"));
  }
  if (std::any_of(points->begin(), points->end(), control)) {
    return std::unexpected(SandboxError::invalid_path(path, "contains a control character"));
  }
  std::string out = "\"";
  // Escaping byte by byte works because in valid UTF-8 the bytes of a backslash or a quote never
  // occur inside a longer sequence. `/a"b` becomes `"/a\"b"`.
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

// Strips names from the end until the rest resolves, then puts them back. For "/w/link/x/y" with
// "link" pointing to "/w/real" and no "x", `removed` becomes y, x and the result is "/w/real/x/y";
// walking it backwards restores the order.
fs::path resolve_existing_part(const fs::path& path) {
  fs::path p = path;
  std::vector<fs::path> removed;
  while (true) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (!ec) {
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
        real /= *it;
      }
      return real;
    }
    // Ends the loop when nothing is left to strip. It returns the original `path`, because `p` has
    // already lost the names in `removed`.
    if (!p.has_parent_path() || !p.has_filename() || p.parent_path() == p) {
      return path;
    }
    removed.push_back(p.filename());
    p = p.parent_path();
  }
}

// Compares text only and never asks the file system, so links must be resolved beforehand. Whole
// components keep "/Usersfoo" out of "/Users".
bool inside(const fs::path& path, const fs::path& base) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) {
      break;  // a trailing separator
    }
    if (p == path.end() || *p != *b) {
      return false;
    }
  }
  return true;
}

// Works on a copy and leaves this policy unchanged. A failure returns only the error, never a
// partly resolved policy.
std::expected<Policy, SandboxError> Policy::canonical() const {
  Policy out;
  auto real_home = resolve(home);
  if (!real_home) {
    return std::unexpected(real_home.error());
  }
  out.home = std::move(*real_home);
  for (auto [from, to] : {std::pair{&readable, &out.readable}, std::pair{&writable, &out.writable},
                          std::pair{&socket_dirs, &out.socket_dirs}}) {
    auto all = resolve_all(*from);
    if (!all) {
      return std::unexpected(all.error());
    }
    *to = std::move(*all);
  }
  out.ports = ports;
  out.proxy_port = proxy_port;
  // Places to protect or hide may not exist yet, so these two lists are resolved as far as
  // possible instead of being refused.
  for (const fs::path& p : deny_write) {
    out.deny_write.push_back(resolve_existing_part(p));
  }
  for (const fs::path& p : hidden) {
    out.hidden.push_back(resolve_existing_part(p));
  }
  for (auto [from, to] :
       {std::pair{&read_write, &out.read_write}, std::pair{&sockets, &out.sockets}}) {
    auto all = resolve_files(*from);
    if (!all) {
      return std::unexpected(all.error());
    }
    *to = std::move(*all);
  }
  return out;
}

// Expects resolved paths and does not touch the file system. Each step appends to `out`, so moving
// a block changes which rule wins.
std::expected<std::string, SandboxError> Policy::seatbelt() const {
  std::string out(kHead);

  std::vector<fs::path> places(std::begin(kHidden), std::end(kHidden));
  // Skips a place already covered by an earlier one: home "/Users/me" adds nothing after "/Users".
  // Earlier entries are not dropped when a wider place follows, which only makes the rule longer.
  const auto add_place = [&](const fs::path& place) {
    if (std::none_of(places.begin(), places.end(),
                     [&](const fs::path& h) { return inside(place, h); })) {
      places.push_back(place);
    }
  };
  add_place(home);
  for (const fs::path& place : hidden) {
    // A hidden root would deny reading and executing everything.
    if (place != place.root_path()) {
      add_place(place);
    }
  }
  if (auto ok = rule(out, "deny file-read* process-exec*", "subpath", places); !ok) {
    return std::unexpected(ok.error());
  }

  // Every directory above an opened path gets metadata access, so that the path can be reached
  // even through a hidden place. "/usr/local/bin" adds "/usr/local", "/usr" and "/". The "literal"
  // kind used below covers the directory itself, not its contents.
  std::vector<fs::path> ancestors;
  for (const auto* list : {&readable, &writable, &sockets}) {
    for (const fs::path& p : *list) {
      for (fs::path a = p.parent_path(); !a.empty(); a = a.parent_path()) {
        ancestors.push_back(a);
        // The parent of "/" is "/" again, so without this break the loop would not end.
        if (a == a.root_path()) {
          break;
        }
      }
    }
  }
  // std::unique drops only adjacent duplicates, hence the sort. It also makes the rule text
  // independent of the order of the lists.
  std::sort(ancestors.begin(), ancestors.end());
  ancestors.erase(std::unique(ancestors.begin(), ancestors.end()), ancestors.end());

  std::vector<fs::path> open = readable;
  open.insert(open.end(), writable.begin(), writable.end());
  std::vector<fs::path> socket_prefixes;
  for (const fs::path& d : socket_dirs) {
    // Joining an empty name adds a trailing separator. The profile matches a text prefix here, so
    // "/opt/s" without it would also cover "/opt/s2".
    socket_prefixes.push_back(d / "");
  }
  // Emitted in this order, after the hidden rule, to reopen the run's own paths inside hidden
  // places. `paths` refers to the lists without copying, so they must outlive the table.
  const struct {
    std::string_view head;
    std::string_view kind;
    const std::vector<fs::path>& paths;
  } rules[] = {
      {"allow file-read-metadata", "literal", ancestors},
      {"allow file-read* process-exec*", "subpath", open},
      {"allow file-write*", "subpath", writable},
      {"allow file-read* file-write*", "subpath", read_write},
      // After the write rules, so that it wins over them.
      {"deny file-write*", "subpath", deny_write},
  };
  for (const auto& r : rules) {
    if (auto ok = rule(out, r.head, r.kind, r.paths); !ok) {
      return std::unexpected(ok.error());
    }
  }

  // The proxy port may only be connected to, while each entry of `ports` may also be bound and
  // accept connections. These rules follow the network denial in kHead and reopen just these
  // endpoints.
  if (proxy_port) {
    out += fmt::format("(allow network-outbound (remote ip \"localhost:{}\"))\n", *proxy_port);
  }
  for (const std::uint16_t port : ports) {
    out += fmt::format(
        "(allow network-bind (local ip \"localhost:{0}\"))\n"
        "(allow network-inbound (local ip \"localhost:{0}\"))\n"
        "(allow network-outbound (remote ip \"localhost:{0}\"))\n",
        port);
  }
  for (const fs::path& dir : socket_prefixes) {
    auto quoted = literal(dir);
    if (!quoted) {
      return std::unexpected(quoted.error());
    }
    out += fmt::format(
        "(allow network-bind (local unix-socket (path-prefix {0})))\n"
        "(allow network-inbound (local unix-socket (path-prefix {0})))\n"
        "(allow network-outbound (remote unix-socket (path-prefix {0})))\n",
        *quoted);
  }
  // Opens exactly this socket file and allows connecting to it, but not binding it.
  for (const fs::path& socket : sockets) {
    auto quoted = literal(socket);
    if (!quoted) {
      return std::unexpected(quoted.error());
    }
    out += fmt::format(
        "(allow file-read* file-write* (literal {0}))\n"
        "(allow network-outbound (remote unix-socket (path-literal {0})))\n",
        *quoted);
  }
  return out;
}

// Later assignments replace earlier ones, so `env` can override even HOME, TMPDIR and TERM. Names
// outside kPassedEnv are not looked up, so they appear only when `env` brings them.
std::map<std::string, std::string> Policy::environment(
    const std::map<std::string, std::string>& env, const fs::path& tmp_dir,
    const EnvLookup& lookup) const {
  std::map<std::string, std::string> out;
  for (const std::string_view name : kPassedEnv) {
    if (auto value = lookup(name)) {
      out[std::string(name)] = std::move(*value);
    }
  }
  out["HOME"] = home.string();
  out["TMPDIR"] = tmp_dir.string();
  out["TERM"] = "dumb";
  for (const auto& [name, value] : env) {
    out[name] = value;
  }
  return out;
}

// Does not check supported(), so the command can be built and compared on a system without
// sandbox-exec.
std::expected<PreparedCommand, SandboxError> Policy::seatbelt_command(
    const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, const fs::path& tmp_dir,
    const EnvLookup& lookup) const {
  auto resolved = canonical();
  if (!resolved) {
    return std::unexpected(resolved.error());
  }
  auto profile = resolved->seatbelt();
  if (!profile) {
    return std::unexpected(profile.error());
  }
  PreparedCommand out;
  out.program = "/usr/bin/sandbox-exec";
  // The profile is passed as one argument, and what follows it is the program with its own
  // arguments. No shell is involved, so they need no quoting.
  out.args = {"-p", std::move(*profile), program};
  out.args.insert(out.args.end(), args.begin(), args.end());
  // Called on the resolved policy, which is why HOME is the resolved path while TMPDIR stays as
  // given.
  out.env = resolved->environment(env, tmp_dir, lookup);
  return out;
}

std::expected<PreparedCommand, SandboxError> Policy::command(
    const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, const fs::path& tmp_dir,
    const EnvLookup& lookup) const {
  if (!supported()) {
    return std::unexpected(SandboxError::unsupported());
  }
  return seatbelt_command(program, args, env, tmp_dir, lookup);
}

}  // namespace policy
}  // namespace parlox_sandbox
