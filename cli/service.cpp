/*
 * Describes the daemon to launchd or systemd and changes or queries its registration there. A
 * Service yields the definition text and a Plan without touching the disk; the Plan is then either
 * printed by describe or performed by carry_out, which starts its commands through run.
 * manage_service chooses between these paths. The definition text, file name, commands and
 * runs_as_service all take the label or unit name from the current brand, so a service installed
 * under one brand is found again only under the same one.
 */
#include "cli/service.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "cli/background.hpp"
#include "client/state/platform.hpp"
#include "proto/brand.hpp"

namespace parlox::service {
namespace {

namespace fs = std::filesystem;
namespace platform = parlox_client::platform;

const parlox_proto::brand::Brand& brand() { return parlox_proto::brand::current(); }

std::string text_of(const fs::path& path) { return platform::utf8_lossy(path.native()); }

// With uid 501 and label L this gives "gui/501/L", which names one job for bootout and print.
// domain_target stops at "gui/501", because bootstrap takes the domain and learns the job from the
// file.
std::string service_target(uid_t uid) {
  return fmt::format("gui/{}/{}", uid, brand().launchd_label);
}

std::string domain_target(uid_t uid) { return fmt::format("gui/{}", uid); }

// For display only: words are not quoted, so a path with a space reads as two. run works on the
// Words themselves.
std::string joined(const Words& words) { return fmt::format("{}", fmt::join(words, " ")); }

std::string failed_command(const Words& words, const Ran& ran) {
  return fmt::format("`{}` 没有成功：{}", joined(words), platform::trim_space(ran.err));
}

}  // namespace

// Fixed at compile time, but the functions below take the kind as an argument, so the texts and
// plans of either manager can be produced on any platform.
Kind native_kind() {
#ifdef __APPLE__
  return Kind::kLaunchd;
#else
  return Kind::kSystemd;
#endif
}

// Goes through the input once, so the ampersand of an inserted entity is not escaped again:
// "a&b<c" becomes "a&amp;b&lt;c". This suits element text, where plist() puts it; an attribute
// value would need its quotes escaped too.
std::string xml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// In an ExecStart argument a percent sign starts a specifier and a dollar sign a variable even
// inside quotes, so doubling makes them literal. For example, 50% a becomes "50%% a" with the
// quotes included, and the space no longer splits the word.
std::string systemd_word(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::optional<std::string> systemd_unit_of(std::string_view cgroups) {
  std::optional<std::string_view> path;
  while (!cgroups.empty()) {
    const std::size_t end = cgroups.find('\n');
    const std::string_view line = cgroups.substr(0, end);
    // The last line may lack a newline. Without the npos check, end + 1 would wrap to 0, the text
    // would never shrink and the loop would not end.
    cgroups = end == std::string_view::npos ? std::string_view{} : cgroups.substr(end + 1);
    // The unified line ends the search, while a "name=systemd" match is only remembered, so a
    // later "0::" line replaces it.
    if (line.starts_with("0::")) {
      path = line.substr(3);
      break;
    }
    if (const std::size_t at = line.find(":name=systemd:"); at != std::string_view::npos) {
      // 14 is the length of ":name=systemd:", so "1:name=systemd:/a/x.service" leaves
      // "/a/x.service".
      path = line.substr(at + 14);
    }
  }
  if (!path || path->empty() || path->back() == '/') {
    return std::nullopt;
  }
  // "/user.slice/app.slice/x.service" gives "x.service". In a path without a slash rfind returns
  // npos, adding 1 wraps to 0, and the whole path is returned.
  return std::string(path->substr(path->rfind('/') + 1));
}

bool runs_as_service(Kind kind) {
  if (kind == Kind::kLaunchd) {
    const char* job = std::getenv("XPC_SERVICE_NAME");
    return job != nullptr && std::string_view(job) == brand().launchd_label;
  }
  auto cgroups = platform::read_file("/proc/self/cgroup");
  if (!cgroups) {
    return false;
  }
  // An empty optional never equals a string, so a process outside any named unit gives false.
  return systemd_unit_of(*cgroups) == std::string(brand().systemd_unit);
}

fs::path Service::log_file() const { return background::log_file(home); }

// The arguments fill the placeholders by position, so a new placeholder needs its argument at the
// matching place. The log path is used twice, sending both output streams to one file. PATH is
// written in because launchd does not start the job from the user's shell; a later change of PATH
// needs another install. The label is inserted without escaping and must hold no markup
// characters.
std::string Service::plist() const {
  const std::string log = xml(text_of(log_file()));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>{}</string>\n"
      "    <string>--home</string>\n"
      "    <string>{}</string>\n"
      "    <string>daemon</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <true/>\n"
      "  <key>ThrottleInterval</key>\n"
      "  <integer>10</integer>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "    <key>PATH</key>\n"
      "    <string>{}</string>\n"
      "  </dict>\n"
      "  <key>StandardOutPath</key>\n"
      "  <string>{}</string>\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      brand().launchd_label, xml(text_of(program)), xml(text_of(home)), xml(path_var), log, log);
}

// Restart delays start at 5 seconds and grow over 5 steps to at most 300, so a daemon that keeps
// failing is tried less and less often. "PATH=" is joined to its value before quoting, so that the
// whole assignment is a single word even if a directory contains a space.
std::string Service::unit() const {
  return fmt::format(
      "[Unit]\n"
      "Description={} daemon ({})\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "ExecStart={} --home {} daemon\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "RestartSteps=5\n"
      "RestartMaxDelaySec=300\n"
      "Environment={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      brand().display_name, brand().daemon(), systemd_word(text_of(program)),
      systemd_word(text_of(home)), systemd_word("PATH=" + path_var));
}

// Install and uninstall both get the path here, so the file removed is the one written, given the
// same user home and brand.
fs::path definition_file(Kind kind, const fs::path& user_home) {
  if (kind == Kind::kLaunchd) {
    return user_home / "Library" / "LaunchAgents" / fmt::format("{}.plist", brand().launchd_label);
  }
  return user_home / ".config" / "systemd" / "user" / std::string(brand().systemd_unit);
}

Plan Service::install(Kind kind, const fs::path& user_home, uid_t uid) const {
  // The text starts empty and both branches must set it, since carry_out takes a plan without text
  // as an order to remove the file.
  Plan plan{definition_file(kind, user_home), {}, {}, {}};
  const std::string unit_name(brand().systemd_unit);
  if (kind == Kind::kLaunchd) {
    // Takes a loaded instance down so that bootstrap can load the new definition. On a first
    // install there is nothing to take down, which is why the failure is ignored. Having a first
    // list also switches on the retries in carry_out.
    plan.first = {{"launchctl", "bootout", service_target(uid)}};
    plan.text = plist();
    plan.after = {{"launchctl", "bootstrap", domain_target(uid), text_of(plan.file)}};
  } else {
    plan.text = unit();
    // The reload comes first so that systemd reads the file just written. `enable --now` leaves a
    // running unit as it is, so the restart is what moves it to the new definition.
    plan.after = {{"systemctl", "--user", "daemon-reload"},
                  {"systemctl", "--user", "enable", "--now", unit_name},
                  {"systemctl", "--user", "restart", unit_name}};
  }
  return plan;
}

Plan uninstall(Kind kind, const fs::path& user_home, uid_t uid) {
  // The empty text makes carry_out delete the file, after the service has been stopped while its
  // definition still exists.
  Plan plan{definition_file(kind, user_home), {}, {}, std::nullopt};
  if (kind == Kind::kLaunchd) {
    plan.first = {{"launchctl", "bootout", service_target(uid)}};
  } else {
    plan.first = {{"systemctl", "--user", "disable", "--now", std::string(brand().systemd_unit)}};
  }
  return plan;
}

Words status_command(Kind kind, uid_t uid) {
  if (kind == Kind::kLaunchd) {
    return {"launchctl", "print", service_target(uid)};
  }
  return {"systemctl", "--user", "status", "--no-pager", std::string(brand().systemd_unit)};
}

std::string Plan::describe() const {
  // The file step is shown ahead of all commands, although carry_out runs the first list before
  // it.
  std::string out = text ? fmt::format("写入 {}：\n\n{}\n", text_of(file), *text)
                         : fmt::format("删除 {}\n", text_of(file));
  if (!first.empty() || !after.empty()) {
    out += "执行：\n";
    for (const auto* list : {&first, &after}) {
      for (const Words& words : *list) {
        out += fmt::format("  {}\n", joined(words));
      }
    }
  }
  return out;
}

std::expected<void, std::string> Plan::carry_out(Options options) const {
  // The result is dropped whole, so even a program that cannot be started does not stop the plan.
  for (const Words& words : first) {
    (void)run(words);
  }
  std::error_code ec;
  if (text) {
    const fs::path dir = file.parent_path();
    fs::create_directories(dir, ec);
    if (ec) {
      return std::unexpected(fmt::format("建不了 {}：{}", text_of(dir), ec.message()));
    }
    // Truncation keeps the tail of a longer old definition from surviving. The stream closes at
    // the end of this block, before the after-list commands need the file.
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << *text;
    // Buffered text is forced out here so that a failed write shows in the stream state tested
    // next.
    stream.flush();
    if (!stream) {
      const std::error_code why(errno, std::generic_category());
      return std::unexpected(fmt::format("写不了 {}：{}", text_of(file), why.message()));
    }
  } else if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    // Reached only on a real failure: for a file already gone, remove returns false with `ec`
    // clear, so removing twice is not an error.
    return std::unexpected(fmt::format("删不了 {}：{}", text_of(file), ec.message()));
  }
  for (const Words& words : after) {
    // Each after-list command gets its own allowance. With the defaults, 20 retries make up to 21
    // attempts with 20 pauses of 500 ms, about 10 seconds of waiting; a plan without first-list
    // commands gets a single attempt.
    int retries_left = first.empty() ? 0 : options.retries;
    for (;;) {
      auto ran = run(words);
      if (!ran) {
        // A command that could not be run at all ends the plan immediately; only a nonzero exit
        // status is retried.
        return std::unexpected(ran.error());
      }
      if (ran->status == 0) {
        break;
      }
      if (retries_left-- <= 0) {
        return std::unexpected(failed_command(words, *ran));
      }
      std::this_thread::sleep_for(options.retry_pause);
    }
  }
  return {};
}

std::expected<Ran, std::string> run(const Words& words) {
  // front() and begin() + 1 below need at least one word.
  if (words.empty()) {
    return std::unexpected(std::string("空的命令"));
  }
  auto command = platform::command(words.front());
  command.args(Words(words.begin() + 1, words.end()));
  auto output = command.output();
  if (!output) {
    return std::unexpected(fmt::format("运行不了 {}：{}", words.front(), output.error().message()));
  }
  // A nonzero exit status is still a value here, not an error; callers have to check `status`
  // themselves.
  return Ran{output->exit_code, std::move(output->out), std::move(output->err)};
}

}  // namespace parlox::service

namespace parlox {
namespace {

namespace fs = std::filesystem;
namespace platform = parlox_client::platform;

std::string daemon_name() { return parlox_proto::brand::current().daemon(); }

// The lines of a status report worth showing.
void print_status_lines(std::string_view text, std::FILE* out) {
  // The first three come from `launchctl print`, the last two from `systemctl status`. They match
  // anywhere in a line, so an indented "  pid = 42" is printed as "pid = 42".
  static constexpr std::string_view kKept[] = {"state =", "pid =", "last exit code",
                                               "Active:", "Main PID:"};
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    for (const std::string_view kept : kKept) {
      if (line.find(kept) != std::string_view::npos) {
        fmt::print(out, "{}\n", platform::trim_space(line));
        // A line that contains several of the kept texts is printed once.
        break;
      }
    }
  }
}

std::expected<void, std::string> install(const fs::path& user_home, const fs::path& home,
                                         bool dry_run, std::FILE* out,
                                         const ServiceOptions& options) {
  auto program =
      options.program ? std::expected<fs::path, std::string>(*options.program) : own_path();
  if (!program) {
    return std::unexpected(program.error());
  }
  std::error_code ec;
  // The service manager starts the daemon from a working directory of its own, where a relative
  // home would point elsewhere.
  const fs::path absolute = fs::absolute(home, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  const char* path_var = std::getenv("PATH");
  const service::Service definition{*program, absolute, path_var ? path_var : ""};
  const service::Plan plan = definition.install(options.kind, user_home, ::getuid());
  // A dry run leaves here, before the log directory is created or any command is run.
  if (dry_run) {
    fmt::print(out, "{}", plan.describe());
    return {};
  }
  // The directory has to exist before the plan starts the service, because launchd itself opens
  // the log paths named in the plist.
  const fs::path logs = definition.log_file().parent_path();
  fs::create_directories(logs, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("建不了 {}：{}", platform::utf8_lossy(logs.native()), ec.message()));
  }
  if (auto done = plan.carry_out(options.plan); !done) {
    return done;
  }
  fmt::print(out,
             "{} 已注册为系统服务并启动：登录后自动运行，退出后自动重启。\n定义文件：{}\n日志：{}\n"
             "注意：服务拿不到你在终端里设置的环境变量。运行时靠环境变量里的 API key "
             "登录的话，要另行配置。\n",
             daemon_name(), platform::utf8_lossy(plan.file.native()),
             platform::utf8_lossy(definition.log_file().native()));
  return {};
}

}  // namespace

std::expected<fs::path, std::string> own_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(fmt::format("找不到 parlox 自己的路径：{}", ec.message()));
  }
  auto real = platform::real_path(exe);
  if (!real) {
    return std::unexpected(fmt::format("找不到 parlox 自己的路径：{}", real.error().message()));
  }
  return *real;
}

// A status command that cannot be started counts as not registered, so a machine without the
// service manager gives false and no error.
bool service_registered(service::Kind kind) {
  auto ran = service::run(service::status_command(kind, ::getuid()));
  return ran && ran->status == 0;
}

std::expected<void, std::string> manage_service(const fs::path& home, const ServiceCommand& command,
                                                std::FILE* out, const ServiceOptions& options) {
  // Handed over before HOME is looked up, so an unset HOME is not reported here for these two.
  if (std::holds_alternative<service_command::Run>(command) ||
      std::holds_alternative<service_command::Stop>(command)) {
    return manage_background(home, command, out);
  }
  const auto user_home = platform::home_var();
  if (!user_home) {
    return std::unexpected(std::string("没有设置 HOME"));
  }
  if (const auto* install_args = std::get_if<service_command::Install>(&command)) {
    return install(*user_home, home, install_args->dry_run, out, options);
  }
  if (const auto* remove = std::get_if<service_command::Uninstall>(&command)) {
    const service::Plan plan = service::uninstall(options.kind, *user_home, ::getuid());
    if (remove->dry_run) {
      fmt::print(out, "{}", plan.describe());
      return {};
    }
    if (auto done = plan.carry_out(options.plan); !done) {
      return done;
    }
    fmt::print(out, "{} 的系统服务已停止并卸载。\n", daemon_name());
    return {};
  }
  // Whatever matched no branch above is treated as status, so a new alternative of ServiceCommand
  // needs its own branch before this point.
  auto ran = service::run(service::status_command(options.kind, ::getuid()));
  if (!ran) {
    return std::unexpected(ran.error());
  }
  if (ran->status == 0) {
    print_status_lines(platform::utf8_lossy(ran->out), out);
  } else {
    // `systemctl status` exits nonzero for a stopped unit as well as an unknown one, so the
    // message leaves both open. This is an answer rather than a failure, and the command still
    // succeeds.
    fmt::print(out, "{} 没有注册为系统服务（或者没有在运行）。\n", daemon_name());
  }
  return {};
}

}  // namespace parlox
