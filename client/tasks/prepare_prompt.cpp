// The first half of run preparation: directories, run directory, stored session, history,
// follow-up terms and the prompt text.
#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "client/state/confined.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "client/state/workspace_check.hpp"
#include "client/state/workspaces.hpp"
#include "client/tasks/grant_cache.hpp"
#include "client/tasks/prepare.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/envelope.hpp"
#include "proto/jcs.hpp"
#include "runtime/prompt.hpp"

namespace parlox_client::tasks {

namespace fs = std::filesystem;
namespace message = parlox_proto::message;
namespace prompt = parlox_runtime::prompt;

namespace {

// Decides where a run works, which stored session it continues and what it is told. `plan_prompt`
// drives the steps: it makes the scratch folders, resolves and checks the run directory, looks up
// the session, reads the history and picks one prompt builder. The session lookup compares run
// directories, so it comes after that step, and its outcome decides how much history is read and
// whether an answer is sent alone or with its task. The prompt message points into `MessageTexts`,
// the plan and the parsed row, so these must stay alive and unmoved until the builder has returned
// its text.
constexpr std::string_view kSession =
    "SELECT runtime_session_id, last_used_at, run_dir FROM sessions WHERE agent = ? AND peer = ? "
    "AND thread = ? AND role = ?";
// Filters by the same four columns in the same order as `kSession`, so one parameter list serves
// both statements.
constexpr std::string_view kForgetSession =
    "DELETE FROM sessions WHERE agent = ? AND peer = ? AND thread = ? AND role = ?";
// `EXISTS` yields one row with 0 or 1 even when nothing matches, so the answer is read from the
// column, not from the number of rows.
constexpr std::string_view kValidated =
    "SELECT EXISTS(SELECT 1 FROM usage_validation_sessions WHERE agent=? AND session_id=?) AS "
    "found";
constexpr std::string_view kForgetValidated =
    "DELETE FROM usage_validation_sessions WHERE agent=? AND session_id=?";
// Read by the task a follow-up belongs to. `kRounds` is run against the agreement's root instead,
// so the tasks that grew out of one root draw on a single count.
constexpr std::string_view kAgreement =
    "SELECT root, instruction, max_rounds, level, workspace, title, collaborators FROM "
    "follow_ups WHERE agent = ? AND task_id = ?";
constexpr std::string_view kRounds =
    "SELECT rounds FROM follow_ups WHERE agent = ? AND task_id = ?";

Error directory_error(const std::error_code& error) {
  return Error::invalid(fmt::format("cannot prepare the task directory: {}", error.message()));
}

// Creates the folder `sub` of the task's scratch folder, and the scratch folder itself, each new
// one private to the owner. An earlier run of the task could write the scratch folder: a link or
// a file it left in place of `sub` is removed (never what it points to) and the folder made anew.
std::expected<void, Error> private_dirs(const fs::path& scratch, const fs::path& sub) {
  // The scratch folder must exist first, because `confined::open_dir` opens `sub` inside it.
  if (auto made = create_private_dir(scratch); !made) {
    return std::unexpected(directory_error(made.error()));
  }
  if (auto made = confined::open_dir(scratch, sub, confined::Make::kRepair); !made) {
    return std::unexpected(directory_error(made.error().error));
  }
  return {};
}

using platform::path_text;

// Follow-ups keep a session of their own, apart from the work done for the same peer in the same
// thread. Rows of kind "task" and "text" share the "exec" one.
std::string session_role(const TaskRow& row) { return row.kind == "follow" ? "follow" : "exec"; }

template <typename T>
std::expected<T, Error> column(const store::Row& row, std::string_view name) {
  return row.get<T>(name);
}

// Step 6: the stored session the run may resume.
store::Async<std::optional<ResumedSession>> stored_session(Inner& engine, const TaskRow& row,
                                                           const fs::path& run_dir) {
  using Out = std::optional<ResumedSession>;
  // In a group the session belongs to the group's address, so rows from different members of one
  // thread continue the same session.
  const std::string peer = row.group_addr.value_or(row.peer);
  const store::Params key{engine.agent, peer, row.thread, session_role(row)};
  auto found = co_await engine.pool.query(kSession, key);
  if (!found) {
    co_return std::unexpected(found.error());
  }
  // An empty result is not an error: here and below, `Out()` tells the caller to start a new
  // session.
  if (found->empty()) {
    co_return Out();
  }
  const auto& r = found->front();
  auto id = column<std::string>(r, "runtime_session_id");
  auto last = column<std::int64_t>(r, "last_used_at");
  auto dir = column<std::optional<std::string>>(r, "run_dir");
  if (!id || !last || !dir) {
    co_return std::unexpected(!id ? id.error() : !last ? last.error() : dir.error());
  }
  ResumedSession session{*id, *last, *dir};
  // With usage validation on, a session is resumed just when it is recorded as validated. With it
  // off, the record is deleted, so if validation is turned on later, a session used in between is
  // not taken for a validated one.
  if (engine.agent_settings.usage_validation) {
    auto validated = co_await engine.pool.query(kValidated, {engine.agent, session.id});
    if (!validated) {
      co_return std::unexpected(validated.error());
    }
    auto flag = validated->empty() ? std::expected<std::int64_t, Error>(0)
                                   : column<std::int64_t>(validated->front(), "found");
    if (!flag) {
      co_return std::unexpected(flag.error());
    }
    if (*flag == 0) {
      co_return Out();
    }
  } else if (auto forgot =
                 co_await engine.pool.execute(kForgetValidated, {engine.agent, session.id});
             !forgot) {
    co_return std::unexpected(forgot.error());
  }
  // Some runtimes can resume only where the session ran. A stored directory that is absent or
  // different starts a new session, and the stored row is left in place, unlike in the idle case
  // below.
  if (engine.tmpl.resume_in_same_run_dir &&
      (!session.run_dir || *session.run_dir != path_text(run_dir))) {
    co_return Out();
  }
  const std::int64_t now = engine.now();
  std::int64_t age = 0;
  // The age stays 0 if the clock now reads earlier than the last use. A negative stored time could
  // overflow the subtraction: with a last use of -10 and a clock 5 below the maximum, the sum is
  // the maximum minus 10, the clock is past it, and the age is set to the maximum.
  if (now > session.last_used_at) {
    age = session.last_used_at < 0 &&
                  now > std::numeric_limits<std::int64_t>::max() + session.last_used_at
              ? std::numeric_limits<std::int64_t>::max()
              : now - session.last_used_at;
  }
  const auto idle = engine.agent_settings.session_idle_release.count();
  // Converts to milliseconds without wrapping: 3600 becomes 3600000, and a setting too large to
  // multiply becomes the largest value, which no age can exceed.
  const std::uint64_t limit_ms = idle > std::numeric_limits<std::uint64_t>::max() / 1000
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : idle * 1000;
  // `age` can't be negative here, so the cast is exact. An age equal to the limit still resumes;
  // one millisecond more deletes the stored row and starts a new session.
  if (static_cast<std::uint64_t>(age) > limit_ms) {
    if (auto forgot = co_await engine.pool.execute(kForgetSession, key); !forgot) {
      co_return std::unexpected(forgot.error());
    }
    co_return Out();
  }
  co_return Out(std::move(session));
}

constexpr std::string_view kModule = "parlox_client::tasks::prepare";

// A workspace is checked at every run, not only when it was added: a task at L2 or L3 in
// another workspace, or anyone who can write a folder on its way, may have swapped it for a
// link since. Its real path must be its configured path (no link anywhere on the way, opened as
// the launcher will open it), and it may neither lie in nor hold a private place. The owner's
// home and the folders above it are the owner's, never a run's: a workspace under the home is
// named by the home's real path, as the launcher binds it.
std::expected<void, Error> check_workspace(const Inner& engine, const config::Workspace& w) {
  const auto home = platform::home_var();
  const fs::path dir =
      home ? confined::under_real_home(w.path, *home) : confined::plain_path(w.path);
  std::string check;
  fs::path place;
  // Opening from the root with `kNone` creates nothing. A failure that is not a refusal means the
  // folder is absent, and it gets a different text, which `refused_before_run` does not match.
  if (auto opened = confined::open_dir("/", dir, confined::Make::kNone); !opened) {
    if (!opened.error().refused) {
      return std::unexpected(
          Error::invalid(fmt::format("the workspace {} does not exist", path_text(w.path))));
    }
    // `place` stays empty in this case, since the path failed before it was compared with any
    // private place.
    check = "its real path is not its configured path";
  } else {
    std::vector<fs::path> user_homes;
    // The environment's home and the one `workspaces` reports may differ, so the workspace is
    // compared against both. A home that is unset or empty is skipped, and the first refusal ends
    // the search.
    for (auto home : {platform::home_var(), workspaces::user_home()
                                                ? std::optional(workspaces::user_home()->string())
                                                : std::nullopt}) {
      if (home && !home->empty()) {
        user_homes.emplace_back(*home);
      }
    }
    for (const fs::path& user_home : user_homes) {
      if (auto refused = workspace_check::refused_place(dir, user_home, engine.home)) {
        check = refused->why == workspace_check::Refused::Why::kHolds
                    ? "it is or holds a private place"
                    : "it lies inside a private place";
        place = refused->place;
        break;
      }
    }
  }
  if (check.empty()) {
    return {};
  }
  // The check and the place go to the log alone. The returned text names just the workspace and
  // has to stay exactly so, because `refused_before_run` compares it as a whole.
  log::event(spdlog::level::warn, kModule, "a workspace was refused before the run",
             {log::field("workspace", w.name), log::field("path", path_text(w.path)),
              log::field("check", check), log::field("place", path_text(place))});
  return std::unexpected(Error::invalid(workspace_refused_text(w.name)));
}

// Step 2: the run directory and the workspace that supplies it.
store::Async<std::pair<fs::path, std::optional<config::Workspace>>> resolve_run_dir(
    Inner& engine, const TaskRow& row, const fs::path& scratch) {
  using Out = std::pair<fs::path, std::optional<config::Workspace>>;
  // The workspaces are read at each run, so one that was removed after the task arrived is
  // noticed. The read comes before the test for a named workspace, so its failure also ends runs
  // that name none.
  auto current = workspaces::current(engine.home, engine.settings);
  if (!current) {
    co_return std::unexpected(current.error());
  }
  // A row without a workspace runs in its own scratch folder, which `plan_prompt` has already
  // created.
  if (!row.workspace) {
    co_return Out(scratch, std::nullopt);
  }
  auto cached = co_await grant(engine, row.peer);
  if (!cached) {
    co_return std::unexpected(cached.error());
  }
  // No stored grant for the peer counts as the older form, not as an error.
  const bool v2 = *cached && (*cached)->owner_friend_v2;
  const auto* found = run_workspace(*current, engine, row, v2);
  if (found == nullptr) {
    co_return std::unexpected(Error::invalid("工作区已移除，请重新选择"));
  }
  // The entry is copied out, because the list it was found in ends with this coroutine.
  co_return Out(found->path, *found);
}

// Parses without exceptions, and unreadable text or a value that is not an array gives an empty
// list. One item that is not a string empties the whole list: ["a", "b"] gives both names, while
// ["a", 1] gives none.
std::vector<std::string> collaborators_of(const std::optional<std::string>& column_text) {
  std::vector<std::string> out;
  if (!column_text) {
    return out;
  }
  auto parsed = nlohmann::json::parse(*column_text, nullptr, false);
  if (!parsed.is_array()) {
    return out;
  }
  for (const auto& item : parsed) {
    if (!item.is_string()) {
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The texts a prompt message points into, kept alive for the builder's call.
struct MessageTexts {
  std::string task_id;
  std::string run_dir;
  std::optional<std::string> output_schema;
  std::vector<prompt::Part> parts;
  std::optional<History> history;
};

// Builds the message that every prompt starts from. Optional fields are set only when there is
// something to say, so an empty history is left out entirely. The caller must keep `t`, `plan` and
// `parsed` alive while the message is in use.
prompt::Message task_message(const Inner& engine, const TaskRow& row, const Parsed& parsed,
                             const PromptPlan& plan, std::uint8_t level, const MessageTexts& t) {
  prompt::Message m;
  m.agent = engine.agent;
  m.from = row.peer;
  m.kind = row.sender_kind ? std::string_view(*row.sender_kind) : std::string_view("agent");
  m.thread = row.thread;
  m.task_id = t.task_id;
  m.hop = parsed.envelope.hop;
  m.level = level;
  if (row.kind == "task") {
    m.title = parsed.task.title;
  }
  m.parts = t.parts;
  if (parsed.task.trigger) {
    const auto& trigger = *parsed.task.trigger;
    m.trigger = prompt::Trigger{
        trigger.type, trigger.source,
        trigger.subject ? std::optional<std::string_view>(*trigger.subject) : std::nullopt};
  }
  if (t.output_schema) {
    m.output_schema = *t.output_schema;
  }
  if (plan.workspace) {
    m.workspace = plan.workspace->name;
  }
  if (row.group_addr) {
    m.group = *row.group_addr;
  }
  m.run_dir = t.run_dir;
  if (t.history && !t.history->entries.empty()) {
    m.history = prompt::History{t.history->entries, t.history->truncated};
  }
  // Progress and input requests need both the program's own executable and a row of kind "task".
  // These are the conditions under which `open_channel` provides the tools, so the prompt does not
  // promise one that is absent.
  m.offers_progress = plan.own_executable && row.kind == "task";
  m.offers_request_input = m.offers_progress;
  m.offers_read_thread = plan.own_executable;
  return m;
}

// Step 10, case 1: the stored answer to the runtime's question.
std::expected<std::string, Error> answer_prompt(const TaskRow& row, const prompt::Message& task,
                                                const SavedFiles& saved,
                                                const parlox_runtime::template_::ImageInput& images,
                                                PromptPlan& plan) {
  // The caller must have checked that `row.input` is set, as it is dereferenced here. The stored
  // text is a whole envelope and is parsed again, since the answer's own hop is needed as well as
  // its parts.
  auto answer = parlox_proto::envelope::parse(*row.input);
  if (!answer) {
    return std::unexpected(Error::invalid(answer.error().display()));
  }
  const auto* input = std::get_if<message::TaskInput>(&answer->body.value);
  if (input == nullptr) {
    return std::unexpected(Error::invalid("the stored answer is not a task.input"));
  }
  auto rendered = render(input->parts, saved, images);
  const auto parts = prompt_parts(rendered);
  // The reply keeps the task's sender, thread and level and takes its parts and hop from the
  // answer. Title, output schema and trigger belong to the task and are cleared, so they are not
  // repeated as if they came with the answer.
  prompt::Message reply = task;
  reply.parts = parts;
  reply.hop = answer->hop;
  reply.title.reset();
  reply.output_schema.reset();
  reply.trigger.reset();
  // A resumed session already knows the task and the question, so it is sent the answer alone. A
  // new one knows neither and gets the task, the question and the answer together; a missing
  // question becomes an empty text.
  std::string text = plan.session ? prompt::input(reply)
                                  : prompt::input_in_new_session(
                                        task, row.question.value_or(std::string()), reply);
  // Done after the text is built, because `parts` was made from `rendered`. With a session just
  // the answer's files become image arguments; without one the caller puts the task's files in
  // front of them.
  if (plan.session) {
    plan.rendered = std::move(rendered);
  } else {
    plan.rendered.insert(plan.rendered.end(), std::make_move_iterator(rendered.begin()),
                         std::make_move_iterator(rendered.end()));
  }
  return text;
}

}  // namespace

store::Async<FollowTerms> follow_terms(Inner& engine, const TaskRow& row,
                                       const message::Body& body) {
  // `origin` names the task this follow-up is about; without it there is no agreement to look up.
  if (!row.origin) {
    co_return std::unexpected(Error::invalid("a follow-up without its task"));
  }
  auto agreement = co_await engine.pool.query(kAgreement, {engine.agent, *row.origin});
  if (!agreement) {
    co_return std::unexpected(agreement.error());
  }
  if (agreement->empty()) {
    co_return std::unexpected(Error::invalid("the follow-up agreement is gone"));
  }
  const auto& a = agreement->front();
  FollowTerms terms;
  terms.origin = *row.origin;
  auto root = column<std::string>(a, "root");
  auto instruction = column<std::string>(a, "instruction");
  auto max_rounds = column<std::int64_t>(a, "max_rounds");
  auto level = column<std::string>(a, "level");
  auto workspace = column<std::optional<std::string>>(a, "workspace");
  auto title = column<std::string>(a, "title");
  auto collaborators = column<std::optional<std::string>>(a, "collaborators");
  // All columns are read first and the first failure in this order is returned, so the values can
  // be dereferenced below without further checks.
  for (const Error* e :
       {!root ? &root.error() : nullptr, !instruction ? &instruction.error() : nullptr,
        !max_rounds ? &max_rounds.error() : nullptr, !level ? &level.error() : nullptr,
        !workspace ? &workspace.error() : nullptr, !title ? &title.error() : nullptr,
        !collaborators ? &collaborators.error() : nullptr}) {
    if (e != nullptr) {
      co_return std::unexpected(*e);
    }
  }
  terms.root = *root;
  terms.instruction = *instruction;
  terms.max_rounds = *max_rounds;
  terms.level = *level;
  terms.workspace = *workspace;
  terms.title = *title;
  terms.collaborators = collaborators_of(*collaborators);
  auto rounds = co_await engine.pool.query(kRounds, {engine.agent, terms.root});
  if (!rounds) {
    co_return std::unexpected(rounds.error());
  }
  // The count starts as fully used. If the root's row has gone, the follow-up therefore has no
  // rounds left instead of a fresh allowance.
  terms.rounds = terms.max_rounds;
  if (!rounds->empty()) {
    auto used = column<std::int64_t>(rounds->front(), "rounds");
    if (!used) {
      co_return std::unexpected(used.error());
    }
    terms.rounds = *used;
  }
  // The peer's message is either an update or a final result, each with its own words for state
  // and reason. Any other body can't wake a follow-up and is an error.
  if (const auto* update = std::get_if<message::TaskUpdate>(&body.value)) {
    terms.state = message::update_state_word(update->state);
    if (update->reason) {
      terms.reason = std::string(message::reject_reason_word(*update->reason));
    }
  } else if (const auto* result = std::get_if<message::TaskResult>(&body.value)) {
    terms.state = message::result_state_word(result->state);
    if (result->reason) {
      terms.reason = std::string(message::fail_reason_word(*result->reason));
    }
  } else {
    co_return std::unexpected(Error::invalid("not something to follow up on"));
  }
  // This flag later decides whether the task tools are given the question's task, through
  // `FollowScope`, and it is passed on to the follow-up prompt.
  terms.asked = terms.state == "input_required";
  co_return terms;
}

std::string workspace_refused_text(std::string_view name) {
  return fmt::format("工作区 {} 没有通过本机的安全检查，任务没有执行。", name);
}

namespace {
// The text is kept in two pieces because `refused_before_run` doesn't know which folder was
// refused: it matches the beginning and the end and ignores the path between them.
constexpr std::string_view kReadFolderRefused = "只读文件夹 ";
constexpr std::string_view kNotRun = " 没有通过本机的安全检查，任务没有执行。";
}  // namespace

std::string read_folder_refused_text(const fs::path& folder) {
  return fmt::format("{}{}{}", kReadFolderRefused, path_text(folder), kNotRun);
}

// A workspace refusal must equal the text built from the row's own workspace name, so a row
// without a workspace can't match it. A folder refusal must also be of the Invalid kind, as its
// text is matched only at both ends.
bool refused_before_run(const TaskRow& row, const Error& error) {
  const std::string text = error.display();
  return (row.workspace && text == workspace_refused_text(*row.workspace)) ||
         (error.kind() == Error::Kind::kInvalid && text.starts_with(kReadFolderRefused) &&
          text.ends_with(kNotRun));
}

boost::asio::awaitable<std::expected<PromptPlan, Error>> plan_prompt(Inner& engine,
                                                                     const TaskRow& row,
                                                                     const Parsed& parsed,
                                                                     const SavedFiles& saved,
                                                                     std::uint8_t level) {
  PromptPlan plan;
  plan.scratch = engine.scratch(row.task_id);
  // These come before the run directory is settled: a run without a workspace works in the scratch
  // folder, which must exist for the directory check below.
  for (const auto* sub : {"outbox", "tmp"}) {
    if (auto made = private_dirs(plan.scratch, sub); !made) {
      co_return std::unexpected(made.error());
    }
  }
  auto resolved = co_await resolve_run_dir(engine, row, plan.scratch);
  if (!resolved) {
    co_return std::unexpected(resolved.error());
  }
  plan.run_dir = std::move(resolved->first);
  plan.workspace = std::move(resolved->second);
  {
    // The lock is confined to this block so that it is not held across a `co_await`. If the task
    // is no longer in the running map, nothing is recorded and the preparation goes on.
    std::lock_guard held(engine.running_mutex);
    if (auto it = engine.running.find(row.task_id); it != engine.running.end()) {
      it->second.run_dir = plan.run_dir;
    }
  }
  // A workspace gets the full check for links and private places; the scratch folder, made above,
  // only has to be a directory.
  if (plan.workspace) {
    if (auto checked = check_workspace(engine, *plan.workspace); !checked) {
      co_return std::unexpected(checked.error());
    }
  } else if (std::error_code error; !fs::is_directory(plan.run_dir, error)) {
    co_return std::unexpected(
        Error::invalid(fmt::format("the workspace {} does not exist", path_text(plan.run_dir))));
  }
  plan.own_executable = engine.settings.program_path.has_value();
  auto session = co_await stored_session(engine, row, plan.run_dir);
  if (!session) {
    co_return std::unexpected(session.error());
  }
  plan.session = std::move(*session);

  MessageTexts texts;
  // Rows of other kinds show no task id of their own. A follow-up puts in the id of its origin
  // task further down.
  texts.task_id = row.kind == "task" ? row.task_id : std::string();
  texts.run_dir = path_text(plan.scratch);
  // A new session knows nothing and gets the thread's history with no starting time. A resumed one
  // in a group gets what came after its last use, since others may have written meanwhile. A
  // resumed direct thread or follow-up gets none.
  if (!plan.session) {
    auto read = co_await history(engine, row, std::nullopt);
    if (!read) {
      co_return std::unexpected(read.error());
    }
    texts.history = std::move(*read);
  } else if (row.group_addr && row.kind != "follow") {
    auto read = co_await history(engine, row, plan.session->last_used_at);
    if (!read) {
      co_return std::unexpected(read.error());
    }
    texts.history = std::move(*read);
  }
  auto rendered = render(parsed.task.parts, saved, engine.tmpl.images);
  texts.parts = prompt_parts(rendered);
  if (parsed.task.output_schema) {
    // A schema that can't be brought into canonical form is left out of the prompt, and the run
    // goes on without it.
    if (auto schema = parlox_proto::jcs::canonicalize(*parsed.task.output_schema)) {
      texts.output_schema = std::move(*schema);
    }
  }
  // Built after `texts` is complete, because the message points into it; from here on `texts` and
  // `rendered` must not change until a prompt has been made.
  const prompt::Message task = task_message(engine, row, parsed, plan, level, texts);

  // Comes before the test for a stored answer, so `plan.follow` is set for an answered follow-up
  // too and the tool channel gets its terms.
  if (row.kind == "follow") {
    auto terms = co_await follow_terms(engine, row, parsed.envelope.body);
    if (!terms) {
      co_return std::unexpected(terms.error());
    }
    plan.follow = std::move(*terms);
  }
  // A stored answer takes precedence over the row's kind: none of the builders further down runs
  // for such a row.
  if (row.input) {
    auto text = answer_prompt(row, task, saved, engine.tmpl.images, plan);
    if (!text) {
      co_return std::unexpected(text.error());
    }
    // The task's own parts come first when the session is new; `answer_prompt` added the
    // answer's after whatever the plan held.
    if (!plan.session) {
      plan.rendered.insert(plan.rendered.begin(), std::make_move_iterator(rendered.begin()),
                           std::make_move_iterator(rendered.end()));
    }
    plan.prompt = std::move(*text);
    co_return plan;
  }
  if (plan.follow) {
    const auto& f = *plan.follow;
    // A copy of the message, told from the side of the task being followed: it shows the origin's
    // id and the agreed title in place of the row's own.
    prompt::Message m = task;
    m.task_id = f.origin;
    m.title = f.title;
    m.offers_request_input = false;
    // With 5 rounds allowed and 3 used, 2 are left; with 7 used, the floor of 0 applies. The
    // builder takes 32 bits, so a larger remainder is cut to that maximum instead of wrapping.
    const std::int64_t left = std::max<std::int64_t>(f.max_rounds - f.rounds, 0);
    prompt::FollowUp follow{f.instruction,
                            f.state,
                            f.collaborators,
                            f.reason ? std::optional<std::string_view>(*f.reason) : std::nullopt,
                            static_cast<std::uint32_t>(std::min<std::int64_t>(
                                left, std::numeric_limits<std::uint32_t>::max())),
                            f.asked};
    plan.prompt = prompt::follow_up(m, follow);
  } else if (row.kind == "text") {
    plan.prompt = prompt::text(task);
  } else {
    plan.prompt = prompt::task(task);
  }
  // Moved last, as the builders above still read parts made from it. `prepare` takes the image
  // arguments from here.
  plan.rendered = std::move(rendered);
  co_return plan;
}

}  // namespace parlox_client::tasks
