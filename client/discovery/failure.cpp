/*
 * Records and reports discovery turns that end without a delivered reply. The row in
 * `discovery_execution` is the shared state: a failure is written there first, then sent to the
 * node, and only after the node accepts is the record rewritten with `settlement_confirmed`. A
 * report cut off between these steps therefore stays in the store, where a retry pass finds it.
 * Settling a cached reply and recovering interrupted turns both go through `fail`, differing only
 * in the outcome and the token counts they pass.
 */
#include "client/discovery/failure.hpp"

#include <utility>

#include "client/state/log.hpp"
#include "proto/jcs.hpp"

namespace parlox_client::discovery_agent {

using nlohmann::json;

namespace {

constexpr std::string_view kModule = "parlox_client::discovery_agent";
// Stands in for the message when a stored record has no string under "message".
constexpr std::string_view kStopped = "Agent 执行已停止";

// What the owner reads after the message once the node has taken the report. Only "not_started"
// and "usage" have an addition; "unknown" and a missing outcome add nothing, since neither settles
// what was spent.
std::string_view suffix(std::string_view outcome) {
  if (outcome == kNotStarted) {
    return "；本回合预留已释放";
  }
  if (outcome == kUsage) {
    return "；已按真实用量结算";
  }
  return "";
}

// An absent count becomes JSON null, so the report carries both token keys whatever the outcome.
json count(const std::optional<std::uint64_t>& n) { return n ? json(*n) : json(nullptr); }

// Whether the node refused with one of these codes.
bool refused_with(const Error& e, std::initializer_list<std::string_view> codes) {
  // An error that holds no node error matches no code, so the caller treats it as a reason to
  // stop.
  const error::NodeError* node = e.node_error();
  if (node == nullptr) {
    return false;
  }
  for (std::string_view code : codes) {
    if (node->code == code) {
      return true;
    }
  }
  return false;
}

// A column read as optional text; a NULL or another type is none.
std::optional<std::string> text_column(const store::Row& row, std::string_view name) {
  // Two layers: the outer one is empty when the read fails, the inner one when the column is NULL.
  auto v = row.get<std::optional<std::string>>(name);
  return v ? *v : std::nullopt;
}

}  // namespace

Error invalid(std::string_view text) { return Error::invalid(std::string(text)); }

std::string text_of(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

store::Async<json> post(AgentLink agent, json body) {
  auto answer = co_await agent.node.call(agent.identity, "POST", "/v0/discovery", text_of(body));
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  // Integers keep their exact form through the canonical text (the strict reader holds
  // numbers within 2^53).
  auto canonical = parlox_proto::jcs::canonicalize(*answer);
  // Reported as a network error, not as `invalid`, so `settle_cached_failure` does not mistake an
  // unreadable answer for the normal end of `fail`.
  if (!canonical) {
    co_return std::unexpected(Error::network("the node's discovery answer is not JSON"));
  }
  co_return json::parse(*canonical, nullptr, false);
}

store::Async<void> fail(AgentLink agent, Failure f) {
  // Stored inside the record below, so a later retry sends this same body again without rebuilding
  // it.
  const json report{{"op", "fail"},
                    {"session", f.session},
                    {"seq", f.seq},
                    {"attempt_id", f.attempt_id},
                    {"outcome", f.outcome},
                    {"input_tokens", count(f.input_tokens)},
                    {"output_tokens", count(f.output_tokens)}};
  // Only "unknown" is not retryable: the runtime may already have run, and another attempt could
  // spend tokens twice.
  const json record{
      {"report", report}, {"message", f.message}, {"retryable", f.outcome != kUnknown}};
  // An attempt fails once: whoever finds it failed already (the worker settling a stopped turn,
  // a refused send, the sweep of closed turns) reports nothing a second time.
  auto changed = co_await agent.pool.execute(
      "UPDATE discovery_execution SET phase='failed',failure=?,claim=CASE WHEN ? THEN "
      "COALESCE(claim,'{}') ELSE claim END WHERE agent=? AND session=? AND seq=? AND "
      "attempt_id=? AND phase<>'failed'",
      {text_of(record), f.claimed, agent.agent(), f.session, f.seq, f.attempt_id});
  if (!changed) {
    co_return std::unexpected(changed.error());
  }
  // No row changed: the turn is missing, belongs to another attempt or has failed already.
  // Returning before the send keeps one failure from being reported twice.
  if (*changed != 1) {
    co_return std::unexpected(invalid("stale failure attempt"));
  }
  // The node never granted this attempt, so there is nothing to settle with it. The claim column
  // was left as it was; while that is NULL, the retry pass does not select the row.
  if (!f.claimed) {
    co_return std::unexpected(invalid(f.message));
  }
  // On an error the record keeps no `settlement_confirmed`, which is what leaves it pending for
  // `retry_failure_reports`.
  if (auto sent = co_await post(agent, report); !sent) {
    co_return std::unexpected(sent.error());
  }
  const json confirmed = confirmed_failure(record);
  // Must follow the accepted send. If this update fails, the record still counts as pending and
  // the next retry sends the report once more.
  auto stored = co_await agent.pool.execute(
      "UPDATE discovery_execution SET failure=? WHERE agent=? AND session=? AND seq=? AND "
      "attempt_id=? AND phase='failed'",
      {text_of(confirmed), agent.agent(), f.session, f.seq, f.attempt_id});
  if (!stored) {
    co_return std::unexpected(stored.error());
  }
  // The lookup cannot miss, because `confirmed_failure` has just written a string message into
  // this unsettled record.
  const auto message = confirmed.find("message");
  co_return std::unexpected(
      invalid(message->is_string() ? message->get<std::string>() : f.message));
}

json confirmed_failure(json record) {
  // Makes the function idempotent: a settled record comes back unchanged, so its message does not
  // gain a second suffix.
  if (record.is_object() && record.value("settlement_confirmed", json()) == json(true)) {
    return record;
  }
  // `value` throws on JSON that is not an object, so any other type is replaced before the lookups
  // below.
  if (!record.is_object()) {
    record = json::object();
  }
  // A view into `report`, which is why `report` is a local that lives until the suffix has been
  // chosen.
  std::string_view outcome;
  const json report = record.value("report", json());
  if (report.is_object() && report.contains("outcome") && report["outcome"].is_string()) {
    outcome = report["outcome"].get_ref<const std::string&>();
  }
  const json message = record.value("message", json());
  std::string text = message.is_string() ? message.get<std::string>() : std::string(kStopped);
  // With outcome "usage", message "m" becomes "m；已按真实用量结算"; with "unknown" it stays "m".
  text += suffix(outcome);
  record["message"] = std::move(text);
  record["settlement_confirmed"] = true;
  return record;
}

store::Async<void> retry_failure_reports(AgentLink agent) {
  auto rows = co_await agent.pool.query(
      "SELECT failure FROM discovery_execution WHERE agent=? AND phase='failed' AND claim IS NOT "
      "NULL AND failure IS NOT NULL",
      {agent.agent()});
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  for (const store::Row& row : *rows) {
    const std::optional<std::string> text = text_column(row, "failure");
    const json record = json::parse(text.value_or(""), nullptr, false);
    if (record.is_discarded()) {
      // The records after it wait for the next pass; the owner should hear why.
      log::event(spdlog::level::warn, kModule, "a stored discovery failure record is damaged",
                 {log::field("agent", agent.agent())});
      co_return std::unexpected(invalid("invalid failure record"));
    }
    // Settled rows keep their phase and claim, so the query returns them on each pass and they are
    // dropped here.
    if (record.is_object() && record.value("settlement_confirmed", json()) == json(true)) {
      continue;
    }
    auto sent = co_await post(agent, record.is_object() ? record.value("report", json()) : json());
    if (!sent) {
      // These two refusals leave the row pending and let the rows after it have their turn;
      // another error ends the pass.
      if (refused_with(sent.error(), {"discovery_unavailable", "discovery_paused"})) {
        continue;
      }
      co_return std::unexpected(sent.error());
    }
    // Matching on the text read above means a record that changed while the report was being sent
    // is not overwritten.
    auto stored = co_await agent.pool.execute(
        "UPDATE discovery_execution SET failure=? WHERE agent=? AND phase='failed' AND failure=?",
        {text_of(confirmed_failure(record)), agent.agent(), *text});
    if (!stored) {
      co_return std::unexpected(stored.error());
    }
  }
  co_return std::expected<void, Error>{};
}

store::Async<void> settle_cached_failure(AgentLink agent, std::string session, std::int32_t seq,
                                         std::string attempt_id) {
  auto row = co_await agent.pool.query(
      "SELECT completion FROM discovery_outputs WHERE agent=? AND session=? AND seq=?",
      {agent.agent(), session, seq});
  if (!row) {
    co_return std::unexpected(row.error());
  }
  if (row->empty()) {
    co_return std::expected<void, Error>{};
  }
  const json completion =
      json::parse(text_column(row->front(), "completion").value_or(""), nullptr, false);
  if (completion.is_discarded()) {
    co_return std::unexpected(invalid("invalid cached reply"));
  }
  // The cached reply may come from another attempt of the same turn; its counts must not be
  // charged to this one.
  const json attempt = completion.is_object() ? completion.value("attempt_id", json()) : json();
  if (!attempt.is_string() || attempt.get<std::string>() != attempt_id) {
    co_return std::expected<void, Error>{};
  }
  const json input = completion.value("input_tokens", json());
  const json output = completion.value("output_tokens", json());
  // Negative, fractional, null or missing counts all fail this test, and nothing is recorded or
  // sent.
  if (!input.is_number_unsigned() || !output.is_number_unsigned()) {
    co_return std::expected<void, Error>{};
  }
  auto failed =
      co_await fail(agent, Failure{session, seq, attempt_id, kUsage, "回复未能送达，真实用量已保存",
                                   input.get<std::uint64_t>(), output.get<std::uint64_t>(), true});
  // `fail` ends in an error even when all went well, so the kind decides. `kInvalid` covers the
  // plain message and also "stale failure attempt", which makes settling an already failed turn a
  // success; node, network and store errors are passed on.
  if (!failed && failed.error().kind() != Error::Kind::kInvalid) {
    co_return std::unexpected(failed.error());
  }
  co_return std::expected<void, Error>{};
}

store::Async<void> recover_executions(AgentLink agent) {
  auto rows = co_await agent.pool.query(
      "SELECT session,seq,attempt_id FROM discovery_execution WHERE agent=? AND phase='running'",
      {agent.agent()});
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  for (const store::Row& row : *rows) {
    auto session = row.get<std::string>("session");
    auto seq = row.get<std::int64_t>("seq");
    auto attempt = row.get<std::string>("attempt_id");
    // A row with an unreadable column is passed over so that it does not block recovery of the
    // others.
    if (!session || !seq || !attempt) {
      continue;
    }
    auto cached = co_await agent.pool.query(
        "SELECT EXISTS(SELECT 1 FROM discovery_outputs WHERE agent=? AND session=? AND seq=?)",
        {agent.agent(), *session, *seq});
    if (!cached) {
      co_return std::unexpected(cached.error());
    }
    // Only the existence of a cached reply counts, not its content or attempt. An answer that is
    // not an integer leaves the pointer null and is treated as no reply.
    const auto* exists = cached->empty()
                             ? nullptr
                             : std::get_if<std::int64_t>(&cached->front().values().at(0).variant());
    if (exists != nullptr && *exists != 0) {
      continue;
    }
    (void)co_await fail(agent,
                        Failure{*session, static_cast<std::int32_t>(*seq), *attempt, kUnknown,
                                "上次执行被中断，用量待确认；保留预留，不会重复执行", std::nullopt,
                                std::nullopt, true});
  }
  co_return std::expected<void, Error>{};
}

}  // namespace parlox_client::discovery_agent
