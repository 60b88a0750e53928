// `Readers`: a few read-only connections to the store's file beside the worker's connection,
// each used by one caller at a time on the caller's own thread. A read served here pays no
// hand-over to the worker and back, and several run side by side.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/state/error.hpp"
#include "client/state/sqlite_connection.hpp"

namespace parlox_client::store {

class Readers {
 public:
  using Clock = std::chrono::steady_clock;
  using ReadJob = std::move_only_function<std::expected<void, Error>(Connection&)>;

  // At most `limit` readers of `path`. One older than `max_lifetime` or unused for
  // `idle_timeout` is closed rather than used, as the worker's connection is reopened then.
  Readers(std::filesystem::path path, std::size_t limit, std::chrono::milliseconds idle_timeout,
          std::chrono::milliseconds max_lifetime);

  // Runs `job` in one read transaction on a free reader, on this thread: what the job (or the
  // end of its transaction) returned. Nothing, and the job has not run, when no reader is free
  // or the file is locked by a commit under way: the read is then the worker's.
  std::optional<std::expected<void, Error>> read(ReadJob& job);

  // Opens one more reader when fewer than the limit are open: a blocking open, for the worker
  // thread. A file that cannot be opened read-only stops further tries.
  void open_one();
  // Whether `open_one` would open one now.
  bool wanted();
  // Closes the free readers, and every one in use as it comes back.
  void close();

 private:
  struct Free {
    std::unique_ptr<Connection> connection;
    Clock::time_point opened_at;
    Clock::time_point released_at;
  };

  std::optional<Free> take();
  void give_back(Free reader);
  void discard(Free reader);

  const std::filesystem::path path_;
  const std::size_t limit_;
  const std::chrono::milliseconds idle_timeout_;
  const std::chrono::milliseconds max_lifetime_;

  std::mutex mutex_;
  std::vector<Free> free_;
  std::size_t open_ = 0;  // free and in use
  bool closed_ = false;
  bool broken_ = false;  // an open failed: no more tries
};

}  // namespace parlox_client::store
