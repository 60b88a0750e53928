// The daemon as a per-user service of the operating system: the launchd property list and the
// systemd user unit, the plans that install and remove them (written and carried out, or only
// described with --dry-run), the status probe, and the `service` command body. `run` and `stop`
// belong to the program's own supervisor (cli/background.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

namespace parlox::service {

// Which service manager a definition is for. A build uses `native_kind()`.
enum class Kind { kLaunchd, kSystemd };

// launchd on macOS, the systemd user unit everywhere else.
[[nodiscard]] Kind native_kind();

using Words = std::vector<std::string>;

// A change to make: the definition file, commands whose failure is ignored, the file step
// (write `text`, or remove the file when there is none), then commands that must succeed.
struct Plan {
  std::filesystem::path file;
  std::vector<Words> first;
  std::vector<Words> after;
  std::optional<std::string> text;

  // "写入 {file}：\n\n{text}\n" or "删除 {file}\n", then "执行：\n" and one "  words" line per
  // command (first-list commands before after-list ones) when there are any.
  [[nodiscard]] std::string describe() const;

  struct Options {
    // A failing after-list command of a plan with first-list commands (the launchd bootstrap,
    // which fails while the previous instance is still being taken down) is tried again.
    std::chrono::milliseconds retry_pause{500};
    int retries = 20;
  };
  // Performs the plan; what was done before a failure stays done. Errors: "建不了 {dir}：{why}",
  // "写不了 {file}：{why}", "删不了 {file}：{why}", the start failure of a command, or
  // "`{words}` 没有成功：{stderr trimmed}". Blocks the calling thread.
  [[nodiscard]] std::expected<void, std::string> carry_out(Options options) const;
  [[nodiscard]] std::expected<void, std::string> carry_out() const { return carry_out(Options{}); }
};

// One definition to install.
struct Service {
  std::filesystem::path program;  // canonical path of this program
  std::filesystem::path home;     // absolute
  std::string path_var;           // PATH at install time; empty when unset

  // `logs/parloxd.log` in the home.
  [[nodiscard]] std::filesystem::path log_file() const;
  [[nodiscard]] Plan install(Kind kind, const std::filesystem::path& user_home, uid_t uid) const;
  // The definition texts themselves.
  [[nodiscard]] std::string plist() const;
  [[nodiscard]] std::string unit() const;
};

[[nodiscard]] Plan uninstall(Kind kind, const std::filesystem::path& user_home, uid_t uid);
[[nodiscard]] std::filesystem::path definition_file(Kind kind,
                                                    const std::filesystem::path& user_home);
[[nodiscard]] Words status_command(Kind kind, uid_t uid);

// "&", "<" and ">" as XML entities; quotes are left.
[[nodiscard]] std::string xml(std::string_view text);
// `text` as one quoted systemd word: "%" doubled, "$" doubled, backslash and quote escaped.
[[nodiscard]] std::string systemd_word(std::string_view text);

// The unit named by the systemd cgroup line of a /proc/<pid>/cgroup text (the unified
// hierarchy's "0::" line, else the "name=systemd" one): the last part of its path; nothing
// without such a line.
[[nodiscard]] std::optional<std::string> systemd_unit_of(std::string_view cgroups);

// Whether this process is the daemon's login service of `kind`: systemd runs it in the cgroup
// of the brand's unit, launchd names its job's label in XPC_SERVICE_NAME.
[[nodiscard]] bool runs_as_service(Kind kind = native_kind());

// What a finished command left.
struct Ran {
  int status = -1;  // -1 when it ended by a signal
  std::string out;
  std::string err;
};

// Runs the first word with the others as arguments (looked up on PATH), capturing both
// outputs, and waits for it. Errors: "空的命令", "运行不了 {program}：{why}".
[[nodiscard]] std::expected<Ran, std::string> run(const Words& words);

}  // namespace parlox::service

namespace parlox {

// The canonical path of the running program, or "找不到 parlox 自己的路径：{why}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> own_path();

// True when the service manager knows the daemon's service: its status command runs and exits
// with status 0.
[[nodiscard]] bool service_registered(service::Kind kind = service::native_kind());

struct ServiceOptions {
  service::Kind kind = service::native_kind();
  service::Plan::Options plan;
  // The program installed; `own_path` when empty (tests install a stand-in).
  std::optional<std::filesystem::path> program;
};

// The `service` command for `home`: install, uninstall and status here, run and stop handed to
// the supervisor. Prints to `out`; failures are the texts the command line prints.
[[nodiscard]] std::expected<void, std::string> manage_service(const std::filesystem::path& home,
                                                              const ServiceCommand& command,
                                                              std::FILE* out,
                                                              const ServiceOptions& options = {});

}  // namespace parlox
