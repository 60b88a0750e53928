/*
 * Runs a small HTTP server on one thread that accepts a connection, reads a single request,
 * records it, asks the handler for a reply and closes the connection. The recorded requests and
 * the handler are shared with the test's thread under one mutex. Blocking waits go through poll
 * together with a wake pipe, so the destructor can end an idle accept, a half-read request or a
 * delayed reply by writing one byte and then joining the thread.
 */
#include "testkit/fake_vexo_bot.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace parlox_testkit {

namespace {

// The value of header `name` (lower case) in the head, or empty.
std::string header(const std::string& head, const std::string& name) {
  // Only the search uses the lower-case copy; the value is cut from the original at the same
  // offsets, so its case is kept.
  std::string lower = head;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The leading line break ties the match to the start of a header line, so "content-length" is
  // not found inside "x-content-length".
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) {
    return {};
  }
  // The 3 covers the line break and the colon: for "content-type" the value is looked for 15
  // characters after the match.
  auto begin = at + name.size() + 3;
  while (begin < head.size() && head[begin] == ' ') {
    ++begin;
  }
  // The last header has no line break after it, as the head is cut before the blank line; find
  // then gives npos and substr runs to the end.
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct FakeVexoBot::Impl {
  std::filesystem::path path;
  int listener = -1;
  // The stop byte is not read back out, so once written it keeps every later wait returning false
  // too.
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  Handler handler = [](const Request&) { return Reply{200, "fake bot answer", {}}; };
  std::vector<Request> requests;
  std::thread thread;

  // Waits for `fd` to be readable or for the stop; false on the stop.
  bool wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // The stop wins when both descriptors are ready.
    return ::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
  }

  bool sleep_for(std::chrono::milliseconds delay) const {
    pollfd fds[1] = {{wake[0], POLLIN, 0}};
    // Poll returns 0 only when the whole delay has passed, so a stop during the delay gives false.
    return ::poll(fds, 1, static_cast<int>(delay.count())) == 0;
  }

  void serve_one(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      if (!wait_readable(fd)) {
        return;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return;
      }
      data.append(buffer, static_cast<std::size_t>(n));
      head_end = data.find("\r\n\r\n");
    }
    const std::string head = data.substr(0, head_end);
    // A missing header gives an empty string, which strtoul reads as 0, so a request without a
    // length is taken as complete after its head.
    const std::size_t length = std::strtoul(header(head, "content-length").c_str(), nullptr, 10);
    // The read that completed the head may already have brought part of the body.
    std::string body = data.substr(head_end + 4);
    while (body.size() < length) {
      if (!wait_readable(fd)) {
        return;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return;
      }
      body.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    const auto first_space = head.find(' ');
    request.method = head.substr(0, first_space);
    request.target =
        head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
    request.content_type = header(head, "content-type");
    request.body = std::move(body);
    Handler h;
    {
      // The request is recorded before the handler runs, so a test can see it while the reply is
      // still delayed. The handler is copied and called outside the lock, which lets it call
      // set_handler() or requests() without deadlock.
      std::lock_guard lock(mu);
      requests.push_back(request);
      h = handler;
    }
    const Reply reply = h(request);
    if (reply.delay.count() > 0 && !sleep_for(reply.delay)) {
      return;
    }
    write_all(fd, "HTTP/1.1 " + std::to_string(reply.status) +
                      " X\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
  }

  void loop() {
    while (wait_readable(listener)) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      serve_one(fd);
      ::close(fd);
    }
  }
};

FakeVexoBot::FakeVexoBot(const std::filesystem::path& dir, const std::string& name)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = dir / name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = impl_->path.string();
  // Equality is refused as well, because the copy below needs one more byte for the terminating
  // NUL.
  if (text.size() >= sizeof addr.sun_path || ::pipe(impl_->wake) != 0) {
    throw std::runtime_error("fake bot: cannot listen at " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  impl_->listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (impl_->listener < 0 ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 8) != 0) {
    throw std::runtime_error("fake bot: cannot listen at " + text);
  }
  // The raw pointer stays valid because the destructor joins the thread before Impl is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

FakeVexoBot::~FakeVexoBot() {
  impl_->stopping = true;
  const char byte = 1;
  (void)::write(impl_->wake[1], &byte, 1);
  // The descriptors may be closed only after the join, since the thread polls them until it ends;
  // a handler still running holds the destructor up.
  impl_->thread.join();
  ::close(impl_->listener);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  // The error code overload keeps a socket file that is already gone from throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove(impl_->path, ec);
}

const std::filesystem::path& FakeVexoBot::path() const { return impl_->path; }

void FakeVexoBot::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<FakeVexoBot::Request> FakeVexoBot::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace parlox_testkit
