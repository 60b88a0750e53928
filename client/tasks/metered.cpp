/*
 * Runs one attempt at a received text task as one or two paid model calls and turns the result
 * into an Outcome. metered_attempt makes the checks that need no call, reads the history, builds
 * the provider and starts a budget run, and any of these steps can end the attempt early. Once the
 * run exists, call_model sends the messages, and every ending then passes through the same closing
 * steps, which mark an unfinished run and recount the usage from the rows of model_budget_calls.
 */
#include "client/tasks/metered.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/market/budget_run.hpp"
#include "client/market/open_router.hpp"
#include "client/tasks/history.hpp"
#include "client/tasks/task_manager.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
namespace message = parlox_proto::message;
using SteadyClock = std::chrono::steady_clock;

namespace {

// SUM over no rows is NULL, which COALESCE turns into 0. Without GROUP BY the query gives one row
// even when nothing matches.
constexpr const char* kConfirmedCalls =
    "SELECT COALESCE(SUM(json_extract(evidence,'$.counts.input')),0),"
    "COALESCE(SUM(json_extract(evidence,'$.counts.output')),0),COUNT(*) FROM model_budget_calls "
    "WHERE agent=? AND task_id=? AND status='observed'";

// What the calls of one task used, and the last answer.
struct Calls {
  std::string answer;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t count = 0;
};

Outcome refused(std::string_view text) {
  return Outcome::failed("precondition_failed", std::string(text));
}

// A task of the row's own kind at L1 with nothing but text: no workspace, no output schema.
bool plain_l1_text(const TaskRow& row, const message::Task& task) {
  // all_of is true for an empty list, so a task without parts passes, while a single file or data
  // part fails it.
  return row.kind == "task" && task.required_level == message::Level::kL1 && !task.workspace &&
         !task.output_schema && std::ranges::all_of(task.parts, [](const message::Part& part) {
           return std::holds_alternative<message::TextContent>(part.content);
         });
}

std::uint32_t turn_limit(const message::Task& task, std::uint32_t default_max_turns) {
  const auto& asked = task.limits.max_turns;
  // The smaller of the two limits: asking for 5 with a default of 1 gives 1, and no request gives
  // the default.
  return asked && *asked <= default_max_turns ? *asked : default_max_turns;
}

nlohmann::json said(std::string_view role, std::string_view content) {
  return nlohmann::json{{"content", std::string(content)}, {"role", std::string(role)}};
}

// The lines joined with line feeds.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += i == 0 ? "" : "\n";
    out += lines[i];
  }
  return out;
}

std::vector<nlohmann::json> first_messages(const message::Task& task, const History& past) {
  const std::string history = joined(past.entries);
  std::string text = task.title + "\n" + joined(part_texts(task));
  return {said("system", kMeteredSystem),
          said("user", "Conversation history:\n" + history + "\nCurrent task:\n" + text)};
}

// The calls in order, each seeing the previous answer, then the run's end. The first error of
// a call or of finishing ends them.
store::Async<Calls> call_model(const model_budget::Run& run, model_budget::Transport& provider,
                               std::vector<nlohmann::json> messages, std::uint32_t calls) {
  // The messages are taken by value, as the list grows between calls, while run and provider are
  // references that must outlive the coroutine.
  Calls done;
  for (std::uint32_t k = 1; k <= calls; ++k) {
    if (k >= 2) {
      // The whole exchange is sent again, so the second call carries four messages: system, user,
      // draft and review request.
      messages.push_back(said("assistant", done.answer));
      messages.push_back(said("user", kMeteredReview));
    }
    auto answer = co_await run.call(provider, fmt::format("call-{}", k), messages);
    if (!answer) {
      co_return std::unexpected(answer.error());
    }
    done.answer = std::move(answer->text);
    done.input += answer->prompt_tokens;
    done.output += answer->completion_tokens;
    done.count = k;
  }
  // An error here drops the answer even though the calls succeeded, and the caller then treats the
  // run as failed.
  if (auto finished = co_await run.finish(); !finished) {
    co_return std::unexpected(finished.error());
  }
  co_return done;
}

std::optional<std::uint64_t> count_in(const store::Row& row, std::size_t column) {
  if (row.values().size() <= column) {
    return std::nullopt;
  }
  const auto& value = row.values()[column].variant();
  // A negative number must not reach the cast, where -1 would become 18446744073709551615.
  if (const auto* i = std::get_if<std::int64_t>(&value); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

// The calls of the task the provider confirmed; none when the query fails.
store::Async<Calls> confirmed_calls(Inner& engine, const std::string& task_id) {
  auto rows = co_await engine.pool.query(kConfirmedCalls, {engine.agent, task_id});
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  Calls calls;
  if (!rows->empty()) {
    const auto& row = rows->front();
    calls.input = count_in(row, 0).value_or(0);
    calls.output = count_in(row, 1).value_or(0);
    calls.count = count_in(row, 2).value_or(0);
  }
  co_return calls;
}

json::Value usage_of(const Calls& calls, std::int64_t millis) {
  // total_usage sums the four numeric members by these names, so renaming one here would drop it
  // from a task's running total.
  json::Object usage;
  usage.push_back({"duration_ms", json::Value(millis)});
  usage.push_back({"input_tokens", json::Value(calls.input)});
  usage.push_back({"output_tokens", json::Value(calls.output)});
  usage.push_back({"runtime", json::Value("metered-api")});
  usage.push_back({"turns", json::Value(calls.count)});
  return json::Value(std::move(usage));
}

}  // namespace

asio::awaitable<Outcome> metered_attempt(Inner& engine, const TaskRow& row, const Parsed& read,
                                         Arms& arms, SteadyClock::time_point start) {
  const auto& budget = engine.agent_settings.model_call_budget;
  if (!budget) {
    co_return refused("本机逐调用预算尚未配置。");
  }
  if (!plain_l1_text(row, read.task)) {
    co_return refused("M0 逐调用执行器目前只支持 L1 纯文本任务。");
  }
  const std::uint32_t calls = budget->review_pass ? 2 : 1;
  if (turn_limit(read.task, engine.agent_settings.default_max_turns) < calls) {
    co_return refused("任务轮数上限不足，未调用模型。");
  }
  auto past = co_await arms.guard(history(engine, row, std::nullopt));
  if (const auto* lost = std::get_if<Lost>(&past)) {
    co_return lost_outcome(*lost, millis_since(engine, start), false);
  }
  if (!std::get<1>(past)) {
    co_return Outcome::failed("runtime_error", "无法读取当前会话历史。");
  }
  // Built before the run is started, so a missing key leaves no run behind that would make a later
  // attempt fail.
  auto provider = model_budget::OpenRouter::from_config(*budget, engine.options.model_provider);
  if (!provider) {
    co_return refused("发布者尚未配置模型 API 账号。");
  }
  // Starting fails when the task already has a run, which keeps a repeated attempt from paying for
  // the calls twice.
  auto started = co_await arms.guard(
      model_budget::Run::start(engine.pool, engine.identity, row.task_id, budget->clone()));
  if (const auto* lost = std::get_if<Lost>(&started)) {
    co_return lost_outcome(*lost, millis_since(engine, start), false);
  }
  auto& run = std::get<1>(started);
  if (!run) {
    co_return refused("预算记录已存在或无法创建，未重新调用模型。");
  }

  // From here on no path returns early, because a call may have been paid for and the steps below
  // must settle the record.
  auto called = co_await arms.guard(
      call_model(*run, *provider, first_messages(read.task, *std::get<1>(past)), calls));
  Outcome out;
  if (const auto* lost = std::get_if<Lost>(&called)) {
    out = *lost == Lost::kCanceled
              ? lost_outcome(Lost::kCanceled, 0, false)
              : Outcome::failed("timeout", "模型任务超时；未核对的预留额保留。");
  } else if (auto& done = std::get<1>(called); !done) {
    out = refused("本机逐调用预算不足或用量待核对；后续模型请求已停止，未产生 Vemo 扣费。");
  } else {
    out.state = "completed";
    out.text = std::move(done->answer);
    out.usage = usage_of(*done, millis_since(engine, start));
    out.tokens = token_sum(done->input, done->output);
  }
  // Done for every ending but success, and outside arms, so the cancel or deadline that has
  // already fired does not interrupt it.
  if (out.state != "completed") {
    (void)co_await run->uncertain();
  }
  // What the provider confirmed is what was used, whatever the calls themselves reported.
  if (auto confirmed = co_await confirmed_calls(engine, row.task_id);
      confirmed && confirmed->count > 0) {
    // A cancel during the second call still reports the first: 1000 input and 50 output tokens
    // give 1050 tokens and one turn. With nothing confirmed, a failed outcome keeps no usage.
    out.usage = usage_of(*confirmed, millis_since(engine, start));
    out.tokens = token_sum(confirmed->input, confirmed->output);
  }
  out.millis = millis_since(engine, start);
  out.woke = false;
  co_return out;
}

}  // namespace parlox_client::tasks
