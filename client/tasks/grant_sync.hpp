// Grant refreshes beside the scheduling passes. A pass that needs the node's contact list asks
// for a refresh and goes on; the refresh runs in a task of its own, and the first pass to begin
// after it ended decides with its outcome. A pass thus costs at most one contacts request, and a
// node that does not answer holds up no start and no cancellation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "client/async/notify.hpp"
#include "client/state/error.hpp"

namespace parlox_client::tasks {

class Inner;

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
  // Records the end of the running refresh: the reasons it ran for, and those to run again
  // for at once (zero: it has stopped running).
  struct End {
    unsigned reasons = 0;
    unsigned again = 0;
  };
  End ended(Outcome outcome);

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
  boost::asio::any_io_executor strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  async::Notify idle_;
};

// Asks the engine's `GrantSync` for a refresh for `why` and, when none runs, starts one on a new
// strand of `executor`. Its end is logged for the reasons it ran for and wakes the scheduler.
void ask_refresh(const std::shared_ptr<Inner>& engine, const boost::asio::any_io_executor& executor,
                 GrantSync::Why why);

}  // namespace parlox_client::tasks
