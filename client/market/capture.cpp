/*
 * Drains a metered process's output pipe in one coroutine and settles the run's final status.
 * `spawn` moves the descriptor and journal into a `Reader` on its own strand; `read_all` passes
 * each chunk to `take`, which cuts it into lines, and `line_done` sends a line through the adapter
 * and any usage on to the journal. When reading ends, `run` picks the status, finishes the journal
 * and returns a `CaptureResult`. The caller's `Capture` reaches the reader only through a watch
 * value, a one-shot result and a shared `Abort`. Once started, the reader's state is touched only
 * on the strand, so it needs no lock.
 */
#include "client/market/capture.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "client/async/race.hpp"
#include "client/async/strand.hpp"
#include "client/market/codex_adapter.hpp"
#include "client/state/platform.hpp"

namespace parlox_client::metering {

namespace asio = boost::asio;

// Pairs the cancellation signal with the strand it must be emitted on, since Asio signals are not
// thread-safe.
struct Capture::Abort {
  explicit Abort(async::Strand s) : strand(std::move(s)) {}
  async::Strand strand;
  asio::cancellation_signal signal;
};

namespace {

using Clock = std::chrono::steady_clock;

struct Reader {
  Reader(asio::posix::stream_descriptor pipe, Journal j, std::size_t limit,
         std::chrono::milliseconds quiet)
      : stdout_pipe(std::move(pipe)), journal(std::move(j)), keep_limit(limit), silence(quiet) {
    // Reserved, not touched: pages become resident only as output arrives, and growing the
    // buffer never holds two copies of it at once.
    kept.reserve(keep_limit);
  }

  asio::posix::stream_descriptor stdout_pipe;
  Journal journal;
  async::Watch<bool> watch{false};
  std::size_t keep_limit;
  std::chrono::milliseconds silence;

  std::string kept;
  // Bytes since the last line feed, carried over between reads because a read may end in the
  // middle of an event.
  std::string line;
  CodexAdapter adapter;
  std::optional<std::string> failure;
  // Stays true once set but does not end reading: input is drained further so the adapter can tell
  // whether a turn was left open.
  bool exhausted = false;

  // Feeds one complete line to the adapter and the journal.
  asio::awaitable<void> line_done() {
    auto observed = adapter.event(line);
    line.clear();
    if (!observed) {
      failure = observed.error().display();
      co_return;
    }
    if (!*observed) {
      co_return;
    }
    auto recorded =
        co_await journal.record_cumulative(std::move((*observed)->event_id), (*observed)->counts);
    if (!recorded) {
      failure = recorded.error().display();
      co_return;
    }
    // Only a `kRecorded` answer renews the silence deadline and is checked against the budget;
    // reaching the budget exactly already exhausts it.
    if (*recorded == Recorded::kRecorded) {
      last_usage = Clock::now();
      if (microcredits(journal.total()) >= journal.policy().budget_microcredits) {
        exhausted = true;
      }
    }
  }

  // Goes through one read; false once a failure is noted.
  asio::awaitable<void> take(std::string_view bytes) {
    // `kept` never outgrows `keep_limit`, so the subtraction cannot wrap; once it is full, nothing
    // is appended while parsing goes on.
    kept.append(bytes.substr(0, std::min(bytes.size(), keep_limit - kept.size())));
    for (const char b : bytes) {
      if (b == '\n') {
        if (!line.empty()) {
          co_await line_done();
        }
      } else if (line.size() >= kMaxEventLine) {
        // The limit is inclusive: 1,048,576 bytes fit, and one more that is not a line feed fails.
        failure = "usage event too large";
        break;
      } else {
        line.push_back(b);
      }
    }
  }

  asio::awaitable<void> read_all() {
    std::array<char, kCaptureReadSize> buffer{};
    asio::steady_timer timer(stdout_pipe.get_executor());
    for (;;) {
      // Based on the last recorded usage, not the last read, so output without usage cannot
      // postpone the deadline.
      timer.expires_at(last_usage + silence);
      auto r = co_await async::race(
          stdout_pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)),
          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) {
        failure = "usage silence deadline exceeded";
        co_return;
      }
      const auto [ec, n] = std::get<0>(r);
      if (ec == asio::error::eof) {
        co_return;
      }
      if (ec) {
        failure = "usage stream read failed";
        co_return;
      }
      co_await take(std::string_view(buffer.data(), n));
      if (exhausted || failure) {
        watch.send(true);
      }
      if (failure) {
        co_return;
      }
    }
  }

  asio::awaitable<CaptureResult> run() {
    co_await read_all();
    // An unfinished line counts as truncated even if it is valid JSON. An earlier failure is kept,
    // as an oversized line also leaves bytes here.
    if (!line.empty() && !failure) {
      failure = "truncated JSONL event";
    }
    std::string status;
    if (adapter.complete() && !failure) {
      status = exhausted ? "budget_exhausted" : "observed";
    } else {
      if (!failure) {
        failure = "usage incomplete; reconciliation required";
      }
      status = "needs_review";
      // A run in review loses its session row; if the delete fails, its error replaces the earlier
      // reason.
      if (adapter.session()) {
        auto dropped = co_await journal.store().execute(
            "DELETE FROM usage_validation_sessions WHERE agent=? AND session_id=?",
            {journal.agent(), *adapter.session()});
        if (!dropped) {
          failure = dropped.error().display();
        }
      }
    }
    if (auto finished = co_await journal.finish(status); !finished) {
      failure = finished.error().display();
    }
    if (exhausted || failure) {
      watch.send(true);
    }
    // Exhaustion becomes a failure only after the status is chosen; set sooner, it would turn
    // `budget_exhausted` into `needs_review`.
    if (!failure && exhausted) {
      failure = "validation budget exhausted; upstream cost may exceed the cap";
    }
    co_return CaptureResult{platform::utf8_lossy_owned(std::move(kept)), std::move(failure)};
  }

  // Starts at construction, so the silence limit also covers the wait for the first report.
  Clock::time_point last_usage = Clock::now();
};

}  // namespace

Capture::Capture(async::Watch<bool>::Receiver watch, async::Oneshot<CaptureResult>::Receiver result,
                 std::shared_ptr<Abort> abort, CaptureOptions options)
    : watch_(std::move(watch)),
      result_(std::move(result)),
      abort_(std::move(abort)),
      options_(options) {}

// The source's `abort_` becomes null, so destroying it does not cancel the reader.
Capture::Capture(Capture&& other) noexcept = default;

Capture::~Capture() { abort(); }

void Capture::abort() {
  if (abort_) {
    // The signal belongs to the reader's strand; emitting after the reader ended does nothing.
    asio::post(abort_->strand,
               [a = std::move(abort_)] { a->signal.emit(asio::cancellation_type::all); });
  }
}

Capture Capture::spawn(asio::any_io_executor executor, int fd, Journal journal,
                       std::size_t keep_limit, CaptureOptions options) {
  auto strand = async::new_strand(executor);
  // Taken from the policy before the journal is moved into the reader.
  const auto silence =
      options.silence.value_or(std::chrono::seconds(journal.policy().max_usage_silence_s));
  auto reader = std::make_shared<Reader>(asio::posix::stream_descriptor(strand, fd),
                                         std::move(journal), keep_limit, silence);
  auto watch = reader->watch.subscribe();
  auto [tx, rx] = async::Oneshot<CaptureResult>::channel();
  auto abort = std::make_shared<Abort>(strand);
  // Captures nothing and takes the reader as a parameter, so the coroutine frame owns it; a
  // capture would die with this lambda while the coroutine still runs.
  auto body = [](std::shared_ptr<Reader> r) -> asio::awaitable<CaptureResult> {
    co_return co_await r->run();
  };
  asio::co_spawn(strand, body(std::move(reader)),
                 asio::bind_cancellation_slot(
                     abort->signal.slot(),
                     // The signal must outlive the coroutine its slot is attached to.
                     [keep = abort,
                      tx = std::make_shared<async::Oneshot<CaptureResult>::Sender>(std::move(tx))](
                         std::exception_ptr error, CaptureResult result) mutable {
                       if (!error) {
                         std::move(*tx).send(std::move(result));
                       }
                       // An abnormal end drops the sender: `finish` sees no result.
                     }));
  return Capture(std::move(watch), std::move(rx), std::move(abort), options);
}

asio::awaitable<CaptureResult> Capture::finish() {
  const CaptureResult interrupted{
      "", "usage reader interrupted; durable journal requires reconciliation"};
  asio::steady_timer timer(co_await asio::this_coro::executor, options_.finish_limit);
  auto r =
      co_await async::race(result_.ready(), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) {
    abort();
    co_return interrupted;
  }
  auto result = result_.try_take();
  // The reader is done, so the destructor has nothing left to cancel.
  abort_.reset();
  if (!result) {
    co_return interrupted;
  }
  // Moved, never copied: the kept output can be 16 MiB.
  co_return std::move(*result);
}

}  // namespace parlox_client::metering
