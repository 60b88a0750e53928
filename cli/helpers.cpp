/*
 * Provides the groundwork that commands share: loading and saving settings, expanding paths,
 * asking questions and creating the client for the node. `settings` reads the text through
 * `owner::read_config` and parses it; `owner::api` combines the result with the stored session.
 * Functions that can fail return a text for the person through `std::expected`. The short forms of
 * `this_program` and `api` take the App state from the DESKTOP_ROOT and DESKTOP_ACTIVE cells, so
 * these must be filled before the call for App mode to take effect.
 */
#include "cli/helpers.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <variant>

#include "cli/app_mode.hpp"
#include "cli/explain.hpp"
#include "cli/utf8.hpp"
#include "client/link/owner_session.hpp"
#include "client/state/platform.hpp"
#include "proto/brand.hpp"

namespace parlox {
namespace {

namespace fs = std::filesystem;
namespace platform = parlox_client::platform;

// The person's own home directory, against which "~/" is resolved; the `home` passed to other
// functions is the program's directory.
std::expected<fs::path, std::string> home_dir() {
  auto home = platform::home_var();
  if (!home) {
    return std::unexpected(std::string(kNoHome));
  }
  return fs::path(*home);
}

// Empty text is refused explicitly, because the search finds no wrong character in it and a lone
// "+" would pass as a phone number.
bool ascii_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::expected<parlox_client::config::Settings, std::string> settings(const fs::path& home) {
  auto user = home_dir();
  if (!user) {
    return std::unexpected(user.error());
  }
  // A missing config.toml arrives here as empty text and is parsed like an empty file, not
  // reported as an error.
  auto text = owner::read_config(home);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto parsed = parlox_client::config::Settings::parse(*text, *user);
  if (!parsed) {
    return std::unexpected(parsed.error().display());
  }
  return std::move(*parsed);
}

std::expected<fs::path, std::string> expand_home(std::string_view text) {
  // Only the exact prefix "~/" is expanded; "~" alone and "~name/x" are kept as written.
  if (!text.starts_with("~/")) {
    return fs::path(text);
  }
  auto user = home_dir();
  if (!user) {
    return std::unexpected(user.error());
  }
  // The slash is dropped along with the tilde: joining a path with "/a" would discard the left
  // side, as "/a" is absolute.
  return *user / text.substr(2);
}

std::string this_program() { return this_program(DESKTOP_ROOT.get()); }

// Tries three sources in turn: the App's own program under its root, the running executable, and
// finally the brand's bare command name, which then has to be found through the search path.
std::string this_program(const fs::path* desktop_root) {
  if (desktop_root != nullptr) {
    return platform::utf8_lossy((*desktop_root / "bin/vemo").string());
  }
  // The error code keeps an unreadable /proc from throwing, so the function can go on to the bare
  // name.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    const fs::path absolute = fs::absolute(exe, ec);
    if (!ec) {
      return platform::utf8_lossy(absolute.string());
    }
  }
  return std::string(parlox_proto::brand::current().cli);
}

namespace owner {

std::expected<fs::path, std::string> user_home() { return home_dir(); }

std::expected<std::string, std::string> read_config(const fs::path& home) {
  auto text = platform::read_file(home / "config.toml");
  if (!text) {
    // Only absence counts as an empty configuration. Other failures are reported, since otherwise
    // existing settings would look unset.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::string();
    }
    return std::unexpected("读不了 config.toml：" + text.error().message());
  }
  if (!args::valid_utf8(*text)) {
    return std::unexpected(std::string("读不了 config.toml：stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

// Writes `text` as a quoted TOML string. Control characters, line feeds and tabs included, are
// dropped rather than escaped, while quotes and backslashes get a backslash: a"b becomes "a\"b".
// Other bytes pass through, so valid UTF-8 stays valid.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, the bytes of non-ASCII text would be negative and fall under the
    // control test below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      continue;
    }
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        // Skips the second byte, and the loop's own step skips the first: C2 85 goes, while C2 A9
        // is kept.
        ++i;
        continue;
      }
    }
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

std::expected<std::string, std::string> ask(std::string_view prompt, std::FILE* in,
                                            std::FILE* err) {
  // The question goes to `err`, which keeps it out of a command's regular output. The flush makes
  // it visible before the read blocks, even without a line feed.
  std::fwrite(prompt.data(), 1, prompt.size(), err);
  std::fflush(err);
  std::string line;
  while (true) {
    errno = 0;
    const int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in) != 0) {
        // Saved at once because later calls may change errno. Clearing the stream's error state
        // lets a later question use the same stream.
        const int code = errno;
        std::clearerr(in);
        return std::unexpected("读不到输入：" + std::system_category().message(code));
      }
      break;
    }
    line += static_cast<char>(c);
    if (c == '\n') {
      break;
    }
  }
  // Nothing at all was read, so the input had ended. A bare Enter leaves "\n" in `line` and
  // returns an empty answer as a success, which `join::confirmed` takes as the default. A last
  // line without a line feed is accepted too.
  if (line.empty()) {
    return std::unexpected(std::string("没有输入"));
  }
  return std::string(platform::trim_space(line));
}

// A missing key and a member that is not a string both give an empty view, the same as an empty
// string. The view points into `value`, which must outlive it.
std::string_view text(const parlox_proto::json::Value& value, std::string_view key) {
  const auto* member = value.get(key);
  if (member == nullptr) {
    return {};
  }
  const auto* s = member->if_string();
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

std::expected<void, std::string> apply(
    const fs::path& home, std::string_view text,
    const std::vector<parlox_client::config_edit::Change>& changes) {
  // Directories come before the file: if one cannot be made, the configuration stays as it was,
  // though directories made earlier in the loop remain.
  for (const auto& change : changes) {
    const auto* created = std::get_if<parlox_client::config_edit::change::Created>(&change);
    if (created == nullptr) {
      continue;
    }
    auto dir = expand_home(created->path);
    if (!dir) {
      return std::unexpected(dir.error());
    }
    if (auto made = parlox_client::create_private_dir(*dir); !made) {
      return std::unexpected(
          fmt::format("建不了目录 {}：{}", created->path, made.error().message()));
    }
  }
  if (auto written = parlox_client::config_edit::write_config(home, text); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

// Text with an "@" is taken as an email address without further checks; the rest must reduce to a
// phone number. "138-0000 0000" becomes the 11 digits 13800000000 and is returned as
// "+8613800000000".
std::expected<parlox_proto::json::Value, std::string> contact(std::string_view input) {
  using parlox_proto::json::Object;
  const std::string_view trimmed = platform::trim_space(input);
  if (trimmed.find('@') != std::string_view::npos) {
    return parlox_proto::json::Value(Object{{"email", std::string(trimmed)}});
  }
  std::string number;
  for (std::size_t i = 0; i < trimmed.size();) {
    // Blanks of every kind go, as do the usual separators of a written number.
    std::size_t next = i + 1;
    // Takes in the continuation bytes (10xxxxxx) so that a character of several bytes is judged as
    // a whole. One that is neither blank nor separator stays in `number` and fails the digit test
    // later.
    while (next < trimmed.size() && (static_cast<unsigned char>(trimmed[next]) & 0xc0) == 0x80) {
      ++next;
    }
    const std::string_view ch = trimmed.substr(i, next - i);
    if (ch != "(" && ch != ")" && ch != "-" && !platform::trim_space(ch).empty()) {
      number += ch;
    }
    i = next;
  }
  constexpr std::string_view kNotPhone = "这不像一个手机号";
  if (number.empty()) {
    return std::unexpected(std::string(kNotPhone));
  }
  // A number with its own country code is kept as typed, less separators, and its length is not
  // checked.
  if (number.front() == '+') {
    if (!ascii_digits(std::string_view(number).substr(1))) {
      return std::unexpected(std::string(kNotPhone));
    }
    return parlox_proto::json::Value(Object{{"phone", number}});
  }
  if (!ascii_digits(number)) {
    return std::unexpected(std::string(kNotPhone));
  }
  // Only this form gets a country code added; 10 digits, or 11 that start with another digit, lead
  // to the message below.
  if (number.size() == 11 && number.front() == '1') {
    return parlox_proto::json::Value(Object{{"phone", "+86" + number}});
  }
  return std::unexpected(std::string("手机号要带国际区号，例如 +8613800000000"));
}

std::string missing_node(const fs::path& home) {
  return fmt::format("{} 里没有写要连接的节点。请加上：\n[node]\nurl = \"wss://<节点域名>/v0/ws\"",
                     (home / "config.toml").string());
}

std::expected<parlox_client::owner_api::OwnerApi, std::string> api(
    const fs::path& home, const parlox_client::config::Settings& settings, bool required) {
  return api(home, settings, required, AppCells{DESKTOP_ROOT.get(), DESKTOP_ACTIVE.get()});
}

std::expected<parlox_client::owner_api::OwnerApi, std::string> api(
    const fs::path& home, const parlox_client::config::Settings& settings, bool required,
    const AppCells& app) {
  if (!settings.node) {
    return std::unexpected(missing_node(home));
  }
  auto session = parlox_client::owner_api::load_session(home);
  // When a login is not required, a missing session is passed on and the client is created without
  // one.
  if (!session && required) {
    return std::unexpected(
        fmt::format("还没有登录。先执行：{} owner login --email <邮箱>（或者 --phone <手机号>）",
                    parlox_proto::brand::current().cli));
  }
  auto client = parlox_client::owner_api::OwnerApi::create(*settings.node, std::move(session));
  if (!client) {
    return std::unexpected(explain(std::move(client.error())));
  }
  // The guard needs both the root and the account; with either one missing the plain client is
  // returned.
  if (app.root == nullptr || app.active == nullptr) {
    return std::move(*client);
  }
  // The session was loaded from `home`, so it must belong to the account the guard is set for; a
  // mismatch is refused instead of mixing two accounts.
  if (home != app.active->home) {
    return std::unexpected(std::string("App 账号目录已变化，请重试"));
  }
  return client->with_desktop_guard(*app.root, *app.active);
}

}  // namespace owner

namespace join {

bool confirmed(std::string_view answer, bool default_yes) {
  const std::string_view trimmed = parlox_client::platform::trim_space(answer);
  // The default applies to a blank answer only. Other text counts as no unless it is one of the
  // listed words, even when the default is yes.
  if (trimmed.empty()) {
    return default_yes;
  }
  std::string folded(trimmed);
  // Folds ASCII letters alone, so "YES" matches while the UTF-8 bytes of the Chinese answers stay
  // untouched.
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return folded == "y" || folded == "yes" || folded == "是" || folded == "好";
}

}  // namespace join
}  // namespace parlox
