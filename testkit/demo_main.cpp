// The `parlox-demo` program behind `make run`: the system's main job on an embedded node, shown
// step by step with elapsed times. Usage:
//   parlox-demo --parlox PROGRAM [--runtime PROGRAM] [--dir DIR] [--keep]
// Without --dir it works in a new temporary directory, which it removes at the end unless
// --keep is given. SIGINT, SIGTERM and SIGHUP stop everything it started, as the end does.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "testkit/demo.hpp"

namespace {

namespace fs = std::filesystem;
namespace demo = parlox_testkit::demo;
using nlohmann::json;

constexpr const char* kUsage =
    "usage: parlox-demo --parlox PROGRAM [--runtime PROGRAM] [--dir DIR] [--keep]\n";

// How the run ended: everything shown, a part the program does not have yet, or a fault.
enum class Ending { kDone, kNotReady, kFailed };

// Prints the run's progress, timing each line from this object's construction. The worker creates
// it before the Scenario, so the first figure already includes the time taken to bring the
// embedded node up.
class Show {
 public:
  // `what` is padded to ten columns, so an empty one leaves a blank label and the line reads as a
  // continuation of the step above it. It takes the elapsed time at the moment of the call, not
  // when the step began.
  void step(const std::string& what, const std::string& text) const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::printf("[%6.2fs] %-10s %s\n", seconds, what.c_str(), text.c_str());
    // Standard output is fully buffered when it goes to a pipe or a file. Without the flush the
    // steps would show up in a lump at the end instead of as they happen.
    std::fflush(stdout);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Whether a failure text says that the program does not carry this part yet, rather than that
// something broke.
bool not_ready(const std::string& failure) {
  // Either text is enough, wherever it stands in the message. The answer picks both the label
  // shown and the Ending, and through that the exit status: 0 for not ready, 1 for a failure.
  return failure.find("该命令尚未实现") != std::string::npos ||
         failure.find("unsupported") != std::string::npos;
}

// Puts thirteen spaces after every line feed, so later lines are set in under the first. The
// closing loop then drops trailing blanks and line feeds, including the indent just added after a
// final one: "a\nb\n" becomes "a", a line feed, thirteen spaces and "b". Text of nothing but line
// feeds comes back empty.
std::string indented(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') {
      out += "             ";
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) {
    out.pop_back();
  }
  return out;
}

// Takes the steps in the order they depend on each other: homes before daemons, daemons before the
// MCP server, and that before any tool call. It returns at the first step that does not hold and
// stops nothing itself; the caller runs Scenario::stop whatever the ending.
Ending run(demo::Scenario& scenario, const Show& show) {
  auto& node = scenario.node();
  const auto& a = scenario.sender();
  const auto& b = scenario.receiver();
  show.step("node", "embedded node \"" + node.domain() + "\" on loopback: " + node.api() + " and " +
                        node.url());

  if (auto made = scenario.create_homes(); !made) {
    show.step("homes", "FAILED: " + made.error());
    return Ending::kFailed;
  }
  show.step("homes", "A = " + a.address + " in " + a.path.string());
  show.step("", "B = " + b.address + " in " + b.path.string());
  show.step("", "keys in files ([keys] store = \"file\"); the node knows both keys; B grants A L1");

  if (auto started = scenario.start_daemons(); !started) {
    show.step("daemons", "FAILED: " + indented(started.error()));
    return Ending::kFailed;
  }
  show.step("daemons",
            std::string("both daemons started and online at the node; runtime `") + demo::kRuntime +
                "` = " +
                (scenario.options().runtime ? scenario.options().runtime->filename().string()
                                            : std::string("none installed")));

  auto init = scenario.start_mcp();
  if (!init) {
    show.step("mcp", std::string(not_ready(init.error()) ? "NOT READY: " : "FAILED: ") +
                         indented(init.error()));
    return not_ready(init.error()) ? Ending::kNotReady : Ending::kFailed;
  }
  // Fields the server leaves out are shown as "?", so an incomplete answer to "initialize" does
  // not end the demonstration.
  const json info = init->value("serverInfo", json::object());
  show.step("mcp", "parlox mcp --agent " + a.address + ": initialize -> " +
                       info.value("name", "?") + " " + info.value("version", "?") + " (protocol " +
                       init->value("protocolVersion", "?") + ")");

  const json arguments = {{"to", b.address},
                          {"title", "Say hello"},
                          {"text", "Answer with one short sentence that greets Agent A."}};
  auto sent = scenario.call_tool("parlox_send_task", arguments, std::chrono::seconds(60));
  if (!sent) {
    show.step("sent", std::string(not_ready(sent.error()) ? "NOT READY: " : "FAILED: ") +
                          indented(sent.error()));
    return not_ready(sent.error()) ? Ending::kNotReady : Ending::kFailed;
  }
  const std::string task_id = sent->value("task_id", "");
  // The whole answer is shown before the id is checked, so that an answer without a task_id can
  // still be read in the output.
  show.step("sent", "tools/call parlox_send_task -> " + sent->dump());
  if (task_id.empty()) {
    return Ending::kFailed;
  }

  // Both calls of next_step share this cursor. The first takes the task itself, so the loop below
  // begins with what B sends about it.
  std::size_t cursor = 0;
  auto task = scenario.next_step(task_id, cursor);
  // The order matters: `task` is tested first because the second half reads its seq. That number
  // belongs to B's delivery log, so B's address must go with it.
  if (!task || !scenario.acknowledged(b.address, task->seq)) {
    show.step("delivered", "FAILED: the node did not deliver the task to B");
    return Ending::kFailed;
  }
  show.step("delivered", "the node relayed A's signed task to B (seq " + std::to_string(task->seq) +
                             "); B acknowledged it");

  // Leaves by one of three ways: nothing arrives within the wait, B rejects the task, or a result
  // comes. Progress updates are shown and the loop goes round again, each round with a new wait,
  // so a long task may go on as long as B keeps reporting.
  for (;;) {
    auto step = scenario.next_step(task_id, cursor);
    if (!step) {
      show.step("waiting", "FAILED: nothing more from B about the task");
      return Ending::kFailed;
    }
    if (step->type == "task.update") {
      // Reason and text are added only when present: state "rejected" with reason "busy" and no
      // text reads: task.update "rejected" reason busy.
      std::string text = "task.update \"" + step->state + "\"";
      if (!step->reason.empty()) {
        text += " reason " + step->reason;
      }
      if (!step->text.empty()) {
        text += ": " + step->text;
      }
      show.step(step->state, text);
      if (step->state == "rejected") {
        // Without a runtime program B cannot take tasks; anything else is a fault.
        return scenario.options().runtime ? Ending::kFailed : Ending::kNotReady;
      }
      continue;
    }
    if (step->type != "task.result") {
      continue;
    }
    show.step("result", "task.result \"" + step->state + "\"" +
                            (step->reason.empty() ? "" : " reason " + step->reason));
    show.step("", "text:  " + indented(step->text));
    show.step("", "usage: " + step->usage.dump());
    // The direction has turned: the result is an item in A's delivery log, so its seq is checked
    // against A's address and not B's.
    if (!scenario.acknowledged(a.address, step->seq)) {
      show.step("received", "FAILED: A did not take the result from the node");
      return Ending::kFailed;
    }
    show.step("received", "A's daemon took the signed result from the node (seq " +
                              std::to_string(step->seq) + ")");
    // What A's runtime would do next: wait for news of the task until the result is among it.
    int messages = 0;
    // One call may return only earlier updates, or nothing, so up to five are made. Each asks the
    // tool to wait 5 s and itself allows 20 s for the answer, so the tool's own timeout comes well
    // before this one.
    for (int round = 0; round < 5; ++round) {
      auto waited = scenario.call_tool("parlox_wait", {{"task_id", task_id}, {"timeout_s", 5}},
                                       std::chrono::seconds(20));
      if (!waited) {
        show.step("wait", "FAILED: " + waited.error());
        return Ending::kFailed;
      }
      const json list = waited->value("messages", json::array());
      bool result = false;
      // A "messages" value that is not an array counts as an empty list. The count runs on over
      // the rounds: two messages in the first and one in the second are reported as three.
      for (const json& message : list.is_array() ? list : json::array()) {
        ++messages;
        result = result || (message.is_object() && message.value("type", "") == "task.result");
      }
      if (result) {
        show.step("wait", "tools/call parlox_wait gave A's runtime the result (" +
                              std::to_string(messages) + " messages about the task in all)");
        return step->state == "completed" ? Ending::kDone : Ending::kNotReady;
      }
    }
    show.step("wait", "FAILED: parlox_wait did not return the result");
    return Ending::kFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  demo::Options options;
  bool keep = false;
  std::optional<fs::path> dir;
  // The test for a following argument comes before the option's name is compared, so an option
  // given last without its value falls through to the usage text and status 2. `++i` takes the
  // value, which keeps the loop from reading it as an option.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") {
      keep = true;
    } else if (i + 1 < argc && arg == "--parlox") {
      options.parlox = fs::absolute(argv[++i]);
    } else if (i + 1 < argc && arg == "--runtime") {
      options.runtime = fs::absolute(argv[++i]);
    } else if (i + 1 < argc && arg == "--dir") {
      dir = fs::absolute(argv[++i]);
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (options.parlox.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  // Signals are taken by one thread of their own; every other thread, the node's included,
  // starts with them blocked.
  sigset_t stops;
  sigemptyset(&stops);
  // SIGUSR1 is not a request to stop: the worker sends it to report its end. It has to be blocked
  // with the others, since its default action would end the process before sigwait could take it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
    sigaddset(&stops, sig);
  }
  // Threads inherit the mask of the thread that creates them, so this must come before the worker
  // starts, and with it the node that the Scenario holds.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (dir) {
    fs::create_directories(*dir);
  } else {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and `pattern` holds the
    // real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "parlox-demo.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("parlox-demo: mkdtemp");
      return 1;
    }
    dir = pattern;
  }
  options.dir = *dir;

  // Written by the main thread and read by the worker through `cancelled`, hence atomic. Turning
  // it true makes the Scenario's waits end early, and the run then fails its current step and
  // reaches the normal stop.
  std::atomic<bool> interrupted{false};
  std::atomic<int> caught{0};
  options.cancelled = [&] { return interrupted.load(); };

  // Plain, because only the worker writes it and main reads it after the join.
  Ending ending = Ending::kFailed;
  std::thread worker([&] {
    Show show;
    std::printf(
        "parlox demo: two Agents on one embedded node; A sends B a task through its MCP "
        "server, B runs it and sends the signed result back.\n");
    {
      // The inner block ends the Scenario's life before the worker signals its end, so the node
      // and the children are gone by the time main removes the directory.
      demo::Scenario scenario(options);
      ending = run(scenario, show);
      if (interrupted) {
        show.step("stopping", "interrupted: stopping everything that was started");
      }
      // Reached on every ending, also when a step failed halfway. The list holds the sender's
      // status first, then the receiver's, with -1 for a daemon that was never started, so both
      // indexes exist.
      const auto statuses = scenario.stop();
      show.step("stopped", "parlox mcp and both daemons (daemon exit statuses " +
                               std::to_string(statuses[0]) + ", " + std::to_string(statuses[1]) +
                               ")");
      const auto archive = [](const demo::Home& home) {
        return (home.path / "archive" / home.address).string();
      };
      if (keep) {
        std::printf(
            "\nkept %s\n  archives: %s\n            %s\n  logs:     %s\n            %s\n"
            "            %s\n  open a home with the program's own commands, e.g.\n"
            "    %s --home %s agent list\n    %s --home %s status\n",
            options.dir.c_str(), archive(scenario.sender()).c_str(),
            archive(scenario.receiver()).c_str(), scenario.sender().log.c_str(),
            scenario.receiver().log.c_str(), (options.dir / "mcp.log").c_str(),
            options.parlox.c_str(), scenario.receiver().path.c_str(), options.parlox.c_str(),
            scenario.receiver().path.c_str());
      } else {
        std::printf(
            "\narchives were in %s and %s, logs in %s and %s;\n"
            "all removed with %s (make run KEEP=1 keeps them)\n",
            archive(scenario.sender()).c_str(), archive(scenario.receiver()).c_str(),
            scenario.sender().log.c_str(), scenario.receiver().log.c_str(), options.dir.c_str());
      }
    }
    ::kill(::getpid(), SIGUSR1);  // tells the waiting thread that the run is over
  });

  for (;;) {
    int sig = 0;
    sigwait(&stops, &sig);
    if (sig == SIGUSR1) {
      break;
    }
    // exchange returns the old value, so only the first signal is recorded. Later ones are taken
    // and dropped, and the loop goes on waiting for SIGUSR1 so that the orderly stop can finish.
    if (!interrupted.exchange(true)) {
      caught = sig;
    }
  }
  worker.join();
  if (!keep) {
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing, so the
    // exit status stays that of the run.
    fs::remove_all(options.dir, ec);
  }
  if (caught != 0) {
    // An interruption outranks the ending. The shell's convention is followed: SIGINT (2) gives
    // 130 and SIGTERM (15) gives 143.
    return 128 + caught;
  }
  switch (ending) {
    case Ending::kDone:
      std::printf("done.\n");
      return 0;
    case Ending::kNotReady:
      std::printf(
          "the rest of the main job is not in this build yet: see \"What it does not do "
          "yet\" in README.md.\n");
      return 0;
    case Ending::kFailed:
      break;
  }
  std::printf("the demo failed; the logs above say where.\n");
  return 1;
}
