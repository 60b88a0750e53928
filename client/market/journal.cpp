/*
 * Turns running usage totals into charges and stores each as a signed event linked to the one
 * before. A report enters at `record_cumulative`, which reads the session's last total and looks
 * for a replay, then hands the growth to `record_inner`, which prices, seals and writes it. The
 * event, the run's row and the session's total change in one transaction; the journal's own total,
 * ordinal and last hash follow after the commit. Calls on one journal must run one after another,
 * since those fields are read before the awaits and set after them.
 */
#include "client/market/journal.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "client/market/evidence.hpp"
#include "proto/time.hpp"

namespace parlox_client::metering {
namespace {

using store::Connection;
using Error = error::Error;

constexpr std::string_view kReplay =
    "SELECT normalized FROM usage_validation_events WHERE agent=? AND task_id=? AND event_id=?";

// What an earlier event with the same id says about a new report: nothing (no such event), a
// replay, or an error. `member` is compared with `expected` as JSON values.
std::expected<std::optional<Recorded>, Error> replay(
    Connection& c, const std::string& agent, const std::string& task, const std::string& event_id,
    std::string_view member, const nlohmann::json& expected, std::string_view conflict) {
  auto row = c.query_optional(kReplay, {agent, task, event_id});
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return std::nullopt;
  }
  auto text = (*row)->get<std::string>("normalized");
  if (!text) {
    return std::unexpected(text.error());
  }
  // With exceptions turned off, bad text gives a discarded value, so a damaged row comes back as
  // an error and not as a throw.
  const auto stored = nlohmann::json::parse(*text, nullptr, false);
  if (stored.is_discarded() || !stored.is_object() || !stored.contains(member)) {
    return std::unexpected(invalid("stored usage event is not valid JSON"));
  }
  // The caller picks the member: `record_cumulative` compares the totals as reported,
  // `record_inner` the computed charge. Equal values under one id are a replay, different ones a
  // conflict.
  if (stored[std::string(member)] != expected) {
    return std::unexpected(invalid(std::string(conflict)));
  }
  return Recorded::kAlreadyRecorded;
}

// What is read under the first lease. `text` keeps the session's counts exactly as stored, because
// `record_inner` needs that text to notice a change; it stays empty for a new session.
struct Previous {
  std::optional<std::string> text;
  Counts counts;
  std::optional<Recorded> replayed;
};

}  // namespace

store::Async<Journal> Journal::start(store::Store store, node::Identity identity,
                                     std::string task_id, std::string model,
                                     config::UsageValidation policy) {
  if (auto ok = policy.validate(); !ok) {
    co_return std::unexpected(ok.error());
  }
  if (model.empty()) {
    co_return std::unexpected(invalid("usage validation requires a pinned model"));
  }
  Journal j;
  j.agent_ = identity.address.to_string();
  // The store, the address and the strings are still needed for this insert, so they are moved
  // into the journal only once the row exists.
  auto inserted = co_await store.execute(
      "INSERT INTO usage_validation_runs(agent,task_id,model,adapter,policy,status,created_at) "
      "VALUES(?,?,?,'codex-jsonl-turn-v1',?,'active',?)",
      {j.agent_, task_id, model, policy.to_json(),
       static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis())});
  if (!inserted) {
    co_return std::unexpected(inserted.error());
  }
  j.store_ = std::move(store);
  j.identity_ = std::move(identity);
  j.task_id_ = std::move(task_id);
  j.model_ = std::move(model);
  j.policy_ = policy;
  co_return j;
}

store::Async<Recorded> Journal::record_cumulative(std::string event_id, Counts cumulative) {
  // The last colon splits the id, so a session may contain colons itself: "thr:a:2" belongs to
  // session "thr:a".
  const auto colon = event_id.rfind(':');
  if (colon == std::string::npos) {
    co_return std::unexpected(invalid("missing source session"));
  }
  std::string session = event_id.substr(0, colon);
  auto lease = co_await store_.acquire();
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  auto previous = co_await lease->call([&](Connection& c) -> std::expected<Previous, Error> {
    Previous p;
    // The lookup goes by agent and session, without the task, so a session resumed under a later
    // task is charged from where the earlier one stopped.
    auto row = c.query_optional(
        "SELECT counts FROM usage_validation_sessions WHERE agent=? AND session_id=?",
        {agent_, session});
    if (!row) {
      return std::unexpected(row.error());
    }
    if (*row) {
      auto text = (*row)->get<std::string>("counts");
      if (!text) {
        return std::unexpected(text.error());
      }
      auto counts = Counts::from_json(*text);
      if (!counts) {
        return std::unexpected(counts.error());
      }
      p.text = std::move(*text);
      p.counts = *counts;
    }
    auto r = replay(c, agent_, task_id_, event_id, "source_cumulative", cumulative.json_value(),
                    "conflicting cumulative usage replay");
    if (!r) {
      return std::unexpected(r.error());
    }
    p.replayed = *r;
    return p;
  });
  *lease = store::Lease();
  if (!previous) {
    co_return std::unexpected(previous.error());
  }
  // The replay has to be settled before the check for a decrease. After "s:1" at 100 input and
  // "s:2" at 300, a repeat of "s:1" with 100 is already recorded, yet it lies below the session's
  // total.
  if (previous->replayed) {
    co_return *previous->replayed;
  }
  const Counts& before = previous->counts;
  if (cumulative.input < before.input || cumulative.cached_input < before.cached_input ||
      cumulative.output < before.output) {
    co_return std::unexpected(invalid("cumulative usage decreased"));
  }
  // From 100/0/10 to 300/100/20 the charge is 200/100/10. Cached input can grow faster than input:
  // 100/0/10 to 110/50/20 gives 10/50/10, which `record_inner` refuses.
  const Counts charge{cumulative.input - before.input,
                      cumulative.cached_input - before.cached_input,
                      cumulative.output - before.output};
  co_return co_await record_inner(std::move(event_id), charge, std::move(session),
                                  std::move(previous->text), cumulative);
}

store::Async<Recorded> Journal::record_inner(std::string event_id, Counts charge,
                                             std::string session,
                                             std::optional<std::string> previous_text,
                                             Counts cumulative) {
  if (charge.cached_input > charge.input || charge.input > kMaxJsonInteger ||
      charge.output > kMaxJsonInteger) {
    co_return std::unexpected(invalid("invalid normalized usage"));
  }
  const U128 add = charge.numerator(policy_);
  // Comparing with the room left below the largest value finds an overflow without computing a sum
  // that could wrap.
  if (add > ~U128{0} - total_) {
    co_return std::unexpected(invalid("usage overflow"));
  }
  const U128 total = total_ + add;
  // The whole running total is converted, not this charge, so fractions from several events add up
  // before they are rounded.
  const U128 observed = microcredits(total);
  if (observed > kMaxJsonInteger) {
    co_return std::unexpected(invalid("credit amount overflow"));
  }
  if (ordinal_ == std::numeric_limits<std::int64_t>::max()) {
    co_return std::unexpected(invalid("event sequence overflow"));
  }
  const std::int64_t ordinal = ordinal_ + 1;
  if (cumulative.input > kMaxJsonInteger || cumulative.cached_input > kMaxJsonInteger ||
      cumulative.output > kMaxJsonInteger) {
    co_return std::unexpected(invalid("cumulative usage overflow"));
  }
  // `previous_hash` is empty in a run's first event and the digest of the event before it in later
  // ones. It is part of the signed text, as the ordinal is.
  const nlohmann::json event = {
      {"agent", agent_},
      {"billable", false},
      {"counts", charge.json_value()},
      {"event_id", event_id},
      {"model_declared", model_},
      {"model_observed", nullptr},
      {"observed_microcredits", static_cast<std::uint64_t>(observed)},
      {"ordinal", ordinal},
      {"policy", policy_.json_value()},
      {"previous_hash", last_hash_},
      {"schema", kUsageSchema},
      {"source_cumulative", cumulative.json_value()},
      {"task_id", task_id_},
  };
  auto sealed = evidence::seal(event, *identity_.key);
  if (!sealed) {
    co_return std::unexpected(invalid(sealed.error().message));
  }
  const std::string cumulative_text = cumulative.to_json();
  auto lease = co_await store_.acquire();
  if (!lease) {
    co_return std::unexpected(lease.error());
  }
  auto written = co_await lease->call([&](Connection& c) -> std::expected<Recorded, Error> {
    // A return before the commit drops the transaction, so a refusal further down also undoes the
    // event inserted above it.
    auto tx = store::SyncTransaction::begin(c);
    if (!tx) {
      return std::unexpected(tx.error());
    }
    // The id is looked up again because another writer may have stored it since the first look;
    // this check shares its transaction with the insert.
    auto r = replay(c, agent_, task_id_, event_id, "counts", charge.json_value(),
                    "conflicting usage replay");
    if (!r) {
      return std::unexpected(r.error());
    }
    if (*r) {
      return **r;
    }
    auto inserted = c.execute(
        "INSERT INTO usage_validation_events(agent,task_id,event_id,ordinal,normalized,digest,"
        "signature,public_key) VALUES(?,?,?,?,?,?,?,?)",
        {agent_, task_id_, event_id, ordinal, sealed->canonical, sealed->digest, sealed->signature,
         sealed->public_key});
    if (!inserted) {
      return std::unexpected(inserted.error());
    }
    auto run = c.execute(
        "UPDATE usage_validation_runs SET observed_microcredits=?,last_hash=? WHERE agent=? AND "
        "task_id=? AND status='active'",
        {static_cast<std::int64_t>(observed), sealed->digest, agent_, task_id_});
    if (!run) {
      return std::unexpected(run.error());
    }
    if (*run != 1) {
      return std::unexpected(invalid("usage run is already finalized"));
    }
    // The update matches only if the counts are still the text read earlier. If another run moved
    // the same session on in between, no row matches and the charge, computed from an outdated
    // total, is given up.
    if (previous_text) {
      auto s = c.execute(
          "UPDATE usage_validation_sessions SET counts=? WHERE agent=? AND session_id=? AND "
          "counts=?",
          {cumulative_text, agent_, session, *previous_text});
      if (!s) {
        return std::unexpected(s.error());
      }
      if (*s != 1) {
        return std::unexpected(invalid("concurrent session usage change"));
      }
    } else {
      auto s =
          c.execute("INSERT INTO usage_validation_sessions(agent,session_id,counts) VALUES(?,?,?)",
                    {agent_, session, cumulative_text});
      if (!s) {
        return std::unexpected(s.error());
      }
    }
    if (auto done = tx->commit(); !done) {
      return std::unexpected(done.error());
    }
    return Recorded::kRecorded;
  });
  if (!written) {
    co_return std::unexpected(written.error());
  }
  if (*written == Recorded::kRecorded) {
    total_ = total;
    ordinal_ = ordinal;
    last_hash_ = sealed->digest;
  }
  co_return *written;
}

// The number of changed rows is not looked at, so a second `finish` succeeds and the first status
// stays.
store::Async<void> Journal::finish(std::string status) {
  auto r = co_await store_.execute(
      "UPDATE usage_validation_runs SET status=? WHERE agent=? AND task_id=? AND status='active'",
      {std::move(status), agent_, task_id_});
  if (!r) {
    co_return std::unexpected(r.error());
  }
  co_return std::expected<void, Error>{};
}

}  // namespace parlox_client::metering
