// Grant refreshes beside the scheduling passes. A pass that needs the node's contact list asks
// for a refresh and goes on; the refresh runs in a task of its own, and the first pass to begin
// after it ended decides with its outcome. A pass thus costs at most one contacts request, and a
// node that does not answer holds up no start and no cancellation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "client/async/notify.hpp"
#include "client/state/error.hpp"

namespace parlox_client::tasks {

class Inner;

// The waits after failed refreshes: `first` after the first failure of an outage, twice the
// wait before after each further one, at most `most`; longer when the node asked for longer
// (up to an hour).
struct RefreshRetry {
  std::chrono::milliseconds first{1'000};
  std::chrono::milliseconds most{60'000};
};

class GrantSync {
 public:
  // Why a refresh is asked for; each reason answers for its own failure.
  enum Why : unsigned {
    kStartUp = 1,   // logged as the start-up refresh
    kContacts = 2,  // logged, and the contacts change is kept for the next pass
    kGrant = 4,     // a peer without a current grant; the pass that takes the outcome decides
  };
  using Outcome = std::expected<void, error::Error>;

  // Called as a pass begins: the outcome of the refresh that ended since the pass before
  // becomes this pass's; an older one is forgotten.
  void begin_pass();
  // This pass's outcome; none when no refresh ended between the two passes.
  [[nodiscard]] std::optional<Outcome> outcome() const;
  // True the first time in a pass: a failed outcome is logged once, not once per row.
  [[nodiscard]] bool first_note();

  // Asks for a refresh for `why`. True when none runs and none was stopped: the caller then
  // starts one on `strand`, cancelled through `signal`, and reports its end to `ended`. A change
  // of contacts asked for while one runs is refreshed again after it, since the node may have
  // answered before the change; a peer's request waits for the running one, or for the next
  // pass when one ended during this pass.
  bool ask(Why why, const boost::asio::any_io_executor& strand,
           const std::shared_ptr<boost::asio::cancellation_signal>& signal);
  // Records the end of the running refresh, which ended at `now` (the engine's clock): the
  // reasons it ran for (after a failure with those asked for meanwhile, which wait with it),
  // those to run again for at once (zero: it has stopped running; always after a failure),
  // whether its failure is the first of an outage that the log is to be told of, and whether
  // it ended such an outage.
  struct End {
    unsigned reasons = 0;
    unsigned again = 0;
    bool warn = false;
    bool recovered = false;
  };
  End ended(Outcome outcome, std::int64_t now, const RefreshRetry& retry);
  // Whether a refresh for a change of contacts may start at `now`: not before the wait after
  // a failed refresh is over.
  [[nodiscard]] bool may_retry(std::int64_t now) const;

  // Cancels a running refresh and waits until it has ended; asks after this start nothing.
  boost::asio::awaitable<void> stop();

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
  bool stopped_ = false;
  unsigned reasons_ = 0;  // of the running refresh
  unsigned queued_ = 0;   // asked for while it runs, for the next one
  std::optional<Outcome> ended_;
  std::optional<Outcome> current_;
  bool noted_ = false;
  unsigned failures_ = 0;      // refreshes failed since the last success
  std::int64_t retry_at_ = 0;  // the engine's clock, ms: the wait after the last failure ends
  bool warned_ = false;        // the outage under way was logged
  boost::asio::any_io_executor strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  async::Notify idle_;
};

// Asks the engine's `GrantSync` for a refresh for `why` and, when none runs, starts one on a new
// strand of `executor`. Its end is logged for the reasons it ran for and wakes the scheduler.
void ask_refresh(const std::shared_ptr<Inner>& engine, const boost::asio::any_io_executor& executor,
                 GrantSync::Why why);

}  // namespace parlox_client::tasks
