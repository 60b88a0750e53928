/*
 * Connects an Agent to a runtime by giving the runtime the Skill text and an MCP server entry that
 * starts this program for that Agent. hook_up chooses the way: a generated plugin, the runtime's
 * own install command, or an edit of its configuration file. Runtime commands go through
 * run_quietly, which turns a failure into one short sentence, and they are held back when
 * `ctx.unusable` or not_run gives a reason. Failures end as printed text with manual steps, so
 * hook_up and install_plugin return no error.
 */
#include "cli/hookup/hookup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "cli/app_mode.hpp"
#include "cli/helpers.hpp"
#include "client/launch/process.hpp"
#include "client/launch/runtime_files.hpp"
#include "client/state/platform.hpp"
#include "proto/id.hpp"
#include "runtime/mcp.hpp"

namespace parlox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace brand = parlox_proto::brand;

// The included file stands between "=" and ";", so it must contain nothing but string literals.
constexpr std::string_view kStoredSkill =
#include "cli/hookup/skill_text.inc"
    ;

// The heading before which skill() inserts the App section. It has to match the rebranded text
// exactly; without a match the section is left out.
constexpr std::string_view kWhenToUse = "## 什么时候用";

// Why the runtime's own commands are not run: they run outside every sandbox, and a task of the
// program home `home` could have changed the runtime's files. Nothing when they may run.
std::optional<std::string> not_run(const fs::path& home, const Template& tpl) {
  namespace files = parlox_client::runtime_files;
  if (auto found = files::exposed(tpl.program, files::places(home, {}))) {
    return fmt::format("没有运行 {}：{}", tpl.program, files::fix(*found, tpl.name));
  }
  return std::nullopt;
}

// Strips ASCII white space only, so a full-width space stays.
std::string trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && blank(s.back())) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Decodes one UTF-8 scalar at `i`; invalid bytes count as one scalar each.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length. For "是" (E6 98 AF), E6 >> 4 is 14, so three
  // bytes: 6, then 0x18, then 0x2F, shifted together to U+662F. The caller must pass an `i` below
  // s.size().
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text counts as its lead byte alone, which keeps the loop
  // below from reading past the end.
  if (i + len > s.size()) {
    len = 1;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return c;
}

// Letters and digits as far as this needs them: ASCII alphanumerics and everything beyond
// the ASCII, Latin-1 punctuation and general-punctuation blocks (CJK text, accented letters).
bool alnum(char32_t c) {
  if (c < 0x80) {
    // Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 'a' (0x61).
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  }
  if (c < 0xC0) {
    // The characters of this block that count as text: ª, µ, º, the superscript digits and the
    // three fractions.
    return c == 0xAA || c == 0xB5 || c == 0xBA || c == 0xB2 || c == 0xB3 || c == 0xB9 ||
           c == 0xBC || c == 0xBD || c == 0xBE;
  }
  // × and ÷ sit in the middle of the accented letters and have to be taken out one by one.
  if (c == 0xD7 || c == 0xF7) {
    return false;
  }
  if (c >= 0x2000 && c <= 0x2BFF) {
    return false;  // punctuation, arrows, box drawing, shapes
  }
  if (c >= 0x3000 && c <= 0x303F) {
    return false;  // CJK punctuation
  }
  if (c >= 0xFF00 && c <= 0xFF0F) {
    return false;  // full-width punctuation
  }
  if (c >= 0xE000 && c <= 0xF8FF) {
    return false;  // private use
  }
  return true;
}

// Counts scalars instead of bytes, so a cut never falls inside a Chinese character. A text with
// fewer than `n` scalars comes back whole.
std::string first_scalars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    next_scalar(s, i);
  }
  return std::string(s.substr(0, i));
}

// An exit code takes precedence over a signal. Signal 9 reads "signal: 9 (SIGKILL)"; a number
// without a known abbreviation is shown alone.
std::string exit_text(const parlox_client::process::Exit& exit) {
  if (exit.code) {
    return fmt::format("exit status: {}", *exit.code);
  }
  const char* abbrev = sigabbrev_np(exit.signal);
  return abbrev ? fmt::format("signal: {} (SIG{})", exit.signal, abbrev)
                : fmt::format("signal: {}", exit.signal);
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  std::ostringstream buf;
  // An empty file sets the failure bit of `buf`, not the bad bit of `in`, so it is returned as
  // empty text and not as an error.
  buf << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(std::string("read error"));
  }
  return buf.str();
}

// Writes `text` over `target` through an exclusively created temporary file beside it.
std::expected<void, std::string> write_over(const fs::path& target, const std::string& text,
                                            bool existed) {
  auto ulid = parlox_proto::id::Ulid::generate();
  if (!ulid) {
    return std::unexpected(fmt::format("no random source: {}", ulid.error().message()));
  }
  fs::path temp = target;
  // The extension is replaced, so "config.yaml" gets a neighbour "config.parlox-<ulid>.partial".
  // Being in the same directory keeps the final rename within one file system.
  temp.replace_extension(fmt::format("parlox-{}.partial", ulid->to_string()));
  const auto fail = [&](std::string why) -> std::expected<void, std::string> {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(fmt::format("写不了 {}：{}", target.string(), why));
  };
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
  }
  if (ec) {
    return std::unexpected(fmt::format("写不了 {}：{}", target.string(), ec.message()));
  }
  // A new file is readable by its owner alone. An existing one keeps its permission bits, because
  // the rename puts a new file in its place.
  mode_t mode = 0600;
  if (existed) {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) {
      mode = st.st_mode & 0777;
    }
  }
  // O_EXCL refuses a name that already exists, even a symbolic link. That failure returns directly
  // and not through `fail`, which would delete a file this call did not create.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return std::unexpected(fmt::format("写不了 {}：{}", target.string(),
                                       std::error_code(errno, std::generic_category()).message()));
  }
  // The creation mask must not narrow the mode the file had.
  ::fchmod(fd, mode);
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from `done`; an interrupted call is
  // repeated and not treated as a failure.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const std::string why = std::error_code(errno, std::generic_category()).message();
      ::close(fd);
      return fail(why);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename. Otherwise a crash could leave the target's
  // name on a file whose contents were never stored.
  if (::fsync(fd) != 0) {
    const std::string why = std::error_code(errno, std::generic_category()).message();
    ::close(fd);
    return fail(why);
  }
  if (::close(fd) != 0) {
    return fail(std::error_code(errno, std::generic_category()).message());
  }
  // Replaces the target in one step: readers see the old file or the complete new one, and a
  // failure leaves the old one in place.
  fs::rename(temp, target, ec);
  if (ec) {
    return fail(ec.message());
  }
  return {};
}

// Non-ASCII text is written as it is, and invalid UTF-8 becomes the replacement character; the
// default handler would throw on it.
std::string json_text(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Continues behind each hit and never looks at inserted text within one call. `from` must not be
// empty: an empty pattern is found at 0 without using up any input, and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  while (true) {
    const std::size_t hit = text.find(from);
    if (hit == std::string_view::npos) {
      break;
    }
    out.append(text.substr(0, hit)).append(to);
    text.remove_prefix(hit + from.size());
  }
  out.append(text);
  return out;
}

// 32-bit FNV-1a. Passing an earlier result as `h` continues that hash, so hashing "a" and then "b"
// equals hashing "ab".
std::uint32_t fnv1a(std::string_view bytes, std::uint32_t h = 2166136261U) {
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619U;
  }
  return h;
}

// Truncates and writes in place, unlike write_over. It is used for the Skill and plugin files,
// which can be generated again, and not for configuration the user owns.
std::expected<void, std::string> write_whole(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so the state is tested afterwards; a test before it could miss a
  // full disk.
  f.close();
  if (!f) {
    return std::unexpected(std::string("write error"));
  }
  return {};
}

// The two path helpers serve both write_plugin and stale_plugin, so the comparison looks at the
// files that were written.
fs::path plugin_json(const fs::path& root, const parlox_runtime::template_::PluginInstall& p) {
  return root / "plugins" / p.plugin / p.dir_name / "plugin.json";
}
fs::path plugin_skill(const fs::path& root, const parlox_runtime::template_::PluginInstall& p) {
  return root / "plugins" / p.plugin / "skills" / std::string(brand::current().mcp_name) /
         "SKILL.md";
}

}  // namespace

std::string skill(const brand::Brand& b, const fs::path* desktop_root) {
  // Rebranding comes first, so the App section inserted below is not rewritten by it.
  std::string text = brand::rebrand(kStoredSkill, b);
  if (desktop_root == nullptr) {
    return text;
  }
  const std::size_t at = text.find(kWhenToUse);
  if (at == std::string::npos) {
    return text;
  }
  const std::string section = fmt::format(
      "## Vemo App 接入\n\n本机由 Vemo App 管理服务和账号。所有管理命令中的 `vemo` "
      "必须使用完整路径 `{}`，不要使用旧 CLI 或安装、启动独立 vemod。登录、退出、切换账号在 "
      "App 中完成。MCP 每次调用连接 App 当前账号；提示 Agent 未接入时，为当前账号接入同名 "
      "Agent。App 退出后工具仍可见，但调用提示先打开 App。\n\n",
      (*desktop_root / "bin/vemo").string());
  text.insert(at, section);
  return text;
}

std::string skill() { return skill(brand::current(), DESKTOP_ROOT.get()); }

// Writes <skills_dir>/<mcp_name>/SKILL.md, replacing an earlier copy, and returns the path of that
// file for the report.
std::expected<fs::path, std::string> install_skill(std::string_view skills_dir) {
  auto dir = expand_home(skills_dir);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  const fs::path target = *dir / std::string(brand::current().mcp_name);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  const fs::path file = target / "SKILL.md";
  if (auto w = write_whole(file, skill()); !w) {
    return std::unexpected(w.error());
  }
  return file;
}

// Reduces a program's output to one message of at most 300 scalars. It prefers the first line that
// looks like an exception, then the last line if it has a letter or digit, then the last lines
// joined. Output of nothing but white space gives no message.
std::optional<std::string> last_words(std::string_view output) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // "<=" is fine here: after a final line feed `at` equals the size and yields an empty piece,
  // which is dropped. The next step goes past the size and ends the loop.
  while (at <= output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) {
      end = output.size();
    }
    std::string line = trim(output.substr(at, end - at));
    if (!line.empty()) {
      lines.push_back(std::move(line));
    }
    at = end + 1;
  }
  if (lines.empty()) {
    return std::nullopt;
  }
  const auto cut = [](std::string_view s) { return first_scalars(s, 300); };
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(": ");
    // "Error" has five letters, so an earlier colon cannot follow it. "ValueError: bad" matches
    // with its colon at 10, while "Some Error: bad" is refused for the space before the colon.
    if (colon == std::string::npos || colon < 5) {
      continue;
    }
    const std::string_view head = std::string_view(line).substr(0, colon);
    if (head.ends_with("Error") && head.find(' ') == std::string_view::npos) {
      return cut(line);
    }
  }
  // Some programs end with a frame or a rule. Such a line has no letter or digit and would say
  // nothing by itself.
  const std::string& last = lines.back();
  bool has_text = false;
  for (std::size_t i = 0; i < last.size() && !has_text;) {
    has_text = alnum(next_scalar(last, i));
  }
  if (has_text) {
    return cut(last);
  }
  std::string joined;
  // Takes at most the last 12 non-blank lines: with 20 lines it starts at index 8, with 12 or
  // fewer at 0.
  for (std::size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i) {
    if (!joined.empty()) {
      joined += ' ';
    }
    joined += lines[i];
  }
  return cut(joined);
}

boost::asio::awaitable<std::expected<void, std::string>> run_quietly(
    Invocation invocation, std::chrono::steady_clock::duration limit) {
  parlox_client::platform::Command command = parlox_client::platform::command(invocation.program);
  command.args(invocation.args);
  for (const auto& [name, value] : invocation.env) {
    // Values without "~/" cannot fail here. The original string is passed on for them, so a value
    // that is no path never goes through a path object.
    auto expanded = expand_home(value);
    if (!expanded) {
      co_return std::unexpected(expanded.error());
    }
    command.env(name, value.starts_with("~/") ? expanded->string() : value);
  }
  auto run =
      co_await parlox_client::process::run_to_end(std::move(command), std::nullopt, limit, 65536);
  if (!run) {
    co_return std::unexpected(
        fmt::format("启动不了 {}：{}", invocation.program, run.error().message()));
  }
  // The time limit is tested before success and output, so a program that ran out of time is
  // reported as such whatever it printed.
  if (run->timed_out) {
    co_return std::unexpected(fmt::format("{} 没有在一分钟内结束", invocation.program));
  }
  if (run->success) {
    co_return std::expected<void, std::string>{};
  }
  // Standard error is asked first; standard output counts only when standard error held nothing
  // but white space. If both are blank, the exit status is the message.
  for (const std::string* text : {&run->stderr_text, &run->stdout_text}) {
    if (auto words = last_words(*text)) {
      co_return std::unexpected(fmt::format("{} 报告：{}", invocation.program, *words));
    }
  }
  const parlox_client::process::Exit exit = run->exit.value_or(parlox_client::process::Exit{});
  co_return std::unexpected(fmt::format("{} 以 {} 退出", invocation.program, exit_text(exit)));
}

// Puts this program's server entry into the runtime's configuration file and leaves the other
// entries in place. The path is settled first, then the old text is read and edited in memory, so
// an error in reading or editing leaves the file untouched.
std::expected<void, std::string> register_in_file(
    const Template& tpl, const parlox_runtime::template_::McpInstallFile& file,
    const Entry& entry) {
  auto expanded = expand_home(file.file);
  if (!expanded) {
    return std::unexpected(expanded.error());
  }
  fs::path target = *expanded;
  if (tpl.config_home_env) {
    const char* dir = std::getenv(tpl.config_home_env->c_str());
    if (dir != nullptr && *dir != '\0') {
      // The variable moves the directory and keeps the file name: "~/.x/config.yaml" with "/srv/x"
      // becomes "/srv/x/config.yaml". An empty variable counts as unset.
      target = fs::path(dir) / expanded->filename();
    }
  }
  // Decided before links are resolved, because the file behind a link may have another extension.
  const bool is_json = target.extension() == ".json";
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing and goes on to real_path.
  const bool exists = fs::exists(fs::symlink_status(target, ec)) || fs::exists(target, ec);
  if (exists) {
    auto real = parlox_client::platform::real_path(target);
    if (!real) {
      return std::unexpected(fmt::format("找不到 {}：{}", target.string(), real.error().message()));
    }
    // write_over renames onto its target, which would replace a link by a plain file. With the
    // real path, the link stays and the file behind it changes.
    target = *real;
  }
  std::string old_text;
  // A missing JSON file starts as an empty object. A missing YAML file is not created: reading it
  // fails and that error is returned.
  if (is_json && !fs::exists(target, ec)) {
    old_text = "{}";
  } else {
    auto read = read_text(target);
    if (!read) {
      return std::unexpected(fmt::format("读不了 {}：{}", target.string(), read.error()));
    }
    old_text = std::move(*read);
  }
  const std::string name(brand::current().mcp_name);
  parlox_runtime::mcp::Stdio server{
      entry.program, {"--home", entry.home, "mcp", "--agent", entry.agent}, {}};
  if (tpl.name == "workbuddy" && !entry.app_mode) {
    server.args.emplace_back("--outbound-daemon");
  }

  std::string new_text;
  if (is_json) {
    // The first parse does not throw. The second runs only after it failed, to obtain the parser's
    // description of the error.
    json doc = json::parse(old_text, nullptr, false);
    if (doc.is_discarded()) {
      try {
        (void)json::parse(old_text);
      } catch (const json::parse_error& e) {
        return std::unexpected(fmt::format("读不懂 {}：{}", target.string(), e.what()));
      }
    }
    if (!doc.is_object()) {
      return std::unexpected(std::string("MCP configuration must be an object"));
    }
    // Indexing adds a null member when the key is absent, so a missing key and an explicit null
    // both become an empty object. Another type is refused instead of overwritten.
    json& servers = doc[file.key];
    if (servers.is_null()) {
      servers = json::object();
    }
    if (!servers.is_object()) {
      return std::unexpected(std::string("MCP servers must be an object"));
    }
    // config_file builds a whole document under "mcpServers". Only this server's entry is taken
    // from it and stored under the runtime's own key, replacing an earlier entry of that name
    // completely.
    const json built = parlox_runtime::mcp::config_file({{name, server}});
    servers[name] = built.at("mcpServers").at(name);
    new_text = json_text(doc);
  } else {
    // YAML is edited as text. When the section is written in a form the editor reports as Unusual,
    // the file is left alone and the user is told.
    auto edit = parlox_runtime::mcp::yaml_with_server(old_text, file.key, name, server);
    if (std::holds_alternative<parlox_runtime::mcp::Unusual>(edit)) {
      return std::unexpected(
          fmt::format("{} 里 {} 的写法比较特殊，没有去动它", target.string(), file.key));
    }
    new_text = std::get<parlox_runtime::mcp::Changed>(std::move(edit)).text;
  }
  // Repeating the setup with the same result does not touch the file. For JSON the formatted text
  // is compared, so different indentation alone leads to a rewrite.
  if (new_text == old_text) {
    return {};
  }
  return write_over(target, new_text, fs::exists(target, ec));
}

boost::asio::awaitable<std::expected<void, std::string>> allow_in_config(
    Template tpl, parlox_runtime::include_config::AllowInConfig allow, std::FILE* out,
    std::chrono::steady_clock::duration limit) {
  auto path = expand_home(allow.file);
  if (!path) {
    co_return std::unexpected(path.error());
  }
  auto text = read_text(*path);
  // A configuration that cannot be read counts as success with nothing to allow.
  if (!text) {
    co_return std::expected<void, std::string>{};
  }
  json config;
  try {
    config = json::parse(*text);
  } catch (const json::parse_error& e) {
    co_return std::unexpected(fmt::format("读不懂 {}：{}", path->string(), e.what()));
  }
  // The changes are worked out from the configuration as read, before a command runs. The first
  // failing command ends the loop, and changes already made stay.
  for (const auto& [where, value] : allow.changes(config, brand::current().mcp_name)) {
    // Compact form, so the value is one line within a command argument.
    const std::string value_text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    Invocation inv{tpl.program, {}, std::nullopt, {}};
    for (const std::string& pattern : allow.command) {
      // "{path}" first, then "{value}"; an inserted text is never scanned again.
      inv.args.push_back(replace_all(replace_all(pattern, "{path}", where), "{value}", value_text));
    }
    auto ran = co_await run_quietly(std::move(inv), limit);
    if (!ran) {
      co_return std::unexpected(ran.error());
    }
    fmt::print(out, "已在 {} 的配置里放行：{}\n", tpl.name, where);
  }
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> write_plugin(const fs::path& root,
                                              const parlox_runtime::template_::PluginInstall& p,
                                              std::string_view program, std::string_view home,
                                              std::string_view agent, std::string_view skill_text) {
  const std::string name(brand::current().mcp_name);
  const std::string display(brand::current().display_name);
  const std::vector<std::string> args{"--home", std::string(home), "mcp", "--agent",
                                      std::string(agent)};
  // The version follows from the program path, the arguments and the Skill text. The same inputs
  // give the same version again, and a change in them normally gives a different one.
  std::uint32_t h = fnv1a(program);
  for (const std::string& a : args) {
    h = fnv1a(a, h);
  }
  h = fnv1a(skill_text, h);
  const std::string version = fmt::format("0.1.{}", h);
  const std::string description =
      fmt::format("通过 {} 与其他 agent 或 IT 系统协作：发消息、派任务、等结果", display);
  const json market = {
      {"name", p.marketplace},
      {"description", fmt::format("{} 在本机生成的插件市场，只有 {} 这一个插件", display, display)},
      {"owner", {{"name", display}}},
      {"plugins", json::array({{{"name", p.plugin},
                                {"source", fmt::format("./plugins/{}", p.plugin)},
                                {"version", version},
                                {"description", description}}})}};
  const json manifest = {
      {"name", p.plugin},
      {"version", version},
      {"description", fmt::format("{}（本机的 Agent：{}）", description, agent)},
      {"skills", "./skills"},
      {"mcpServers", {{name, {{"command", program}, {"args", args}, {"defer_loading", true}}}}}};
  const std::pair<fs::path, std::string> files[] = {
      {root / p.dir_name / "marketplace.json", json_text(market)},
      {plugin_json(root, p), json_text(manifest)},
      {plugin_skill(root, p), std::string(skill_text)},
  };
  // Stops at the first file that fails; files written before it remain.
  for (const auto& [path, text] : files) {
    if (auto w = write_whole(path, text); !w) {
      return w;
    }
  }
  return {};
}

// True only when the plugin on disk names this agent and its Skill differs from `skill_text`.
// Whatever is missing, unreadable or of another shape gives false, so a plugin of another Agent is
// not reported as stale.
bool stale_plugin(const fs::path& root, const parlox_runtime::template_::PluginInstall& p,
                  std::string_view agent, std::string_view skill_text) {
  auto manifest_text = read_text(plugin_json(root, p));
  if (!manifest_text) {
    return false;
  }
  const json manifest = json::parse(*manifest_text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return false;
  }
  // Points into `manifest`, which must outlive it. Types are tested at each level because the file
  // may have been changed by hand, and a lookup in a non-object would throw.
  const json* args = nullptr;
  if (auto s = manifest.find("mcpServers"); s != manifest.end() && s->is_object()) {
    if (auto b = s->find(std::string(brand::current().mcp_name)); b != s->end() && b->is_object()) {
      if (auto a = b->find("args"); a != b->end()) {
        args = &*a;
      }
    }
  }
  if (args == nullptr || !args->is_array()) {
    return false;
  }
  bool ours = false;
  for (const json& a : *args) {
    // The address is compared with every argument, so its position in the list does not matter.
    ours = ours || (a.is_string() && a.get_ref<const std::string&>() == agent);
  }
  if (!ours) {
    return false;
  }
  auto current = read_text(plugin_skill(root, p));
  if (!current) {
    return false;
  }
  return *current != skill_text;
}

boost::asio::awaitable<void> install_plugin(fs::path home, std::string agent, Template tpl,
                                            HookContext ctx) {
  // Refers into `tpl`, which the coroutine holds by value and which therefore lives across the
  // suspensions below. The caller must have checked that plugin_install is set.
  const parlox_runtime::template_::PluginInstall& p = *tpl.plugin_install;
  const std::string label = fmt::format("{}@{}", p.plugin, p.marketplace);
  const fs::path root = home / "plugins" / tpl.name;
  const std::string home_text = parlox_client::platform::utf8_lossy(home.string());
  std::optional<std::string> error;
  bool written = false;
  if (auto w = write_plugin(root, p, ctx.program, home_text, agent, ctx.skill_text); !w) {
    error = fmt::format("没能生成插件：{}", w.error());
  } else {
    written = true;
    // The plugin is written before this check, so even a runtime whose commands may not run leaves
    // files that the user can add by hand.
    error = ctx.unusable ? ctx.unusable : not_run(home, tpl);
  }
  if (!error) {
    if (auto steps = tpl.plugin_install_commands(root.string())) {
      for (auto& [inv, may_fail] : *steps) {
        auto ran = co_await run_quietly(std::move(inv), ctx.limit);
        // A step marked `may_fail` is passed over when it fails; another failure ends the sequence
        // and becomes the reason shown.
        if (!ran && !may_fail) {
          error = ran.error();
          break;
        }
      }
    }
  }
  if (!error) {
    fmt::print(ctx.out, "已把 {} 装成 {} 的插件 {}，里面有 {} 的工具和 Skill。\n", brand::Name{},
               tpl.name, label, brand::Name{});
    fmt::print(ctx.out, "{} 只在启动时读一遍插件：完全退出再打开，新的会话里就有了。\n", tpl.name);
    co_return;
  }
  fmt::print(ctx.out, "没能把 {} 装成 {} 的插件（{}）。\n", brand::Name{}, tpl.name, *error);
  if (written) {
    fmt::print(ctx.out, "插件已经生成在 {}，可以在 {} 里手动添加这个插件市场，再安装其中的 {}。\n",
               root.string(), tpl.name, p.plugin);
  }
  fmt::print(ctx.out, "处理好之后也可以再执行一次：{} agent setup {}\n", brand::Cli{}, agent);
}

// A plugin replaces the other steps altogether. Otherwise the Skill is copied first, then the
// server is registered, then its use is allowed in the runtime's configuration; a failed Skill
// copy is reported and does not stop the registration.
boost::asio::awaitable<void> hook_up(fs::path home, std::string agent, Template tpl,
                                     HookContext ctx) {
  if (tpl.plugin_install) {
    co_await install_plugin(home, agent, tpl, ctx);
    co_return;
  }
  if (tpl.skills_dir) {
    auto installed = install_skill(*tpl.skills_dir);
    if (installed) {
      fmt::print(ctx.out, "已安装 {} Skill：{}\n", brand::Name{}, installed->string());
    } else {
      fmt::print(ctx.out, "没能安装 {} Skill（{}），可以稍后手动复制 skills/parlox/SKILL.md\n",
                 brand::Name{}, installed.error());
    }
  }
  const std::string home_text = parlox_client::platform::utf8_lossy(home.string());
  parlox_runtime::template_::Values values;
  values.parlox = ctx.program;
  values.home = home_text;
  values.address = std::string(agent);
  std::expected<void, std::string> outcome;
  auto commands = tpl.mcp_install_commands(values);
  // "||" binds tighter than "?:", so not_run is asked when there is an install command or an allow
  // step. Registering through a file alone starts no runtime command and needs no such check.
  const auto refused = commands || tpl.allow_in_config ? not_run(home, tpl) : std::nullopt;
  if (commands) {
    // Two levels: no `commands` means the runtime has no install command, while an error inside
    // means the command could not be built.
    if (!*commands) {
      outcome = std::unexpected(commands->error().display());
    } else if (ctx.unusable || refused) {
      outcome = std::unexpected(ctx.unusable ? *ctx.unusable : *refused);
    } else {
      // An earlier entry is removed first. The result is ignored, since there may be none to
      // remove; only the add decides the outcome.
      if ((*commands)->remove) {
        (void)co_await run_quietly(*(*commands)->remove, ctx.limit);
      }
      outcome = co_await run_quietly((*commands)->add, ctx.limit);
    }
  } else if (tpl.mcp_install_file) {
    // Needs no runtime command, so it goes ahead even when `ctx.unusable` is set.
    outcome = register_in_file(tpl, *tpl.mcp_install_file,
                               Entry{ctx.program, home_text, std::string(agent), ctx.app_mode});
  } else {
    outcome = std::unexpected(std::string("还不知道这个运行时的注册命令"));
  }
  // Reached only after a successful registration. An unusable runtime skips this step and keeps
  // the success, whereas a refusal turns the outcome into a failure with its reason.
  if (outcome && tpl.allow_in_config && !ctx.unusable) {
    outcome = refused ? std::unexpected(*refused)
                      : co_await allow_in_config(tpl, *tpl.allow_in_config, ctx.out, ctx.limit);
  }
  if (outcome) {
    fmt::print(ctx.out,
               "已把 parlox-mcp 注册到 {} 的 MCP 配置里。重新启动 {} 之后，它的会话里就有 {} "
               "的工具了。\n",
               tpl.name, tpl.name, brand::Name{});
    if (ctx.app_mode) {
      fmt::print(
          ctx.out,
          "工具连接到 App 当前账号；请保持 App 打开。宿主要求信任或启用连接器时请由用户确认。\n");
    } else if (tpl.name == "workbuddy") {
      fmt::print(
          ctx.out,
          "首次连接请在 WorkBuddy 的「专家·技能·连接器 → 连接器 → 自定义连接器」里确认信任并启用 "
          "{} MCP；仅出站连接服务由 MCP 宿主管理，无需在桌面 shell 启动 "
          "daemon。客户端不会代你修改信任或权限设置。\n",
          brand::Name{});
    }
    co_return;
  }
  // The manual way out: the printed command has the same program, home and agent that the
  // automatic entry would have used.
  fmt::print(ctx.out, "没能把 parlox-mcp 自动注册到 {}（{}）。\n", tpl.name, outcome.error());
  fmt::print(ctx.out, "请在 {} 的 MCP 配置里手动加一个名为 parlox 的 server，命令是：\n", tpl.name);
  fmt::print(ctx.out, "     {} --home {} mcp --agent {}\n", ctx.program, home_text, agent);
  fmt::print(ctx.out, "处理好之后也可以再执行一次：{} agent setup {}\n", brand::Cli{}, agent);
}

}  // namespace parlox
