/*
 * Supports runs of an Agent that has usage validation configured. usage_gate decides from the
 * settings whether a run may begin, start_journal opens the task's journal under those settings,
 * and journal_sums totals the recorded events of that task. meter_stop gives a run something to
 * wait on that completes when a stop is asked for.
 */
#include "client/tasks/usage_meter.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/tasks/task_manager.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;

namespace {

// SUM over no rows is NULL, so COALESCE makes a task without events read as 0 and 0.
constexpr const char* kJournalSums =
    "SELECT COALESCE(SUM(json_extract(normalized,'$.counts.input')),0), "
    "COALESCE(SUM(json_extract(normalized,'$.counts.output')),0) FROM usage_validation_events "
    "WHERE agent=? AND task_id=?";

std::expected<std::uint64_t, error::Error> count_in(const store::Row& row, std::size_t column) {
  const auto& value = row.values().at(column).variant();
  // Negative sums and non-integer values, such as a REAL total, are refused rather than converted.
  if (const auto* i = std::get_if<std::int64_t>(&value); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::unexpected(metering::invalid("usage sums are not counts"));
}

}  // namespace

std::optional<Outcome> usage_gate(const Inner& engine) {
  // An empty result lets the run go on, as it does for an Agent without a policy.
  const auto& policy = engine.agent_settings.usage_validation;
  if (!policy) {
    return std::nullopt;
  }
  if (engine.tmpl.name != "codex" || !engine.agent_settings.model) {
    return Outcome::failed("precondition_failed", "M0 计量仅支持固定模型的 Codex JSONL 适配器。");
  }
  if (policy->budget_microcredits == 0) {
    return Outcome::failed("precondition_failed", "M0 验证预算为零，未启动模型调用。");
  }
  return std::nullopt;
}

store::Async<metering::Journal> start_journal(Inner& engine, const std::string& task_id) {
  return metering::Journal::start(
      engine.pool, engine.identity, task_id, engine.agent_settings.model.value_or(""),
      engine.agent_settings.usage_validation.value_or(config::UsageValidation{}));
}

store::Async<JournalSums> journal_sums(Inner& engine, const std::string& task_id) {
  auto rows = co_await engine.pool.query(kJournalSums, {engine.agent, task_id});
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  // An aggregate without GROUP BY yields exactly one row; checking the shape first keeps front and
  // at within bounds.
  if (rows->size() != 1 || rows->front().values().size() != 2) {
    co_return std::unexpected(metering::invalid("usage sums are not counts"));
  }
  auto input = count_in(rows->front(), 0);
  auto output = count_in(rows->front(), 1);
  if (!input || !output) {
    co_return std::unexpected(input ? output.error() : input.error());
  }
  co_return JournalSums{*input, *output};
}

asio::awaitable<void> meter_stop(async::Watch<bool>::Receiver* signal) {
  if (signal != nullptr) {
    // A null signal, or a wait that ends without a value, falls through to the timer and is not
    // taken for a stop.
    if (auto stop = co_await signal->wait_for([](bool asked) { return asked; })) {
      co_return;
    }
  }
  // This expiry is never reached in practice, so the wait ends only by cancellation.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

}  // namespace parlox_client::tasks
