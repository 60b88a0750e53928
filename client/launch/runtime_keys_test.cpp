/*
 * Exercises the supply of catalogue and saved keys from end to end, then its selection helpers and
 * the host exporter on their own. The fixture points a template at a loopback server and a
 * temporary home, and each `supply_now` call runs `supply` to completion and leaves its result in
 * the shared `invocation_`, the cache and the run home. Tests therefore change the template,
 * options, configuration file or scripted export before that call and inspect the state after it.
 * Because this state outlives a call, tests that supply more than once reset what an earlier call
 * left behind. The exporter tests start real shell processes instead of the double.
 */
#include "client/launch/runtime_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>

#include "testkit/async_run.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/process_probe.hpp"

namespace parlox_client::runtime_keys {
namespace {

namespace asio = boost::asio;
using parlox_testkit::CapturedLog;
using parlox_testkit::FakeNode;
using parlox_testkit::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// An executable shell script at `path`.
fs::path script(const fs::path& path, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // becomes executable; Linux refuses to execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records each export and answers with a scripted result.
class FakeExporter final : public Exporter {
 public:
  struct Call {
    std::string program;
    Strings args;
    std::chrono::milliseconds timeout;
    std::size_t limit;
  };
  asio::awaitable<std::optional<Exported>> run(std::string program, Strings args,
                                               std::chrono::milliseconds timeout,
                                               std::size_t limit) override {
    // The parameters were taken by value and belong to the coroutine frame, so they can be moved
    // into the record.
    calls.push_back(Call{std::move(program), std::move(args), timeout, limit});
    co_return answer;
  }
  std::vector<Call> calls;
  // By default the export succeeds with an empty list: a test that scripts nothing sees the call
  // recorded but gets no key.
  std::optional<Exported> answer = Exported{true, "[]"};
};

// The "lower" provider is there for its lower-case variable name, which can be an allowed variable
// but cannot receive an exported key.
const char kCatalog[] =
    R"({"anthropic": {"env": ["ANTHROPIC_API_KEY"]}, "openai": {"env": ["OPENAI_API_KEY"]},
        "lower": {"env": ["lower_key"]}})";

// A loopback catalogue server, a home with its cache and a run home.
class RuntimeKeysTest : public testing::Test {
 protected:
  // Creates only the run home. `home_` does not exist yet, so the first supply has to make the
  // cache folder, and tests that write into the home create it themselves.
  RuntimeKeysTest() {
    fs::create_directories(run_home_);
    node_.on("GET", "/api.json", FakeNode::Reply{200, kCatalog, {}});
    t_.name = "kit";
    t_.program = "kit-bin";
    t_.model_catalog = ModelCatalog{node_.api() + "/api.json", "models.json", "KIT_MODELS"};
    t_.key_env = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "lower_key"};
  }

  // Passes `invocation_` by reference, so variables set by one call are still there at the next.
  // `options_` is copied into the services on each call, which lets a test change the clock or a
  // limit between calls.
  Strings supply_now(std::optional<std::string> model = std::nullopt) {
    return parlox_testkit::run_async(
        [&]() -> asio::awaitable<Strings> {
          co_return co_await supply(t_, home_, run_home_, invocation_, model,
                                    Services{http_, exporter_, blocking_.get_executor(), options_});
        },
        2);
  }

  // Counts the requests the server has received since the fixture was built, whatever it answered;
  // compare two readings to judge a single call.
  std::size_t downloads() const { return node_.requests().size(); }

  // Has to be declared before the two paths, whose initialisers read it. Members are destroyed in
  // reverse order, so the blocking pool joins its thread before the directory object goes away.
  TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  fs::path run_home_ = tmp_.path() / "run";
  FakeNode node_;
  http::Client http_ = http::Client::create().value();
  FakeExporter exporter_;
  asio::thread_pool blocking_{1};
  SupplyOptions options_;
  Template t_;
  Invocation invocation_{"kit-bin", {}, std::nullopt, {}};
};

TEST_F(RuntimeKeysTest, TheCatalogueIsFetchedOnceADayAndPlacedIntoTheRunHome) {
  supply_now();
  EXPECT_EQ(downloads(), 1u);
  const fs::path cache = cache_path(home_, t_.model_catalog->url);
  EXPECT_EQ(cache.parent_path(), home_ / "cache");
  EXPECT_THAT(cache.filename().string(), testing::StartsWith("catalog-http___127_0_0_1_"));
  EXPECT_EQ(slurp(cache), kCatalog);
  EXPECT_EQ(invocation_.env.at("KIT_MODELS"), (run_home_ / "models.json").string());
  EXPECT_EQ(slurp(run_home_ / "models.json"), kCatalog);

  const auto written = fs::last_write_time(cache);
  // The injected clock returns system time while file times use the file clock, so the timestamp
  // is converted before ages are added to it.
  const auto written_sys = std::chrono::file_clock::to_sys(written);
  struct Case {
    std::string_view name;
    std::chrono::seconds age;
    bool downloads;
  };
  // With the default `max_age` of 86400 seconds the comparison is strict: 86399 is still used,
  // exactly 86400 is fetched. An age of -60 puts the file a minute ahead of the clock, and that
  // counts as stale rather than as very fresh.
  const Case cases[] = {
      {"86399 seconds old: used", std::chrono::seconds(86399), false},
      {"86400 seconds old: fetched", std::chrono::seconds(86400), true},
      {"modified in the future: fetched", std::chrono::seconds(-60), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that downloads rewrites the cache with a new time, so the original one is restored to
    // make each age exact.
    fs::last_write_time(cache, written);
    // The lambda refers to `c`, so it is valid only during this pass; the next pass replaces it
    // before supplying again.
    options_.now = [&] { return written_sys + c.age; };
    const auto before = downloads();
    supply_now();
    EXPECT_EQ(downloads() - before, c.downloads ? 1u : 0u);
  }
  // Placing goes through a temporary file, and none may remain after the repeated supplies.
  for (const auto& e : fs::directory_iterator(run_home_)) {
    EXPECT_THAT(e.path().filename().string(), testing::Not(HasSubstr(".part")));
  }
}

TEST_F(RuntimeKeysTest, AFailedDownloadKeepsTheStaleCatalogueInUse) {
  const fs::path cache = cache_path(home_, t_.model_catalog->url);
  fs::create_directories(cache.parent_path());
  std::ofstream(cache) << R"({"stale": {}})";
  // At 48 hours the file is past the one-day limit. A failed download does not touch it, so it
  // stays stale and each case below tries the server again.
  fs::last_write_time(cache, fs::file_time_type::clock::now() - std::chrono::hours(48));
  struct Case {
    std::string_view name;
    FakeNode::Reply reply;
    std::string_view logged;
  };
  // The 404 case carries a body that would be a valid catalogue, so the status alone must reject
  // it; the array is valid JSON but not an object.
  const Case cases[] = {
      {"an array", {200, "[1,2]", {}}, "the catalog is not a JSON object"},
      {"status 404", {404, "{}", {}}, "404"},
      {"not JSON", {200, "<html>", {}}, "the catalog is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node_.on("GET", "/api.json", c.reply);
    CapturedLog log;
    supply_now();
    EXPECT_THAT(log.text(), HasSubstr("cannot fetch the runtime's model catalog"));
    EXPECT_THAT(log.text(), HasSubstr(c.logged));
    EXPECT_THAT(log.text(), HasSubstr("url=" + t_.model_catalog->url));
    EXPECT_EQ(slurp(cache), R"({"stale": {}})");
    EXPECT_EQ(slurp(run_home_ / "models.json"), R"({"stale": {}})");
  }
}

// With neither a cached copy nor a download, setting the variable would point the runtime at a
// file that does not exist.
TEST_F(RuntimeKeysTest, NoCatalogueAnywhereLeavesTheVariableUnset) {
  node_.on("GET", "/api.json", FakeNode::Reply{500, "", {}});
  CapturedLog log;
  supply_now();
  EXPECT_FALSE(invocation_.env.contains("KIT_MODELS"));
  EXPECT_FALSE(fs::exists(run_home_ / "models.json"));
}

// Without an export command the full `key_env` list is returned unfiltered, although no model or
// provider is selected.
TEST_F(RuntimeKeysTest, WithoutExportArgumentsEveryKeyVariablePassesThrough) {
  EXPECT_EQ(supply_now(), t_.key_env);
  EXPECT_THAT(exporter_.calls, IsEmpty());
}

// The catalogue is what links a provider to its variable names. A model is passed so that a
// provider is selected and the missing catalogue is the only reason for the empty result.
TEST_F(RuntimeKeysTest, WithExportArgumentsButNoCatalogueNothingIsExported) {
  t_.model_catalog.reset();
  t_.credentials_export = Strings{"auth", "export"};
  EXPECT_THAT(supply_now("anthropic/claude-x"), IsEmpty());
  EXPECT_THAT(exporter_.calls, IsEmpty());
}

TEST_F(RuntimeKeysTest, ExportedKeysOfTheSelectedProvidersReachTheRun) {
  t_.credentials_export = Strings{"auth", "export", "--standalone"};
  t_.include_config.emplace();
  t_.include_config->file = "config/kit.json";
  fs::create_directories(run_home_ / "config");
  // No model is passed to `supply_now` below, so the selection comes from this file. Both entries
  // name the same provider, which must yield its variable once.
  std::ofstream(run_home_ / "config/kit.json")
      << R"({"model": "anthropic/claude-x", "small_model": "anthropic/haiku"})";
  // Only the first entry qualifies: the second is inactive, and the third belongs to a provider
  // the configuration does not select.
  exporter_.answer = Exported{true, R"([
    {"integrationID": "anthropic", "active": true, "value": {"type": "key", "key": "sk-ant"}},
    {"integrationID": "anthropic", "active": false, "value": {"type": "key", "key": "old"}},
    {"integrationID": "openai", "active": true, "value": {"type": "key", "key": "sk-oai"}}
  ])"};
  EXPECT_THAT(supply_now(), ElementsAre("ANTHROPIC_API_KEY"));
  ASSERT_EQ(exporter_.calls.size(), 1u);
  EXPECT_EQ(exporter_.calls[0].program, "kit-bin");
  EXPECT_EQ(exporter_.calls[0].args, (Strings{"auth", "export", "--standalone"}));
  EXPECT_EQ(exporter_.calls[0].timeout, std::chrono::seconds(30));
  EXPECT_EQ(exporter_.calls[0].limit, 8u * 1024 * 1024);
  EXPECT_EQ(invocation_.env.at("ANTHROPIC_API_KEY"), "sk-ant");
  EXPECT_FALSE(invocation_.env.contains("OPENAI_API_KEY"));

  // A failed export is logged and the run keeps the pass-through list.
  exporter_.answer = Exported{false, ""};
  // The first supply left the exported key here; without clearing it the last expectation could
  // not tell whether the failed export had set anything.
  invocation_.env.clear();
  CapturedLog log;
  EXPECT_THAT(supply_now(), ElementsAre("ANTHROPIC_API_KEY"));
  EXPECT_THAT(log.text(), HasSubstr("cannot export the runtime's saved API keys program=kit-bin"));
  EXPECT_FALSE(invocation_.env.contains("ANTHROPIC_API_KEY"));
}

// The export runs the program on the host: a program a task could have changed (in a workspace
// config.toml names, or in the program home) is not run, and the run goes on without keys.
TEST_F(RuntimeKeysTest, AProgramATaskCouldChangeExportsNothing) {
  t_.credentials_export = Strings{"auth", "export"};
  t_.include_config.emplace();
  t_.include_config->file = "kit.json";
  std::ofstream(run_home_ / "kit.json") << R"({"model": "anthropic/claude-x"})";
  const fs::path code = tmp_.path() / "code";
  fs::create_directories(home_);
  // Declares `code` as a workspace, which makes the first directory of the loop one that a run can
  // write; the second lies inside the program home.
  std::ofstream(home_ / "config.toml")
      << "[[workspace]]\nname = \"code\"\npath = \"" << code.string() << "\"\n";
  for (const fs::path& dir : {code, home_ / "bin"}) {
    SCOPED_TRACE(dir);
    fs::create_directories(dir);
    // An absolute path to a real script, with a fresh environment for each directory.
    invocation_ = Invocation{script(dir / "kit-bin", "echo '[]'\n").string(), {}, std::nullopt, {}};
    exporter_.calls.clear();
    CapturedLog log;
    // Refusing the export does not affect the pass-through list, which still follows the selected
    // provider.
    EXPECT_THAT(supply_now(), ElementsAre("ANTHROPIC_API_KEY"));
    EXPECT_THAT(exporter_.calls, IsEmpty());
    EXPECT_THAT(log.text(), HasSubstr("the runtime's saved API keys are not exported"));
    EXPECT_THAT(log.text(), HasSubstr("move the runtime out of"));
    EXPECT_FALSE(invocation_.env.contains("ANTHROPIC_API_KEY"));
  }
  // Installed elsewhere, it exports.
  invocation_ =
      Invocation{script(tmp_.path() / "kit-bin", "echo '[]'\n").string(), {}, std::nullopt, {}};
  // This copy lies beside the home and the workspace, not inside either. The scripted answer holds
  // no keys, so the recorded call is the evidence.
  supply_now();
  EXPECT_EQ(exporter_.calls.size(), 1u);
}

// The export runs as a real child: one that hangs is killed with its whole group at the time
// limit and the run goes on without keys.
TEST_F(RuntimeKeysTest, AnExportThatHangsIsKilledWithItsGroupAtTheTimeLimit) {
  t_.credentials_export = Strings{"auth", "export"};
  t_.include_config.emplace();
  t_.include_config->file = "kit.json";
  std::ofstream(run_home_ / "kit.json") << R"({"model": "anthropic/claude-x"})";
  const fs::path dir = tmp_.path();
  // The shell starts a background `sleep`, records both process ids and waits. Killing only the
  // shell would leave the `sleep` running, which the check of child.pid would reveal.
  invocation_.program =
      script(dir / "kit-export", "sleep 60 &\necho $! > '" + (dir / "child.pid").string() +
                                     "'\necho $$ > '" + (dir / "export.pid").string() + "'\nwait\n")
          .string();
  // Short enough to keep the test quick, yet the script must have written both pid files before it
  // ends.
  options_.export_timeout = std::chrono::milliseconds(300);
  HostExporter host;
  CapturedLog log;
  // Calls `supply` directly because `supply_now` is tied to the fake exporter.
  auto allowed = parlox_testkit::run_async(
      [&]() -> asio::awaitable<Strings> {
        co_return co_await supply(t_, home_, run_home_, invocation_, std::nullopt,
                                  Services{http_, host, blocking_.get_executor(), options_});
      },
      2);
  EXPECT_THAT(allowed, ElementsAre("ANTHROPIC_API_KEY"));
  EXPECT_THAT(log.text(), HasSubstr("cannot export the runtime's saved API keys program=" +
                                    invocation_.program));
  EXPECT_FALSE(invocation_.env.contains("ANTHROPIC_API_KEY"));
  for (const char* name : {"export.pid", "child.pid"}) {
    SCOPED_TRACE(name);
    const pid_t pid = parlox_testkit::read_pid(dir / name);
    // Stops here if the script did not get as far as recording a pid, so that no meaningless id is
    // probed.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(parlox_testkit::dead(pid));
  }
}

TEST(RuntimeKeysSelect, ProvidersOfTheModelAndTheSmallModel) {
  struct Case {
    std::string_view name;
    json config;
    std::optional<std::string> model;
    Strings want;
  };
  // A braced list of pairs that begin with a string becomes a JSON object, hence the explicit
  // `json::array()` in the last case. There the configuration contributes nothing, but the passed
  // model still selects "openai". When the passed model is "deepseek/chat", it replaces
  // "openai/gpt" and comes before the small model's provider.
  const Case cases[] = {
      {"model and small model of one provider",
       {{"model", "anthropic/claude-x"}, {"small_model", "anthropic/haiku"}},
       std::nullopt,
       {"anthropic"}},
      {"a model without a provider", {{"model", "local"}}, std::nullopt, {}},
      {"a provider with nothing after the slash", {{"model", "anthropic/"}}, std::nullopt, {}},
      {"a leading slash", {{"model", "/x"}}, std::nullopt, {}},
      {"the Agent's model wins; small_model still counts",
       {{"model", "openai/gpt"}, {"small_model", "anthropic/haiku"}},
       "deepseek/chat",
       {"deepseek", "anthropic"}},
      {"not an object", json::array(), "openai/gpt", {"openai"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selected_providers(c.config, c.model), c.want);
  }
}

TEST(RuntimeKeysSelect, ExportEntriesThatDoNotQualifyAddNothing) {
  const json catalog = json::parse(kCatalog);
  const Strings providers = {"anthropic", "lower"};
  const Strings allowed = {"ANTHROPIC_API_KEY", "lower_key"};
  struct Case {
    std::string_view name;
    std::string entry;
  };
  // Each entry breaks one condition and meets the others. "lower", for example, is a selected
  // provider with an allowed variable, so only the case of its name can exclude it.
  const Case cases[] = {
      {"inactive",
       R"({"integrationID":"anthropic","active":false,"value":{"type":"key","key":"k"}})"},
      {"another type",
       R"({"integrationID":"anthropic","active":true,"value":{"type":"oauth","key":"k"}})"},
      {"an unselected provider",
       R"({"integrationID":"openai","active":true,"value":{"type":"key","key":"k"}})"},
      {"a lower-case catalogue variable",
       R"({"integrationID":"lower","active":true,"value":{"type":"key","key":"k"}})"},
      {"an empty key",
       R"({"integrationID":"anthropic","active":true,"value":{"type":"key","key":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(keys_from("[" + c.entry + "]", catalog, providers, allowed), IsEmpty());
  }
  // The export must be an array at the top level; an object gives no keys.
  EXPECT_THAT(keys_from("{}", catalog, providers, allowed), IsEmpty());
  // The counterpart to the cases above: the same kind of entry with nothing wrong does produce its
  // key.
  EXPECT_EQ(
      keys_from(R"([{"integrationID":"anthropic","active":true,"value":{"type":"key","key":"k"}}])",
                catalog, providers, allowed),
      (std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", "k"}}));
  // The result follows the order of the providers, not of the allowed names, and a provider the
  // catalogue does not know is skipped.
  EXPECT_EQ(allowed_variables(catalog, {"openai", "anthropic", "none"},
                              {"ANTHROPIC_API_KEY", "OPENAI_API_KEY"}),
            (Strings{"OPENAI_API_KEY", "ANTHROPIC_API_KEY"}));
}

TEST(RuntimeKeysHostExporter, RunsTheProgramOnTheHostAndCutsItsOutput) {
  HostExporter exporter;
  auto run = [&](Strings args, std::size_t limit) {
    return parlox_testkit::run_async([&]() -> asio::awaitable<std::optional<Exported>> {
      co_return co_await exporter.run("/bin/sh", args, std::chrono::seconds(30), limit);
    });
  };
  // The program prints seven bytes and five are kept. Cutting the output does not turn a zero exit
  // into a failure.
  auto ok = run({"-c", "printf '[1,2,3]'"}, 5);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->output, "[1,2,");
  // A program that ran and failed gives a result with `success` false; one that could not be
  // started, as below, gives no result.
  auto failed = run({"-c", "exit 3"}, 100);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->success);
  auto missing = parlox_testkit::run_async([&]() -> asio::awaitable<std::optional<Exported>> {
    co_return co_await exporter.run("/nonexistent/kit", {}, std::chrono::seconds(30), 10);
  });
  EXPECT_FALSE(missing.has_value());
}

// The cut happens while the output is read: the program writes on past the limit and still
// runs to its end.
TEST(RuntimeKeysHostExporter, OutputPastEightMebibytesIsCutWhileTheExportRunsToItsEnd) {
  TempDir tmp;
  const fs::path done = tmp.path() / "done";
  const std::size_t limit = SupplyOptions{}.export_limit;
  // Ties the test to the amount written below: 9437184 bytes is 9 MiB, one more than the limit. A
  // default raised to that size would leave nothing to cut.
  ASSERT_EQ(limit, 8u * 1024 * 1024);
  HostExporter exporter;
  auto run = parlox_testkit::run_async(
      [&]() -> asio::awaitable<std::optional<Exported>> {
        // The shell creates `done` only after the pipeline has finished. If reading stopped at the
        // limit with the pipe left open, the writer would block and the time limit would end the
        // export first.
        co_return co_await exporter.run(
            "/bin/sh",
            {"-c", "head -c 9437184 /dev/zero | tr '\\0' a; : > '" + done.string() + "'"},
            SupplyOptions{}.export_timeout, limit);
      },
      2);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->output.size(), limit);
  // `tr` turned every zero byte into "a", so any other character would mean the kept part is not
  // what the program wrote.
  EXPECT_EQ(run->output.find_first_not_of('a'), std::string::npos);
  EXPECT_TRUE(fs::exists(done));
}

}  // namespace
}  // namespace parlox_client::runtime_keys
