/*
 * Takes a model call from checked messages to a settled cost, with two store tables as the shared
 * state. A run is inserted by start, used by call, which reserves, sends, verifies, reconciles and
 * extracts the answer, and closed by finish, which needs it active with nothing held. The run
 * row's status and held amount form the gate: one conditional UPDATE admits a single call at a
 * time. Once the request has been handed over, error results pass through fail, which pauses the
 * run and stores the reason. Spending is kept in millionths of a microcredit and rounded up for
 * comparison with the cap.
 */
#include "client/market/budget_run.hpp"

#include <optional>

#include "client/market/evidence.hpp"
#include "client/state/leaks.hpp"
#include "proto/time.hpp"

namespace parlox_client::model_budget {
namespace {

using Error = error::Error;
using nlohmann::json;

constexpr std::string_view kBudgetRefused =
    "budget unavailable or a prior model call is unresolved; request not sent";

// Returns a reference into `object`, or to one shared null if the name is absent or `object` is no
// object at all. Lookups can thus be chained over a malformed reply without throwing, and an
// absent member reads like an explicit null.
const json& member(const json& object, std::string_view name) {
  static const json kAbsent;
  if (!object.is_object()) {
    return kAbsent;
  }
  const auto it = object.find(name);
  return it == object.end() ? kAbsent : *it;
}

// A JSON integer from 0 to `max` (a fraction, a negative number or a string is none).
std::optional<std::uint64_t> bounded(const json& v, std::uint64_t max) {
  std::optional<std::uint64_t> n;
  // nlohmann holds a parsed non-negative integer as unsigned but one assigned from a C++ int as
  // signed, so both kinds are read. The sign is tested before the cast, which would turn -1 into a
  // huge count.
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return n && *n <= max ? n : std::nullopt;
}

bool bounded_text_messages(const std::string& call_id, const std::vector<json>& messages) {
  if (call_id.empty() || call_id.size() > 128 || messages.empty() || messages.size() > 100) {
    return false;
  }
  for (const json& m : messages) {
    if (!m.is_object() || m.size() != 2) {
      return false;
    }
    const json& role = member(m, "role");
    const json& content = member(m, "content");
    if (!role.is_string() || !content.is_string()) {
      return false;
    }
    const auto& r = role.get_ref<const std::string&>();
    if (r != "user" && r != "system" && r != "assistant") {
      return false;
    }
  }
  return true;
}

// The reply's usage, checked in the order that picks the error message.
struct Usage {
  std::uint64_t prompt = 0, completion = 0, cached = 0;
  std::optional<std::uint64_t> reasoning;
};

// Gives either counts that call can price or the text that fail stores for the run. After success
// the reply is known to hold strings for id, model and provider, which call relies on when it
// reads them again.
std::expected<Usage, std::string> verify(const json& reply, const config::ModelCallBudget& config) {
  const json& usage = member(reply, "usage");
  auto prompt = bounded(member(usage, "prompt_tokens"), kMaxReplyTokens);
  auto completion = bounded(member(usage, "completion_tokens"), kMaxReplyTokens);
  auto total = bounded(member(usage, "total_tokens"), kMaxReplyTokens);
  if (!prompt || !completion || !total) {
    return std::unexpected("missing or invalid usage");
  }
  const json& prompt_details = member(usage, "prompt_tokens_details");
  auto cached = bounded(member(prompt_details, "cached_tokens"), UINT64_MAX);
  if (!cached) {
    return std::unexpected("invalid cached usage");
  }
  const json& reasoning_value =
      member(member(usage, "completion_tokens_details"), "reasoning_tokens");
  std::optional<std::uint64_t> reasoning;
  if (!reasoning_value.is_null()) {
    reasoning = bounded(reasoning_value, UINT64_MAX);
    if (!reasoning) {
      return std::unexpected("invalid reasoning usage");
    }
  }
  const json& cache_write = member(prompt_details, "cache_write_tokens");
  // With a maximum of 0, bounded yields 0 or nothing, and an empty optional also differs from 0. A
  // count of 0 therefore passes, while 1, -1 or a string is refused; the cost formula in call has
  // no term for cache writes.
  if (!cache_write.is_null() && bounded(cache_write, 0) != std::uint64_t{0}) {
    return std::unexpected("cache writes are unsupported by this adapter");
  }
  const json& provider = member(reply, "provider");
  if (!provider.is_string() || provider.get_ref<const std::string&>() != kProviderName) {
    return std::unexpected("unexpected model provider");
  }
  const json& model = member(reply, "model");
  const bool model_ok =
      model.is_string() && (model.get_ref<const std::string&>() == config::kBudgetModel ||
                            model.get_ref<const std::string&>() == kObservedModel);
  // Prompt and completion must stay within the quantities that reservation priced. Their sum
  // cannot wrap, as each is at most 1,052,672. Requiring cached <= prompt keeps the unsigned
  // subtraction in call from wrapping.
  if (*prompt > kContextBound || *total != *prompt + *completion ||
      *completion > config.max_output_tokens || *cached > *prompt ||
      (reasoning && *reasoning > *completion) || !model_ok) {
    return std::unexpected("usage outside reserved contract");
  }
  const json& id = member(reply, "id");
  if (!id.is_string() || id.get_ref<const std::string&>().empty() ||
      id.get_ref<const std::string&>().size() > 255) {
    return std::unexpected("missing provider request ID");
  }
  return Usage{*prompt, *completion, *cached, reasoning};
}

std::expected<std::string, std::string> answer_text(const json& reply) {
  const json& choices = member(reply, "choices");
  // The conditional yields a copy of the first choice, or a null if there is none. The reference
  // keeps that temporary alive until return, and `text` points into it.
  const json& first = choices.is_array() && !choices.empty() ? choices[0] : json();
  const json& content = member(member(first, "message"), "content");
  if (!content.is_string() || content.get_ref<const std::string&>().empty()) {
    return std::unexpected("missing text result");
  }
  const json& reason = member(first, "finish_reason");
  const auto& text = content.get_ref<const std::string&>();
  if (!reason.is_string() || reason.get_ref<const std::string&>() != "stop" || leaks::find(text)) {
    return std::unexpected("incomplete or unsafe text result");
  }
  return text;
}

store::Async<void> ok() { co_return std::expected<void, Error>{}; }

}  // namespace

// The products are 128 bits wide, so a large price times a token count does not wrap before the
// division. With prices 100 and 400 and 1,000 output tokens: 104,857,600 + 400,000 = 105,257,600,
// rounded up to 106 microcredits.
std::uint64_t reservation(const config::ModelCallBudget& c) {
  const U128 n = U128{c.input_microcredits_per_million} * kContextBound +
                 U128{c.output_microcredits_per_million} * c.max_output_tokens;
  return static_cast<std::uint64_t>(metering::microcredits(n));
}

// Other steps depend on these fields: `max_tokens` is the output limit that reservation prices and
// verify enforces, answer_text reads just the first choice, and verify rejects a reply without
// usage. Members are kept sorted by name, so equal input dumps to equal text.
json request_body(const config::ModelCallBudget& config, const json& messages) {
  return {{"model", config::kBudgetModel},
          {"messages", messages},
          {"stream", false},
          {"max_tokens", config.max_output_tokens},
          {"n", 1},
          {"reasoning", {{"effort", "none"}}},
          {"plugins", json::array()},
          {"provider",
           {{"only", json::array({kProviderEndpoint})},
            {"allow_fallbacks", false},
            {"require_parameters", true}}},
          {"usage", {{"include", true}}}};
}

store::Async<Run> Run::start(store::Store store, node::Identity identity, std::string key,
                             config::ModelCallBudget config) {
  if (auto valid = config.validate(config::kBudgetModel); !valid) {
    co_return std::unexpected(valid.error());
  }
  Run run;
  run.agent_ = identity.address.to_string();
  // Written before the members are moved in, as the statement still reads `key` and `config`.
  // `held` and `spent_numerator` are left to the table's defaults.
  auto inserted = co_await store.execute(
      "INSERT INTO model_budget_runs(agent,task_id,policy,cap,status) VALUES(?,?,?,?,'active')",
      {run.agent_, key, config.to_json(), config.budget_microcredits});
  if (!inserted) {
    co_return std::unexpected(inserted.error());
  }
  run.signing_key_ = std::move(identity.key);
  run.key_ = std::move(key);
  run.config_ = std::move(config);
  run.store_ = std::move(store);
  co_return run;
}

// Both phases start from this record, so they share the request hash and policy. The reserved
// amount is recomputed from the same configuration that call uses for `held`, and the two agree.
json Run::evidence(std::string_view call_id, std::string_view phase,
                   std::string_view request_hash) const {
  return {{"schema", kEvidenceSchema},
          {"agent", agent_},
          {"task_id", key_},
          {"call_id", call_id},
          {"phase", phase},
          {"model", config::kBudgetModel},
          {"provider_requested", kProviderEndpoint},
          {"reasoning_effort", "none"},
          {"context_bound", kContextBound},
          {"policy", config_.json_value()},
          {"request_hash", request_hash},
          {"reserved_microcredits", reservation(config_)},
          {"billable", false},
          {"timestamp_ms", parlox_proto::time::Timestamp::now().millis()}};
}

// Needs a Run made by start: an empty handle has no signing key to dereference.
std::expected<SignedEvidence, Error> Run::signed_evidence(const json& record) const {
  auto sealed = evidence::seal(record, *signing_key_);
  if (!sealed) {
    return std::unexpected(
        invalid(sealed.error().canonical ? "invalid canonical evidence" : "invalid evidence"));
  }
  return SignedEvidence{std::move(sealed->canonical), std::move(sealed->signature),
                        std::move(sealed->public_key)};
}

store::Async<void> Run::reserve(const std::string& call_id, std::uint64_t reserved,
                                const SignedEvidence& ev) const {
  auto tx = co_await store_.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  // Test and claim are one statement, so two calls cannot both find `held` at 0. Adding 999,999
  // before the integer division rounds spending up: with a cap of 106 and 102,000 spent, 1,101,999
  // / 1,000,000 is 1, which leaves 105, and a reservation of 106 matches no row.
  auto held = co_await tx->execute(
      "UPDATE model_budget_runs SET held=? WHERE agent=? AND task_id=? AND status='active' AND "
      "held=0 AND cap-((spent_numerator+999999)/1000000)>=?",
      {reserved, agent_, key_, reserved});
  if (!held) {
    co_return std::unexpected(held.error());  // the dropped transaction rolls back
  }
  if (*held == 1) {
    // A call ID already used in this run fails here, and the claim made above is undone because it
    // was not committed.
    auto row = co_await tx->execute(
        "INSERT INTO model_budget_calls(agent,task_id,call_id,status,reserved,evidence,signature,"
        "public_key) VALUES(?,?,?,'reserved',?,?,?,?)",
        {agent_, key_, call_id, reserved, ev.canonical, ev.signature, ev.public_key});
    if (!row) {
      co_return std::unexpected(row.error());
    }
    co_return co_await tx->commit();
  }
  if (auto back = co_await tx->rollback(); !back) {
    co_return std::unexpected(back.error());
  }
  // Several conditions can make the claim miss, but only a shortage pauses the run. While another
  // call is in flight `held` is above 0, so the run stays active and that call can still settle;
  // the caller gets the same refusal either way.
  auto paused = co_await store_.execute(
      "UPDATE model_budget_runs SET status='budget_paused' WHERE agent=? AND task_id=? AND "
      "status='active' AND held=0 AND cap-((spent_numerator+999999)/1000000)<?",
      {agent_, key_, reserved});
  if (!paused) {
    co_return std::unexpected(paused.error());
  }
  co_return std::unexpected(invalid(std::string(kBudgetRefused)));
}

store::Async<void> Run::reconcile(const std::string& call_id, std::uint64_t reserved,
                                  std::uint64_t cost, const std::string& provider_id,
                                  const SignedEvidence& ev) const {
  auto tx = co_await store_.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  // The run must be active and hold exactly this reservation, so one paused while the request was
  // out is not charged. `cost` is bound twice: to be added, and to test the new total against the
  // cap. An early return drops the transaction, and the charge with it.
  auto run = co_await tx->execute(
      "UPDATE model_budget_runs SET spent_numerator=spent_numerator+?,held=0 WHERE agent=? AND "
      "task_id=? AND status='active' AND held=? AND ((spent_numerator+?+999999)/1000000)<=cap",
      {cost, agent_, key_, reserved, cost});
  if (!run) {
    co_return std::unexpected(run.error());
  }
  if (*run != 1) {
    co_return std::unexpected(invalid("reservation is no longer active"));
  }
  auto call = co_await tx->execute(
      "UPDATE model_budget_calls SET status='observed',provider_id=?,evidence=?,signature=?,"
      "public_key=? WHERE agent=? AND task_id=? AND call_id=? AND status='reserved'",
      {provider_id, ev.canonical, ev.signature, ev.public_key, agent_, key_, call_id});
  if (!call) {
    co_return std::unexpected(call.error());
  }
  if (*call != 1) {
    co_return std::unexpected(invalid("call already reconciled"));
  }
  co_return co_await tx->commit();
}

// Returns an error on each path, so callers read error() without testing first. The caller gets
// `message` and the run row gets the more specific `failure`; if the store fails, its error takes
// the place of `message`.
store::Async<void> Run::fail(std::string failure, std::string_view message) const {
  if (auto paused = co_await uncertain(); !paused) {
    co_return std::unexpected(paused.error());
  }
  auto noted =
      co_await store_.execute("UPDATE model_budget_runs SET failure=? WHERE agent=? AND task_id=?",
                              {std::move(failure), agent_, key_});
  if (!noted) {
    co_return std::unexpected(noted.error());
  }
  co_return std::unexpected(invalid(std::string(message)));
}

store::Async<Answer> Run::call(Transport& transport, std::string call_id,
                               std::vector<json> messages) const {
  if (!bounded_text_messages(call_id, messages)) {
    co_return std::unexpected(invalid("only bounded text messages are supported"));
  }
  const json body = request_body(config_, json(std::move(messages)));
  std::string text;
  try {
    text = body.dump();
  } catch (const json::exception&) {  // a content string that is not UTF-8
    co_return std::unexpected(invalid("only bounded text messages are supported"));
  }
  if (text.size() > kMaxRequestBody) {
    co_return std::unexpected(invalid("text request exceeds local size limit"));
  }
  const std::string hash = evidence::sha256_b64(text);
  const std::uint64_t reserved = reservation(config_);
  // Signed before anything is held, so a signing failure leaves the run open for another call.
  auto reserved_evidence = signed_evidence(evidence(call_id, "reserved", hash));
  if (!reserved_evidence) {
    co_return std::unexpected(reserved_evidence.error());
  }
  if (auto r = co_await reserve(call_id, reserved, *reserved_evidence); !r) {
    co_return std::unexpected(r.error());
  }

  constexpr std::string_view kUnknown =
      "model call outcome unknown; reservation retained for review";
  constexpr std::string_view kUnverified =
      "model usage or response could not be verified; execution paused for review";
  // From here the provider may already have done the work, so an error must pause the run instead
  // of just returning.
  auto reply = co_await transport.send(body);
  if (!reply) {
    auto failed = co_await fail(reply.error(), kUnknown);
    co_return std::unexpected(failed.error());
  }
  auto usage = verify(*reply, config_);
  if (!usage) {
    auto failed = co_await fail(usage.error(), kUnverified);
    co_return std::unexpected(failed.error());
  }
  // Cached tokens are part of the prompt, so they are taken out and priced at their own rate. With
  // 1,000 prompt tokens, 200 of them cached, 50 output tokens and prices 100, 10 and 400: 80,000 +
  // 2,000 + 20,000 = 102,000.
  const U128 cost = U128{usage->prompt - usage->cached} * config_.input_microcredits_per_million +
                    U128{usage->cached} * config_.cached_input_microcredits_per_million +
                    U128{usage->completion} * config_.output_microcredits_per_million;
  // Points into `reply`, which must stay unmoved and unchanged until reconcile has finished.
  const std::string& provider_id = (*reply)["id"].get_ref<const std::string&>();
  json observed = evidence(call_id, "observed", hash);
  observed["provider_id"] = provider_id;
  observed["model_observed"] = (*reply)["model"];
  observed["provider_observed"] = (*reply)["provider"];
  observed["counts"] = {
      {"input", usage->prompt},
      {"cached_input", usage->cached},
      {"output", usage->completion},
      {"reasoning_included_in_output", usage->reasoning ? json(*usage->reasoning) : json(nullptr)}};
  // Left unrounded so that small costs add up exactly: two calls of 102,000 make 204,000, still
  // below one microcredit.
  observed["cost_numerator"] = static_cast<std::uint64_t>(cost);
  auto observed_evidence = signed_evidence(observed);
  if (!observed_evidence) {
    auto failed = co_await fail(observed_evidence.error().display(), kUnverified);
    co_return std::unexpected(failed.error());
  }
  auto settled = co_await reconcile(call_id, reserved, static_cast<std::uint64_t>(cost),
                                    provider_id, *observed_evidence);
  if (!settled) {
    auto failed = co_await fail(settled.error().display(), kUnverified);
    co_return std::unexpected(failed.error());
  }
  // Checked after settling, because the tokens were used whatever the text turns out to be. A
  // failure here leaves the call 'observed' with nothing held, yet still pauses the run.
  auto answer = answer_text(*reply);
  if (!answer) {
    auto failed = co_await fail(answer.error(), kUnverified);
    co_return std::unexpected(failed.error());
  }
  co_return Answer{std::move(*answer), usage->prompt, usage->completion};
}

store::Async<void> Run::finish() const {
  auto done = co_await store_.execute(
      "UPDATE model_budget_runs SET status='completed' WHERE agent=? AND task_id=? AND "
      "status='active' AND held=0",
      {agent_, key_});
  if (!done) {
    co_return std::unexpected(done.error());
  }
  if (*done != 1) {
    co_return std::unexpected(invalid("cannot finish an unresolved budget run"));
  }
  co_return co_await ok();
}

store::Async<void> Run::uncertain() const { co_return co_await pause(store_, agent_, key_); }

// Arguments are taken by value, so they live in the coroutine across its suspensions. The row
// counts are not checked: pausing twice, or pausing a completed run, succeeds without effect.
store::Async<void> pause(store::Store store, std::string agent, std::string key) {
  auto tx = co_await store.begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  auto run = co_await tx->execute(
      "UPDATE model_budget_runs SET status='needs_review' WHERE agent=? AND task_id=? AND "
      "status='active'",
      {agent, key});
  if (!run) {
    co_return std::unexpected(run.error());
  }
  auto calls = co_await tx->execute(
      "UPDATE model_budget_calls SET status='uncertain' WHERE agent=? AND task_id=? AND "
      "status='reserved'",
      {agent, key});
  if (!calls) {
    co_return std::unexpected(calls.error());
  }
  co_return co_await tx->commit();
}

store::Async<void> recover(store::Store store, std::string agent) {
  auto rows = co_await store.query(
      "SELECT task_id FROM model_budget_runs WHERE agent=? AND status='active' AND task_id NOT "
      "LIKE 'market:%'",
      {agent});
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  for (const auto& row : *rows) {
    auto key = row.get<std::string>("task_id");
    if (!key) {
      co_return std::unexpected(key.error());
    }
    // Each pause commits by itself, so runs handled before a failure stay paused.
    if (auto paused = co_await pause(store, agent, *key); !paused) {
      co_return std::unexpected(paused.error());
    }
  }
  co_return co_await ok();
}

}  // namespace parlox_client::model_budget
