/*
 * Turns one remote command into an edit of config.toml and a result object. `complete` checks the
 * expiry and finds the user's home; `execute_before` takes the lock, reads the file, looks for a
 * receipt and otherwise lets `apply` change the parsed document. The edit and its receipt reach
 * the file in a single replacement, so a repeated command finds either both or neither. The new
 * text is checked in memory first, and a failure up to that point leaves the file untouched.
 */
#include "client/state/workspaces.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <cmath>
#include <cstdlib>

#include "client/state/config_edit.hpp"
#include "client/state/file_lock.hpp"
#include "client/state/platform.hpp"
#include "proto/jcs.hpp"

namespace parlox_client::workspaces {
namespace {

namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using toml_document::Document;
using toml_document::Shape;
using toml_document::TableRef;

constexpr std::string_view kReceipts = "remote_workspace_receipts";

Value object(json::Object members) { return Value(std::move(members)); }

Value failure(std::string text) {
  return object({{"error", Value(std::move(text))}, {"ok", Value(false)}});
}

// Requests are compared and receipts stored in this canonical form, where member order no longer
// matters: {"b":1,"a":2} and {"a":2,"b":1} give the same text.
std::string compact(const Value& v) {
  auto text = parlox_proto::jcs::canonicalize(v);
  return text ? *text : std::string("null");
}

// Works on bytes: those below 0x20 and 0x7f are refused directly, the two-byte UTF-8 controls by
// their lead byte 0xc2. C2 85 is refused, while C2 A0 passes.
bool control_free(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      return false;
    }
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return false;  // U+0080..U+009F
    }
  }
  return true;
}

// A whole number as the node sent it; a negative one, and one above the signed 64-bit range,
// counts as 0. The range is checked before converting: a double of 2^64 or more has no
// unsigned 64-bit value at all.
std::optional<std::uint64_t> integer(const Value* v) {
  const double* d = v ? v->if_number() : nullptr;
  if (d == nullptr || !std::isfinite(*d) || std::trunc(*d) != *d) {
    return std::nullopt;
  }
  constexpr double kAboveInt64 = 9223372036854775808.0;  // 2^63, the first value out of range
  // -1 and 2^63 give 0 and 7.0 gives 7, while 1.5 has already returned nothing above.
  return *d < 0 || *d >= kAboveInt64 ? 0 : static_cast<std::uint64_t>(*d);
}

// Whether `path` is `dir` or lies inside it, by whole components.
bool within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (const fs::path& part : dir) {
    // A trailing slash yields an empty last component; skipping it lets /a/b/ match /a/b/c. /a/bc
    // still fails at its second component.
    if (part.empty()) {
      continue;
    }
    if (p == path.end() || *p != part) {
      return false;
    }
    ++p;
  }
  return true;
}

// Document edits report plain strings; this wraps them as the Invalid error used by the rest of
// the code.
std::expected<void, Error> edited(std::expected<void, std::string> r) {
  if (!r) {
    return std::unexpected(Error::invalid(r.error()));
  }
  return {};
}

// A receipt stays while it is a text holding JSON with an integer "time" less than a day old.
bool fresh(const toml::node* node, std::uint64_t now_ms) {
  const auto* text = node ? node->as_string() : nullptr;
  if (text == nullptr) {
    return false;
  }
  auto value = json::parse(text->get());
  const auto time = value ? integer(value->get("time")) : std::nullopt;
  // The first test keeps the unsigned subtraction from wrapping when the clock is below one day.
  // With now_ms at 100,000,000 the limit is 13,600,000: a receipt of that time goes, one of
  // 13,600,001 stays. A time in the future counts as fresh.
  return time && (now_ms < kReceiptLifeMs || *time > now_ms - kReceiptLifeMs);
}

std::expected<void, Error> record_receipt(Document& doc, const std::string& id,
                                          const Value& request, const Value& result,
                                          std::uint64_t now_ms) {
  const TableRef table{std::string(kReceipts), std::nullopt, std::nullopt};
  if (doc.shape(kReceipts) == Shape::kAbsent) {
    if (auto r = edited(doc.append_table(fmt::format("[{}]", kReceipts), {})); !r) {
      return r;
    }
  }
  // Entries are edited one by one under a [remote_workspace_receipts] header, so the name in any
  // other shape, such as an inline table or a plain value, is an error and is not overwritten.
  if (doc.shape(kReceipts) != Shape::kHeaderTable) {
    return std::unexpected(Error::invalid("invalid receipt table"));
  }
  // Old and unreadable receipts are cleared on each write, which bounds how long the table keeps
  // them. An entry under the same id must go as well, since TOML forbids a duplicate key.
  for (const std::string& key : doc.keys(table)) {
    if (key == id || !fresh(doc.table(table)->get(key), now_ms)) {
      if (auto r = edited(doc.remove_item(table, key)); !r) {
        return r;
      }
    }
  }
  // The receipt is JSON inside a TOML string, which lets execute_before return the stored result
  // without mapping JSON types to TOML. The id comes from the request, so it has to be rendered as
  // a key.
  const Value receipt = object({{"command", request}, {"result", result}, {"time", Value(now_ms)}});
  return edited(doc.insert_entry(table, toml_document::render_key(id),
                                 toml_document::quote(compact(receipt))));
}

// The side file has a fixed name that concurrent callers would share; execute_before calls this
// with the management lock held.
std::expected<void, Error> replace_config(const fs::path& home, const std::string& text) {
  auto written = config_edit::replace_file(home / "config.toml.workspace-new", home / "config.toml",
                                           text, config_edit::Replace::kTruncate);
  if (!written) {
    return std::unexpected(invalid(written.error()));
  }
  return {};
}

std::expected<fs::path, Error> add_path(const fs::path& home, const fs::path& user_home,
                                        const std::string& given) {
  // Only a leading "~/" is expanded. "~" alone and "~ann/x" stay relative and are refused below,
  // as is "~/x" when `user_home` is empty.
  const fs::path path =
      given.size() >= 2 && given.starts_with("~/") ? user_home / given.substr(2) : fs::path(given);
  if (!path.is_absolute()) {
    return std::unexpected(Error::invalid("请使用目标电脑上的绝对路径或 ~/ 路径"));
  }
  auto real = platform::real_path(path);
  if (!real) {
    return std::unexpected(Error::invalid("目标电脑上找不到该目录"));
  }
  std::error_code ec;
  if (!fs::is_directory(*real, ec)) {
    return std::unexpected(Error::invalid("工作区必须是目录"));
  }
  // Both sides are resolved before they are compared; otherwise a link in either path could hide
  // that the folder lies in the program home.
  auto real_home = platform::real_path(home);
  if (!real_home) {
    return std::unexpected(invalid(real_home.error()));
  }
  if (within(*real, *real_home)) {
    return std::unexpected(Error::invalid("不能把 Vemo 凭据和数据目录作为工作区"));
  }
  // The path must survive conversion to UTF-8 unchanged, or the name shown in results would differ
  // from the folder on disk.
  if (platform::utf8_lossy(real->native()) != real->native()) {
    return std::unexpected(Error::invalid("目录名称不支持"));
  }
  return *real;
}

}  // namespace

std::expected<std::string, Error> text(const Value& value, std::string_view key) {
  const Value* member = value.get(key);
  const std::string* s = member ? member->if_string() : nullptr;
  if (s == nullptr || s->empty() || !control_free(*s)) {
    return std::unexpected(Error::invalid(fmt::format("缺少 {}", key)));
  }
  return *s;
}

std::expected<fs::path, Error> user_home() {
  for (const char* name : {"VEMO_WORKSPACE_USER_HOME", "HOME", "USERPROFILE"}) {
    // A variable set to an empty string ends the search too and gives an empty path, not the next
    // variable's value.
    if (const char* v = std::getenv(name)) {
      return fs::path(v);
    }
  }
  return std::unexpected(Error::invalid("找不到目标电脑的用户目录"));
}

// Each operation ends by parsing the settings from the edited text, so the returned list shows the
// state after the change, and settings that no longer parse make the command fail. "list" skips
// straight to that step. Only the document in memory changes here; writing it is left to
// execute_before.
std::expected<Value, Error> apply(Document& doc, const fs::path& home, const fs::path& user_home,
                                  const Value& request) {
  auto op = text(request, "op");
  if (!op) {
    return std::unexpected(op.error());
  }
  if (*op == "remove") {
    auto name = text(request, "name");
    if (!name) {
      return std::unexpected(name.error());
    }
    if (doc.shape("workspace") == Shape::kArrayOfTables) {
      // Counting down keeps the remaining indexes valid: with matches at 1 and 2, removing 2
      // leaves 1 in place. Every entry with the name goes, and a name that matches none is not an
      // error.
      for (std::size_t i = doc.count("workspace"); i-- > 0;) {
        const TableRef ws{"workspace", i, std::nullopt};
        const toml::node* n = doc.table(ws) ? doc.table(ws)->get("name") : nullptr;
        if (n != nullptr && n->is_string() && n->as_string()->get() == *name) {
          if (auto r = edited(doc.remove_table(ws)); !r) {
            return std::unexpected(r.error());
          }
        }
      }
    }
  } else if (*op == "add") {
    auto name = text(request, "name");
    if (!name) {
      return std::unexpected(name.error());
    }
    // The limit counts bytes, not characters: 26 three-byte characters take 78 and pass, 27 take
    // 81 and fail.
    if (name->size() > 80) {
      return std::unexpected(Error::invalid("工作区名称过长"));
    }
    auto given = text(request, "path");
    if (!given) {
      return std::unexpected(given.error());
    }
    auto path = add_path(home, user_home, *given);
    if (!path) {
      return std::unexpected(path.error());
    }
    auto registered = config_edit::register_workspace(doc.text(), user_home, *name, path->native());
    if (!registered) {
      return std::unexpected(registered.error());
    }
    // Registration works on text, so its output has to be parsed again before the receipt can be
    // added to the same document.
    auto reparsed = Document::parse(std::move(*registered));
    if (!reparsed) {
      return std::unexpected(Error::invalid(reparsed.error()));
    }
    doc = std::move(*reparsed);
  } else if (*op != "list") {
    return std::unexpected(Error::invalid("不支持的工作区操作"));
  }
  auto settings = config::Settings::parse(doc.text(), user_home);
  if (!settings) {
    return std::unexpected(settings.error());
  }
  json::Array list;
  for (const auto& ws : settings->workspaces) {
    list.push_back(object(
        {{"name", Value(ws.name)}, {"path", Value(platform::utf8_lossy(ws.path.native()))}}));
  }
  return object({{"ok", Value(true)}, {"workspaces", Value(std::move(list))}});
}

// The caller must keep the returned lock from reading the file until it is replaced; if it were
// released in between, another process's edit could be overwritten.
std::expected<FileLock, std::error_code> lock_management(const fs::path& home) {
  return FileLock::lock(home / "workspace-management.lock", FileLock::Mode::kExclusive, 0666);
}

std::expected<Value, Error> execute_before(const fs::path& home, const fs::path& user_home,
                                           const Value& request, std::uint64_t expires_at,
                                           std::uint64_t now_ms) {
  auto lock = lock_management(home);
  if (!lock) {
    return std::unexpected(invalid(lock.error()));
  }
  auto id = text(request, "id");
  if (!id) {
    return std::unexpected(id.error());
  }
  const fs::path config = home / "config.toml";
  struct stat st{};
  // lstat looks at the entry itself, where stat would follow the link and never report one.
  if (::lstat(config.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(Error::invalid("配置文件不能是符号链接"));
  }
  std::string current_text;
  // A missing file counts as an empty configuration. Any other read error stops here, so that an
  // unreadable file is not replaced by a nearly empty one.
  if (auto read = platform::read_file(config)) {
    current_text = std::move(*read);
  } else if (read.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(invalid(read.error()));
  }
  auto doc = Document::parse(std::move(current_text));
  if (!doc) {
    return std::unexpected(Error::invalid(doc.error()));
  }
  // A known id is answered here without touching the document or the file. The stored command must
  // equal the request: an id reused for different content is an error, not a replay.
  if (const toml::table* receipts = doc->tree().get_as<toml::table>(kReceipts)) {
    if (const auto* stored = receipts->get_as<std::string>(*id)) {
      auto receipt = json::parse(stored->get());
      if (!receipt) {
        return std::unexpected(invalid(receipt.error()));
      }
      const Value* command = receipt->get("command");
      if (command != nullptr && compact(*command) == compact(request)) {
        const Value* result = receipt->get("result");
        return result ? *result : Value();
      }
      return std::unexpected(Error::invalid("重复操作编号内容不一致"));
    }
  }
  // Coming after the receipt lookup, this still lets a direct caller get the stored result of an
  // expired command; `complete` refuses expired commands before calling.
  if (now_ms >= expires_at) {
    return std::unexpected(Error::invalid(std::string(kExpired)));
  }
  auto applied = apply(*doc, home, user_home, request);
  // A failed operation becomes a normal result and gets a receipt, so repeating its id returns the
  // same failure while the receipt is kept; a new attempt needs a new id. "list" leaves a receipt
  // too, and therefore also rewrites the file.
  const Value result = applied ? std::move(*applied) : failure(applied.error().display());
  if (auto r = record_receipt(*doc, *id, request, result, now_ms); !r) {
    return std::unexpected(r.error());
  }
  if (auto ok = config_edit::check(doc->text(), user_home); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto written = replace_config(home, doc->text()); !written) {
    return std::unexpected(written.error());
  }
  return result;
}

std::expected<config::Settings, Error> current(const fs::path& home,
                                               const config::Settings& fallback) {
  auto read = platform::read_file(home / "config.toml");
  if (!read) {
    // Only a missing file selects the fallback, and it does so before the home variable is needed.
    // Other read errors are passed on, so stale settings don't pass for current ones.
    if (read.error() == std::errc::no_such_file_or_directory) {
      return fallback;
    }
    return std::unexpected(invalid(read.error()));
  }
  auto home_var = platform::home_var();
  if (!home_var) {
    return std::unexpected(Error::invalid("找不到账号目录"));
  }
  return config::Settings::parse(*read, fs::path(*home_var));
}

// Has no error path of its own: each failure is folded into the result, so the command gets a body
// under its id, or under a default Value when the request has none.
Value complete(const fs::path& home, const Value& command, std::uint64_t now_ms) {
  const Value* request_ptr = command.get("request");
  const Value request = request_ptr ? *request_ptr : Value();
  const Value* id_ptr = request.get("id");
  const Value id = id_ptr ? *id_ptr : Value();
  // A missing, fractional, negative or too large expiry becomes 0, and since now_ms is never below
  // 0, such a command is refused as expired.
  const std::uint64_t expires_at = integer(command.get("expires_at")).value_or(0);
  Value result;
  if (now_ms >= expires_at) {
    result = failure(std::string(kExpired));
  } else if (auto user = user_home(); !user) {
    result = failure(user.error().display());
  } else if (auto done = execute_before(home, *user, request, expires_at, now_ms); !done) {
    result = failure(done.error().display());
  } else {
    result = std::move(*done);
  }
  return object({{"id", id}, {"result", std::move(result)}});
}

}  // namespace parlox_client::workspaces
