/*
 * Reads and checks the account record active.json under a data root, probes that account's daemon
 * socket, and asks for a reload by writing reload.json and polling until the record's generation
 * changes. `available` builds on `read`, and `request_reload` uses both: one `read` before it
 * writes, then repeated calls of `available`. Nothing is kept between calls; what passes to and
 * from the App lies in files under the root, so each call sees the record afresh.
 */
#include "client/state/desktop_bridge.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "client/state/platform.hpp"
#include "proto/jcs.hpp"
#include "proto/json.hpp"

namespace parlox_client::desktop_bridge {
namespace {

namespace fs = std::filesystem;
namespace json = parlox_proto::json;

// Iterating a path gives an empty component for a trailing separator and "." where it was written;
// both are dropped. `/r/accounts//./a/` becomes `/`, `r`, `accounts`, `a`. A ".." is kept, so
// callers have to deal with it.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& c : p) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") {
      continue;
    }
    out.push_back(s);
  }
  return out;
}

// The one member `key` of `object` when it is a text; two of them or another kind is a fault.
const std::string* text_member(const json::Object& object, std::string_view key) {
  // The strict reader already refuses a member given twice.
  for (const json::Member& m : object) {
    if (m.key == key) {
      return m.value.if_string();
    }
  }
  return nullptr;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::expected<fs::path, std::string> root() {
  if (const char* v = std::getenv("VEMO_DESKTOP_ROOT")) {
    return fs::path(v);
  }
  if (auto home = platform::home_var()) {
    return fs::path(*home) / "Library/Application Support/Vemo";
  }
  return std::unexpected(std::string(kNoRoot));
}

std::expected<std::string, std::string> to_json(const Active& active) {
  const std::string& home = active.home.native();
  // A home that the lossy conversion alters could not be read back as the same path, so it is
  // refused instead of being written changed.
  if (platform::utf8_lossy(home) != home) {
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  // A generation is already UTF-8: it is a std::string built from JSON or by the caller.
  auto h = parlox_proto::jcs::canonicalize(json::Value(home));
  auto g = parlox_proto::jcs::canonicalize(json::Value(platform::utf8_lossy(active.generation)));
  // Canonical form sorts members by name and would put `generation` first. The two texts are
  // therefore canonicalized singly, for quoting and escaping, and joined here with `home` in
  // front.
  return "{\"home\":" + *h + ",\"generation\":" + *g + "}";
}

std::expected<Active, std::string> read(const fs::path& root) {
  auto bytes = platform::read_file(root / "active.json");
  if (!bytes) {
    return std::unexpected(std::string(kNotSignedIn));
  }
  auto value = json::parse(*bytes);
  const json::Object* object = value ? value->if_object() : nullptr;
  const std::string* home = object ? text_member(*object, "home") : nullptr;
  const std::string* generation = object ? text_member(*object, "generation") : nullptr;
  if (home == nullptr || generation == nullptr) {
    return std::unexpected(std::string(kBadActive));
  }
  Active active{fs::path(*home), *generation};
  std::vector<std::string> parts = components(active.home);
  // The home must sit directly under accounts: a last component of ".." would name the
  // accounts directory's parent instead.
  const bool has_parent =
      !parts.empty() && !(parts.size() == 1 && parts[0] == "/") && parts.back() != "..";
  if (has_parent) {
    parts.pop_back();
  }
  // With the root `/r`, a home of `/r/accounts/a` is down to `/`, `r`, `accounts` here and
  // matches, while `/r/accounts/a/b` still ends in `a` and is refused.
  if (!has_parent || parts != components(root / "accounts") || active.generation.empty()) {
    return std::unexpected(std::string(kBadHome));
  }
  return active;
}

std::expected<Active, std::string> available(const fs::path& root) {
  auto active = read(root);
  if (!active) {
    return active;
  }
  if (!platform::socket_listening(active->home / "parloxd.sock")) {
    return std::unexpected(std::string(kNotReady));
  }
  return active;
}

std::expected<void, std::string> request_reload(const fs::path& root, const Active& active,
                                                const ReloadOptions& options) {
  // Checked before anything is written, so a request for an account that is no longer active
  // leaves no reload.json behind. A record that cannot be read counts as switched too.
  if (auto now = read(root); !now || *now != active) {
    return std::unexpected(std::string(kSwitched));
  }
  auto json = to_json(active);
  if (!json) {
    return std::unexpected(json.error());
  }
  if (auto written = platform::write_private(root / "reload.json", *json); !written) {
    return std::unexpected(written.error().message());
  }
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    // A failure here is not final: a daemon that is not listening or a record that cannot be read
    // uses up one attempt, as does a generation that has not changed yet.
    if (auto now = available(root)) {
      // The home is compared first because a new generation under another home means a switch, not
      // a finished reload.
      if (!same_path(now->home, active.home)) {
        return std::unexpected(std::string(kSwitched));
      }
      if (now->generation != active.generation) {
        return {};
      }
    }
    // With the default options, 300 sleeps of 100 ms make about 30 seconds before the time-out is
    // reported.
    std::this_thread::sleep_for(options.interval);
  }
  return std::unexpected(std::string(kReloadTimedOut));
}

}  // namespace parlox_client::desktop_bridge
