#include "client/tools/ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <tuple>
#include <utility>
#include <vector>

#include "client/async/hand_over.hpp"
#include "client/async/notify.hpp"
#include "client/async/strand.hpp"

namespace parlox_client::ipc {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using async::new_strand;
using async::Strand;

namespace {

// The socket address of `path`; Asio refuses a path longer than sun_path with name_too_long.
std::expected<Protocol::endpoint, std::error_code> endpoint_of(const std::filesystem::path& path) {
  try {
    return Protocol::endpoint(path.native());
  } catch (const boost::system::system_error& e) {
    return std::unexpected(std::error_code(e.code()));
  }
}

// The connected stream. Its socket lives on a strand of its own and every operation is started
// there, so that a reader task and writer tasks on other executors never touch the socket at
// the same time.
class UnixStream final : public Duplex {
 public:
  UnixStream(Protocol::socket socket, Strand strand)
      : socket_(std::move(socket)), strand_(std::move(strand)) {}

  asio::any_io_executor executor() const override { return strand_; }

  asio::awaitable<std::expected<std::size_t, std::error_code>> read(
      std::span<char> buffer) override {
    auto [ec, n] = co_await on_strand(read_on_strand(asio::buffer(buffer.data(), buffer.size())));
    if (ec == asio::error::eof) {
      co_return 0;
    }
    if (ec) {
      co_return std::unexpected(std::error_code(ec));
    }
    co_return n;
  }

  asio::awaitable<std::expected<std::size_t, std::error_code>> write(
      std::span<const char> bytes) override {
    auto [ec, n] = co_await on_strand(
        write_on_strand(std::vector{asio::const_buffer(bytes.data(), bytes.size())}));
    if (ec) {
      co_return std::unexpected(std::error_code(ec));
    }
    co_return n;
  }

  // A plain non-blocking send: the descriptor is only read here, and a send from this thread
  // may run beside a read on the strand. Asio's reactor sees nothing of it, which is fine for
  // its edge-triggered wait: a later write that finds the buffer full waits for the next edge.
  std::expected<std::size_t, std::error_code> try_write(std::span<const char> bytes) override {
    for (;;) {
      const ssize_t n =
          ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return 0;
      }
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }

  asio::awaitable<std::expected<void, std::error_code>> flush() override {
    co_return std::expected<void, std::error_code>();
  }

  asio::awaitable<std::expected<void, std::error_code>> shutdown() override {
    auto ec = co_await on_strand(shutdown_send());
    if (ec) {
      co_return std::unexpected(std::error_code(ec));
    }
    co_return std::expected<void, std::error_code>();
  }

  asio::awaitable<std::expected<std::size_t, std::error_code>> write_vectored(
      std::span<const std::span<const char>> pieces) override {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const auto& piece : pieces) {
      buffers.emplace_back(piece.data(), piece.size());
    }
    auto [ec, n] = co_await on_strand(write_on_strand(std::move(buffers)));
    if (ec) {
      co_return std::unexpected(std::error_code(ec));
    }
    co_return n;
  }

  bool is_write_vectored() const override { return true; }

  asio::awaitable<bool> hung_up() override { co_return co_await on_strand(hung_up_on_strand()); }

 private:
  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> op) {
    if (strand_.running_in_this_thread()) {
      co_return co_await std::move(op);
    }
    co_return co_await async::spawn_on(strand_, std::move(op));
  }

  using Outcome = std::tuple<boost::system::error_code, std::size_t>;

  // Asio 1.81's edge-triggered reactor stops trying a direction at once after an operation that
  // moved fewer bytes than asked, and then waits for a readiness edge; after the end of input
  // or a failure no edge comes, and a later operation would wait forever. So the end and the
  // first failure of each direction are remembered and given back without touching the socket.
  asio::awaitable<Outcome> read_on_strand(asio::mutable_buffer buffer) {
    if (read_end_) {
      co_return Outcome{read_end_, 0};
    }
    auto outcome = co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(outcome) && std::get<0>(outcome) != asio::error::operation_aborted) {
      read_end_ = std::get<0>(outcome);
    }
    co_return outcome;
  }

  asio::awaitable<Outcome> write_on_strand(std::vector<asio::const_buffer> buffers) {
    if (write_failure_) {
      co_return Outcome{write_failure_, 0};
    }
    auto outcome = co_await socket_.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(outcome) && std::get<0>(outcome) != asio::error::operation_aborted) {
      write_failure_ = std::get<0>(outcome);
    }
    co_return outcome;
  }

  // The reactor reports a hang-up (or an error) of the socket to waits for an error condition;
  // a peer that only shut down its writing raises neither. It reports edges only, so the wait
  // is queued first and the socket looked at after: a hang-up before the wait is seen there.
  asio::awaitable<bool> hung_up_on_strand() {
    struct Pending {
      asio::cancellation_signal stop;  // emitted on the strand only
      async::Notify done;
    };
    auto pending = std::make_shared<Pending>();
    socket_.async_wait(
        Protocol::socket::wait_error,
        asio::bind_cancellation_slot(
            pending->stop.slot(),
            asio::bind_executor(strand_, [pending, strand = strand_](boost::system::error_code) {
              pending->done.notify();
              // The finished wait may still reach into the signal's slot while
              // this handler returns: let the signal go only after that.
              asio::post(strand, [pending] {});
            })));
    struct Stop {
      Pending& pending;
      ~Stop() { pending.stop.emit(asio::cancellation_type::terminal); }
    } stop{*pending};
    pollfd looked{socket_.native_handle(), 0, 0};
    if (::poll(&looked, 1, 0) == 1 && (looked.revents & (POLLHUP | POLLERR)) != 0) {
      co_return true;
    }
    co_await pending->done.wait();
    co_return true;
  }

  asio::awaitable<boost::system::error_code> shutdown_send() {
    boost::system::error_code ec;
    socket_.shutdown(Protocol::socket::shutdown_send, ec);
    co_return ec;
  }

  Protocol::socket socket_;
  Strand strand_;
  boost::system::error_code read_end_;       // on the strand only
  boost::system::error_code write_failure_;  // on the strand only
};

}  // namespace

namespace imp {

class Listener {
 public:
  Listener(asio::any_io_executor executor, Protocol::acceptor acceptor, FileId file)
      : executor_(std::move(executor)), acceptor_(std::move(acceptor)), file_(file) {}

  static std::expected<std::unique_ptr<Listener>, std::error_code> bind(
      const asio::any_io_executor& executor, const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    auto endpoint = endpoint_of(path);
    if (!endpoint) {
      return std::unexpected(endpoint.error());
    }
    Protocol::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    // The mode of a socket's inode is what bind gives the file: set it first, so that no other
    // user ever finds the socket open (and the process-wide umask stays untouched).
    if (!ec && ::fchmod(acceptor.native_handle(), 0600) != 0) {
      ec.assign(errno, boost::system::generic_category());
    }
    if (!ec) {
      acceptor.bind(*endpoint, ec);
    }
    if (!ec) {
      acceptor.listen(Protocol::acceptor::max_listen_connections, ec);
    }
    if (ec) {
      return std::unexpected(std::error_code(ec));
    }
    if (::chmod(path.c_str(), 0600) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return std::make_unique<Listener>(
        executor, std::move(acceptor),
        FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  }

  FileId file() const { return file_; }

  asio::awaitable<std::expected<std::unique_ptr<Duplex>, std::error_code>> accept() {
    Strand strand = new_strand(executor_);
    auto [ec, socket] =
        co_await acceptor_.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return std::unexpected(std::error_code(ec));
    }
    co_return std::make_unique<UnixStream>(std::move(socket), std::move(strand));
  }

 private:
  asio::any_io_executor executor_;
  Protocol::acceptor acceptor_;
  FileId file_;
};

}  // namespace imp

Listener::Listener(std::unique_ptr<imp::Listener> imp) : imp_(std::move(imp)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::expected<Listener, std::error_code> Listener::bind(const asio::any_io_executor& executor,
                                                        const std::filesystem::path& path) {
  auto imp = imp::Listener::bind(executor, path);
  if (!imp) {
    return std::unexpected(imp.error());
  }
  return Listener(std::move(*imp));
}

asio::awaitable<std::expected<std::unique_ptr<Duplex>, std::error_code>> Listener::accept() {
  return imp_->accept();
}

FileId Listener::file() const { return imp_->file(); }

asio::awaitable<std::expected<std::unique_ptr<Duplex>, std::error_code>> connect(
    std::filesystem::path path) {
  auto endpoint = endpoint_of(path);
  if (!endpoint) {
    co_return std::unexpected(endpoint.error());
  }
  Strand strand = new_strand(co_await asio::this_coro::executor);
  Protocol::socket socket(strand);
  auto [ec] = co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return std::unexpected(std::error_code(ec));
  }
  co_return std::make_unique<UnixStream>(std::move(socket), std::move(strand));
}

asio::awaitable<bool> listening(std::filesystem::path path) {
  auto stream = co_await connect(std::move(path));
  co_return stream.has_value();
}

void cleanup(const std::filesystem::path& path) { ::unlink(path.c_str()); }

void cleanup(const std::filesystem::path& path, FileId bound) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != bound.device ||
      static_cast<std::uint64_t>(st.st_ino) != bound.inode) {
    return;
  }
  ::unlink(path.c_str());
}

}  // namespace parlox_client::ipc
