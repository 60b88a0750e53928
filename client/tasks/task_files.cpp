#include "client/tasks/task_files.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "client/link/attachment_transfer.hpp"
#include "client/state/confined.hpp"
#include "client/state/platform.hpp"
#include "proto/envelope.hpp"

namespace parlox_client::tasks {

std::filesystem::path scratch_dir(const Inner& engine, const TaskRow& row) {
  return engine.scratch(row.task_id);
}

}  // namespace parlox_client::tasks

namespace parlox_client::attachments {

namespace fs = std::filesystem;
using error::Error;
using parlox_proto::json::Value;
using parlox_proto::message::FilePart;

namespace {

// Writes `bytes` as a new file in `dir` below the scratch folder: `name`, else "<n>-<name>" with
// the first n from 1 that is free. Creating exclusively, and moving on when the name is taken,
// keeps a copy that appears meanwhile (another fetch of the same task) from being overwritten.
// An earlier run of the task could write the scratch folder: a link it left in place of a folder
// on the way is removed and the folder made anew.
std::expected<fs::path, std::string> save_new(const fs::path& scratch, const fs::path& dir,
                                              const std::string& name, std::string_view bytes) {
  if (auto made = create_private_dir(scratch); !made) {
    return std::unexpected(fmt::format("cannot save an attachment: {}", made.error().message()));
  }
  for (std::uint64_t n = 0;; ++n) {
    fs::path path = dir / (n == 0 ? name : fmt::format("{}-{}", n, name));
    auto written = confined::write_new(scratch, path, bytes, confined::Make::kRepair);
    if (written) {
      return path;
    }
    if (written.error().error != std::errc::file_exists) {
      return std::unexpected(
          fmt::format("cannot save an attachment: {}", written.error().error.message()));
    }
  }
}

// What the blocking look-up found for one part: a verified copy in place, or the shelf's bytes.
struct Local {
  std::optional<fs::path> in_place;
  std::optional<std::string> shelved;
};

}  // namespace

boost::asio::awaitable<std::expected<tasks::SavedFiles, std::string>> fetch(
    tasks::Inner& engine, const tasks::TaskRow& row, const parlox_proto::message::Task& task) {
  std::vector<FilePart> parts;
  for (const auto& part : task.parts) {
    if (const FilePart* file = part.file()) {
      parts.push_back(*file);
    }
  }
  if (row.input) {
    auto answer = parlox_proto::envelope::parse(*row.input);
    if (!answer) {
      co_return std::unexpected(answer.error().display());
    }
    for (const FilePart* file : answer->body.file_parts()) {
      parts.push_back(*file);
    }
  }
  const fs::path scratch = tasks::scratch_dir(engine, row);
  const fs::path inbox = scratch / "inbox";
  const Shelf shelf(engine.home, engine.agent);
  tasks::SavedFiles saved;
  for (const FilePart& part : parts) {
    std::string key = part.att_id.to_string();
    const fs::path dir = inbox / key;
    const std::string name = safe_name(part.name);
    Local local = co_await engine.blocking.run([scratch, path = dir / name, shelf, part] {
      if (verified_copy(scratch, path, part.sha256, part.size)) {
        return Local{path, std::nullopt};
      }
      return Local{std::nullopt, shelf.find(part.sha256, part.size)};
    });
    if (local.in_place) {
      saved.emplace(std::move(key), std::move(*local.in_place));
      continue;
    }
    const bool downloaded = !local.shelved;
    if (downloaded) {
      auto bytes = co_await engine.node.download(engine.identity, key);
      if (!bytes) {
        co_return std::unexpected(bytes.error().display());
      }
      if (auto ok = check_download(key, *bytes, part.sha256, part.size); !ok) {
        co_return std::unexpected(ok.error().display());
      }
      local.shelved = std::move(*bytes);
    }
    auto path = co_await engine.blocking.run(
        [scratch, dir, name, shelf, downloaded, bytes = std::move(*local.shelved)] {
          if (downloaded) {
            shelf.keep(bytes);
          }
          return save_new(scratch, dir, name, bytes);
        });
    if (!path) {
      co_return std::unexpected(path.error());
    }
    saved.emplace(std::move(key), std::move(*path));
  }
  co_return saved;
}

boost::asio::awaitable<std::expected<Value, Error>> upload(tasks::Inner& engine, Outgoing file) {
  auto bytes = std::make_shared<const std::string>(std::move(file.bytes));
  co_await engine.blocking.run(
      [shelf = Shelf(engine.home, engine.agent), bytes] { shelf.keep(*bytes); });
  auto reply = co_await engine.node.upload(engine.identity, file.mime, *bytes);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  co_return stored_part(*reply, file.name, file.mime, *bytes);
}

}  // namespace parlox_client::attachments

namespace parlox_client::tasks {

namespace {

constexpr std::string_view kUnreadable = "要交付的文件读不出来。";

DeliveryFailure refused(const attachments::Refusal& refusal) {
  switch (refusal.kind) {
    case attachments::Refusal::Kind::kLimit:
      return {"attachment_limit", "要交付的文件超过了数量或大小的上限，没有发出任何文件。"};
    case attachments::Refusal::Kind::kCredential:
      return {"runtime_error", "要交付的文件里含有疑似凭据的内容，已被本机拦截，没有发出。"};
    case attachments::Refusal::Kind::kUnreadable:
      break;
  }
  return {"runtime_error", std::string(kUnreadable)};
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<parlox_proto::json::Value>, DeliveryFailure>>
Inner::deliver_files(const TaskRow& row) {
  std::expected<std::vector<attachments::Outgoing>, attachments::Refusal> files =
      std::vector<attachments::Outgoing>{};
  try {
    files = co_await blocking.run([scratch = scratch_dir(*this, row)] {
      return attachments::read_outbox(scratch, "outbox");
    });
  } catch (const std::exception& e) {
    spdlog::error("reading the outbox failed error={} task={}", e.what(), row.task_id);
    co_return std::unexpected(DeliveryFailure{"runtime_error", std::string(kUnreadable)});
  }
  if (!files) {
    spdlog::warn("the files left for delivery were not sent task={} reason={}", row.task_id,
                 files.error().message);
    co_return std::unexpected(refused(files.error()));
  }
  std::vector<parlox_proto::json::Value> parts;
  for (attachments::Outgoing& file : *files) {
    auto part = co_await attachments::upload(*this, std::move(file));
    if (!part) {
      spdlog::warn("could not upload a file left for delivery error={} task={}",
                   part.error().display(), row.task_id);
      co_return std::unexpected(DeliveryFailure{"runtime_error", "要交付的文件没能上传到节点。"});
    }
    parts.push_back(std::move(*part));
  }
  co_return parts;
}

}  // namespace parlox_client::tasks
