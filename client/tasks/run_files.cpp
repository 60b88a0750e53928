#include "client/tasks/run_files.hpp"

#include <spdlog/spdlog.h>

#include "client/state/attachments.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/envelope.hpp"

namespace parlox_client::tasks {

namespace message = parlox_proto::message;

namespace {

// Whether the task or its stored answer carries files.
bool carries_files(const TaskRow& row, const message::Task& task) {
  if (!file_parts(task.parts).empty()) {
    return true;
  }
  if (!row.input) {
    return false;
  }
  auto answer = parlox_proto::envelope::parse(*row.input);
  return !answer || !answer->body.file_parts().empty();
}

}  // namespace

boost::asio::awaitable<std::expected<SavedFiles, std::string>> fetch_run_files(
    Inner& /*engine*/, const TaskRow& row, const message::Task& task) {
  if (!carries_files(row, task)) {
    co_return SavedFiles{};
  }
  // not yet: the inbox download is wired when the attachment transfer lands.
  co_return std::unexpected(std::string("not yet: attachments are not downloaded in this build"));
}

boost::asio::awaitable<Delivered> deliver_run_files(Inner& engine, const TaskRow& row) {
  const auto outbox = engine.scratch(row.task_id) / "outbox";
  auto files = co_await engine.blocking.run([outbox] { return attachments::read_outbox(outbox); });
  if (files && files->empty()) {
    co_return std::vector<parlox_proto::json::Value>{};
  }
  // not yet: the outbox upload is wired when the attachment transfer lands.
  spdlog::warn("could not upload a file left for delivery error={} task={}",
               "not yet: uploads are not part of this build", row.task_id);
  co_return std::unexpected(
      std::make_pair(std::string("runtime_error"), std::string("要交付的文件没能上传到节点。")));
}

}  // namespace parlox_client::tasks
