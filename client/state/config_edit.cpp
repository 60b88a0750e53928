/*
 * Turns the text of config.toml into an edited text and, as a separate step, puts a text on disk
 * through a temporary file and a rename. The four workspace edits share one path: parse into a
 * Document, find the workspace by name, change the Document item by item, then run the settings
 * reader over the resulting text. An error on the way returns no text, and the half-edited
 * Document is dropped with the function's locals. The edits hand back text and do not store it, so
 * a caller passes it to write_config once the edit has succeeded.
 */
#include "client/state/config_edit.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "client/state/config.hpp"
#include "client/state/write_fully.hpp"

namespace parlox_client::config_edit {
namespace {

namespace fs = std::filesystem;
using toml_document::Item;
using toml_document::quote;
using toml_document::render_key;
using toml_document::Shape;

constexpr std::string_view kWorkspace = "workspace";

// `prefix` opens the error message, which lets each edit word the same parse failure in its own
// way.
std::expected<Document, Error> parse(std::string_view text, std::string_view prefix) {
  auto doc = Document::parse(std::string(text));
  if (!doc) {
    return std::unexpected(Error::invalid(fmt::format("{}{}", prefix, doc.error())));
  }
  return std::move(*doc);
}

// Turns a failed text edit into an error value.
std::expected<void, Error> edited(std::expected<void, std::string> r) {
  if (!r) {
    return std::unexpected(Error::invalid(r.error()));
  }
  return {};
}

// Takes null so that a table lookup can be passed straight in. A missing key and a value of
// another type both give nothing, which equals no text, not even an empty one.
std::optional<std::string> text_of(const toml::node* node) {
  if (node == nullptr || !node->is_string()) {
    return std::nullopt;
  }
  return node->as_string()->get();
}

// The first [[workspace]] table whose name is `name`.
std::optional<TableRef> find_workspace(const Document& doc, std::string_view name) {
  if (doc.shape(kWorkspace) != Shape::kArrayOfTables) {
    return std::nullopt;
  }
  // The lowest index wins when a name occurs twice. The reference returned is a key and an index,
  // not a pointer, so extend can go on using it after it has inserted entries into that table.
  for (std::size_t i = 0; i < doc.count(kWorkspace); ++i) {
    const toml::table* t = doc.table(TableRef{std::string(kWorkspace), i, std::nullopt});
    if (t != nullptr && text_of(t->get("name")) == name) {
      return TableRef{std::string(kWorkspace), i, std::nullopt};
    }
  }
  return std::nullopt;
}

// For the edits that need an existing workspace. add_workspace and register_workspace call
// find_workspace themselves, because a missing name makes them append one.
std::expected<TableRef, Error> known_workspace(const Document& doc, std::string_view name) {
  auto found = find_workspace(doc, name);
  if (!found) {
    return std::unexpected(Error::invalid(fmt::format("unknown workspace {}", name)));
  }
  return *found;
}

// Takes raw values and quotes them itself: a and b give ["a", "b"], and no values give [].
std::string array_of(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i ? ", " : "") + quote(values[i]);
  }
  return out + "]";
}

// Adds one MCP server to an existing workspace; true when it was added.
std::expected<bool, Error> add_server(Document& doc, const TableRef& ws, const std::string& name,
                                      const std::string& url) {
  const auto not_table = [] {
    return std::unexpected(
        Error::invalid("`mcp_servers` of a workspace in config.toml is not a table"));
  };
  Item item = doc.item(ws, "mcp_servers");
  if (item.kind == Item::Kind::kAbsent) {
    // A missing table is first written as {} and then looked up again, because the item fetched
    // before the insertion still says absent and has no node to append to.
    if (auto r = edited(doc.insert_entry(ws, "mcp_servers", "{}")); !r) {
      return std::unexpected(r.error());
    }
    item = doc.item(ws, "mcp_servers");
  }
  // Two forms can take a server: an inline table and a table with sections or dotted keys. The
  // null test has to stay first, since the type test goes through the node.
  if (item.node == nullptr || !item.node->is_table() ||
      (item.kind != Item::Kind::kValue && item.kind != Item::Kind::kTable)) {
    return not_table();
  }
  // The same name with the same URL counts as already present. Another URL, an entry that is not a
  // table, or one without a text `url` is refused, so an edit never redirects a server the user
  // has configured.
  if (const toml::node* entry = item.node->as_table()->get(name)) {
    const toml::table* t = entry->as_table();
    if (t == nullptr || text_of(t->get("url")) != url) {
      return std::unexpected(Error::invalid(fmt::format(
          "the workspace already has an MCP server named {} that points somewhere else", name)));
    }
    return false;
  }
  std::expected<void, std::string> r;
  // TOML does not let an inline table be extended from outside its braces, so the new entry has to
  // go inside the existing value.
  if (item.kind == Item::Kind::kValue) {
    r = doc.append_to_inline_table(item, render_key(name), server(url));
  } else {
    // A [workspace.mcp_servers] header takes the new line; a table made only of dotted keys or
    // deeper sub-tables takes a dotted line in the workspace's own section.
    r = doc.insert_entry(TableRef{ws.key, ws.index, "mcp_servers"}, render_key(name), server(url));
    if (!r) {
      r = doc.insert_entry(ws, "mcp_servers." + render_key(name), server(url));
    }
  }
  if (auto e = edited(std::move(r)); !e) {
    return std::unexpected(e.error());
  }
  return true;
}

// Records a change only when a helper reports that it added something, so values already present
// alter neither the text nor the list. It stops at the first error with earlier additions still in
// `doc`, so the caller must then discard the document.
std::expected<void, Error> extend(Document& doc, const TableRef& ws,
                                  const WorkspaceRequest& request, std::vector<Change>& changes) {
  auto agent = add_to_list(doc, ws, "agents", request.agent);
  if (!agent) {
    return std::unexpected(agent.error());
  }
  if (*agent) {
    changes.push_back(change::AgentAdded{request.agent});
  }
  auto contact = add_to_list(doc, ws, "contacts", request.contact);
  if (!contact) {
    return std::unexpected(contact.error());
  }
  if (*contact) {
    changes.push_back(change::ContactAdded{request.contact});
  }
  // Each value is looked up in the document as edited so far, so a destination listed twice is
  // added and reported once.
  for (const std::string& destination : request.net_allow) {
    auto added = add_to_list(doc, ws, "net_allow", destination);
    if (!added) {
      return std::unexpected(added.error());
    }
    if (*added) {
      changes.push_back(change::NetAllowAdded{destination});
    }
  }
  // A name given twice with two URLs fails here, because the second round meets the entry just
  // added. new_workspace_lines keeps the last URL instead.
  for (const auto& [name, url] : request.mcp_servers) {
    auto added = add_server(doc, ws, name, url);
    if (!added) {
      return std::unexpected(added.error());
    }
    if (*added) {
      changes.push_back(change::McpServerAdded{name, url});
    }
  }
  return {};
}

// Gives the lines below the [[workspace]] header in the order they are written. The two optional
// keys are left out when their lists are empty.
std::vector<std::string> new_workspace_lines(const WorkspaceRequest& request) {
  std::vector<std::string> lines{
      "name = " + quote(request.name),           "path = " + quote(request.path),
      "agents = " + array_of({request.agent}),   "contacts = " + array_of({request.contact}),
      "max_level = " + quote(request.max_level),
  };
  if (!request.net_allow.empty()) {
    lines.push_back("net_allow = " + array_of(request.net_allow));
  }
  if (!request.mcp_servers.empty()) {
    // A later server of the same name replaces the earlier one's value in its place.
    std::vector<std::pair<std::string, std::string>> servers;
    for (const auto& [name, url] : request.mcp_servers) {
      // A TOML table may not define a key twice, so names are merged before anything is written.
      // For one=:1, two=:2, one=:3 the result is one=:3, two=:2.
      auto same = std::find_if(servers.begin(), servers.end(),
                               [&](const auto& s) { return s.first == name; });
      if (same != servers.end()) {
        same->second = url;
      } else {
        servers.emplace_back(name, url);
      }
    }
    std::string table = "{ ";
    for (std::size_t i = 0; i < servers.size(); ++i) {
      table += fmt::format("{}{} = {}", i ? ", " : "", render_key(servers[i].first),
                           server(servers[i].second));
    }
    lines.push_back("mcp_servers = " + table + " }");
  }
  return lines;
}

}  // namespace

// The doubled braces are fmt's escape for literal ones.
std::string server(std::string_view url) { return fmt::format("{{ url = {} }}", quote(url)); }

// Drops the parsed settings and keeps only the verdict. This catches edits that are valid TOML but
// break a rule of the settings, such as a relative trusted directory.
std::expected<void, Error> check(const std::string& text, const fs::path& user_home) {
  auto settings = config::Settings::parse(text, user_home);
  if (!settings) {
    return std::unexpected(settings.error());
  }
  return {};
}

// Values are compared as text, without expanding them: ~/a and the full path of the same folder
// are two different entries.
std::expected<bool, Error> add_to_list(Document& doc, const TableRef& table, std::string_view key,
                                       std::string_view value) {
  const Item item = doc.item(table, key);
  if (item.kind == Item::Kind::kAbsent) {
    if (auto r = edited(doc.insert_entry(table, render_key(key), array_of({std::string(value)})));
        !r) {
      return std::unexpected(r.error());
    }
    return true;
  }
  // `array` is null both for a missing node and for one of another type. The kind is tested as
  // well because toml++ also represents [[...]] tables as an array, and those have no brackets to
  // append a value into.
  const toml::array* array = item.node ? item.node->as_array() : nullptr;
  if (item.kind != Item::Kind::kValue || array == nullptr) {
    return std::unexpected(
        Error::invalid(fmt::format("`{}` of a workspace in config.toml is not a list", key)));
  }
  // Elements that are not text never match and stay where they are.
  for (const toml::node& element : *array) {
    if (text_of(&element) == value) {
      return false;
    }
  }
  if (auto r = edited(doc.append_to_array(item, quote(value))); !r) {
    return std::unexpected(r.error());
  }
  return true;
}

std::expected<std::pair<std::string, std::vector<Change>>, Error> add_workspace(
    std::string_view text, const WorkspaceRequest& request, const fs::path& user_home) {
  auto doc = parse(text, "config.toml is not valid TOML: ");
  if (!doc) {
    return std::unexpected(doc.error());
  }
  // Only an absent key or an existing list of tables can take another [[workspace]] header; after
  // a plain value or a [workspace] table it would be invalid TOML.
  const Shape shape = doc->shape(kWorkspace);
  if (shape != Shape::kAbsent && shape != Shape::kArrayOfTables) {
    return std::unexpected(
        Error::invalid("`workspace` in config.toml is not a list of [[workspace]] tables"));
  }
  std::vector<Change> changes;
  if (auto ws = find_workspace(*doc, request.name)) {
    if (auto r = extend(*doc, *ws, request, changes); !r) {
      return std::unexpected(r.error());
    }
  } else {
    if (auto r = edited(doc->append_table("[[workspace]]", new_workspace_lines(request))); !r) {
      return std::unexpected(r.error());
    }
    // For a new workspace the changes follow the request and not the merged lines: two
    // destinations and three server pairs give 1 + 2 + 3 = 6 changes, even if two pairs share a
    // name. The agent and contact get no change of their own here.
    changes.push_back(change::Created{request.name, request.path});
    for (const std::string& destination : request.net_allow) {
      changes.push_back(change::NetAllowAdded{destination});
    }
    for (const auto& [name, url] : request.mcp_servers) {
      changes.push_back(change::McpServerAdded{name, url});
    }
  }
  // Runs on the whole text after the last edit, so it also refuses a file whose untouched parts
  // the settings reader rejects.
  if (auto ok = check(doc->text(), user_home); !ok) {
    return std::unexpected(ok.error());
  }
  return std::pair{doc->text(), std::move(changes)};
}

std::expected<std::pair<std::string, bool>, Error> enable_browser(std::string_view text,
                                                                  const fs::path& user_home,
                                                                  std::string_view name) {
  auto doc = parse(text, "config.toml: ");
  if (!doc) {
    return std::unexpected(doc.error());
  }
  auto ws = known_workspace(*doc, name);
  if (!ws) {
    return std::unexpected(ws.error());
  }
  const Item item = doc->item(*ws, "browser");
  // Has to be worked out before the edits below, while `item` still describes the old text. Only a
  // literal true counts as already set; a missing key, false or a value of another type all report
  // a change.
  const bool changed = !(item.node && item.node->is_boolean() && item.node->as_boolean()->get());
  std::expected<void, Error> r;
  if (item.kind == Item::Kind::kValue) {
    r = edited(doc->replace_value(item, "true"));
  } else {
    // Something under `browser` that is not a plain value is removed first, since TOML allows a
    // key only once. `r` starts out as success, so an absent key goes straight to the insertion,
    // while a failed removal skips it.
    if (item.kind != Item::Kind::kAbsent) {
      r = edited(doc->remove_item(*ws, "browser"));
    }
    if (r) {
      r = edited(doc->insert_entry(*ws, "browser", "true"));
    }
  }
  if (!r) {
    return std::unexpected(r.error());
  }
  if (auto ok = check(doc->text(), user_home); !ok) {
    return std::unexpected(ok.error());
  }
  return std::pair{doc->text(), changed};
}

std::expected<std::pair<std::string, std::vector<Change>>, Error> add_trusted_resources(
    std::string_view text, const fs::path& user_home, std::string_view name,
    const std::vector<std::string>& read_dirs, const std::vector<std::string>& write_dirs,
    const std::vector<std::string>& env_names) {
  auto doc = parse(text, "config.toml: ");
  if (!doc) {
    return std::unexpected(doc.error());
  }
  auto ws = known_workspace(*doc, name);
  if (!ws) {
    return std::unexpected(ws.error());
  }
  std::vector<Change> changes;
  // The order here is the order in which the changes are reported. The keys are written to the
  // file as they stand and are also the list names in change::Trusted.
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"trusted_read_dirs", &read_dirs},
      {"trusted_write_dirs", &write_dirs},
      {"trusted_env", &env_names},
  };
  for (const auto& [key, values] : lists) {
    for (const std::string& value : *values) {
      // A value repeated within a list is found on its second turn and reported once.
      auto added = add_to_list(*doc, *ws, key, value);
      if (!added) {
        return std::unexpected(added.error());
      }
      if (*added) {
        changes.push_back(change::Trusted{std::string(key), value});
      }
    }
  }
  if (auto ok = check(doc->text(), user_home); !ok) {
    return std::unexpected(ok.error());
  }
  return std::pair{doc->text(), std::move(changes)};
}

std::expected<std::string, Error> register_workspace(std::string_view text,
                                                     const fs::path& user_home,
                                                     std::string_view name, std::string_view path) {
  auto doc = parse(text, "invalid config: ");
  if (!doc) {
    return std::unexpected(doc.error());
  }
  const Shape shape = doc->shape(kWorkspace);
  if (shape != Shape::kAbsent && shape != Shape::kArrayOfTables) {
    return std::unexpected(Error::invalid("workspace must be an array of tables"));
  }
  if (auto ws = find_workspace(*doc, name)) {
    // Compares the path as written in the file, so ~/code and its expanded form count as different
    // directories. The table is not null, because find_workspace has just read its name. An equal
    // path makes no edit and the text passes through.
    if (text_of(doc->table(*ws)->get("path")) != path) {
      return std::unexpected(Error::invalid("workspace name already belongs to another directory"));
    }
  } else if (auto r = edited(doc->append_table("[[workspace]]",
                                               {"name = " + quote(name), "path = " + quote(path)}));
             !r) {
    return std::unexpected(r.error());
  }
  if (auto ok = check(doc->text(), user_home); !ok) {
    return std::unexpected(ok.error());
  }
  return doc->text();
}

std::expected<void, std::error_code> replace_file(const fs::path& temp, const fs::path& target,
                                                  std::string_view text, Replace how) {
  // With O_EXCL an existing `temp` is an error, even if it is a link. The other mode reuses an
  // existing file but refuses a link in its place.
  const int flags = how == Replace::kKeepMode ? O_EXCL : O_TRUNC | O_NOFOLLOW;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  // `err` is taken by value, so errno is read before close can overwrite it.
  auto fail = [fd](int err) {
    ::close(fd);
    return std::unexpected(std::error_code(err, std::system_category()));
  };
  if (auto written = platform::write_fully(fd, text); !written) {
    return fail(written.error());
  }
  struct stat old{};
  // With no target yet, stat fails, `keep_mode` is false and the new file stays with the mode it
  // was created with.
  const bool keep_mode = how == Replace::kKeepMode && ::stat(target.c_str(), &old) == 0;
  // The flush comes before the rename; otherwise a crash could leave the target's name on a file
  // whose contents never reached the disk. The mask drops the file type bits from st_mode: 0100640
  // becomes 0640.
  if (::fsync(fd) != 0 || (keep_mode && ::fchmod(fd, old.st_mode & 07777) != 0)) {
    return fail(errno);
  }
  // These failures bypass `fail`, because the descriptor has already been handed to close and must
  // not be closed a second time.
  if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

std::expected<void, std::error_code> write_config(const fs::path& home, std::string_view text) {
  // The temporary file is a sibling of the target because a rename cannot cross file systems. A
  // leftover from an interrupted run is unlinked first, since kKeepMode refuses an existing file;
  // the usual case of nothing to unlink is ignored.
  const fs::path temp = home / "config.toml.parlox-partial";
  ::unlink(temp.c_str());
  auto written = replace_file(temp, home / "config.toml", text, Replace::kKeepMode);
  // replace_file may fail with the temporary file already written, so it is removed here.
  if (!written) {
    ::unlink(temp.c_str());
  }
  return written;
}

}  // namespace parlox_client::config_edit
