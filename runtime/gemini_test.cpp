// The gemini template: policy files, generated home files, the settings file derived from the
// owner's, the environment file, registration and the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/builtin.hpp"
#include "runtime/golden.hpp"
#include "runtime/run_home.hpp"

namespace parlox_runtime::builtin {
namespace {

using namespace parlox_runtime::template_;
using include_config::json;
using include_config::parse_lenient;
using parlox_proto::brand::kParlox;
using parlox_proto::brand::kVemo;
using ::testing::ElementsAre;

// Finds a generated file by its exact path, or gives nullptr. The pointer leads into the
// template's own list, so the template must outlive it; callers keep it in a local variable rather
// than passing a temporary.
const HomeFile* home_file(const Template& t, std::string_view path) {
  for (const auto& f : t.home_files) {
    if (f.path == path) {
      return &f;
    }
  }
  return nullptr;
}

// Compares each policy with a stored file byte for byte, so a change in wording, rule order or
// spacing also needs a new stored file.
TEST(Gemini, PolicyFilesPerLevelAndNoneForL4) {
  const auto t = gemini(kParlox);
  for (const char* level : {"L1", "L2", "L3"}) {
    SCOPED_TRACE(level);
    const auto* f = home_file(t, std::string(".gemini/parlox-policies/") + level + ".toml");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->content, testdata::read(std::string("gemini/") + level + ".toml"));
  }
  EXPECT_EQ(home_file(t, ".gemini/parlox-policies/L4.toml"), nullptr);
  // Three policies plus projects.json and two .project_root files. The count catches a file added
  // without a test.
  EXPECT_EQ(t.home_files.size(), 6u);
}

// The run directory is filled in when a file is written, not when the template is built. The
// sample path contains quotes because they show whether escaping was applied.
TEST(Gemini, ProjectFilesNameTheRunDirectory) {
  const auto t = gemini(kParlox);
  const auto* projects = home_file(t, ".gemini/projects.json");
  ASSERT_NE(projects, nullptr);
  // Measured before filling in: the length includes the seven characters "{cwd}" with its quotes,
  // and the final newline.
  EXPECT_EQ(projects->content.size(), 32u);
  // In the JSON file the directory is escaped; elsewhere it is written as it is.
  EXPECT_EQ(run_home::home_file_content(*projects, "/work/run \"q\""),
            testdata::read("gemini/projects.json"));
  for (const char* path :
       {".gemini/tmp/parlox/.project_root", ".gemini/history/parlox/.project_root"}) {
    SCOPED_TRACE(path);
    const auto* f = home_file(t, path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(run_home::home_file_content(*f, "/work/run \"q\""), "/work/run \"q\"");
  }
}

// One server of each transport, a started program and an HTTP address, so the stored settings
// cover both forms.
const mcp::Servers kServers = {
    {"parlox", mcp::Stdio{"/usr/bin/parlox", {"mcp", "--agent", "a@n"}, {}}},
    {"web", mcp::Http{"http://127.0.0.1:9/mcp"}},
};

// Renders the settings for an L2 run from a sample owner's file and compares the whole text, so an
// owner's key that slipped through would show up as a difference.
TEST(Gemini, SettingsKeepTheOwnersModelOnly) {
  const auto config = *gemini(kParlox).include_config;
  const auto owner = parse_lenient(testdata::read("gemini/owner-settings.json"));
  // Without this a sample that failed to parse would go on into render, which accepts a failed
  // parse, and owner is dereferenced further down.
  ASSERT_TRUE(owner.has_value());
  const include_config::Run run{"/work/run", "/s", std::nullopt, Level::kL2};
  // The rendered text has no final newline while the stored file ends with one, hence the
  // addition.
  EXPECT_EQ(
      include_config::file_text(config.render(owner, run, &kServers, {{"google", "k"}})) + "\n",
      testdata::read("gemini/settings-L2.json"));
  // Gemini takes no provider host from its settings: its API host is in the template.
  EXPECT_TRUE(config.model_hosts(*owner, "google/gemini-2.5-pro").empty());
  EXPECT_THAT(gemini(kParlox).hosts, ElementsAre("generativelanguage.googleapis.com"));
}

// An owner's file that cannot be read must not stop a run: render takes the failed parse and gives
// the system's settings without the owner's model.
TEST(Gemini, BrokenOwnerSettingsGiveTheSystemsAlone) {
  const auto config = *gemini(kParlox).include_config;
  // The last field, the level, is empty here, unlike the L2 run above.
  const include_config::Run check{"/w", "/s", std::nullopt, std::nullopt};
  // An unclosed comment, a missing value, text that is not JSON, an empty file, and bytes that are
  // not valid UTF-8. Lenient parsing accepts none of them.
  const std::string broken[] = {
      "{\"model\": {\"name\": \"x\"} /* never closed",
      "{\"model\": ",
      "model: x\n",
      "",
      "\xff\xfe{}",
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    const auto owner = parse_lenient(text);
    EXPECT_FALSE(owner.has_value());
    // Every broken input is compared with the same stored file, so the result cannot depend on how
    // the parse failed. No servers are passed, so none are written.
    EXPECT_EQ(include_config::file_text(config.render(owner, check, nullptr, {})) + "\n",
              testdata::read("gemini/settings-system.json"));
  }
}

// Lines are kept or dropped whole, in the owner's order. The comment and OPENAI_API_KEY go, while
// "export " and the spaces around "=" in the GEMINI_MODEL line stay as written.
TEST(Gemini, EnvironmentFileTakesTheListedVariables) {
  const auto t = gemini(kParlox);
  ASSERT_TRUE(t.env_file.has_value());
  EXPECT_EQ(t.env_file->file, ".gemini/.env");
  EXPECT_EQ(t.env_file->user_file, "~/.gemini/.env");
  const std::string owner =
      "GEMINI_API_KEY=g\n# comment\nexport GOOGLE_CLOUD_PROJECT=p\nOPENAI_API_KEY=o\n"
      "GEMINI_MODEL = gemini-2.5-pro\nGOOGLE_CLOUD_LOCATION=us\n";
  EXPECT_EQ(run_home::derived_env(*t.env_file, owner, ""),
            "GEMINI_API_KEY=g\nexport GOOGLE_CLOUD_PROJECT=p\nGEMINI_MODEL = gemini-2.5-pro\n"
            "GOOGLE_CLOUD_LOCATION=us\n");
}

// Checks both the commands and that the brand reaches nothing else in the template.
TEST(Gemini, RegistrationFollowsTheBrandOnly) {
  Values v;
  v.parlox = "/bin/px";
  v.home = "/h";
  v.address = "a@n";
  for (const auto* brand : {&kParlox, &kVemo}) {
    const std::string name(brand->mcp_name);
    SCOPED_TRACE(name);
    const auto t = gemini(*brand);
    auto commands = t.mcp_install_commands(v);
    // Both layers are tested: that gemini registers by command, and that the three values above
    // were enough to fill it in.
    ASSERT_TRUE(commands && commands->has_value());
    EXPECT_THAT((*commands)->add.args,
                ElementsAre("mcp", "add", "--scope", "user", "--trust", name, "/bin/px", "--",
                            "--home", "/h", "mcp", "--agent", "a@n"));
    ASSERT_TRUE((*commands)->remove.has_value());
    EXPECT_THAT((*commands)->remove->args, ElementsAre("mcp", "remove", "--scope", "user", name));
    EXPECT_EQ((*commands)->add.env, (Env{{"GEMINI_CLI_NO_RELAUNCH", "true"}}));
    // Everything else, "parlox" in paths and the check session included, stays.
    auto other = t;
    // Puts the first brand's registration into the copy and then compares whole templates. Any
    // other field that came to depend on the brand would break the equality without being listed
    // here.
    other.mcp_install = gemini(kParlox).mcp_install;
    EXPECT_EQ(other, gemini(kParlox));
  }
}

// Token counts are summed over all models in the document: 100 + 20 gives 120 for the prompt and 7
// + 3 gives 10 for the answer. Gemini's template locates no turn count, so that field is empty.
TEST(Gemini, ReadsTheAnswerDocument) {
  const auto t = gemini(kParlox);
  const std::string output = R"(
    {"session_id": "g1", "response": "done",
     "stats": {"models": {"gemini-2.5-pro": {"tokens": {"prompt": 100, "candidates": 7}},
                          "gemini-2.5-flash": {"tokens": {"prompt": 20, "candidates": 3}}}}}
  )";
  EXPECT_EQ(t.extract_result(output, std::nullopt),
            (result::Extracted{"done", "g1", 120, 10, std::nullopt}));
  // Output that is not a JSON document gives an empty result, not the error text as an answer.
  EXPECT_EQ(t.extract_result("Error: quota exceeded", std::nullopt), result::Extracted{});
}

TEST(Gemini, TemplateFields) {
  const auto t = gemini(kParlox);
  EXPECT_EQ(t.config_home_env, "GEMINI_CLI_HOME");
  EXPECT_EQ(t.mcp_delivery, McpDelivery::kOwnConfig);
  EXPECT_EQ(t.images.kind, ImageInput::Kind::kReadFromPath);
  EXPECT_THAT(t.login_env, ElementsAre("GEMINI_API_KEY", "GOOGLE_API_KEY"));
  // The variables that count as a login and those that carry a key must stay the same list.
  EXPECT_EQ(t.key_env, t.login_env);
  EXPECT_EQ(t.skills_dir, "~/.gemini/skills");
  EXPECT_THAT(t.candidates, ElementsAre("/opt/homebrew/bin/gemini", "/usr/local/bin/gemini"));
  EXPECT_EQ(t.health, (std::vector<Strings>{{"--version"}}));
  EXPECT_FALSE(t.needs_local_port());
  EXPECT_FALSE(t.server.has_value());
  const auto& c = *t.include_config;
  EXPECT_THAT(c.keep_keys, ElementsAre("model"));
  // Neither check runs nor levels add anything to the settings file. Gemini's levels differ
  // through the approval mode and policy file in the arguments instead.
  EXPECT_EQ(c.check, json::object());
  EXPECT_TRUE(c.levels.empty());
  EXPECT_EQ(c.dialect, 1);
}

}  // namespace
}  // namespace parlox_runtime::builtin
