// The files of one run: those the task brought, saved into the run's inbox before it starts,
// and those the runtime left in its outbox, uploaded for the result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "client/tasks/render.hpp"
#include "client/tasks/task_row.hpp"
#include "proto/json.hpp"
#include "proto/message.hpp"

namespace parlox_client::tasks {

class Inner;

// The task's files (and the stored answer's) saved locally: attachment id -> path; the
// failure's text.
boost::asio::awaitable<std::expected<SavedFiles, std::string>> fetch_run_files(
    Inner& engine, const TaskRow& row, const parlox_proto::message::Task& task);

// The file parts of what the runtime left for delivery, uploaded; or (reason, text).
using Delivered =
    std::expected<std::vector<parlox_proto::json::Value>, std::pair<std::string, std::string>>;
boost::asio::awaitable<Delivered> deliver_run_files(Inner& engine, const TaskRow& row);

}  // namespace parlox_client::tasks
