/*
 * Turns an order's DXF drawing into uploaded model files by running a converter image in a
 * locked-down Docker container. convert drives the whole path: it finds the image, checks the
 * job's ids, downloads and verifies the drawing, prepares a folder, runs the container on it, then
 * checks and uploads each result. Folder and container meet only through a bind mount, with
 * parameters.json and input.dxf going in and the result files coming out. Container removal runs
 * detached from convert, and a shared Cleanup list holds a handle for each removal so that
 * drain_cleanup can wait for them.
 */
#include "client/market/market_cad.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cmath>
#include <fstream>
#include <utility>

#include "client/launch/process.hpp"
#include "client/state/attachments.hpp"
#include "proto/id.hpp"

namespace parlox_client::market_cad {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

error::Error fail(std::string_view text) { return error::Error::invalid(std::string(text)); }

std::string hex_sha256(std::string_view bytes) {
  const attachments::Digest d = attachments::sha256(bytes);
  return attachments::hex({reinterpret_cast<const char*>(d.data()), d.size()});
}

bool in_range(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

std::string shortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc{} ? std::string(buf, end) : std::string("null");
}

// 1 to `max` ASCII letters and digits, plus '_' when `underscore`.
bool word(const json& v, std::size_t max, bool underscore) {
  if (!v.is_string()) {
    return false;
  }
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && s.size() <= max && std::ranges::all_of(s, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (underscore && c == '_');
  });
}

bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the stream state tested next also covers a write that
  // fails only at that point, such as on a full disk.
  out.close();
  return static_cast<bool>(out);
}

// Reads a regular file without following a link at its last component.
std::optional<std::string> read_nofollow(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string out(size, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, hence the loop. A file that has shrunk below
  // `size` ends it early and gives nullopt; bytes beyond `size` are not read.
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Cleanup CLEANUP;

// Accepts an object or a two-element array in the order height, hole: {"height_mm":5} and [5,null]
// both mean height 5 without a hole diameter. Text that is not JSON parses to a discarded value,
// which is neither object nor array and so counts as incomplete. A height of 0.05 has the right
// shape but falls below 0.1 and is reported as out of range instead.
std::expected<Parameters, error::Error> Parameters::parse(std::string_view text) {
  const json v = json::parse(text, nullptr, false);
  json height;
  json hole;
  if (v.is_object()) {
    for (const auto& [k, m] : v.items()) {
      if (k == "height_mm") {
        height = m;
      } else if (k == "hole_diameter_mm") {
        hole = m;
      } else {
        // An unknown member refuses the whole text, so a misspelt hole member cannot pass silently
        // as "no hole".
        return std::unexpected(fail(kIncomplete));
      }
    }
  } else if (v.is_array() && v.size() == 2) {
    height = v[0];
    hole = v[1];
  } else {
    return std::unexpected(fail(kIncomplete));
  }
  // A height that was never given is still null here and fails the number test, while a null hole
  // is allowed.
  if (!height.is_number() || !(hole.is_null() || hole.is_number())) {
    return std::unexpected(fail(kIncomplete));
  }
  Parameters p{height.get<double>(), std::nullopt};
  if (hole.is_number()) {
    p.hole_diameter_mm = hole.get<double>();
  }
  if (!in_range(p.height_mm, 0.1, 500) ||
      (p.hole_diameter_mm && !in_range(*p.hole_diameter_mm, 0.1, 1000))) {
    return std::unexpected(fail(kOutOfRange));
  }
  return p;
}

std::string Parameters::to_json() const {
  return "{\"height_mm\":" + shortest(height_mm) + ",\"hole_diameter_mm\":" +
         (hole_diameter_mm ? shortest(*hole_diameter_mm) : std::string("null")) + "}";
}

// Asks Docker for the id of the installed image; nullopt covers a failed command, a missing image
// and an unexpected answer alike. convert runs the container by this id, so the image it runs is
// the one found here even if the tag is moved in between.
boost::asio::awaitable<std::optional<std::string>> image_id(Docker docker) {
  platform::Command cmd(docker.program);
  cmd.args({"image", "inspect", "--format", "{{.Id}}", std::string(kImage)});
  auto run = co_await process::run_to_end(std::move(cmd), std::nullopt, docker.image_limit, 4096);
  if (!run || !run->success) {
    co_return std::nullopt;
  }
  std::string_view out = run->stdout_text;
  // The capture replaces invalid UTF-8 with U+FFFD, which can never make a valid id.
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!out.empty() && ws(out.front())) {
    out.remove_prefix(1);
  }
  while (!out.empty() && ws(out.back())) {
    out.remove_suffix(1);
  }
  // 71 is the 7 characters of "sha256:" plus the 64 hex digits of a SHA-256 digest.
  if (out.size() != 71 || !out.starts_with("sha256:")) {
    co_return std::nullopt;
  }
  co_return std::string(out);
}

// Tells whether the downloaded bytes are the ones the job describes. The size must be a
// non-negative integer, held signed or unsigned; -1, 12.0 and "12" are all refused. The digest is
// compared as exact text, so letter case counts.
bool matches(const json& input_file, std::string_view bytes) {
  if (!input_file.is_object()) {
    return false;
  }
  const auto size = input_file.find("size");
  const auto digest = input_file.find("sha256");
  if (size == input_file.end() || digest == input_file.end() ||
      !(size->is_number_unsigned() ||
        (size->is_number_integer() && size->get<std::int64_t>() >= 0)) ||
      !digest->is_string()) {
    return false;
  }
  return size->get<std::uint64_t>() == bytes.size() &&
         digest->get_ref<const std::string&>() == hex_sha256(bytes);
}

// Creates home/market-orders/agent/order/id and returns its canonical path. The upper levels may
// already exist and are reused, but the last one must be new, so a second call with the same
// execution id fails rather than mixing old results with new ones.
std::expected<fs::path, error::Error> workspace(const fs::path& home, std::string_view agent,
                                                std::string_view order_id, std::string_view id) {
  fs::path path = home;
  // The levels above an execution are the daemon's alone, whatever the home's mode: another
  // local user could otherwise reach the execution folder, which must stay open to the
  // container's user, and replace its results before they are uploaded. The container needs
  // none of them: it reaches its folder through a bind mount. Levels left open by an earlier
  // version are closed here.
  for (std::string_view level : {std::string_view("market-orders"), agent, order_id}) {
    path /= level;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fail("cannot create order workspace"));
    }
    // mkdir also reports EEXIST for a file or a link, so the level is examined with lstat, which
    // describes a link itself instead of following it.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      return std::unexpected(fail("invalid order workspace"));
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(fail("order workspace must not be a symbolic link"));
    }
    // The mask includes the set-id and sticky bits, so a level at 0755 or 01700 is reset to 0700.
    // The change goes through a descriptor opened with O_NOFOLLOW, so a link put in place after
    // the lstat makes the open fail instead of redirecting the chmod.
    if ((st.st_mode & 07777) != 0700) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const bool closed = fd >= 0 && ::fchmod(fd, 0700) == 0;
      if (fd >= 0) {
        ::close(fd);
      }
      if (!closed) {
        return std::unexpected(fail("invalid order workspace"));
      }
    }
  }
  path /= id;
  if (::mkdir(path.c_str(), 0777) != 0) {
    return std::unexpected(fail("order workspace exists or cannot be created"));
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    return std::unexpected(fail("invalid order workspace"));
  }
  return canonical;
}

// Builds the arguments that confine the container: no network, a read-only root, no capabilities,
// an unprivileged user and limits on memory, CPU and processes. Only /work, the bind mount,
// outlives the run; /tmp is held in memory and vanishes with the container.
std::vector<std::string> run_arguments(std::string_view name, const fs::path& workspace,
                                       std::string_view image) {
  return {"run",
          "--rm",
          "--name",
          std::string(name),
          "--network",
          "none",
          "--read-only",
          "--cap-drop",
          "ALL",
          "--security-opt",
          "no-new-privileges",
          "--memory",
          "1g",
          "--cpus",
          "2",
          "--pids-limit",
          "64",
          "--user",
          "65534:65534",
          "--tmpfs",
          "/tmp:rw,nosuid,noexec,size=128m",
          "--mount",
          "type=bind,source=" + workspace.string() + ",target=/work",
          std::string(image)};
}

// Drops the handles of finished removals on each call, so the list does not grow with every
// container a long-lived process has run.
void Cleanup::add(Handle handle) {
  std::lock_guard lock(mutex_);
  std::erase_if(handles_, [](const Handle& h) { return h.closed(); });
  handles_.push_back(std::move(handle));
}

std::size_t Cleanup::pending() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(handles_, [](const Handle& h) { return !h.closed(); }));
}

// Takes the whole list under the lock and waits after releasing it, since a mutex must not be held
// across a co_await. Handles added meanwhile stay in the list for a later drain, and pending() no
// longer counts the ones taken here.
boost::asio::awaitable<void> Cleanup::drain() {
  std::vector<Handle> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(handles_);
  }
  for (Handle& h : taken) {
    co_await h.ready();
  }
}

boost::asio::awaitable<void> drain_cleanup() { co_await CLEANUP.drain(); }

Container::Container(std::string name, boost::asio::any_io_executor executor, std::string program,
                     Cleanup& cleanup)
    : name_(std::move(name)),
      executor_(std::move(executor)),
      program_(std::move(program)),
      cleanup_(&cleanup) {}

// Marks the source as moved so that its destructor does nothing; otherwise one container would be
// removed twice, the first time while the new owner still relies on it.
Container::Container(Container&& other) noexcept
    : name_(std::move(other.name_)),
      executor_(other.executor_),
      program_(std::move(other.program_)),
      cleanup_(other.cleanup_) {
  other.moved_ = true;
}

// Starts a forced removal by name, even after a normal end. Ending the docker client does not by
// itself stop its container, so a timed-out or abandoned run needs this step. A destructor cannot
// await, so the work goes to a detached coroutine whose parameters own all it uses; it never
// touches this object.
Container::~Container() {
  if (moved_) {
    return;
  }
  auto [done, handle] = async::Oneshot<bool>::channel();
  platform::Command cmd(program_);
  cmd.args({"rm", "-f", name_});
  // The sender lives in the task's frame: the handle closes when the removal has ended,
  // whatever became of it.
  boost::asio::co_spawn(
      executor_,
      [](platform::Command cmd, async::Oneshot<bool>::Sender done,
         boost::asio::any_io_executor reaper) -> boost::asio::awaitable<void> {
        auto child = process::Child::spawn(
            cmd, {process::Stdio::kNull, process::Stdio::kNull, process::Stdio::kNull}, reaper);
        if (child) {
          co_await child->wait();
          child->kill();
        }
        (void)done;
      }(std::move(cmd), std::move(done), executor_),
      boost::asio::detached);
  cleanup_->add(std::move(handle));
}

Async<std::string> market_download(const node::Node& node, node::Identity identity,
                                   std::string order, std::string att, std::string run,
                                   std::string lease) {
  // The four values go into the URL unescaped, so each may hold only letters, digits and '_'; a
  // '/', '&' or '?' would change the request.
  for (const std::string* v : {&order, &att, &run, &lease}) {
    if (!word(json(*v), 100, true)) {
      co_return std::unexpected(fail("invalid market attachment scope"));
    }
  }
  const std::string path =
      "/v0/market/orders/" + order + "/files/" + att + "?run=" + run + "&lease=" + lease;
  auto reply =
      co_await node.exchange(std::move(identity), "GET", path, "", std::nullopt, kMaxDownload);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  // Outside 200 to 299 the body is never returned as a drawing. If json_reply finds no error in
  // such a reply, a general one takes its place.
  if (reply->status < 200 || reply->status > 299) {
    auto refused = node::Node::json_reply(reply->status, reply->body);
    co_return std::unexpected(refused ? node::Node::unexpected("market file download")
                                      : refused.error());
  }
  co_return std::move(reply->body);
}

// Each step returns at the first failure, and the cheap checks come first: without an image
// nothing is downloaded, and without a verified drawing no folder is created.
Async<Converted> convert(fs::path home, std::string address, Io io, json job, Parameters parameters,
                         Docker docker, Cleanup& cleanup) {
  const std::optional<std::string> image = co_await image_id(docker);
  if (!image) {
    co_return std::unexpected(fail(kNoImage));
  }
  // The object test must come first because value() throws on other JSON types. A missing member
  // becomes null, which word refuses. The order and execution ids later become folder names, so
  // separators and dots must not get through.
  if (!job.is_object() || !word(job.value("order_id", json()), 99, false) ||
      !word(job.value("id", json()), 99, false) || !word(job.value("lease", json()), 99, false)) {
    co_return std::unexpected(fail("invalid CAD order scope"));
  }
  const std::string order_id = job["order_id"].get<std::string>();
  const std::string id = job["id"].get<std::string>();
  const std::string lease = job["lease"].get<std::string>();
  const json input_file = job.value("input_file", json());
  if (!input_file.is_object() || !input_file.value("att_id", json()).is_string()) {
    co_return std::unexpected(fail(kNoDrawing));
  }
  auto drawing = co_await io.download(order_id, input_file["att_id"].get<std::string>(), id, lease);
  if (!drawing) {
    co_return std::unexpected(drawing.error());
  }
  // The size limit is tested first, so an oversized drawing is refused without being hashed.
  if (drawing->size() > kMaxDrawing || !matches(input_file, *drawing)) {
    co_return std::unexpected(fail(kDrawingMismatch));
  }
  auto dir = workspace(home, hex_sha256(address), order_id, id);
  if (!dir) {
    co_return std::unexpected(dir.error());
  }
  // Docker's --mount option separates its fields with commas, so a comma in the path would be read
  // as the start of another field.
  if (dir->string().find(',') != std::string::npos) {
    co_return std::unexpected(fail("unsupported workspace path"));
  }
  if (!write_file(*dir / "input.dxf", *drawing)) {
    co_return std::unexpected(fail("cannot save DXF"));
  }
  // Parameters can also be built without parse, and to_json needs finite numbers to write valid
  // JSON.
  if (!std::isfinite(parameters.height_mm) ||
      (parameters.hole_diameter_mm && !std::isfinite(*parameters.hole_diameter_mm))) {
    co_return std::unexpected(fail("invalid dimensions"));
  }
  if (!write_file(*dir / "parameters.json", parameters.to_json())) {
    co_return std::unexpected(fail("cannot save dimensions"));
  }
  std::error_code ec;
  // The mode given to mkdir is reduced by the umask: 022 leaves 0755, where the container's user
  // 65534 could not write its results. This sets exactly 0777, while the 0700 levels above keep
  // other local users out.
  fs::permissions(*dir, fs::perms::all, fs::perm_options::replace, ec);
  if (ec) {
    co_return std::unexpected(fail("cannot prepare isolated workspace"));
  }
  auto ulid = parlox_proto::id::Ulid::generate();
  if (!ulid) {
    co_return std::unexpected(error::Error::random(ulid.error().message()));
  }
  const std::string name = "vemo-cad-" + ulid->to_string();
  // The guard exists before the run starts, so the container is removed by name on every way out,
  // including when this coroutine is destroyed while waiting.
  std::optional<Container> guard;
  guard.emplace(name, co_await boost::asio::this_coro::executor, docker.program, cleanup);

  platform::Command cmd(docker.program);
  cmd.args(run_arguments(name, *dir, *image));
  auto run = co_await process::run_to_end(std::move(cmd), std::nullopt, docker.run_limit, 65536);
  // Starts the removal now instead of after the uploads. It does not wait for it; the Cleanup list
  // tracks its end.
  guard.reset();
  if (!run) {
    co_return std::unexpected(fail(kCannotStart));
  }
  // Tested before success so that a run stopped by the time limit is reported as such, not as a
  // drawing that gave no solid.
  if (run->timed_out) {
    co_return std::unexpected(fail(kTimedOut));
  }
  if (!run->success) {
    co_return std::unexpected(fail(kNoSolid));
  }

  Converted out;
  // Goes through kResultFiles in order, so the artifacts keep that order. A missing or bad file
  // ends the job with an error, though files before it have already been uploaded.
  for (const ResultFile& file : kResultFiles) {
    const fs::path path = *dir / file.name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      co_return std::unexpected(fail(kMissingResult));
    }
    // The container wrote these entries, so their type and size are checked before any memory is
    // reserved. Because of lstat a symbolic link is not a regular file here, and an empty file is
    // refused too.
    if (!S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxResultFile) {
      co_return std::unexpected(fail("invalid CAD artifact"));
    }
    auto bytes = read_nofollow(path, static_cast<std::uint64_t>(st.st_size));
    if (!bytes) {
      co_return std::unexpected(fail("cannot read CAD artifact"));
    }
    if (file.name == "model.json") {
      out.manifest = json::parse(*bytes, nullptr, false);
      if (out.manifest.is_discarded()) {
        co_return std::unexpected(fail("invalid model manifest"));
      }
    }
    auto part =
        co_await io.upload(std::string(file.name), std::string(file.mime), std::move(*bytes));
    if (!part) {
      co_return std::unexpected(part.error());
    }
    out.artifacts.push_back(std::move(*part));
  }
  co_return out;
}

}  // namespace parlox_client::market_cad
