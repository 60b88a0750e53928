// Run preparation: from a started row to everything one run of the agent runtime needs. The
// first half settles the directories, the stored runtime session, the thread history, the
// follow-up terms and the prompt; the second gives the run its MCP servers, completes its
// command line and values, prepares the private runtime home and keys and has the launcher
// build the commands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/state/config.hpp"
#include "client/state/error.hpp"
#include "client/state/store.hpp"
#include "client/tasks/history.hpp"
#include "client/tasks/launch.hpp"
#include "client/tasks/render.hpp"
#include "client/tasks/task_row.hpp"

namespace parlox_client::tasks {

class Inner;

// The terms of a follow-up run, from the agreement of the task this Agent sent.
struct FollowTerms {
  std::string origin;
  std::string root;
  std::string instruction;
  std::string level;
  std::optional<std::string> workspace;
  std::string title;
  std::string state;  // the word of the peer's message that woke the follow-up
  std::optional<std::string> reason;
  std::vector<std::string> collaborators;
  std::int64_t max_rounds = 0;
  std::int64_t rounds = 0;
  bool asked = false;  // state is "input_required"
  friend bool operator==(const FollowTerms&, const FollowTerms&) = default;
};

// The follow-up terms of a follow row woken by `body`. Errors: "a follow-up without its task",
// "the follow-up agreement is gone", "not something to follow up on", the store's error.
store::Async<FollowTerms> follow_terms(Inner& engine, const TaskRow& row,
                                       const parlox_proto::message::Body& body);

// A stored runtime session that the run resumes.
struct ResumedSession {
  std::string id;
  std::int64_t last_used_at = 0;
  std::optional<std::string> run_dir;
};

// What the first half of preparation settled.
struct PromptPlan {
  std::filesystem::path scratch;
  std::filesystem::path run_dir;
  std::optional<config::Workspace> workspace;
  std::optional<ResumedSession> session;
  std::optional<FollowTerms> follow;
  std::string prompt;
  std::vector<Rendered> rendered;  // the run's parts, for image arguments
  bool own_executable = false;
};

// The text a task fails with when its workspace is refused before the run (its real path is not
// its configured path, or it lies in or holds a private place); preparation's error is then
// Invalid with exactly this text.
std::string workspace_refused_text(std::string_view name);

// The text a task fails with when a folder the run would be shown read-only (the runtime's
// `read_dirs`, its template's read paths, the workspace's trusted read folders) is refused
// before the run; preparation's error is then Invalid with exactly this text.
std::string read_folder_refused_text(const std::filesystem::path& folder);

// Whether preparation's `error` for `row` is one of the refusals above, which fail the task as
// a precondition the owner must put right.
bool refused_before_run(const TaskRow& row, const Error& error);

// The first half: directories, run directory (recorded in the running map), stored session,
// history, follow-up terms and prompt text. Errors as the preparation's table says.
boost::asio::awaitable<std::expected<PromptPlan, Error>> plan_prompt(Inner& engine,
                                                                     const TaskRow& row,
                                                                     const Parsed& parsed,
                                                                     const SavedFiles& saved,
                                                                     std::uint8_t level);

// The whole preparation of one run of `row` at `level` (1 to 4) with the files the attempt
// saved. Errors end the preparation; what it made is released.
boost::asio::awaitable<std::expected<PreparedRun, Error>> prepare(Inner& engine, const TaskRow& row,
                                                                  const Parsed& parsed,
                                                                  const SavedFiles& saved,
                                                                  std::uint8_t level);

// The image arguments of a run: `argument` and the path of each viewable file, in order.
std::vector<std::string> image_args(const std::vector<Rendered>& rendered,
                                    const std::string& argument);

}  // namespace parlox_client::tasks
