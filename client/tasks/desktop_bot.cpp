#include "client/tasks/desktop_bot.hpp"

#include <string>

#include "client/tasks/history.hpp"
#include "client/tasks/task_manager.hpp"
#include "client/tools/vexo_bot.hpp"

namespace parlox_client::tasks {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
namespace message = parlox_proto::message;
using SteadyClock = std::chrono::steady_clock;

namespace {

json::Value texts(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& item : items) {
    out.emplace_back(item);
  }
  return json::Value(std::move(out));
}

// The request for the bot, members in name order; `run` adds the time limit.
json::Value request(const Inner& engine, const TaskRow& row, const message::Task& task,
                    const History& past) {
  json::Object body;
  body.push_back({"agent", json::Value(engine.agent)});
  body.push_back({"history", texts(past.entries)});
  body.push_back({"kind", json::Value("task")});
  body.push_back({"parts", texts(part_texts(task))});
  body.push_back({"sender", json::Value(row.peer)});
  body.push_back({"task_id", json::Value(row.task_id)});
  body.push_back({"thread", json::Value(row.thread)});
  body.push_back({"title", json::Value(task.title)});
  return json::Value(std::move(body));
}

}  // namespace

bool bot_may_take(const Inner& engine, const TaskRow& row, const Parsed& read) {
  const message::Task& task = read.task;
  return row.kind == "task" && !row.group_addr && task.required_level == message::Level::kL4 &&
         !task.workspace && !task.output_schema && !task.limits.max_turns &&
         !engine.agent_settings.usage_validation && !engine.agent_settings.model_call_budget &&
         text_only(task);
}

asio::awaitable<Outcome> bot_attempt(Inner& engine, const TaskRow& row, const Parsed& read,
                                     Arms& arms, SteadyClock::time_point start) {
  if (!bot_may_take(engine, row, read)) {
    co_return Outcome::failed("precondition_failed", std::string(kBotRefusal));
  }
  auto past = co_await arms.guard(history(engine, row, std::nullopt));
  if (const auto* lost = std::get_if<Lost>(&past)) {
    co_return lost_outcome(*lost, millis_since(engine, start), false);
  }
  if (!std::get<1>(past)) {
    co_return Outcome::failed("runtime_error", "无法读取当前会话历史");
  }
  // Rounded up: the client's own time limit must not end before the run's deadline, or a run
  // out of time would end as a broken connection instead of a time-out.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(arms.remaining());
  auto answered = co_await arms.guard(
      vexo_bot::run(engine.home, request(engine, row, read.task, *std::get<1>(past)), left));
  if (const auto* lost = std::get_if<Lost>(&answered)) {
    co_return lost_outcome(*lost, millis_since(engine, start), false);
  }
  auto& answer = std::get<1>(answered);
  if (!answer) {
    // The bot's texts are written for the sender; they go without the error's area prefix.
    co_return Outcome::failed("runtime_error", answer.error().text());
  }
  Outcome done;
  done.state = "completed";
  done.text = std::move(*answer);
  done.millis = millis_since(engine, start);
  done.woke = true;
  co_return done;
}

}  // namespace parlox_client::tasks
