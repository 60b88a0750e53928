/*
 * Carries a turn through stored phases so that a stop at one point is recognised by the next call.
 * `prepare` looks for a cached completion first, then creates or reads the turn's row, moves it to
 * 'requesting' before "begin" is posted and to 'running' before the runtime gets a prompt. The
 * helpers turn the writer and reviewer passes into a text, a note and token totals, or into a
 * `Failure` whose outcome depends on what is known about usage. The reply is stored before its
 * note is sent, so sending the note can be repeated without the runtime.
 */
#include "client/discovery/execution.hpp"

#include <utility>

#include "business/prompt.hpp"
#include "business/review.hpp"
#include "business/text.hpp"
#include "proto/id.hpp"

namespace parlox_client::discovery_agent {

using nlohmann::json;

namespace {

constexpr std::string_view kReviewUnfinished = "Agent 事实检查未完成，未发布消息";
// Used for missing counts and for counts over the limits alike; in both cases the report carries
// no counts.
constexpr std::string_view kNoUsage = "Agent 未报告有效用量；预留保留，执行不会自动重跑";
constexpr std::string_view kRefusedOutput =
    "Agent 输出不符合商业交流格式或引用了未授权资料；已按真实用量结算，未发布消息";

using Counts = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;

// Sums two optional counts. One unknown operand makes the sum unknown, so a missing count is not
// taken for zero.
std::optional<std::uint64_t> add(const std::optional<std::uint64_t>& a,
                                 const std::optional<std::uint64_t>& b) {
  // Overflow is tested before adding, by a subtraction that cannot wrap: with a = UINT64_MAX - 1,
  // b = 1 still fits and b = 2 gives no total.
  if (!a || !b || *b > UINT64_MAX - *a) {
    return std::nullopt;
  }
  return *a + *b;
}

// What the two passes yield: an error, or the final text (none when the review refused the
// draft), the note and the totals.
struct Reviewed {
  // Without a usable draft this is the writer's raw text, so `prepare` has to apply its own limit
  // and render checks to it.
  std::optional<std::string> text;
  std::optional<std::string> note;
  Counts totals;
};

// Both reference parameters are used after suspensions, so the caller must keep them alive until
// the coroutine ends. An error means that a pass failed to run; a refused text comes back as a
// value, because its token counts still have to be reported.
boost::asio::awaitable<std::expected<Reviewed, RunFailure>> reviewed_reply(Responder& responder,
                                                                           const json& claim) {
  auto writer = co_await responder.respond(vemo_business::prompt(claim));
  if (!writer) {
    co_return std::unexpected(writer.error());
  }
  const Counts written{writer->input_tokens, writer->output_tokens};
  std::optional<std::string> draft;
  // Checked before the second run, so a writer already over the limits does not lead to a reviewer
  // run as well. With 1,048,576 input and 257 output tokens the sum is 1,048,833, one over the
  // total limit, and no draft is made.
  if (within_limits(written.first, written.second) && writer->text) {
    if (auto rendered = vemo_business::render(*writer->text)) {
      draft = std::move(*rendered);
    }
  }
  if (!draft) {
    co_return Reviewed{writer->text, std::nullopt, written};
  }
  auto reviewer = co_await responder.respond(vemo_business::review_prompt(claim, *draft));
  if (!reviewer) {
    // The writer did call the model, so this is a run error that did.
    RunFailure run{invalid(kReviewUnfinished), true, false, std::nullopt, std::nullopt};
    const RunFailure& inner = reviewer.error();
    if (inner.run && inner.never_called) {
      run.input_tokens = written.first;
      run.output_tokens = written.second;
    } else if (inner.run && inner.input_tokens && inner.output_tokens) {
      // Both passes used tokens: 10 and 5 from the writer plus 3 and 2 from the reviewer give 13
      // and 7. If the reviewer reports only one count or none, this branch is skipped and the turn
      // ends as unknown.
      run.input_tokens = add(written.first, inner.input_tokens);
      run.output_tokens = add(written.second, inner.output_tokens);
    }
    co_return std::unexpected(std::move(run));
  }
  Reviewed out{
      std::nullopt,
      std::nullopt,
      {add(written.first, reviewer->input_tokens), add(written.second, reviewer->output_tokens)}};
  // A missing or unusable review leaves `text` empty, so the unreviewed draft is not published,
  // while the totals still cover both passes.
  if (reviewer->text) {
    if (auto reviewed = vemo_business::reviewed_output(*draft, *reviewer->text)) {
      out.text = std::move(reviewed->text);
      out.note = std::move(reviewed->note);
    }
  }
  co_return out;
}

// The failure of a claimed turn for the error of a pass.
Failure failure_for(const RunFailure& e) {
  Failure f;
  // The outcome starts as unknown and changes only on evidence, so a run that may have used tokens
  // is not reported as free. The caller fills in session, seq and attempt id.
  f.outcome = kUnknown;
  f.message = e.error.display();
  f.claimed = true;
  if (e.run && e.never_called) {
    f.outcome = kNotStarted;
  } else if (e.run && within_limits(e.input_tokens, e.output_tokens)) {
    f.outcome = kUsage;
    f.input_tokens = e.input_tokens;
    f.output_tokens = e.output_tokens;
  }
  return f;
}

// `fail` always ends in an error; that error, as the turn's.
store::Async<json> failed(AgentLink agent, Failure f) {
  const std::string message = f.message;
  auto reported = co_await fail(agent, std::move(f));
  // Even if `fail` returned a value, the turn would still end in an error with the original
  // message.
  co_return std::unexpected(reported ? invalid(message) : reported.error());
}

bool has_user_message(const json& messages) {
  for (const json& m : messages) {
    if (m.is_object() && m.value("role", json()) == json("user")) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool within_limits(const std::optional<std::uint64_t>& input,
                   const std::optional<std::uint64_t>& output) {
  // The order matters: once each count is within its own limit, their sum cannot overflow. A full
  // input leaves room for 256 output tokens only, although the output limit alone is 32,768.
  return input && output && *input <= kMaxInputTokens && *output <= kMaxOutputTokens &&
         *input + *output <= kMaxTotalTokens;
}

// A completion without a note string or attempt id, with a blank note or with the note already
// marked as saved comes back unchanged, with no post and no write.
store::Async<json> sync_cached_note(AgentLink agent, std::string session, std::int32_t seq,
                                    json completion) {
  const json note = completion.is_object() ? completion.value("note", json()) : json();
  if (!note.is_string()) {
    co_return completion;
  }
  const std::string summary(vemo_business::trim(note.get_ref<const std::string&>()));
  const json attempt = completion.value("attempt_id", json());
  if (summary.empty() || completion.value("note_saved", json()) == json(true) ||
      !attempt.is_string()) {
    co_return completion;
  }
  auto sent = co_await post(agent, json{{"op", "note"},
                                        {"session", session},
                                        {"seq", seq},
                                        {"attempt_id", attempt},
                                        {"summary", summary}});
  if (!sent) {
    const error::NodeError* node = sent.error().node_error();
    if (node == nullptr) {
      co_return std::unexpected(sent.error());
    }
    if (error::NodeError::is_transient(node->code)) {
      co_return std::unexpected(Error::network(node->display()));
    }
  }
  completion["note_saved"] = true;
  // Written only after the post, so a stop in between sends the same note again under the same
  // attempt id instead of losing it.
  auto stored = co_await agent.pool.execute(
      "UPDATE discovery_outputs SET completion=? WHERE agent=? AND session=? AND seq=?",
      {text_of(completion), agent.agent(), session, seq});
  if (!stored) {
    co_return std::unexpected(stored.error());
  }
  co_return completion;
}

store::Async<json> prepare(AgentLink agent, Responder& responder, std::string session,
                           std::int32_t seq) {
  if (session.size() < 4 || session.size() > 80 || !session.starts_with("thr_") || seq < 0 ||
      seq > 7) {
    co_return std::unexpected(invalid("invalid encounter turn"));
  }
  const std::string me = agent.agent();
  // This lookup must come before the phase checks: a finished turn keeps its row at 'running', and
  // without the cached completion it would be refused as unconfirmed.
  auto cached = co_await agent.pool.query(
      "SELECT completion FROM discovery_outputs WHERE agent=? AND session=? AND seq=?",
      {me, session, seq});
  if (!cached) {
    co_return std::unexpected(cached.error());
  }
  if (!cached->empty()) {
    auto text = cached->front().get<std::string>("completion");
    const json completion = json::parse(text ? *text : std::string(), nullptr, false);
    if (completion.is_discarded()) {
      co_return std::unexpected(invalid("invalid cached Agent reply"));
    }
    const json version =
        completion.is_object() ? completion.value("prompt_version", json()) : json();
    if (version == json(kPromptVersion) || version == json("natural-v4")) {
      co_return co_await sync_cached_note(agent, session, seq, completion);
    }
    const json attempt = completion.is_object() ? completion.value("attempt_id", json()) : json();
    // An attempt id lets the old reply be settled before it is refused; without one there is no
    // attempt to report, so it is only refused.
    if (attempt.is_string()) {
      if (auto settled =
              co_await settle_cached_failure(agent, session, seq, attempt.get<std::string>());
          !settled) {
        co_return std::unexpected(settled.error());
      }
    }
    co_return std::unexpected(invalid("旧格式回复已停止发布；请确认后重新发起交流"));
  }

  auto ulid = parlox_proto::id::Ulid::generate();
  if (!ulid) {
    co_return std::unexpected(Error::random(ulid.error().message()));
  }
  // On a retry the existing row wins and the new id is dropped. The query below therefore reads
  // back the attempt id that counts, which may be the one from an earlier call.
  if (auto inserted = co_await agent.pool.execute(
          "INSERT OR IGNORE INTO discovery_execution(agent,session,seq,attempt_id) "
          "VALUES(?,?,?,?)",
          {me, session, seq, ulid->to_string()});
      !inserted) {
    co_return std::unexpected(inserted.error());
  }
  auto rows = co_await agent.pool.query(
      "SELECT attempt_id,phase,claim,failure FROM discovery_execution WHERE agent=? AND "
      "session=? AND seq=?",
      {me, session, seq});
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  if (rows->empty()) {
    co_return std::unexpected(Error::store("the discovery execution row is missing"));
  }
  const store::Row& row = rows->front();
  auto attempt_id = row.get<std::string>("attempt_id");
  auto phase = row.get<std::string>("phase");
  auto claim_text = row.get<std::optional<std::string>>("claim");
  auto failure_text = row.get<std::optional<std::string>>("failure");
  if (!attempt_id || !phase || !claim_text || !failure_text) {
    co_return std::unexpected(!attempt_id   ? attempt_id.error()
                              : !phase      ? phase.error()
                              : !claim_text ? claim_text.error()
                                            : failure_text.error());
  }

  if (*phase == "running") {
    co_return std::unexpected(invalid("该回合的执行结果尚未确认；不会重复调用 Agent"));
  }
  if (*phase == "failed") {
    const json record = json::parse(failure_text->value_or("{}"), nullptr, false);
    if (record.is_discarded()) {
      co_return std::unexpected(invalid("invalid failure record"));
    }
    // With a claim in the row, the saved report is posted again on every call before the stored
    // message is returned. If that post fails, its error is returned instead.
    if (claim_text->has_value()) {
      auto resent =
          co_await post(agent, record.is_object() ? record.value("report", json()) : json());
      if (!resent) {
        co_return std::unexpected(resent.error());
      }
    }
    const json message = record.is_object() ? record.value("message", json()) : json();
    co_return std::unexpected(
        invalid(message.is_string() ? message.get<std::string>() : "Agent 执行已停止"));
  }

  const json begin{{"op", "begin"},
                   {"session", session},
                   {"seq", seq},
                   {"executor", "l0_text"},
                   {"attempt_id", *attempt_id}};
  if (auto ready = co_await responder.preflight(); !ready) {
    bool claimed = claim_text->has_value();
    // An earlier "begin" may have reached the node without its answer being stored. Asking again
    // with the same attempt id shows whether the node granted the turn, and so whether the failure
    // concerns a claimed turn.
    if (*phase == "requesting") {
      auto answer = co_await post(agent, begin);
      if (!answer) {
        co_return std::unexpected(answer.error());
      }
      claimed = answer->is_object() && answer->value("execute", json()) == json(true);
    }
    co_return co_await failed(
        agent, Failure{session, seq, *attempt_id, kNotStarted, ready.error().display(),
                       std::nullopt, std::nullopt, claimed});
  }

  json claim;
  if (!claim_text->has_value()) {
    // Stored before the post, so that after a stop the next call knows "begin" may have been sent.
    // A row already at 'requesting' is left as it is, and that is no error.
    if (auto moved = co_await agent.pool.execute(
            "UPDATE discovery_execution SET phase='requesting' WHERE agent=? AND session=? AND "
            "seq=? AND phase='claiming'",
            {me, session, seq});
        !moved) {
      co_return std::unexpected(moved.error());
    }
    auto answer = co_await post(agent, begin);
    if (!answer) {
      co_return std::unexpected(answer.error());
    }
    claim = std::move(*answer);
  } else {
    claim = json::parse(**claim_text, nullptr, false);
    if (claim.is_discarded()) {
      co_return std::unexpected(invalid("invalid local claim"));
    }
  }
  if (!claim.is_object() || claim.value("execute", json()) != json(true)) {
    co_return std::unexpected(invalid("该回合已被领取，执行状态未知；不会重复调用 Agent"));
  }
  // This is the gate before the runtime. The phase condition lets one caller change the row and
  // the others get a count other than 1. The phase is stored before the first prompt, so a stop
  // during the run leads to a refusal and not to a second run.
  auto running = co_await agent.pool.execute(
      "UPDATE discovery_execution SET phase='running',claim=? WHERE agent=? AND session=? AND "
      "seq=? AND phase IN ('claiming','requesting')",
      {text_of(claim), me, session, seq});
  if (!running) {
    co_return std::unexpected(running.error());
  }
  if (*running != 1) {
    co_return std::unexpected(invalid("该回合已执行；不会重复调用 Agent"));
  }
  const json messages = claim.value("messages", json());
  // Turn 2 needs exactly 2 earlier messages. The row is already at 'running', so a mismatch blocks
  // later calls; no report is sent here, that is left to `recover_executions`.
  if (!messages.is_array() || messages.size() != static_cast<std::size_t>(seq)) {
    co_return std::unexpected(invalid("invalid encounter history"));
  }

  auto reviewed = co_await reviewed_reply(responder, claim);
  if (!reviewed) {
    Failure f = failure_for(reviewed.error());
    f.session = session;
    f.seq = seq;
    f.attempt_id = *attempt_id;
    co_return co_await failed(agent, std::move(f));
  }
  const auto [input, output] = reviewed->totals;
  if (!within_limits(input, output)) {
    co_return co_await failed(
        agent, Failure{session, seq, *attempt_id, kUnknown, std::string(kNoUsage), std::nullopt,
                       std::nullopt, true});
  }
  std::optional<std::string> reply;
  if (reviewed->text) {
    // Rendered here as well, because the text may be the writer's raw one; only rendered text gets
    // into the completion.
    if (auto rendered = vemo_business::render(*reviewed->text)) {
      reply = std::move(*rendered);
    }
  }
  if (!reply) {
    co_return co_await failed(agent, Failure{session, seq, *attempt_id, kUsage,
                                             std::string(kRefusedOutput), input, output, true});
  }

  std::optional<std::string> note;
  if (reviewed->note && has_user_message(messages)) {
    const std::string trimmed(vemo_business::trim(*reviewed->note));
    const json saved = claim.value("saved_note", json());
    const bool same =
        saved.is_string() && vemo_business::trim(saved.get_ref<const std::string&>()) == trimmed;
    if (!trimmed.empty() && !same) {
      note = trimmed;
    }
  }
  json completion{{"prompt_version", kPromptVersion},
                  {"attempt_id", *attempt_id},
                  {"peer", claim.value("peer", json())},
                  {"session", session},
                  {"seq", seq},
                  {"text", *reply},
                  {"input_tokens", *input},
                  {"output_tokens", *output}};
  if (note) {
    completion["note"] = *note;
    completion["note_saved"] = false;
  }
  // Cached before the note goes out: if that post fails, the next `prepare` finds the reply and
  // sends only the note.
  if (auto stored = co_await agent.pool.execute(
          "INSERT INTO discovery_outputs(agent,session,seq,completion) VALUES(?,?,?,?)",
          {me, session, seq, text_of(completion)});
      !stored) {
    co_return std::unexpected(stored.error());
  }
  co_return co_await sync_cached_note(agent, session, seq, std::move(completion));
}

}  // namespace parlox_client::discovery_agent
