/*
 * Gives the client its POSIX ground: private files and folders, cleaned-up text, child processes
 * and a socket probe. Both file writers go one way: the data is flushed to a temporary file beside
 * the target, linked or renamed into place, and the folder is then synced. The lossy, debug and
 * machine-name functions step through text with utf8_sequence, and decode relies on its having
 * accepted the bytes. Command's setters gather state that spawn turns into one posix_spawnp call;
 * output adds pipes around spawn, drains them, and only then waits for the child.
 */
#include "client/state/platform.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "client/state/debug_escape_table.hpp"
#include "client/state/write_fully.hpp"
#include "sandbox/command.hpp"

extern char** environ;

namespace parlox_client {

namespace fs = std::filesystem;

// Recursion stops at the first ancestor that is already a directory, and folders are made on the
// way back: with /h present, /h/a/b makes /h/a, then /h/a/b. A directory that exists is accepted
// with its mode unchanged.
std::expected<void, std::error_code> create_private_dir(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return {};
  }
  // Parents first, each one created by us with 0700; mkdir's mode is masked by the umask, so
  // the mode is set again explicitly.
  if (path.has_parent_path() && path.parent_path() != path) {
    auto parent = create_private_dir(path.parent_path());
    if (!parent) {
      return parent;
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Saved at once because is_directory below may change errno. EEXIST counts as success only
    // when a directory is there, as when another process made it after the first check; a plain
    // file of that name stays an error.
    const int err = errno;
    if (err == EEXIST && fs::is_directory(path, ec)) {
      return {};
    }
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  if (::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

namespace platform {
namespace {

// Call it straight after the failing call: a later close or unlink can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Symbolic links are followed, and a path that is missing or cannot be examined counts as no
// regular file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Length of a valid UTF-8 sequence at the start of `s`, or 0 with `bad` set to the length of
// the maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // `s` must not be empty; callers loop only while text remains.
  const unsigned char c = b(0);
  bad = 1;
  if (c < 0x80) {
    return 1;
  }
  std::size_t len = 0;
  // These bounds apply to the second byte alone, where the lead byte narrows it: E0 and F0 raise
  // the floor to bar overlong forms, ED lowers the ceiling to bar surrogates, and F4 lowers it to
  // stop at U+10FFFF. C0 and C1 could only start overlong forms, so they are refused as leads.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const bool ok = i < s.size() && b(i) >= (i == 1 ? lo : 0x80) && b(i) <= (i == 1 ? hi : 0xBF);
    if (!ok) {
      // Bytes before `i` fitted and form one broken piece; the byte at `i` is left because it may
      // start a character. For E2 82 41 the check fails at i = 2, so two bytes are skipped and the
      // 'A' survives.
      bad = i;
      return 0;
    }
  }
  return len;
}

// Decodes the code point of a valid sequence.
char32_t decode(std::string_view s, std::size_t len) {
  // The step through unsigned char matters where char is signed: a byte such as E2 would otherwise
  // widen to a huge value.
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// U+FFFD in UTF-8. At three bytes it can be longer than what it replaces, so lossy text may
// outgrow its input.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Whether the quoted debug form shows `c` as \u{..}: not printable, or a grapheme extender
// that would otherwise fuse with the quote or the character before it.
bool debug_escaped(char32_t c) {
  const auto& table = platform_tables::kDebugEscaped;
  // The table must be sorted by start and its ranges must not overlap, with both ends inclusive.
  // upper_bound finds the first range starting after `c`, so only the one before can hold it. With
  // ranges 10-1F and 30-3F, 25 is checked against 10-1F and is not escaped.
  const auto it = std::upper_bound(table.begin(), table.end(), c,
                                   [](char32_t v, const auto& r) { return v < r.first; });
  return it != table.begin() && c <= std::prev(it)->second;
}

}  // namespace

// A name with a slash is tested as a path and never searched for in PATH.
std::optional<fs::path> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    return regular_file(p) ? std::optional(p) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) {
    return std::nullopt;
  }
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty PATH element means the current directory, so the bare name is tried. For "/a::/b"
    // and "x" the order is /a/x, x, /b/x; a leading or trailing colon adds such an element too.
    fs::path candidate = dir.empty() ? fs::path(name) : fs::path(dir) / name;
    if (regular_file(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
  }
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(text, bad);
    if (len == 0) {
      out += kReplacement;
      // `bad` is at least 1, so the loop moves forward on any input.
      text.remove_prefix(bad);
    } else {
      out += text.substr(0, len);
      text.remove_prefix(len);
    }
  }
  return out;
}

// Taking the string by value lets valid text be handed back without a copy. The first invalid
// sequence sends the whole string through utf8_lossy, which starts again from the beginning.
std::string utf8_lossy_owned(std::string text) {
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(rest, bad);
    if (len == 0) {
      return utf8_lossy(text);
    }
    rest.remove_prefix(len);
  }
  return text;
}

std::string tidy_machine_name(std::string_view raw) {
  raw = raw.substr(0, raw.find('\0'));
  std::string text = utf8_lossy(raw);
  constexpr std::string_view kLocal = ".local";
  // One suffix is taken off, and only at the very end: "studio.local" becomes "studio",
  // "a.local.local" becomes "a.local", and ".local" alone becomes empty.
  if (text.ends_with(kLocal)) {
    text.resize(text.size() - kLocal.size());
  }
  std::string out;
  std::size_t kept = 0;
  std::string_view rest(text);
  // The limit counts code points kept, not bytes, so the result can reach 256 bytes. Control
  // characters are dropped without using up the limit.
  while (!rest.empty() && kept < 64) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(rest, bad);  // valid: text came from utf8_lossy
    if (!control(decode(rest, len))) {
      out += rest.substr(0, len);
      ++kept;
    }
    rest.remove_prefix(len);
  }
  return out;
}

std::string machine_name() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size()) != 0) {
    return {};
  }
  // The whole buffer is passed because a truncated host name may lack its terminator; the cut at
  // the first NUL handles the usual case.
  return tidy_machine_name(std::string_view(buf.data(), buf.size()));
}

namespace {

// Length of the white-space character at the front of `s`, or 0.
std::size_t space_prefix(std::string_view s) {
  // No entry is longer than three bytes, which is why space_suffix tries tails of at most three.
  static constexpr std::string_view kMulti[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) {
    return 0;
  }
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    return 1;
  }
  // U+2000..U+200A: E2 80 80..8A.
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  for (std::string_view m : kMulti) {
    if (s.starts_with(m)) {
      return m.size();
    }
  }
  return 0;
}

// Length of the white-space character at the end of `s`, or 0.
std::size_t space_suffix(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    // The match must fill the tail exactly. For "a x" the two-byte tail " x" starts with a space,
    // but its length 1 is not 2, so nothing is trimmed.
    if (space_prefix(s.substr(s.size() - len)) == len) {
      return len;
    }
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. Text made only of white
// space becomes an empty view.
std::string_view trim_space(std::string_view text) {
  while (std::size_t n = space_prefix(text)) {
    text.remove_prefix(n);
  }
  while (std::size_t n = space_suffix(text)) {
    text.remove_suffix(n);
  }
  return text;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(text.substr(i), bad);
    if (len == 0) {
      // Not text at all: each byte of the invalid run is shown, never passed on raw.
      for (std::size_t k = 0; k < bad; ++k) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      }
      i += bad;
      continue;
    }
    const char32_t c = decode(text.substr(i), len);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (debug_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

std::optional<std::string> home_var() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, since paths built on it would become relative.
  if (home == nullptr || *home == '\0') {
    return std::nullopt;
  }
  return std::string(home);
}

// The path must exist: canonical resolves its links and fails on a missing component.
std::expected<fs::path, std::error_code> real_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return canonical;
}

namespace {

// Initialise it in place and never copy it, as each copy would close the same descriptor. Inside
// this namespace it hides parlox_client::Fd, which is why Command::pass spells that name in full.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// Writes `data` into a fresh 0600 temporary file beside `path` and flushes it; returns its
// name. The caller links or renames it into place and removes it on failure.
std::expected<fs::path, std::error_code> write_temporary(const fs::path& path,
                                                         std::string_view data) {
  constexpr std::string_view kSuffix = ".partial";
  // The temporary file shares the target's folder because link and rename cannot cross file
  // systems. For "k.pending" the name has the form ".k.pending.XXXXXX.partial"; mkostemps replaces
  // the X's in this string and needs the suffix length to find them.
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string() +
                     std::string(kSuffix);
  Fd f{::mkostemps(tmpl.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC)};
  if (f.fd < 0) {
    return std::unexpected(last_error());
  }
  const fs::path tmp = tmpl;
  const auto fail = [&tmp](std::error_code ec) {
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  if (auto written = write_fully(f.fd, data); !written) {
    return fail({written.error(), std::generic_category()});
  }
  // The contents must reach the disk before the final name does, or a crash could leave that name
  // on an incomplete file.
  if (::fsync(f.fd) != 0) {
    return fail(last_error());
  }
  return tmp;
}

// Makes a new directory entry durable.
void sync_dir(const fs::path& dir) {
  // A bare file name has an empty parent path, hence ".". Failures here are not reported: the new
  // name is already in place by then.
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) {
    ::fsync(d.fd);
  }
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    return std::unexpected(last_error());
  }
  std::string out;
  std::array<char, 4096> buf;
  while (true) {
    const ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n == 0) {
      return out;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Anything read before the failure is discarded, so a caller never gets a partial file as a
      // success.
      return std::unexpected(last_error());
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// A taken name is reported as the value kExisted, not as an error, and the existing file is
// unchanged; callers must check both, as PendingKey::save does.
std::expected<Written, std::error_code> write_private_new(const fs::path& path,
                                                          std::string_view data) {
  auto tmp = write_temporary(path, data);
  if (!tmp) {
    return std::unexpected(tmp.error());
  }
  // link() refuses an existing name, so the first writer of a name is the only one.
  const int rc = ::link(tmp->c_str(), path.c_str());
  // Saved before the unlink, which may change errno. The temporary name goes on success too: the
  // data lives on under `path`.
  const int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (err == EEXIST) {
      return Written::kExisted;
    }
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  sync_dir(path.parent_path());
  return Written::kCreated;
}

// Unlike write_private_new, this replaces an existing file. Anyone opening `path` gets the whole
// old contents or the whole new ones, and the new file is 0600 whatever the old mode was.
std::expected<void, std::error_code> write_private(const fs::path& path, std::string_view data) {
  auto tmp = write_temporary(path, data);
  if (!tmp) {
    return std::unexpected(tmp.error());
  }
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(tmp->c_str());
    return std::unexpected(ec);
  }
  sync_dir(path.parent_path());
  return {};
}

std::expected<void, std::error_code> rename_durably(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  sync_dir(to.parent_path());
  return {};
}

Command command(std::string program) { return Command(std::move(program)); }

Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

Command& Command::args(const std::vector<std::string>& as) {
  args_.insert(args_.end(), as.begin(), as.end());
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_[std::move(name)] = std::move(value);
  return *this;
}

Command& Command::env_remove(std::string name) {
  // The empty value is kept as a marker, so environment() leaves out the inherited variable of
  // that name.
  env_[std::move(name)] = std::nullopt;
  return *this;
}

Command& Command::env_clear() {
  // This also forgets earlier env and env_remove calls, so variables meant for the child must be
  // set after it.
  clear_env_ = true;
  env_.clear();
  return *this;
}

Command& Command::current_dir(fs::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

Command& Command::pass(std::shared_ptr<const parlox_client::Fd> fd) {
  passed_.push_back(std::move(fd));
  return *this;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> out;
  if (!clear_env_) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      // Any name in env_ hides the inherited entry, whether it is replaced or removed. With
      // PATH=/bin inherited and env("PATH", "/x"), the child gets PATH=/x alone, not both.
      if (!env_.contains(std::string(entry.substr(0, entry.find('='))))) {
        out.emplace_back(entry);
      }
    }
  }
  for (const auto& [name, value] : env_) {
    if (value) {
      out.push_back(name + "=" + *value);
    }
  }
  return out;
}

namespace {

// Reads both pipes to their end, so that neither child stream can fill up and stall it.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 4096> buf;
  int open = 2;
  while (open > 0) {
    // There is no time limit. A stream ends when its last writer closes it, so a descendant of the
    // child that kept the pipe open delays the return.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so the finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

// The caller initialises and destroys `actions`, and must reap the returned process.
std::expected<pid_t, std::error_code> Command::spawn(posix_spawn_file_actions_t& actions) const {
  if (cwd_) {
    posix_spawn_file_actions_addchdir_np(&actions, cwd_->c_str());
  }
  // After the caller's own actions: the child keeps its three standard streams, the passed
  // descriptors and nothing else. Libraries open descriptors without close-on-exec (libcurl's
  // and Asio's sockets), and a sandboxed run must not hold the node's connections or another
  // run's.
  std::vector<int> passed;
  for (const auto& fd : passed_) {
    passed.push_back(fd->get());
  }
  parlox_sandbox::pass_descriptors(actions, passed);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  // Blocked and ignored signals would pass through exec into the child, so it starts with an empty
  // mask and default handling. SIGKILL and SIGSTOP are left out because their handling cannot be
  // changed.
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  // Zero makes the child lead a new group whose id is its own pid; output() depends on this for
  // its group kill.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The char pointers below point into these strings, so each vector is completed before its
  // pointers are taken and stays unchanged until posix_spawnp returns. Growing it later could move
  // short strings and leave the pointers dangling.
  std::vector<std::string> env_text = environment();
  std::vector<char*> envp;
  for (std::string& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program_};
  argv_text.insert(argv_text.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program_.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  return pid;
}

std::expected<Output, std::error_code> Command::output() const {
  // Starting from -1 lets close_all run at any stage: if the second pipe fails, only the first
  // one's ends are closed.
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  const auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  };
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
    const std::error_code ec(errno, std::generic_category());
    close_all();
    return std::unexpected(ec);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 gives the child's streams 1 and 2 without close-on-exec, while the original pipe ends
  // still close at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const auto pid = spawn(actions);
  // The parent's write ends are closed next, because drain would never see the end of either
  // stream while they stayed open. Exchanging them for -1 keeps close_all from closing the same
  // numbers twice.
  posix_spawn_file_actions_destroy(&actions);
  ::close(std::exchange(out[1], -1));
  ::close(std::exchange(err[1], -1));
  if (!pid) {
    close_all();
    return std::unexpected(pid.error());
  }
  Output result;
  // Draining comes before waiting: a child that fills a pipe blocks until someone reads, and would
  // never exit.
  drain(out[0], err[0], result.out, result.err);
  close_all();
  // Waited for without reaping: while the exited leader is a zombie its id, which is also the
  // group's, cannot be handed to another process, so the group kill never reaches a stranger.
  siginfo_t info{};
  int waited = 0;
  while ((waited = ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  // A child ended by a signal has no exit code, so the field keeps its initial value.
  if (waited == 0 && info.si_code == CLD_EXITED) {
    result.exit_code = info.si_status;
  }
  ::killpg(*pid, SIGKILL);
  ::kill(*pid, SIGKILL);
  // The child is reaped only after the kills, since its id may be reused from then on. `status`
  // goes unread because waitid already supplied the result.
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

bool socket_listening(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating NUL must fit as well, so a path that fills sun_path exactly is refused; too
  // long a path reads as not listening.
  if (s.size() >= sizeof(addr.sun_path)) {
    return false;
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  // Without waiting: a listener whose queue of connections is full (a daemon that has stopped
  // accepting) would hold a blocking connect for good; it is listening all the same.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return false;
  }
  // A socket file left without a listener refuses the connection and gives false, as does a
  // missing path. On success the listener sees a connection that closes without sending anything.
  const bool ok =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN;
  ::close(fd);
  return ok;
}

}  // namespace platform
}  // namespace parlox_client
