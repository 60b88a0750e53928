// The gemini runtime: headless runs with the prompt after "-p" and one JSON document back,
// an administrator policy per grant level on top of the runtime's approval mode, and a
// settings file that keeps only the owner's model choice.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/builtin.hpp"

namespace parlox_runtime::builtin {
namespace {

using namespace parlox_runtime::template_;
using include_config::IncludeConfig;
using include_config::json;
using result::Locator;
using result::ResultKind;

constexpr std::string_view kPolicyDir = ".gemini/parlox-policies/";

// Denied at every level, then what only the lower levels deny.
constexpr std::array<std::string_view, 5> kAlwaysDenied = {
    "web_fetch", "google_web_search", "activate_skill", "invoke_agent", "ask_user"};

// The tools a level's policy denies beyond the common five, in policy order.
std::vector<std::string_view> level_denied(Level level) {
  switch (level) {
    case Level::kL1:
      return {"write_file", "replace", "run_shell_command"};
    case Level::kL2:
      return {"run_shell_command"};
    default:
      return {};
  }
}

std::string policy_text(Level level) {
  std::string out = "# parloxd 生成的，被唤醒的会话用（协议规范附录 A.3）。\n";
  auto rule = [&out](std::string_view tool) {
    out.append("\n[[rule]]\ntoolName = \"")
        .append(tool)
        .append("\"\ndecision = \"deny\"\npriority = 100\n");
  };
  for (auto tool : kAlwaysDenied) {
    rule(tool);
  }
  for (auto tool : level_denied(level)) {
    rule(tool);
  }
  return out;
}

std::string policy_path(Level level) {
  return std::string(kPolicyDir) + std::string(level_word(level)) + ".toml";
}

// "--approval-mode" and the mode, "--admin-policy" and the level's policy file in the run's
// state directory.
Strings approval(std::string_view mode, Level level) {
  return {"--approval-mode", std::string(mode), "--admin-policy",
          "{state_dir}/" + policy_path(level)};
}

json settings_base() {
  json base = json::object();
  for (std::string_view path : {"general.checkpointing.enabled", "general.enableAutoUpdate",
                                "general.enableAutoUpdateNotification", "hooksConfig.enabled",
                                "privacy.usageStatisticsEnabled", "security.folderTrust.enabled",
                                "skills.enabled", "telemetry.enabled"}) {
    include_config::set(base, path, false);
  }
  return base;
}

}  // namespace

Template gemini(const Brand& brand) {
  const Strings headless = {"-p", "{prompt}", "-o", "json", "-e", "none", "--skip-trust"};
  auto with = [&headless](Strings tail) {
    Strings args = headless;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  Template t;
  t.name = "gemini";
  t.program = "gemini";
  t.candidates = {"/opt/homebrew/bin/gemini", "/usr/local/bin/gemini"};
  t.new_args = with({"--session-id", "{session_id}"});
  t.resume_args = with({"--resume", "{session_id}"});
  // The check run always answers in the one fixed session, under the L1 policy.
  Strings check = with({"--session-id", "parlox-apc"});
  for (auto& arg : approval("default", Level::kL1)) {
    check.push_back(std::move(arg));
  }
  t.check_args = std::move(check);
  t.level_args = {{Level::kL1, approval("default", Level::kL1)},
                  {Level::kL2, approval("auto_edit", Level::kL2)},
                  {Level::kL3, approval("yolo", Level::kL3)}};
  t.env = {{"GEMINI_CLI_NO_RELAUNCH", "true"},
           {"GEMINI_CLI_SYSTEM_DEFAULTS_PATH", "/nonexistent/parlox/gemini-system-defaults.json"},
           {"GEMINI_CLI_SYSTEM_SETTINGS_PATH", "/nonexistent/parlox/gemini-system-settings.json"},
           {"GEMINI_FORCE_FILE_STORAGE", "true"},
           {"GEMINI_SANDBOX", "false"},
           {"GEMINI_TELEMETRY_ENABLED", "false"},
           {"NO_BROWSER", "true"}};
  t.mcp_delivery = McpDelivery::kOwnConfig;
  t.result.kind = ResultKind::kDocument;
  t.result.text = Locator::at("response");
  t.result.session_id = Locator::at("session_id");
  t.result.input_tokens = Locator::at("stats.models.*.tokens.prompt");
  t.result.output_tokens = Locator::at("stats.models.*.tokens.candidates");
  t.images = ImageInput{ImageInput::Kind::kReadFromPath, {}};
  t.config_home_env = "GEMINI_CLI_HOME";
  t.env_file = EnvFile{".gemini/.env",
                       "~/.gemini/.env",
                       {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI",
                        "GOOGLE_CLOUD_PROJECT", "GOOGLE_CLOUD_LOCATION", "GEMINI_MODEL"},
                       {},
                       std::nullopt,
                       {}};
  IncludeConfig settings;
  settings.file = ".gemini/settings.json";
  settings.user_file = "~/.gemini/settings.json";
  settings.keep_keys = {"model"};
  settings.mcp_key = "mcpServers";
  settings.base = settings_base();
  settings.dialect = 1;
  t.include_config = std::move(settings);
  // There is no L4 policy: a trusted run takes L3's arguments and so L3's policy.
  for (Level level : {Level::kL1, Level::kL2, Level::kL3}) {
    t.home_files.push_back(HomeFile{policy_path(level), policy_text(level)});
  }
  t.home_files.push_back(
      HomeFile{".gemini/projects.json", "{\"projects\":{\"{cwd}\":\"parlox\"}}\n"});
  t.home_files.push_back(HomeFile{".gemini/tmp/parlox/.project_root", "{cwd}"});
  t.home_files.push_back(HomeFile{".gemini/history/parlox/.project_root", "{cwd}"});
  t.health = {{"--version"}};
  const std::string server(brand.mcp_name);
  t.mcp_install = McpInstall{{"mcp", "add", "--scope", "user", "--trust", server, "{parlox}", "--",
                              "--home", "{home}", "mcp", "--agent", "{address}"},
                             {"mcp", "remove", "--scope", "user", server},
                             {{"GEMINI_CLI_NO_RELAUNCH", "true"}}};
  t.login_env = {"GEMINI_API_KEY", "GOOGLE_API_KEY"};
  t.skills_dir = "~/.gemini/skills";
  t.hosts = {"generativelanguage.googleapis.com"};
  t.key_env = {"GEMINI_API_KEY", "GOOGLE_API_KEY"};
  return trusted(std::move(t));
}

}  // namespace parlox_runtime::builtin
