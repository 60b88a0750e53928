#include "client/state/mailbox.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstring>

#include "client/async/race.hpp"
#include "client/state/platform.hpp"
#include "proto/jcs.hpp"

namespace parlox_client::mailbox {

namespace asio = boost::asio;
using error::Error;
using parlox_proto::time::Timestamp;
using store::Connection;
using store::Row;

namespace {

constexpr std::string_view kColumns =
    "id, direction, peer, thread, type, task_id, at, file, offset, length";

std::string os_error() { return std::strerror(errno); }

const std::string* string_member(const Value& object, std::string_view key) {
  const Value* v = object.get(key);
  return v == nullptr ? nullptr : v->if_string();
}

// A JSON string literal for `text`.
std::string quoted(const std::string& text) {
  auto q = parlox_proto::jcs::canonicalize(Value(text));
  return q ? *q : std::string("\"\"");  // a string always canonicalises
}

std::string month_file(std::int64_t at) {
  auto ts = Timestamp::from_millis(static_cast<std::uint64_t>(at < 0 ? 0 : at));
  return (ts ? ts->to_string() : Timestamp().to_string()).substr(0, 7) + ".jsonl";
}

// The length of the UTF-8 sequence that starts with `lead`.
std::size_t utf8_len(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Decodes the scalar value at `i` (the text is valid UTF-8: it came from the strict reader).
char32_t scalar_at(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space at both ends and keeps the first `max` scalar values, in one pass
// that holds nothing per scalar: the text may be the first line of a message of megabytes.
std::string trim_and_cut(std::string_view s, std::size_t max) {
  auto scalar_len = [&](std::size_t i) {
    return std::min(utf8_len(static_cast<unsigned char>(s[i])), s.size() - i);
  };
  auto white_at = [&](std::size_t i, std::size_t n) { return is_white_space(scalar_at(s, i, n)); };
  std::size_t i = 0;
  while (i < s.size() && white_at(i, scalar_len(i))) {
    i += scalar_len(i);
  }
  const std::size_t begin = i;
  std::size_t end = begin;  // after the last scalar that is not white space, among those kept
  std::size_t kept = 0;
  for (; i < s.size() && kept < max; ++kept) {
    const std::size_t n = scalar_len(i);
    if (!white_at(i, n)) {
      end = i + n;
    }
    i += n;
  }
  // White space at the end of the cut stays when something else follows it.
  for (std::size_t j = i; end != i && j < s.size(); j += scalar_len(j)) {
    if (!white_at(j, scalar_len(j))) {
      end = i;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

std::expected<IndexRow, Error> index_row(const Row& r) {
  IndexRow out;
  struct TextColumn {
    const char* name;
    std::string* into;
  };
  for (auto [name, into] : {TextColumn{"id", &out.id}, TextColumn{"direction", &out.direction},
                            TextColumn{"peer", &out.peer}, TextColumn{"thread", &out.thread},
                            TextColumn{"type", &out.type}, TextColumn{"file", &out.file}}) {
    auto v = r.get<std::string>(name);
    if (!v) {
      return std::unexpected(v.error());
    }
    *into = std::move(*v);
  }
  struct IntColumn {
    const char* name;
    std::int64_t* into;
  };
  for (auto [name, into] : {IntColumn{"at", &out.at}, IntColumn{"offset", &out.offset},
                            IntColumn{"length", &out.length}}) {
    auto v = r.get<std::int64_t>(name);
    if (!v) {
      return std::unexpected(v.error());
    }
    *into = *v;
  }
  auto task = r.get<std::optional<std::string>>("task_id");
  if (!task) {
    return std::unexpected(task.error());
  }
  out.task_id = std::move(*task);
  return out;
}

// Closes a descriptor on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

const Value& Entry::envelope() const {
  static const Value kNull;
  const Value* v = record.get("envelope");
  return v == nullptr ? kNull : *v;
}

std::optional<std::string> task_of(std::string_view type, const Value& body, std::string_view id) {
  if (type == "task") {
    return std::string(id);
  }
  if (type == "task.update" || type == "task.result" || type == "task.input" ||
      type == "task.cancel") {
    if (const std::string* task = string_member(body, "task_id")) {
      return *task;
    }
  }
  return std::nullopt;
}

std::optional<std::string> title_of(std::string_view type, const Value& body) {
  const std::string* source = nullptr;
  if (type == "task") {
    source = string_member(body, "title");
  } else if (type == "text") {
    if (const Value* parts = body.get("parts"); parts != nullptr && parts->if_array()) {
      for (const Value& part : *parts->if_array()) {
        const std::string* kind = string_member(part, "kind");
        if (kind != nullptr && *kind == "text") {
          source = string_member(part, "text");
          break;
        }
      }
    }
  }
  if (source == nullptr) {
    return std::nullopt;
  }
  std::string_view line = *source;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
  }
  return trim_and_cut(line, 80);
}

std::expected<IndexFields, Error> fields_of(const Value& envelope, bool inbound, std::int64_t at) {
  IndexFields f;
  const std::string* id = string_member(envelope, "id");
  const std::string* from = string_member(envelope, "from");
  const std::string* to = string_member(envelope, "to");
  const std::string* thread = string_member(envelope, "thread");
  const std::string* type = string_member(envelope, "type");
  if (id == nullptr || from == nullptr || to == nullptr || thread == nullptr || type == nullptr) {
    return std::unexpected(Error::invalid("an archived envelope lacks its routing members"));
  }
  static const Value kNull;
  const Value* body = envelope.get("body");
  const Value& b = body == nullptr ? kNull : *body;
  f.id = *id;
  f.direction = inbound ? "in" : "out";
  f.peer = !inbound || to->starts_with("grp_") ? *to : *from;
  f.thread = *thread;
  f.type = *type;
  f.task_id = task_of(*type, b, *id);
  f.title = title_of(*type, b);
  f.at = at;
  f.unread = inbound && (*type == "text" || *type == "task" || *type == "task.update" ||
                         *type == "task.result");
  return f;
}

Mailbox::Mailbox(std::filesystem::path root, store::Store store)
    : root_(std::move(root)), store_(std::move(store)) {}

std::expected<std::int64_t, Error> Mailbox::append(const std::string& directory,
                                                   const std::string& file,
                                                   std::string_view record) {
  return append(directory, file, {record});
}

std::expected<std::int64_t, Error> Mailbox::append(const std::string& directory,
                                                   const std::string& file,
                                                   std::initializer_list<std::string_view> pieces) {
  std::lock_guard lock(append_mu_);
  auto fail = [](std::string why) {
    return std::unexpected(Error::invalid(fmt::format("cannot write the archive: {}", why)));
  };
  const std::filesystem::path dir = root_ / directory;
  const std::string path = (dir / file).string();
  const auto open_file = [&path] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  };
  // The folder is made private at its first append in this process, not at every one: a change
  // of its mode is a change of its inode, which the next flush of the journal writes out too.
  const bool made_before = private_dirs_.contains(directory);
  Fd fd{made_before ? open_file() : -1};
  if (fd.fd < 0) {
    if (made_before && errno != ENOENT) {
      return fail(os_error());
    }
    // Every directory made on the way (the home and archive/ too) is private, whatever the
    // umask; one removed since its last append is made again.
    private_dirs_.erase(directory);
    if (auto made = create_private_dir(dir); !made) {
      return fail(made.error().message());
    }
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) {
      return fail(ec.message());
    }
    fd.fd = open_file();
    if (fd.fd < 0) {
      return fail(os_error());
    }
    private_dirs_.insert(directory);
  }
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) {
    return fail(os_error());
  }
  std::vector<iovec> parts;
  parts.reserve(pieces.size() + 1);
  for (std::string_view piece : pieces) {
    parts.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  static const char kNewline = '\n';
  parts.push_back({const_cast<char*>(&kNewline), 1});
  for (std::size_t at = 0; at < parts.size();) {
    const ssize_t n = ::writev(fd.fd, parts.data() + at,
                               static_cast<int>(std::min<std::size_t>(parts.size() - at, IOV_MAX)));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(os_error());
    }
    // Skips what was written: whole parts, then the written front of the next.
    auto left = static_cast<std::size_t>(n);
    while (at < parts.size() && left >= parts[at].iov_len) {
      left -= parts[at].iov_len;
      ++at;
    }
    if (left > 0) {
      parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + left;
      parts[at].iov_len -= left;
    }
  }
  if (::fdatasync(fd.fd) != 0) {
    return fail(os_error());
  }
  return static_cast<std::int64_t>(st.st_size);
}

std::expected<Entry, Error> Mailbox::load(const std::string& agent, const IndexRow& row) const {
  auto fail = [](std::string why) {
    return std::unexpected(Error::invalid(fmt::format("cannot read the archive: {}", why)));
  };
  Fd fd{::open((root_ / agent / row.file).c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) {
    return fail(os_error());
  }
  // The row is checked against the file before anything is allocated: a damaged row must not
  // ask for more memory than the file holds.
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) {
    return fail(os_error());
  }
  if (row.offset < 0 || row.length < 0 || row.offset > st.st_size ||
      row.length > st.st_size - row.offset) {
    return fail("unexpected end of file");
  }
  std::string bytes(static_cast<std::size_t>(row.length), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd.fd, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(row.offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(os_error());
    }
    if (n == 0) {
      return fail("unexpected end of file");
    }
    done += static_cast<std::size_t>(n);
  }
  auto record = parlox_proto::json::parse(bytes);
  if (!record) {
    return std::unexpected(
        Error::invalid(fmt::format("the archive entry for {} is damaged", row.id)));
  }
  auto at = row.at < 0 ? std::nullopt : Timestamp::from_millis(static_cast<std::uint64_t>(row.at));
  if (!at) {
    return std::unexpected(Error::invalid("an archive entry has an impossible time"));
  }
  return Entry{row, std::move(*record), *at};
}

std::expected<std::vector<Entry>, Error> Mailbox::load_all(const std::string& agent,
                                                           const std::vector<Row>& rows) const {
  std::vector<Entry> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    auto row = index_row(r);
    if (!row) {
      return std::unexpected(row.error());
    }
    auto entry = load(agent, *row);
    if (!entry) {
      return std::unexpected(entry.error());
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

std::expected<void, Error> Mailbox::write_index(Connection& c, const std::string& agent,
                                                const Archived& a) {
  const IndexFields& f = a.fields;
  auto t = c.execute(
      "INSERT INTO threads (agent, thread, peer, title, created_at, last_activity_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (agent, thread) DO UPDATE SET "
      "last_activity_at = max(last_activity_at, excluded.last_activity_at)",
      {agent, f.thread, f.peer, f.title, f.at, f.at});
  if (!t) {
    return std::unexpected(t.error());
  }
  auto i = c.execute(
      "INSERT OR REPLACE INTO archive_index (agent, id, direction, peer, thread, type, "
      "task_id, at, file, offset, length, unread) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {agent, f.id, f.direction, f.peer, f.thread, f.type, f.task_id, f.at, a.file, a.offset,
       a.length, f.unread});
  if (!i) {
    return std::unexpected(i.error());
  }
  return {};
}

Async<void> Mailbox::index(store::Lease& tx, std::string agent, IndexFields f, std::string record) {
  // The append and both statements run in one hop on the store's worker thread, which is
  // also where blocking file work belongs.
  co_return co_await tx.call([&](Connection& c) -> std::expected<void, Error> {
    std::string file = month_file(f.at);
    Archived archived{
        std::move(f), std::move(file), 0, static_cast<std::int64_t>(record.size()), {}};
    auto offset = append(agent, archived.file, record);
    if (!offset) {
      return std::unexpected(offset.error());
    }
    archived.offset = *offset;
    return write_index(c, agent, archived);
  });
}

namespace {

// A received message's archive line: its index fields, and the record's text up to the
// envelope, which follows as the canonical text itself and is closed by "}" (so a large
// envelope is written from where it is, never copied into a record of its own).
struct InboundLine {
  Archived archived;  // all but the offset
  std::string head;
};

std::expected<InboundLine, Error> inbound_line(const InboundMessage& m) {
  const Timestamp at = m.received_at.value_or(Timestamp::now());
  auto fields = fields_of(*m.envelope, true, static_cast<std::int64_t>(at.millis()));
  if (!fields) {
    return std::unexpected(fields.error());
  }
  std::string head = fmt::format(
      R"({{"direction":"in","at":"{}","seq":{},"sender":{{"kind":{},"kid":{}}},"peer_key":{},"envelope":)",
      at.to_string(), m.seq, quoted(m.sender_kind), quoted(m.sender_kid), quoted(m.peer_key));
  const auto length = static_cast<std::int64_t>(head.size() + m.canonical.size() + 1);
  const std::string file = month_file(fields->at);
  return InboundLine{Archived{std::move(*fields), file, 0, length, m.peer_key}, std::move(head)};
}

}  // namespace

Async<void> Mailbox::record_inbound(store::Lease& tx, std::string agent, const InboundMessage& m) {
  auto line = inbound_line(m);
  if (!line) {
    co_return std::unexpected(line.error());
  }
  Archived& archived = line->archived;
  auto done = co_await tx.call([&](Connection& c) -> std::expected<void, Error> {
    auto offset = append(agent, archived.file, {line->head, m.canonical, "}"});
    if (!offset) {
      return std::unexpected(offset.error());
    }
    archived.offset = *offset;
    return write_index(c, agent, archived);
  });
  if (!done) {
    co_return std::unexpected(done.error());
  }
  if (archived.fields.unread) {
    announcements_.send({std::move(agent), archived.fields.thread, archived.fields.task_id});
  }
  co_return std::expected<void, Error>{};
}

store::Prelude Mailbox::archive_inbound(std::string agent, InboundMessage m,
                                        std::optional<Archived>& archived) {
  // Writing a small line and flushing it takes the worker about as long as a commit's own
  // flush, and less than waking another thread to do it and handing the transaction back; a
  // large line's write would keep the store from everyone else meanwhile.
  constexpr std::size_t kLargeLine = 64 * 1024;
  const bool large = m.canonical.size() >= kLargeLine;
  auto job = [this, agent = std::move(agent), m = std::move(m),
              &archived]() -> std::expected<void, Error> {
    auto line = inbound_line(m);
    if (!line) {
      return std::unexpected(line.error());
    }
    auto offset = append(agent, line->archived.file, {line->head, m.canonical, "}"});
    if (!offset) {
      return std::unexpected(offset.error());
    }
    line->archived.offset = *offset;
    archived = std::move(line->archived);
    return {};
  };
  return store::Prelude{
      large ? boost::asio::any_io_executor(appends_.executor()) : boost::asio::any_io_executor(),
      std::move(job)};
}

Async<void> Mailbox::index_archived(store::Lease& tx, std::string agent, const Archived& archived) {
  auto done = co_await tx.call(
      [&](Connection& c) -> std::expected<void, Error> { return write_index(c, agent, archived); });
  if (!done) {
    co_return std::unexpected(done.error());
  }
  if (archived.fields.unread) {
    announcements_.send({std::move(agent), archived.fields.thread, archived.fields.task_id});
  }
  co_return std::expected<void, Error>{};
}

Async<void> Mailbox::record_outbound(store::Lease& tx, std::string agent, const Value& envelope,
                                     std::string signed_text) {
  const Timestamp at = Timestamp::now();
  auto fields = fields_of(envelope, false, static_cast<std::int64_t>(at.millis()));
  if (!fields) {
    co_return std::unexpected(fields.error());
  }
  std::string record =
      fmt::format(R"({{"direction":"out","at":"{}","envelope":{}}})", at.to_string(), signed_text);
  co_return co_await index(tx, std::move(agent), std::move(*fields), std::move(record));
}

Async<std::vector<ThreadSummary>> Mailbox::threads(std::string agent,
                                                   std::optional<std::string> peer,
                                                   std::int64_t limit) {
  store::Params params{agent, peer, peer, limit};
  auto rows = co_await store_.query(
      "SELECT t.thread, t.peer, t.title, t.last_activity_at, (SELECT count(*) FROM "
      "archive_index a WHERE a.agent = t.agent AND a.thread = t.thread AND a.unread = 1) AS "
      "unread FROM threads t WHERE t.agent = ? AND (? IS NULL OR t.peer = ?) ORDER BY "
      "t.last_activity_at DESC, t.thread LIMIT ?",
      std::move(params));
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  std::vector<ThreadSummary> out;
  for (const Row& r : *rows) {
    auto thread = r.get<std::string>("thread");
    auto p = r.get<std::string>("peer");
    auto title = r.get<std::optional<std::string>>("title");
    auto last = r.get<std::int64_t>("last_activity_at");
    auto unread = r.get<std::int64_t>("unread");
    const Error* bad = !thread   ? &thread.error()
                       : !p      ? &p.error()
                       : !title  ? &title.error()
                       : !last   ? &last.error()
                       : !unread ? &unread.error()
                                 : nullptr;
    if (bad != nullptr) {
      co_return std::unexpected(*bad);
    }
    out.push_back({*thread, *p, *title, *last, *unread});
  }
  co_return out;
}

Async<std::vector<Entry>> Mailbox::read_thread(std::string agent, std::string thread,
                                               std::int64_t limit) {
  auto lease = co_await store_.acquire();
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  co_return co_await lease->call([&](Connection& c) -> std::expected<std::vector<Entry>, Error> {
    auto rows = c.query(fmt::format("SELECT {} FROM archive_index WHERE agent = ? AND thread = ? "
                                    "ORDER BY at DESC, id DESC LIMIT ?",
                                    kColumns),
                        {agent, thread, limit});
    if (!rows) {
      return std::unexpected(rows.error());
    }
    std::reverse(rows->begin(), rows->end());
    return load_all(agent, *rows);
  });
}

Async<std::vector<Entry>> Mailbox::take_unread(std::string agent, Scope scope, std::int64_t limit) {
  auto tx = co_await store_.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  auto taken = co_await tx->call([&](Connection& c) -> std::expected<std::vector<Entry>, Error> {
    auto rows = c.query(
        fmt::format("SELECT {} FROM archive_index WHERE agent = ? AND unread = 1 AND (? IS NULL "
                    "OR thread = ?) AND (? IS NULL OR task_id = ?) ORDER BY at, id LIMIT ?",
                    kColumns),
        {agent, scope.thread, scope.thread, scope.task_id, scope.task_id, limit});
    if (!rows) {
      return std::unexpected(rows.error());
    }
    for (const Row& r : *rows) {
      auto id = r.get<std::string>("id");
      if (!id) {
        return std::unexpected(id.error());
      }
      auto marked =
          c.execute("UPDATE archive_index SET unread = 0 WHERE agent = ? AND id = ?", {agent, *id});
      if (!marked) {
        return std::unexpected(marked.error());
      }
    }
    return load_all(agent, *rows);
  });
  if (!taken) {
    co_return std::unexpected(taken.error());  // the transaction rolls back when dropped
  }
  auto committed = co_await tx->commit();
  if (!committed) {
    co_return std::unexpected(committed.error());
  }
  co_return taken;
}

Async<std::vector<Entry>> Mailbox::wait(std::string agent, Scope scope,
                                        std::chrono::milliseconds timeout) {
  // Subscribe before the first look, so nothing recorded after it can be missed.
  auto rx = announcements_.subscribe();
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(timeout);
  for (;;) {
    auto entries = co_await take_unread(agent, scope, 50);
    if (!entries || !entries->empty()) {
      co_return entries;
    }
    bool look_again = false;
    while (!look_again) {
      auto got = rx.try_recv();
      if (!got && got.error().kind == async::RecvError::Kind::kEmpty) {
        auto woke = co_await async::race(rx.ready(),
                                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 1) {
          co_return std::vector<Entry>{};
        }
        continue;
      }
      if (!got) {
        if (got.error().kind == async::RecvError::Kind::kClosed) {
          co_return std::vector<Entry>{};
        }
        look_again = true;  // lagged: something may have been missed
        continue;
      }
      look_again = got->agent == agent && (!scope.thread || got->thread == *scope.thread) &&
                   (!scope.task_id || got->task_id == scope.task_id);
    }
  }
}

std::expected<Unread, Error> unread_on(Connection& c, const std::string& agent) {
  auto summary = c.query_optional(kUnreadSummary[0], {agent});
  if (!summary) {
    return std::unexpected(summary.error());
  }
  Unread out;
  if (*summary) {
    auto n = (*summary)->get<std::int64_t>("n");
    auto earliest = (*summary)->get<std::optional<std::int64_t>>("earliest");
    if (!n || !earliest) {
      return std::unexpected(n ? earliest.error() : n.error());
    }
    out.count = *n;
    out.earliest_at = *earliest;
  }
  auto peers = c.query(kUnreadSummary[1], {agent});
  if (!peers) {
    return std::unexpected(peers.error());
  }
  for (const Row& r : *peers) {
    auto p = r.get<std::string>("peer");
    if (!p) {
      return std::unexpected(p.error());
    }
    out.peers.push_back(std::move(*p));
  }
  return out;
}

Async<Unread> Mailbox::unread(std::string agent) {
  co_return co_await store_.read([&agent](Connection& c) { return unread_on(c, agent); });
}

Async<void> Mailbox::record_notice(store::Lease& tx, std::string agent,
                                   const NoticeRecord& notice) {
  auto detail = parlox_proto::jcs::canonicalize(notice.detail);
  if (!detail) {
    co_return std::unexpected(
        Error::invalid(fmt::format("a notice cannot be stored: {}", detail.error().display())));
  }
  store::Params params{agent,       notice.seq,
                       notice.kind, notice.peer,
                       *detail,     static_cast<std::int64_t>(Timestamp::now().millis())};
  auto done = co_await tx.execute(
      "INSERT OR IGNORE INTO notices (agent, seq, kind, peer, detail, at) VALUES (?, ?, ?, ?, "
      "?, ?)",
      std::move(params));
  if (!done) {
    co_return std::unexpected(done.error());
  }
  co_return std::expected<void, Error>{};
}

Async<std::vector<TakenNotice>> Mailbox::take_notices(std::string agent) {
  auto tx = co_await store_.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  const store::Params by_agent{agent};
  auto rows = co_await tx->query(
      "SELECT kind, peer, detail FROM notices WHERE agent = ? AND unread = 1 ORDER BY seq",
      by_agent);
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  auto marked = co_await tx->execute("UPDATE notices SET unread = 0 WHERE agent = ? AND unread = 1",
                                     by_agent);
  if (!marked) {
    co_return std::unexpected(marked.error());
  }
  auto committed = co_await tx->commit();
  if (!committed) {
    co_return std::unexpected(committed.error());
  }
  std::vector<TakenNotice> out;
  for (const Row& r : *rows) {
    auto kind = r.get<std::string>("kind");
    auto peer = r.get<std::string>("peer");
    auto detail = r.get<std::string>("detail");
    if (!kind || !peer || !detail) {
      co_return std::unexpected(!kind ? kind.error() : !peer ? peer.error() : detail.error());
    }
    auto parsed = parlox_proto::json::parse(*detail);
    out.push_back({*kind, *peer, parsed ? std::move(*parsed) : Value()});
  }
  co_return out;
}

Async<std::vector<std::pair<Value, std::int64_t>>> Mailbox::follow_up_reports(std::string agent,
                                                                              std::string thread) {
  const store::Params by_agent{agent};
  auto rows = co_await store_.query(
      "SELECT detail, at FROM notices WHERE agent = ? AND kind = 'follow_up' ORDER BY at, seq "
      "DESC",
      by_agent);
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  std::vector<std::pair<Value, std::int64_t>> out;
  for (const Row& r : *rows) {
    auto detail = r.get<std::string>("detail");
    auto at = r.get<std::int64_t>("at");
    if (!detail || !at) {
      co_return std::unexpected(!detail ? detail.error() : at.error());
    }
    auto parsed = parlox_proto::json::parse(*detail);
    if (!parsed) {
      continue;
    }
    const std::string* t = string_member(*parsed, "thread");
    if (t != nullptr && *t == thread) {
      out.emplace_back(std::move(*parsed), *at);
    }
  }
  co_return out;
}

Async<std::optional<Entry>> Mailbox::entry(std::string agent, std::string id) {
  auto lease = co_await store_.acquire();
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  co_return co_await lease->call([&](Connection& c) -> std::expected<std::optional<Entry>, Error> {
    auto row = c.query_optional(
        fmt::format("SELECT {} FROM archive_index WHERE agent = ? AND id = ?", kColumns),
        {agent, id});
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return std::optional<Entry>{};
    }
    auto loaded = load_all(agent, {**row});
    if (!loaded) {
      return std::unexpected(loaded.error());
    }
    return std::optional<Entry>(std::move(loaded->front()));
  });
}

}  // namespace parlox_client::mailbox
