#include "cli/confirm.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "cli/utf8.hpp"
#include "client/state/platform.hpp"
#include "proto/brand.hpp"

extern char** environ;

namespace parlox::confirm {
namespace {

#if defined(__APPLE__)
constexpr std::string_view kScript =
    R"js(// Native, bounded review window. All request content arrives as data in argv.
ObjC.import('AppKit');
ObjC.import('Foundation');
function run(argv) {
  const app = $.NSApplication.sharedApplication;
  app.setActivationPolicy($.NSApplicationActivationPolicyAccessory);
  const alert = $.NSAlert.alloc.init;
  alert.alertStyle = $.NSAlertStyleInformational;
  alert.messageText = argv[0] + ' · 操作确认';
  alert.informativeText = '请核对以下内容，确认后生效。';
  alert.icon = $.NSImage.imageNamed('NSUserAccounts');
  const ok = alert.addButtonWithTitle('确认并继续');
  ok.keyEquivalent = '';
  const cancel = alert.addButtonWithTitle('取消');
  cancel.keyEquivalent = '\r';
  const scroll = $.NSScrollView.alloc.initWithFrame($.NSMakeRect(0, 0, 560, 286));
  scroll.hasVerticalScroller = true;
  scroll.borderType = $.NSBezelBorder;
  const view = $.NSTextView.alloc.initWithFrame($.NSMakeRect(0, 0, 540, 286));
  view.editable = false;
  view.selectable = true;
  view.richText = false;
  view.font = $.NSFont.systemFontOfSize(14);
  view.textContainerInset = $.NSMakeSize(12, 12);
  view.verticallyResizable = true;
  view.textContainer.widthTracksTextView = true;
  view.string = argv[1];
  scroll.documentView = view;
  alert.accessoryView = scroll;
  let answer = '';
  try {
    alert.layout;
    alert.window.center;
    alert.window.level = $.NSFloatingWindowLevel;
    app.activateIgnoringOtherApps(true);
    if (alert.runModal == $.NSAlertFirstButtonReturn) {
      answer = 'allowed';
    }
  } finally {
    alert.window.orderOut(null);
  }
  return answer;
})js";
#else
// The same contract on Linux: zenity's answer (0 confirmed, 1 cancelled, 5 timed out) becomes
// "allowed" or nothing; without a graphical session, without zenity, or when zenity fails, the
// script fails. zenity comes by absolute path ($1) and, like the script, runs with the
// system's own PATH (`window_environment`): the caller's PATH could otherwise put a program of
// its own in its place that answers for the owner. A zenity that cannot open its display also
// exits 1, which is no refusal.
constexpr std::string_view kScript =
    R"sh(# Native, bounded review window. All request content arrives as data in argv.
zenity=$1
shift
[ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || exit 3
[ -n "$zenity" ] || exit 3
err=$("$zenity" --question --no-markup --title="$1 · 操作确认" --ok-label=确认并继续 \
  --cancel-label=取消 --default-cancel --width=560 --text="请核对以下内容，确认后生效。

$2" 2>&1 >/dev/null)
case $? in
  0) printf allowed ;;
  1)
    case $err in
      *[Cc]annot\ open\ display* | *[Ff]ailed\ to\ open\ display*) exit 4 ;;
    esac
    ;;
  5) ;;
  *) exit 4 ;;
esac
)sh";

// The folders zenity is looked for in: the system's own, which only the administrator writes.
constexpr std::string_view kSystemFolders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                               "/usr/bin",        "/sbin",          "/bin"};
#endif

// The only search path the window and its helpers get: the system's own folders.
constexpr std::string_view kSystemPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What the window is given of this process's environment: how to reach the display and the
// session bus, and the locale, with the fixed PATH; nothing else. Whoever started this program
// may have set LD_PRELOAD, GTK_MODULES and the like, which would run code of their choice in
// the window, where it could answer in the owner's place.
std::vector<std::string> window_environment() {
  static constexpr std::string_view kKept[] = {
      "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
      "LANG",    "LANGUAGE"};
  std::vector<std::string> out{std::string(kSystemPath)};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name.size() < text.size() &&
        (name.starts_with("LC_") || std::ranges::find(kKept, name) != std::end(kKept))) {
      out.emplace_back(text);
    }
  }
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

std::string system_text(int code) { return std::system_category().message(code); }

// Whatever the child wrote and is still in the pipe; no wait for writers that stay.
std::expected<std::string, std::string> drain(int fd) {
  std::string out;
  std::array<char, 4096> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      out.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || errno == EAGAIN) {
      return out;
    }
    if (errno != EINTR) {
      return std::unexpected(system_text(errno));
    }
  }
}

}  // namespace

Window native_window() {
#if defined(__APPLE__)
  return Window{"/usr/bin/osascript", {"-l", "JavaScript", "-e", std::string(kScript)}};
#else
  for (const std::string_view folder : kSystemFolders) {
    const std::string zenity = std::string(folder) + "/zenity";
    if (::access(zenity.c_str(), X_OK) == 0) {
      return zenity_window(zenity);
    }
  }
  return zenity_window("");
#endif
}

Window zenity_window(const std::string& zenity) {
  return Window{"/bin/sh", {"-c", std::string(kScript), "sh", zenity}};
}

std::string clean(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = args::next_char(text, i);
    const bool blank = (cp < 0x20 && cp != '\n') || (cp >= 0x7f && cp <= 0x9f) ||
                       (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
    if (blank) {
      out += ' ';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::expected<bool, std::string> allow(std::string_view text, const Options& options) {
  std::vector<std::string> args;
  args.push_back(options.window.program);
  args.insert(args.end(), options.window.leading.begin(), options.window.leading.end());
  args.emplace_back(parlox_proto::brand::current().display_name);
  args.push_back(clean(text));
  args.emplace_back("0");
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment = window_environment();
  std::vector<char*> envp;
  for (auto& variable : environment) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);

  std::array<int, 2> pipe_fds{};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
    return std::unexpected("弹不出确认的对话框：" + system_text(errno));
  }
  Fd read_end{pipe_fds[0]};
  Fd write_end{pipe_fds[1]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of this process, whatever a library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a time-out also ends whatever window it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    return std::unexpected("弹不出确认的对话框：" + system_text(spawned));
  }
  ::close(write_end.fd);
  write_end.fd = -1;

  const auto kill_child = [pid] {
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  };
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      break;
    }
    if (done < 0 && errno != EINTR) {
      const int code = errno;
      kill_child();
      return std::unexpected("无法读取系统确认结果：" + system_text(code));
    }
    if (std::chrono::steady_clock::now() - start >= options.limit) {
      kill_child();
      return false;
    }
    std::this_thread::sleep_for(options.poll);
  }
  // The window's helpers must not outlive the call either.
  ::kill(-pid, SIGKILL);

  ::fcntl(read_end.fd, F_SETFL, ::fcntl(read_end.fd, F_GETFL) | O_NONBLOCK);
  auto output = drain(read_end.fd);
  if (!output) {
    return std::unexpected(output.error());
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(std::string(kCannotOpen));
  }
  const std::string decoded = parlox_client::platform::utf8_lossy(*output);
  const std::string_view answer = parlox_client::platform::trim_space(decoded);
  if (answer == "allowed") {
    return true;
  }
  if (answer.empty()) {
    return false;
  }
  return std::unexpected(std::string(kUnreadable));
}

}  // namespace parlox::confirm
