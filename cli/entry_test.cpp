/*
 * Runs tables of cases against the entry: first the two pure helpers, `choose_home` and
 * `log_level`, then the whole body `run` with a scripted App in place of the real one. `run_with`
 * gives `run` two temporary files as its streams and returns the status with both texts. `FakeApp`
 * counts the requests made to it, and a count of zero shows that a refusal came before the App was
 * asked. SCOPED_TRACE puts the row's name into a failure message.
 */
#include "cli/entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace parlox {
namespace {

namespace fs = std::filesystem;
using parlox_client::desktop_bridge::Active;

TEST(Entry, HomeChoiceOrder) {
  // `HomeChoice` holds plain pointers to these two objects, so they are declared ahead of the
  // table and outlive it.
  const Active active{"/app/accounts/a", "g1"};
  const fs::path root = "/app";
  // A relative home is resolved against the current directory, so the expected path is built from
  // it and the row holds wherever the test is started.
  const fs::path cwd = fs::current_path();
  struct Case {
    const char* name;
    HomeChoice choice;
    std::optional<fs::path> home;
  };
  // The values follow the field order of `HomeChoice`: account, App root, option, variable,
  // fallback. `{}` means unset, while "" is a variable that is set but empty. The last row would
  // become "/b" if the path were normalised, which names another place when "/a" is a link.
  const Case cases[] = {
      {"App account beats --home", {&active, &root, "/opt", "/var", "/fb"}, "/app/accounts/a"},
      {"App root without an account", {nullptr, &root, "/opt", {}, "/fb"}, "/app/signed-out"},
      {"--home beats the variable", {nullptr, nullptr, "/opt", "/var", "/fb"}, "/opt"},
      {"relative --home made absolute", {nullptr, nullptr, "rel/h", {}, {}}, cwd / "rel/h"},
      {"the variable", {nullptr, nullptr, {}, "/var", "/fb"}, "/var"},
      {"empty variable counts as unset", {nullptr, nullptr, {}, "", "/fb"}, "/fb"},
      {"no home at all", {nullptr, nullptr, {}, "", {}}, std::nullopt},
      {"dot segments kept, no link resolved", {nullptr, nullptr, "/a/../b", {}, {}}, "/a/../b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_home(c.choice), c.home);
  }
}

TEST(Entry, LogLevelFromExactWords) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    spdlog::level::level_enum level;
  };
  // Matching is exact, with neither case folding nor trimming, so "debug " with its six characters
  // falls to info. "warn" gives info as well: the variable can make logging more detailed than
  // info but not quieter.
  const Case cases[] = {
      {"trace", "trace", spdlog::level::trace},
      {"debug", "debug", spdlog::level::debug},
      {"upper case", "DEBUG", spdlog::level::info},
      {"trailing blank", "debug ", spdlog::level::info},
      {"other", "warn", spdlog::level::info},
      {"unset", std::nullopt, spdlog::level::info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_level(c.value), c.level);
  }
}

// A desktop App that answers as scripted and records what it was asked.
class FakeApp final : public AppBridge {
 public:
  // The defaults describe an App that is found and ready; a case replaces a result with
  // `std::unexpected` to make that step fail.
  std::expected<std::filesystem::path, std::string> root_result = fs::path("/app");
  std::expected<Active, std::string> available_result = Active{"/app/accounts/a", "g1"};
  int available_calls = 0;
  int reload_calls = 0;

  std::expected<std::filesystem::path, std::string> root() override { return root_result; }
  std::expected<Active, std::string> available(const std::filesystem::path&) override {
    // Counted before the answer is given, so a request that fails counts too: the "App not
    // available" row expects 1.
    ++available_calls;
    return available_result;
  }
  std::expected<void, std::string> request_reload(const std::filesystem::path&,
                                                  const Active&) override {
    ++reload_calls;
    return {};
  }
};

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Reads back all that was written and closes the file, so it can be called once per stream. The
// rewind is needed because writing leaves the position at the end, and C requires repositioning
// between writing and reading.
std::string contents(std::FILE* file) {
  std::string text;
  std::rewind(file);
  // `c` is an int so that EOF stays distinct from the byte 0xFF.
  for (int c; (c = std::fgetc(file)) != EOF;) {
    text += static_cast<char>(c);
  }
  std::fclose(file);
  return text;
}

Ran run_with(FakeApp& app, std::vector<std::string> args) {
  std::FILE* err = std::tmpfile();
  std::FILE* out = std::tmpfile();
  // `Startup` only views `args`, which lives until this function returns. No runtime is given, so
  // the cases must be ones that end without spawning tasks on it.
  const int status = run(Startup{args, app, out, err, nullptr, {}});
  return {status, contents(out), contents(err)};
}

TEST(Entry, AppModeStartUp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool root_found;
    bool app_available;
    int status;
    std::string err;
    int available_calls;
  };
  // The refusal rows for daemon, logout and move have a ready App, so its state cannot be the
  // cause of the refusal. The two mcp rows have an App that is not ready, yet expect the mcp text
  // and zero calls, which shows that this check comes first.
  const Case cases[] = {
      {"no App root", {"--desktop", "status"}, false, true, 2, "找不到 Vemo App 数据目录\n", 0},
      {"daemon refused before the App is asked",
       {"daemon", "--desktop"},
       true,
       true,
       2,
       std::string(kAppOwnsService) + "\n",
       0},
      {"owner logout refused",
       {"owner", "logout", "--desktop"},
       true,
       true,
       2,
       std::string(kAppOwnsService) + "\n",
       0},
      {"agent move refused",
       {"--desktop", "agent", "move", "--token", "t", "--runtime", "r"},
       true,
       true,
       2,
       std::string(kAppOwnsAccount) + "\n",
       0},
      {"App not available", {"--desktop", "status"}, true, false, 2, "App 未就绪\n", 1},
      {"service status answered by the App",
       {"--desktop", "service", "status"},
       true,
       true,
       0,
       "",
       1},
      {"mcp with its own socket",
       {"--desktop", "mcp", "--agent", "a", "--socket", "/s"},
       true,
       false,
       2,
       std::string(kAppMcpRefusal) + "\n",
       0},
      {"mcp starting its own daemon",
       {"--desktop", "mcp", "--agent", "a", "--outbound-daemon"},
       true,
       false,
       2,
       std::string(kAppMcpRefusal) + "\n",
       0},
      {"a failed command is not followed by a reload",
       {"--desktop", "agent", "add", "--name", "n", "--runtime", "r"},
       true,
       true,
       1,
       "parlox: 不认识运行时 r。可以用的有：codex、workbuddy、codebuddy、hermes、claude、openclaw、"
       "gemini、opencode\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    if (!c.root_found) {
      app.root_result = std::unexpected("找不到 Vemo App 数据目录");
    }
    if (!c.app_available) {
      app.available_result = std::unexpected("App 未就绪");
    }
    const Ran ran = run_with(app, c.args);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(app.available_calls, c.available_calls);
    // Holds for the successful `service status` as well as for the refused and failed commands.
    EXPECT_EQ(app.reload_calls, 0);
    // One row ends with status 0, so one expected text is enough; the other rows must leave `out`
    // empty.
    EXPECT_EQ(ran.out, c.status == 0 ? "Vemo App 内置服务正在运行；账号和启停由 App 管理。\n" : "");
  }
}

TEST(Entry, RuntimeStartsOnlyForACommand) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    int starts;
  };
  // The last row separates starting from succeeding: the App root is missing and the status is 2,
  // yet the runtime was started once, so the start comes before the App is looked up.
  const Case cases[] = {
      {"version", {"--version"}, 0, 0},
      {"help", {"--help"}, 0, 0},
      {"bare program prints help", {}, 2, 0},
      {"unknown command", {"no-such-command"}, 2, 0},
      {"a command, even one refused at once", {"--desktop", "status"}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    app.root_result = std::unexpected("找不到 Vemo App 数据目录");
    // Declared inside the loop so that the count begins at zero for each row; the callback holds a
    // reference to it.
    int starts = 0;
    std::FILE* err = std::tmpfile();
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(run(Startup{c.args, app, out, err, nullptr, [&starts] { ++starts; }}), c.status);
    EXPECT_EQ(starts, c.starts);
    std::fclose(out);
    std::fclose(err);
  }
}

}  // namespace
}  // namespace parlox
