/*
 * Checks a folder typed on the command line, picks a workspace name for it, writes it into the
 * configuration after a confirmation and offers to restart a running daemon. The setup half turns
 * the input into one absolute, link-resolved path and refuses unsuitable places; it writes
 * nothing. The local half holds the management lock while it builds the edited text in memory,
 * parses it, shows the result in the window and only then applies it. A bool passes from the add
 * step to the caller, and only true leads on to the restart, once the lock is released.
 */
#include "cli/local/workspace.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "cli/helpers.hpp"
#include "client/launch/runtime_files.hpp"
#include "client/state/config_edit.hpp"
#include "client/state/config_links.hpp"
#include "client/state/platform.hpp"
#include "client/state/workspace_check.hpp"
#include "client/state/workspaces.hpp"
#include "proto/brand.hpp"

namespace parlox::setup {
namespace {

namespace fs = std::filesystem;

// The named components of an absolute path: "." and empty ones left out, ".." kept.
std::vector<std::string> parts(const fs::path& path) {
  std::vector<std::string> out;
  // relative_path() drops the root, and a trailing slash gives an empty last component, so
  // "/srv/app/" and "/srv/./app" both yield "srv", "app". Comparing these lists therefore ignores
  // such spelling differences.
  for (const auto& part : path.relative_path()) {
    const std::string text = part.string();
    if (!text.empty() && text != ".") {
      out.push_back(text);
    }
  }
  return out;
}

// The components of the absolute form of `path` (made absolute lexically).
std::vector<std::string> absolute_parts(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  // If the path can't be made absolute, its components are compared as given instead of failing
  // the caller.
  return parts(ec ? path : absolute);
}

// The first link on the way to `dir` whose target cannot be reached (missing, or a loop). The
// checks below see where links lead only for targets that exist: such a link would pass as
// its own path, and bind whatever is created at its target later (a future ~/.ssh).
std::optional<fs::path> dangling_link(const fs::path& dir) {
  fs::path walked = dir.root_path();
  for (const auto& part : dir.relative_path()) {
    walked /= part;
    std::error_code ec;
    // symlink_status looks at the entry itself, while the status call below follows it. Both are
    // needed: a link that exists but whose target does not is the case being searched for.
    const fs::file_status own = fs::symlink_status(walked, ec);
    if (ec || !fs::exists(own)) {
      return std::nullopt;  // nothing there yet: nothing below it either
    }
    if (fs::is_symlink(own) && !fs::exists(fs::status(walked, ec))) {
      return walked;
    }
  }
  return std::nullopt;
}

}  // namespace

fs::path expanded(std::string_view text, const fs::path& user_home) {
  if (text == "~") {
    return user_home;
  }
  if (text.starts_with("~/")) {
    // "~//x" is "~/x": joined as it is, the absolute rest would replace the user's home.
    const std::size_t rest = text.find_first_not_of('/', 2);
    // For "~/" alone no other character follows the slash, so the rest is empty and the result is
    // the home itself.
    return user_home / text.substr(rest == std::string_view::npos ? text.size() : rest);
  }
  // A form such as "~name" also ends here and is treated as an ordinary relative path, not as
  // another user's home.
  return fs::path(text);
}

std::expected<DirText, std::string> workspace_dir(std::string_view input, const fs::path& user_home,
                                                  const fs::path& home) {
  const fs::path path = expanded(parlox_client::platform::trim_space(input), user_home);
  // The input is trimmed first, so one made only of spaces is refused here too.
  if (path.empty()) {
    return std::unexpected(
        fmt::format("{} 不是一个能用的目录：cannot make an empty path absolute", input));
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    return std::unexpected(fmt::format("{} 不是一个能用的目录：{}", input, ec.message()));
  }
  const std::vector<std::string> named = parts(absolute);
  // Rebuilding from the components removes "." and doubled or trailing slashes: "/srv/./app/"
  // becomes "/srv/app". The checks and messages below use this form.
  fs::path dir = absolute.root_path();
  for (const auto& part : named) {
    dir /= part;
  }
  // Removing ".." lexically could name another folder when the component before it is a link, so
  // it is refused rather than resolved. This comes before the link walk, which can then take each
  // component as a step downwards.
  if (std::ranges::find(named, "..") != named.end()) {
    return std::unexpected(std::string("目录里不要用 ..，写出它真正的位置"));
  }
  if (auto link = dangling_link(dir)) {
    return std::unexpected(fmt::format("{} 不是一个能用的目录：{} 是一个链接，指向的地方还不存在",
                                       input, link->string()));
  }
  // The result tells two cases apart: kHolds gets the "too wide" message, while the other reasons
  // name the protected place that the folder lies in.
  const auto refused = parlox_client::workspace_check::refused_place(dir, user_home, home);
  if (refused && refused->why == parlox_client::workspace_check::Refused::Why::kHolds) {
    return std::unexpected(
        fmt::format("{} 范围太大了：选一个专门的目录，比如某个项目的目录", dir.string()));
  }
  if (refused) {
    return std::unexpected(
        fmt::format("{} 在 {} 里面，那里放着私钥和登录信息，任务不能读到：选一个专门的目录，"
                    "比如某个项目的目录",
                    dir.string(), refused->place.string()));
  }
  if (const auto held = parlox_client::runtime_files::held_by(dir, home)) {
    return std::unexpected(
        fmt::format("{} 不能做工作区：任务能改动运行时 {} 的 {}，而 {} "
                    "要在沙箱外运行它。选一个不含运行时的目录",
                    dir.string(), held->runtime, held->exposed.path.string(),
                    parlox_proto::brand::current().daemon()));
  }
  // A folder that doesn't exist yet passes; only something that exists and is not a directory is
  // refused.
  const auto type = fs::status(dir, ec).type();
  if (!ec && type != fs::file_type::not_found && type != fs::file_type::directory) {
    return std::unexpected(fmt::format("{} 不是一个目录", dir.string()));
  }
  // Runs open a workspace with no link on the way below the home, so the folder is kept by
  // where it leads (the checks above looked there too); a link above the home is the owner's
  // and stays behind "~".
  std::error_code unresolved;
  // weakly_canonical resolves the part that exists and appends the rest lexically, so a folder
  // still to be created gets a usable path. If resolving fails, the unresolved path is kept.
  const fs::path real = fs::weakly_canonical(dir, unresolved);
  const fs::path user = fs::absolute(user_home, ec);
  DirText out{parlox_client::config_links::written(unresolved ? dir : real, user)};
  // Both sides go through the same formatting, so "~" against a full path doesn't count as a
  // difference. If ~/work links to /data/work, the text is "/data/work" against "~/work", and
  // resolved is true.
  out.resolved = out.text != parlox_client::config_links::written(dir, user);
  return out;
}

std::string workspace_name(const std::vector<parlox_client::config::Workspace>& workspaces,
                           const fs::path& path) {
  // A folder that is already registered keeps its name, so adding it again addresses the existing
  // entry instead of creating a second one. The comparison is by components and follows no links.
  const auto same = absolute_parts(path);
  for (const auto& workspace : workspaces) {
    if (absolute_parts(workspace.path) == same) {
      return workspace.name;
    }
  }
  const std::string last = parlox_client::platform::utf8_lossy(path.filename().string());
  constexpr std::size_t kLongest = 56;
  std::string base;
  std::size_t characters = 0;
  // The limit counts characters, not bytes. Each character adds exactly one ASCII byte to base, so
  // base never exceeds 56 bytes however long the UTF-8 input is.
  for (std::size_t i = 0; i < last.size() && characters < kLongest; ++characters) {
    const auto c = static_cast<unsigned char>(last[i]);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    base += keep ? static_cast<char>(c) : '-';
    // One character, however many bytes it takes (the text is valid UTF-8 by now).
    ++i;
    // Bytes of the form 10xxxxxx continue the current character. Skipping them gives one "-" for a
    // three-byte character rather than three.
    while (i < last.size() && (static_cast<unsigned char>(last[i]) & 0xc0) == 0x80) {
      ++i;
    }
  }
  // When a first kept character exists, a last one does too, so the length can't underflow. For
  // ".config-" first is 1 and the last is 6, giving six characters, "config". Underscores are not
  // trimmed.
  const auto first = base.find_first_not_of("-.");
  base = first == std::string::npos ? std::string()
                                    : base.substr(first, base.find_last_not_of("-.") - first + 1);
  if (base.empty()) {
    base = "workspace";
  }
  const auto taken = [&](const std::string& name) {
    return std::ranges::any_of(workspaces, [&](const auto& w) { return w.name == name; });
  };
  std::string name = base;
  // With "app" and "app-2" taken, the result is "app-3". The suffix is added after the cut, so the
  // final name can be longer than 56 characters.
  for (int n = 2; taken(name); ++n) {
    name = fmt::format("{}-{}", base, n);
  }
  return name;
}

}  // namespace parlox::setup

namespace parlox::local {
namespace {

namespace fs = std::filesystem;
using parlox_client::config::Workspace;

std::expected<void, std::string> list(const fs::path& home, std::FILE* out) {
  auto read = settings(home);
  if (!read) {
    return std::unexpected(read.error());
  }
  if (read->workspaces.empty()) {
    fmt::print(out, "这台机器上还没有工作区。用 {} workspace add 开放一个目录。\n",
               parlox_proto::brand::current().cli);
  }
  for (const Workspace& workspace : read->workspaces) {
    fmt::print(out, "{}  {}  使用好友授权\n", workspace.name, workspace.path.string());
  }
  return {};
}

template <typename T>
std::string list_form(const std::vector<T>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) {
    // The branch is chosen at compile time because paths must first be turned into strings, while
    // the environment names already are. An empty list prints as "[]".
    if constexpr (std::is_same_v<T, fs::path>) {
      quoted.push_back(parlox_client::platform::debug_quoted(item.string()));
    } else {
      quoted.push_back(parlox_client::platform::debug_quoted(item));
    }
  }
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// The edits of `workspace add` on the current text, in order; the edited text.
std::expected<std::string, std::string> edit(std::string_view text, const fs::path& user_home,
                                             const std::string& name, const std::string& dir,
                                             const args::Matches& m) {
  namespace edit = parlox_client::config_edit;
  // Each edit works on the text returned by the one before, and the later two rely on the
  // workspace registered here. Nothing reaches the disk, so a failure at any step discards the
  // whole change.
  auto registered = edit::register_workspace(text, user_home, name, dir);
  if (!registered) {
    return std::unexpected(registered.error().display());
  }
  auto trusted =
      edit::add_trusted_resources(*registered, user_home, name, m.all("trusted_read_dir"),
                                  m.all("trusted_write_dir"), m.all("trusted_env"));
  if (!trusted) {
    return std::unexpected(trusted.error().display());
  }
  if (!m.has("browser")) {
    return std::move(trusted->first);
  }
  auto browser = edit::enable_browser(trusted->first, user_home, name);
  if (!browser) {
    return std::unexpected(browser.error().display());
  }
  return std::move(browser->first);
}

// Whether the workspace was added (false: nothing changed or the person declined).
std::expected<bool, std::string> add(const fs::path& home, const args::Matches& m, std::FILE* out,
                                     const confirm::Options& dialog) {
  // Withdrawn options are refused before any file is read, so they can't be silently ignored in an
  // otherwise valid add.
  for (const char* withdrawn : {"agent", "contact", "group", "level"}) {
    if (m.has(withdrawn)) {
      return std::unexpected(std::string(kGrantsWithdrawn));
    }
  }
  auto user_home = owner::user_home();
  if (!user_home) {
    return std::unexpected(user_home.error());
  }
  auto read = settings(home);
  if (!read) {
    return std::unexpected(read.error());
  }
  // A missing directory becomes the empty text, which workspace_dir refuses with its usual
  // message.
  const std::string input = m.one("dir").value_or("");
  auto dir = setup::workspace_dir(input, *user_home, home);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  // Said wherever the folder is shown when it is not the one typed.
  const std::string typed(parlox_client::platform::trim_space(input));
  const std::string resolved =
      dir->resolved ? fmt::format("（{} 经过链接，这是它真正的位置）", typed) : std::string();
  // The stored text may begin with "~", so it is expanded before being compared with the
  // registered paths. Left as it is, "~" would count as a folder name under the current directory.
  const std::string name = m.one("name").value_or(
      setup::workspace_name(read->workspaces, setup::expanded(dir->text, *user_home)));
  auto text = owner::read_config(home);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto edited = edit(*text, *user_home, name, dir->text, m);
  if (!edited) {
    return std::unexpected(edited.error());
  }
  auto again = owner::read_config(home);
  if (!again) {
    return std::unexpected(again.error());
  }
  // An edit that leaves the file's text as it is ends here: no window opens, nothing is written
  // and the false result prevents a restart.
  if (*again == *edited) {
    fmt::print(out, "工作区 {} 没有改动。\n", name);
    return false;
  }
  // Parsing the edited text rejects a configuration that would not load before anyone is asked
  // about it. It also lets the window show the workspace as it will stand, including resources it
  // already had, not just the options given this time.
  auto parsed = parlox_client::config::Settings::parse(*edited, *user_home);
  if (!parsed) {
    return std::unexpected(parsed.error().display());
  }
  const auto found = std::ranges::find(parsed->workspaces, name, &Workspace::name);
  if (found == parsed->workspaces.end()) {
    return std::unexpected(std::string("工作区不存在"));
  }
  auto allowed = confirm::allow(
      fmt::format("添加工作区 {}：{}{}？好友授权统一适用于全部工作区；L4 "
                  "好友可使用已配置的开发资源。\n只读路径：{}\n可写路径：{}\n环境变量名称：{}\n"
                  "独立浏览器：{}",
                  name, dir->text, resolved, list_form(found->trusted_read_dirs),
                  list_form(found->trusted_write_dirs), list_form(found->trusted_env),
                  found->browser ? "true" : "false"),
      dialog);
  // A window that failed is an error, while a person who declined is a normal false result.
  // Neither has changed the configuration.
  if (!allowed) {
    return std::unexpected(allowed.error());
  }
  if (!*allowed) {
    return false;
  }
  // This is the only write in the add path, and it receives the same text that was parsed and
  // shown in the window.
  if (auto applied = owner::apply(home, *edited,
                                  {parlox_client::config_edit::change::Created{name, dir->text}});
      !applied) {
    return std::unexpected(applied.error());
  }
  fmt::print(out, "已添加工作区 {}，统一使用好友授权。需要支持新版好友授权的节点。\n", name);
  if (dir->resolved) {
    fmt::print(out, "工作区 {} 的位置：{}{}\n", name, dir->text, resolved);
  }
  return true;
}

std::string restart_hint() {
  const auto& brand = parlox_proto::brand::current();
  return fmt::format("{} 重启之后才会用上新的配置（系统服务：{} service install）。\n",
                     brand.daemon(), brand.cli);
}

}  // namespace

std::expected<void, std::string> take_effect(const fs::path& home, bool yes, std::FILE* out,
                                             const EffectOptions& options) {
  // With nothing listening on the socket there is no running daemon to restart, so even the hint
  // is left out.
  if (!parlox_client::platform::socket_listening(home / "parloxd.sock")) {
    return {};
  }
  if (!service_registered(options.service.kind)) {
    fmt::print(out, "{}", restart_hint());
    return {};
  }
  if (!yes) {
    // The terminal test is made on the stream the answer is read from, so a script with piped
    // input gets the hint instead of waiting at a question.
    if (::isatty(::fileno(options.in)) == 0) {
      fmt::print(out, "{}", restart_hint());
      return {};
    }
    auto answer = owner::ask(
        fmt::format("{} 要重启才会用上新的配置（正在执行的任务会中断）。现在重启吗？[Y/n] ",
                    parlox_proto::brand::current().daemon()),
        options.in, options.err);
    // A failed read counts as a no, so the daemon is not restarted without an answer.
    if (!answer || !join::confirmed(*answer, true)) {
      fmt::print(out, "{}", restart_hint());
      return {};
    }
  }
  return manage_service(home, service_command::Install{false}, out, options.service);
}

std::expected<void, std::string> workspace(const fs::path& home, const args::Matches& command,
                                           std::FILE* out, const confirm::Options& dialog,
                                           const EffectOptions& effect) {
  // Starting from false means a successful listing leaves it untouched and returns below without
  // reaching the restart.
  std::expected<bool, std::string> added = false;
  {
    // Held until the edit is written (the window included), so that another add or a remote
    // workspace command waits instead of editing the list in between; the restart comes
    // after it is released.
    auto lock = parlox_client::workspaces::lock_management(home);
    if (!lock) {
      return std::unexpected(lock.error().message());
    }
    // Any subcommand name other than "add" is handled as a listing.
    if (command.name == "add") {
      added = add(home, command, out, dialog);
    } else if (auto listed = list(home, out); !listed) {
      added = std::unexpected(listed.error());
    }
    // The result lines are pushed out before the restart question, which goes to another stream
    // and could otherwise appear ahead of them.
    std::fflush(out);
  }
  if (!added) {
    return std::unexpected(added.error());
  }
  if (!*added) {
    return {};
  }
  // The configuration is already written at this point, so an error from here concerns the restart
  // alone and does not undo the added workspace.
  auto effected = take_effect(home, command.has("yes"), out, effect);
  std::fflush(out);
  return effected;
}

}  // namespace parlox::local
