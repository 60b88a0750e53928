// A task's files on both sides of a run: the file parts a task (and the stored answer to its
// question) carries are saved under the run's inbox, checked against the size and SHA-256 their
// sender signed, and the files the runtime leaves in its outbox are uploaded to the node as the
// file parts of the result. Both go through the Agent's attachment shelf, so bytes seen once on
// this machine are not fetched again. File work runs on the engine's blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/state/attachments.hpp"
#include "client/state/error.hpp"
#include "client/tasks/task_manager.hpp"
#include "client/tasks/task_row.hpp"
#include "proto/json.hpp"
#include "proto/message.hpp"

namespace parlox_client::tasks {

// Attachment id -> absolute path of its saved copy.
using SavedFiles = std::map<std::string, std::filesystem::path>;

// The task's scratch directory, which holds `inbox` and `outbox`: `Inner::scratch`.
std::filesystem::path scratch_dir(const Inner& engine, const TaskRow& row);

}  // namespace parlox_client::tasks

namespace parlox_client::attachments {

// Saves every file part of `task` and then of the row's stored answer (its `input` envelope)
// under <scratch>/inbox/<att_id>/, in part order, and maps each id to its copy. A copy already
// there under the safe name with the right size and digest is kept as it is; otherwise the bytes
// come from the shelf, else from the node (checked, then kept on the shelf), and are written to
// a new file: the safe name, or "<n>-<safe name>" with the first free n from 1. Error texts: the
// envelope reader's (stored answer), the node's refusal, "attachment {} does not match the size
// and sha256 its sender signed", "cannot save an attachment: {}". The first failure ends the
// fetch; files saved before it stay.
boost::asio::awaitable<std::expected<tasks::SavedFiles, std::string>> fetch(
    tasks::Inner& engine, const tasks::TaskRow& row, const parlox_proto::message::Task& task);

// Keeps the file on the shelf (a failure is ignored), uploads it as the Agent and returns its
// file part once the node confirms it stored exactly these bytes; else the node's refusal, a
// network error, or Network "the node did not store the attachment as it was sent".
boost::asio::awaitable<std::expected<parlox_proto::json::Value, error::Error>> upload(
    tasks::Inner& engine, Outgoing file);

}  // namespace parlox_client::attachments
