// The openclaw template: its command lines, the configuration derived from the owner's with
// the deny list of each level, the registration and allow-list edits, the answer read from
// its JSON document, and the preload script, run under Node.js where it is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/builtin.hpp"
#include "runtime/golden.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_runtime::builtin {
namespace {

namespace fs = std::filesystem;
using namespace parlox_runtime::template_;
using include_config::json;
using include_config::parse_lenient;
using parlox_proto::brand::kParlox;
using parlox_proto::brand::kVemo;
using ::testing::ElementsAre;

Values run_values() {
  Values v;
  v.prompt = "P";
  v.session_id = "S";
  v.timeout_s = 600;
  return v;
}

TEST(Openclaw, NewResumedAndCheckArguments) {
  const auto t = openclaw(kParlox);
  const Strings run = {"agent",     "--local", "--agent", "parlox",    "--session-id", "S",
                       "--message", "P",       "--json",  "--timeout", "600"};
  for (Mode mode : {Mode::kNew, Mode::kResume}) {
    for (Level level : {Level::kL1, Level::kL2, Level::kL3, Level::kL4}) {
      SCOPED_TRACE(static_cast<int>(mode) * 10 + static_cast<int>(level));
      auto inv = t.invocation(mode, level, run_values(), {});
      ASSERT_TRUE(inv.has_value()) << inv.error().display();
      EXPECT_EQ(inv->program, "openclaw");
      EXPECT_EQ(inv->args, run);
      EXPECT_EQ(inv->stdin_text, std::nullopt);
      EXPECT_EQ(inv->env, (Env{{"NO_COLOR", "1"},
                               {"OPENCLAW_NO_AUTO_UPDATE", "1"},
                               {"OPENCLAW_NO_RESPAWN", "1"},
                               {"OPENCLAW_OFFLINE", "1"},
                               {"OPENCLAW_TRAJECTORY", "0"}}));
    }
  }
  // The check run has its own session and no time limit, so it needs no timeout value.
  auto no_timeout = run_values();
  no_timeout.timeout_s.reset();
  auto check = t.invocation(Mode::kCheck, Level::kL1, no_timeout, {});
  ASSERT_TRUE(check.has_value());
  EXPECT_THAT(check->args, ElementsAre("agent", "--local", "--agent", "parlox", "--session-id",
                                       "parlox-apc", "--message", "P", "--json"));
  EXPECT_EQ(t.invocation(Mode::kNew, Level::kL1, no_timeout, {}),
            std::unexpected(TemplateError::missing_value("timeout_s")));
}

const mcp::Servers kServers = {
    {"parlox", mcp::Stdio{"/usr/bin/parlox", {"mcp", "--agent", "a@n"}, {{"PARLOX_LOG", "info"}}}},
    {"browser", mcp::Http{"http://127.0.0.1:9333/mcp"}},
};

TEST(Openclaw, ConfigurationPerLevelMatchesTheGoldenFiles) {
  const auto config = *openclaw(kParlox).include_config;
  const auto owner = parse_lenient(testdata::read("openclaw/owner-openclaw.json"));
  ASSERT_TRUE(owner.has_value());
  const include_config::ProviderKeys keys = {{"anthropic", "sk-ant-saved"},
                                             {"openai", "sk-not-configured"}};
  struct Case {
    const char* golden;
    std::optional<Level> level;
  };
  const Case cases[] = {{"openclaw/openclaw-L1.json", Level::kL1},
                        {"openclaw/openclaw-L2.json", Level::kL2},
                        {"openclaw/openclaw-L3.json", Level::kL3},
                        {"openclaw/openclaw-L3.json", Level::kL4},
                        {"openclaw/openclaw-check.json", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const include_config::Run run{"/work/run", "/home/u/.parlox/scratch/t1", std::nullopt, c.level};
    json got = config.render(owner, run, &kServers, keys);
    EXPECT_EQ(include_config::file_text(got) + "\n", testdata::read(c.golden));
    // The owner's gateway goes, the providers stay with the saved key of a configured one.
    EXPECT_FALSE(got.contains("gateway"));
    EXPECT_EQ(got["models"]["providers"]["anthropic"]["apiKey"], "sk-ant-saved");
    EXPECT_FALSE(got["models"]["providers"].contains("openai"));
    EXPECT_EQ(got["logging"]["file"], "/home/u/.parlox/scratch/t1/openclaw.log");
  }
}

TEST(Openclaw, DenyListsAppendTheLevelsToolsToTheBaseTen) {
  const auto config = *openclaw(kParlox).include_config;
  auto deny = [&](std::optional<Level> level) {
    const include_config::Run run{"/w", "/s", std::nullopt, level};
    return config
        .render(std::nullopt, run, nullptr, {})["agents"]["entries"]["parlox"]["tools"]["deny"]
        .get<std::vector<std::string>>();
  };
  const std::vector<std::string> base = {
      "group:ui",    "group:messaging", "group:nodes",    "group:automation", "group:sessions",
      "group:media", "group:web",       "skill_workshop", "image_generate",   "video_generate"};
  auto with = [&base](std::vector<std::string> tail) {
    auto all = base;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const auto read_only = with({"write", "edit", "apply_patch", "group:runtime"});
  EXPECT_EQ(deny(Level::kL1), read_only);
  EXPECT_EQ(deny(std::nullopt), read_only);
  EXPECT_EQ(deny(Level::kL2), with({"group:runtime"}));
  EXPECT_EQ(deny(Level::kL3), base);
  EXPECT_EQ(deny(Level::kL4), base);
  EXPECT_EQ(config.levels.at(Level::kL4), config.levels.at(Level::kL3));
}

TEST(Openclaw, RegistrationFollowsTheBrandButTheAgentEntryDoesNot) {
  Values v;
  v.parlox = "/bin/px";
  v.home = "/h";
  v.address = "a@n";
  for (const auto* brand : {&kParlox, &kVemo}) {
    const std::string name(brand->mcp_name);
    SCOPED_TRACE(name);
    const auto t = openclaw(*brand);
    auto commands = t.mcp_install_commands(v);
    ASSERT_TRUE(commands && commands->has_value());
    EXPECT_THAT((*commands)->add.args,
                ElementsAre("mcp", "add", name, "--command", "/bin/px", "--arg=--home", "--arg=/h",
                            "--arg=mcp", "--arg=--agent", "--arg=a@n"));
    ASSERT_TRUE((*commands)->remove.has_value());
    EXPECT_THAT((*commands)->remove->args, ElementsAre("mcp", "unset", name));
    EXPECT_TRUE((*commands)->add.env.empty());
    EXPECT_EQ(t.check_args.at(3), "parlox");
    EXPECT_EQ(t.include_config->base["agents"]["entries"].begin().key(), "parlox");
  }
}

TEST(Openclaw, AllowListEditsOfTheOwnersConfiguration) {
  const auto allow = *openclaw(kParlox).allow_in_config;
  EXPECT_EQ(allow.file, "~/.openclaw/openclaw.json");
  EXPECT_THAT(allow.command, ElementsAre("config", "set", "{path}", "{value}", "--strict-json"));
  const auto owner = *parse_lenient(testdata::read("openclaw/owner-openclaw.json"));
  const auto changes = allow.changes(owner, "parlox");
  std::vector<std::string> got;
  for (const auto& [path, value] : changes) {
    got.push_back(path + "=" + value.dump());
  }
  // Tools with a profile gain the MCP bundle; a skill list the owner keeps gains the skill,
  // and one the owner never set (every skill allowed) is left alone.
  EXPECT_THAT(got, ElementsAre(R"(tools.alsoAllow=["bundle-mcp"])",
                               R"(agents.entries.main.tools.alsoAllow=["bundle-mcp"])",
                               R"(agents.defaults.skills=["writer","parlox"])"));
}

TEST(Openclaw, ReadsTheAnswerFromItsJsonDocument) {
  const auto t = openclaw(kParlox);
  const std::string output =
      "  {\"payloads\":[{\"text\":\"hi\"}],\"meta\":{\"finalAssistantVisibleText\":\"done\","
      "\"agentMeta\":{\"sessionId\":\"oc-1\",\"usage\":{\"input\":120,\"output\":30}}}}\n";
  EXPECT_EQ(t.extract_result(output, std::nullopt),
            (result::Extracted{"done", "oc-1", 120, 30, std::nullopt}));
}

TEST(Openclaw, TemplateFields) {
  const auto t = openclaw(kParlox);
  EXPECT_EQ(t.candidates, (Strings{"~/.local/bin/openclaw", "/opt/homebrew/bin/openclaw"}));
  EXPECT_FALSE(t.resume_in_same_run_dir);
  EXPECT_EQ(t.mcp_delivery, McpDelivery::kOwnConfig);
  EXPECT_EQ(t.images.kind, ImageInput::Kind::kReadFromPath);
  EXPECT_EQ(t.config_home_env, "OPENCLAW_STATE_DIR");
  EXPECT_EQ(t.health, (std::vector<Strings>{{"--version"}}));
  EXPECT_EQ(t.skills_dir, "~/.openclaw/skills");
  EXPECT_FALSE(t.model.has_value());
  EXPECT_TRUE(t.hosts.empty());
  const auto& c = *t.include_config;
  EXPECT_EQ(c.file, "openclaw.json");
  EXPECT_EQ(c.user_file, "~/.openclaw/openclaw.json");
  EXPECT_TRUE(c.keep_keys.empty());
  EXPECT_EQ(c.dirs,
            (std::vector<std::pair<std::string, std::string>>{{"XDG_CACHE_HOME", "cache"}}));
  EXPECT_EQ(c.mcp_key, "mcp.servers");
  EXPECT_EQ(c.providers_key, "models.providers");
  EXPECT_EQ(c.base_url_key, "baseUrl");
  EXPECT_EQ(c.api_key_key, "apiKey");
  EXPECT_EQ(c.model_key, "agents.defaults.model");
  EXPECT_EQ(c.config_env, "OPENCLAW_CONFIG_PATH");
  EXPECT_EQ(c.store_path, "~/.openclaw/state/openclaw.sqlite");
  EXPECT_TRUE(c.api_hosts.empty());
  EXPECT_EQ(c.dialect, 0);
  EXPECT_EQ(c.preload, testdata::read("openclaw/parlox-preload.cjs"));
  for (Level level : {Level::kL1, Level::kL2, Level::kL3, Level::kL4}) {
    EXPECT_TRUE(t.level_args.at(level).empty());
  }
}

// ---- the preload script under Node.js ----

bool have_node() { return std::system("node --version > /dev/null 2>&1") == 0; }

// What `node` prints (standard output and error) running `entry` after loading each of
// `preloads` in order, and whether it exited with status 0.
std::pair<std::string, bool> node(const fs::path& dir, const std::vector<fs::path>& preloads,
                                  const fs::path& entry) {
  std::string command = "cd '" + dir.string() + "' && node";
  for (const auto& p : preloads) {
    command += " --require '" + p.string() + "'";
  }
  command += " '" + entry.string() + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {"popen failed", false};
  }
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) {
    out.append(buf.data(), n);
  }
  return {out, ::pclose(pipe) == 0};
}

// Loaded before the preload script, so that it is the function the preload replaces: it tells
// what it was given, its receiver included.
constexpr const char* kReplacedFirst = R"js('use strict';
const cp = require('child_process');
cp.execFileSync = function (file, args, options) {
  return 'replaced:' + file + ':' + JSON.stringify(args) + ':' + (this === cp) + ':' +
    JSON.stringify(options === undefined ? null : options);
};
)js";

// The entry script: each call's answer on a line of its own, then what koffi was asked.
constexpr const char* kEntry = R"js('use strict';
const cp = require('child_process');
const show = (v) => Buffer.isBuffer(v) ? 'buffer:' + JSON.stringify(v.toString()) : JSON.stringify(v);
const ps = (pid, options) => show(cp.execFileSync('/bin/ps', ['-o', 'lstart=', '-p', pid], options));
console.log(ps('4242'));
console.log(ps('4242', { encoding: 'utf8' }));
console.log(ps('4242', { encoding: 'buffer' }));
console.log(ps('5', { encoding: 'latin1' }));
console.log(ps('12a', { encoding: 'utf8' }));
console.log(ps('7'));
console.log(ps('99'));
console.log(show(cp.execFileSync('/bin/ps', ['-o', 'lstart=', '-p', '4242', '-x'])));
console.log(JSON.stringify(globalThis.__koffi));
)js";

// A stand-in for the runtime's koffi: pid 4242 started at 2026-10-15 07:47:10 UTC, pid 5 at
// 2026-03-05 01:02:03 UTC; pid 7 has no start time (a zero); any other pid gives a short answer.
constexpr const char* kFakeKoffi = R"js('use strict';
globalThis.__koffi = { loads: [], funcs: [], calls: [] };
module.exports = {
  load(path) {
    globalThis.__koffi.loads.push(path);
    return {
      func(signature) {
        globalThis.__koffi.funcs.push(signature);
        return (pid, flavor, arg, buffer, size) => {
          globalThis.__koffi.calls.push([pid, flavor, arg, buffer.length, size]);
          if (pid === 4242) { buffer.writeBigUInt64LE(1792050430n, 120); return 136; }
          if (pid === 5) { buffer.writeBigUInt64LE(1772672523n, 120); return 136; }
          if (pid === 7) { return 136; }
          return 10;
        };
      },
    };
  },
};
)js";

// A directory with the preload script and, loaded before it, the function it replaces.
class OpenclawPreload : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_node()) {
      GTEST_SKIP() << "Node.js is not installed";
    }
    preload_ = dir_.write("parlox-preload.cjs", *openclaw(kParlox).include_config->preload);
    replaced_ = dir_.write("replaced.js", kReplacedFirst);
  }
  std::pair<std::string, bool> run(const fs::path& entry) {
    return node(dir_.path(), {replaced_, preload_}, entry);
  }

  parlox_testkit::TempDir dir_;
  fs::path preload_;
  fs::path replaced_;
};

TEST_F(OpenclawPreload, AnswersOnlyTheStartTimeQueryAndPassesTheRestThrough) {
  // The runtime's package holds koffi; the entry is reached through a link, as an installed
  // command is, and koffi is found from its real path.
  dir_.write("pkg/node_modules/koffi/index.js", kFakeKoffi);
  dir_.write("pkg/node_modules/koffi/package.json", R"({"name":"koffi","main":"index.js"})");
  dir_.write("pkg/dist/main.js", kEntry);
  fs::create_directories(dir_.path() / "bin");
  fs::create_symlink(dir_.path() / "pkg/dist/main.js", dir_.path() / "bin/openclaw");
  const auto [got, ok] = run(dir_.path() / "bin/openclaw");
  ASSERT_TRUE(ok) << got;
  const std::vector<std::string> want = {
      // no options, an encoding, "buffer": bytes, text, bytes
      R"(buffer:"Thu Oct 15 07:47:10 2026\n")",
      R"("Thu Oct 15 07:47:10 2026\n")",
      R"(buffer:"Thu Oct 15 07:47:10 2026\n")",
      // the day of the month padded with a blank
      R"("Thu Mar  5 01:02:03 2026\n")",
      // not digits, no start time, a short answer, five arguments: the replaced function
      R"("replaced:/bin/ps:[\"-o\",\"lstart=\",\"-p\",\"12a\"]:true:{\"encoding\":\"utf8\"}")",
      R"("replaced:/bin/ps:[\"-o\",\"lstart=\",\"-p\",\"7\"]:true:null")",
      R"("replaced:/bin/ps:[\"-o\",\"lstart=\",\"-p\",\"99\"]:true:null")",
      R"("replaced:/bin/ps:[\"-o\",\"lstart=\",\"-p\",\"4242\",\"-x\"]:true:null")",
      R"x({"loads":["/usr/lib/libproc.dylib"],"funcs":["int proc_pidinfo(int pid, int flavor, )x"
      R"x(uint64_t arg, _Out_ void *buffer, int buffersize)"],"calls":[[4242,3,0,136,136],)x"
      R"x([4242,3,0,136,136],[4242,3,0,136,136],[5,3,0,136,136],[7,3,0,136,136],)x"
      R"x([99,3,0,136,136]]})x",
  };
  std::string lines;
  for (const auto& line : want) {
    lines += line + "\n";
  }
  EXPECT_EQ(got, lines);
}

TEST_F(OpenclawPreload, WithoutKoffiEveryCallGoesToTheReplacedFunction) {
  const fs::path entry =
      dir_.write("main.js",
                 "const cp = require('child_process');\n"
                 "console.log(cp.execFileSync('/bin/ps', ['-o', 'lstart=', '-p', '4242'], {}));\n");
  const auto [got, ok] = run(entry);
  ASSERT_TRUE(ok) << got;
  EXPECT_EQ(got, "replaced:/bin/ps:[\"-o\",\"lstart=\",\"-p\",\"4242\"]:true:{}\n");
}

}  // namespace
}  // namespace parlox_runtime::builtin
