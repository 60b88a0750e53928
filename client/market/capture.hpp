// The metered runtime's standard-output reader: it keeps a copy of the output for result
// extraction, splits it into JSON lines for the `codex` adapter, records every usage report in
// the journal, enforces the silence limit and the budget, and sets the run's final status. It
// asks its owner to stop the runtime through a watch value that only ever turns true.
//
// The reader takes a plain file descriptor (the read end of the runtime's stdout pipe), so it
// works with whatever starts the runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "client/async/oneshot.hpp"
#include "client/async/watch.hpp"
#include "client/market/journal.hpp"

namespace parlox_client::metering {

inline constexpr std::size_t kCaptureReadSize = 8'192;
inline constexpr std::size_t kMaxEventLine = 1'048'576;
inline constexpr std::size_t kTaskKeepLimit = 16'777'216;

struct CaptureOptions {
  std::chrono::milliseconds finish_limit{2'000};     // wait for the reader in `finish`
  std::optional<std::chrono::milliseconds> silence;  // default: the policy's max_usage_silence_s
};

struct CaptureResult {
  std::string output;                  // kept bytes, invalid UTF-8 replaced by U+FFFD
  std::optional<std::string> failure;  // none on success
};

class Capture {
 public:
  // Starts the reader on a strand of `executor`. It owns `fd` and the journal from now on.
  static Capture spawn(boost::asio::any_io_executor executor, int fd, Journal journal,
                       std::size_t keep_limit, CaptureOptions options = {});

  Capture(Capture&&) noexcept;
  Capture& operator=(Capture&&) = delete;
  // Aborts a reader that is still running.
  ~Capture();

  // True asks the owner to stop the runtime; closed once the reader has ended.
  async::Watch<bool>::Receiver& watch() { return watch_; }

  // The reader's result, waiting at most `finish_limit`; after that, or when the reader ended
  // abnormally, it is aborted and the result is an empty output with "usage reader
  // interrupted; durable journal requires reconciliation".
  boost::asio::awaitable<CaptureResult> finish();

  struct Abort;

 private:
  Capture(async::Watch<bool>::Receiver watch, async::Oneshot<CaptureResult>::Receiver result,
          std::shared_ptr<Abort> abort, CaptureOptions options);
  void abort();

  async::Watch<bool>::Receiver watch_;
  async::Oneshot<CaptureResult>::Receiver result_;
  std::shared_ptr<Abort> abort_;
  CaptureOptions options_;
};

}  // namespace parlox_client::metering
