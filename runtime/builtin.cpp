#include "runtime/builtin.hpp"

#include <string>
#include <utility>

namespace parlox_runtime::builtin {
namespace {

using namespace parlox_runtime::template_;
using result::Locator;
using result::ResultKind;
using result::ResultSpec;

Strings strings(std::initializer_list<std::string_view> words) {
  return Strings(words.begin(), words.end());
}

// The codebuddy level rule: its tool list with the two tools codebuddy needs to find and run
// deferred tools, the disallowed tools when there are any, and "-y" to skip confirmations.
Strings codebuddy_rule(std::string_view allowed, std::string_view disallowed) {
  Strings args{"--tools", std::string(allowed) + ",ToolSearch,DeferExecuteTool"};
  if (!disallowed.empty()) {
    args.emplace_back("--disallowedTools");
    args.emplace_back(disallowed);
  }
  args.emplace_back("-y");
  return args;
}

McpInstall claude_style_install(const Brand& brand) {
  const std::string_view name = brand.mcp_name;
  return McpInstall{mcp_add({"mcp", "add", "--scope", "user", name}),
                    strings({"mcp", "remove", "--scope", "user", name}),
                    {}};
}

// A codex-derived runtime: same data, another name, no program of its own, one level.
Template derived_from_codex(std::string_view name, Level level, const Brand& brand) {
  Template t = codex(brand);
  t.name = std::string(name);
  t.program = "vemod-internal-" + std::string(name);
  t.candidates.clear();
  t.config_home_env.reset();
  t.seeds.clear();
  t.level_args = {{level, {}}};
  return t;
}

#if defined(__linux__)
// claude's user settings in the private home: absolute paths start with "//" in its rules.
constexpr const char* kClaudeLoginDenied =
    R"json({"permissions":{"deny":["Read(/{home}/.credentials.json)",)json"
    R"json("Edit(/{home}/.credentials.json)","Edit(/{home}/settings.json)"]}})json"
    "\n";
#endif

// Where macOS keeps claude's login in the Keychain, Linux keeps it in a file of its home: that
// file is lent to each run's private home and a renewal made during the run is written back.
Template claude(const Brand& brand) {
  Template t = claude_like("claude", "claude", "~/.claude", brand);
#if defined(__linux__)
  // claude's login file names no account: a renewal is its OAuth tokens and their expiry.
  t.seeds = {Seed{"~/.claude/.credentials.json", ".credentials.json", true,
                  Renewal{{"/claudeAiOauth/accessToken", "/claudeAiOauth/refreshToken",
                           "/claudeAiOauth/expiresAt"},
                          {}}}};
  // The run is lent that login: claude's own file tools are denied the copy (Read rules hold
  // for Grep and Glob too, Edit rules for Write), and the settings that deny it.
  t.home_files = {HomeFile{"settings.json", kClaudeLoginDenied}};
#endif
  return t;
}

}  // namespace

Strings mcp_add(std::vector<std::string_view> words) {
  Strings args(words.begin(), words.end());
  for (std::string_view w : {"--", "{parlox}", "--home", "{home}", "mcp", "--agent", "{address}"}) {
    args.emplace_back(w);
  }
  return args;
}

Template trusted(Template t) {
  if (auto l3 = t.level_args.find(Level::kL3); l3 != t.level_args.end()) {
    t.level_args[Level::kL4] = l3->second;
  }
  if (t.include_config) {
    auto& levels = t.include_config->levels;
    if (auto l3 = levels.find(Level::kL3); l3 != levels.end()) {
      levels[Level::kL4] = l3->second;
    }
  }
  return t;
}

Template claude_like(std::string_view name, std::string_view program, std::string_view home_hint,
                     const Brand& brand) {
  Template t;
  t.name = std::string(name);
  t.program = std::string(program);
  t.new_args = strings({"-p", "{prompt}", "--output-format", "json", "--max-turns", "{max_turns}",
                        "--mcp-config", "{mcp_config}", "--strict-mcp-config"});
  t.resume_args = strings({"-p", "{prompt}", "--output-format", "json", "--resume", "{session_id}",
                           "--mcp-config", "{mcp_config}", "--strict-mcp-config"});
  t.check_args =
      strings({"-p", "{prompt}", "--output-format", "json", "--max-turns", "1", "--tools", ""});
  t.level_args = {
      {Level::kL1,
       strings({"--permission-mode", "default", "--allowedTools", "Read,Grep,Glob{mcp_tools}"})},
      {Level::kL2, strings({"--permission-mode", "acceptEdits", "--allowedTools",
                            "Read,Grep,Glob,Edit,Write{mcp_tools}", "--disallowedTools", "Bash"})},
      {Level::kL3, strings({"--permission-mode", "acceptEdits", "--allowedTools",
                            "Read,Grep,Glob,Edit,Write,Bash{mcp_tools}"})},
  };
  t.mcp_delivery = McpDelivery::kConfigFile;
  t.mcp_tool_pattern = "mcp__{server}";
  t.result = ResultSpec{Locator::at("result"),
                        Locator::at("session_id"),
                        Locator::at("usage.input_tokens"),
                        Locator::at("usage.output_tokens"),
                        Locator::at("num_turns"),
                        ResultKind::kDocument};
  // An error result (an expired login, a refused request) still exits 0.
  t.result.error = Locator::at("is_error");
  // An error result may carry no text; its subtype ("error_max_turns") still says what happened.
  t.result.status = Locator::at("subtype");
  t.images = ImageInput{ImageInput::Kind::kReadFromPath, {}};
  t.config_home_env = "CLAUDE_CONFIG_DIR";
  t.health = {{"--version"}};
  t.mcp_install = claude_style_install(brand);
  t.skills_dir = std::string(home_hint) + "/skills";
  t.model = ModelSpec{{"--model", "{model}"}, "model", {}, std::nullopt};
  t.hosts = {"api.anthropic.com", "platform.claude.com"};
  t.key_env = {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"};
  return trusted(std::move(t));
}

Template codebuddy(const Brand& brand) {
  Template t = claude_like("codebuddy", "codebuddy", "~/.codebuddy", brand);
  t.new_args = strings({"-p", "{prompt}", "--output-format", "json", "--mcp-config", "{mcp_config}",
                        "--strict-mcp-config"});
  t.resume_args = strings({"-p", "{prompt}", "--output-format", "json", "-r", "{session_id}",
                           "--mcp-config", "{mcp_config}", "--strict-mcp-config"});
  t.check_args = strings({"-p", "{prompt}", "--output-format", "json", "--tools", ""});
  t.level_args = {
      {Level::kL1, codebuddy_rule("Read,Grep,Glob", "Bash,Edit,Write")},
      {Level::kL2, codebuddy_rule("Read,Grep,Glob,Edit,Write", "Bash")},
      {Level::kL3, codebuddy_rule("Read,Grep,Glob,Edit,Write,Bash", "")},
  };
  t.mcp_tool_pattern.reset();
  t.mcp_install->env = {{"CODEBUDDY_CREDENTIALS_IN_MEMORY", "1"},
                        {"CODEBUDDY_FORCE_HEADLESS_BUNDLE", "1"}};
  t.hosts = {"copilot.tencent.com", "www.codebuddy.cn"};
  t.config_home_env = "CODEBUDDY_CONFIG_DIR";
  t.auth_dirs = {"~/Library/Application Support/CodeBuddyExtension/Data/Public/auth"};
  t.key_env = {"CODEBUDDY_API_KEY"};
  t.env = {{"CODEBUDDY_INTERNET_ENVIRONMENT", "internal"}, {"SERVER__PORT", "{local_port}"}};
  return trusted(std::move(t));
}

Template workbuddy(const Brand& brand) {
  Template t = codebuddy(brand);
  t.name = "workbuddy";
  t.skills_dir = "~/.workbuddy/skills";
  t.mcp_install.reset();
  t.mcp_install_file = McpInstallFile{"~/.workbuddy/mcp.json", "mcpServers"};
  t.plugin_install.reset();
  t.auth_dirs.clear();
  t.env["CODEBUDDY_CREDENTIALS_IN_MEMORY"] = "1";
  t.login_env = {"CODEBUDDY_API_KEY"};
  return t;
}

Template codex(const Brand& brand) {
  Template t;
  t.name = "codex";
  t.program = "codex";
  t.candidates = {"/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex"};
  t.new_args = strings({"exec", "--json", "--skip-git-repo-check", "--ignore-user-config",
                        "--dangerously-bypass-approvals-and-sandbox", "-C", "{workspace}", "-o",
                        "{result_file}", "{prompt}"});
  t.resume_args = strings({"exec", "resume", "{session_id}", "--json", "--skip-git-repo-check",
                           "--ignore-user-config", "--dangerously-bypass-approvals-and-sandbox",
                           "-o", "{result_file}", "{prompt}"});
  t.check_args =
      strings({"exec", "--json", "--skip-git-repo-check", "--ignore-user-config", "--sandbox",
               "read-only", "-C", "{scratch}", "-o", "{result_file}", "{prompt}"});
  // codex syncs its curated plugins from GitHub on start; a run has no use for them and may
  // not reach GitHub, so every run would leave refused connections in the log.
  const Strings no_plugins = strings({"-c", "features.plugins=false"});
  t.level_args = {{Level::kL1, no_plugins}, {Level::kL3, no_plugins}, {Level::kL4, no_plugins}};
  t.mcp_delivery = McpDelivery::kOverrides;
  t.result.kind = ResultKind::kLinesAndFile;
  t.result.session_id = Locator::in_event("type", "thread.started", "thread_id");
  t.result.input_tokens = Locator::in_event("type", "turn.completed", "usage.input_tokens");
  t.result.output_tokens = Locator::in_event("type", "turn.completed", "usage.output_tokens");
  // Why a turn failed is in the event stream; standard error may hold nothing of it.
  t.result.error = Locator::in_event("type", "turn.failed", "error.message");
  t.images = ImageInput{ImageInput::Kind::kArgument, "-i"};
  t.config_home_env = "CODEX_HOME";
  // A ChatGPT login renews its tokens and the time of the renewal, for one account; an API-key
  // login (tokens null) has no renewal.
  t.seeds = {Seed{"~/.codex/auth.json", "auth.json", true,
                  Renewal{{"/tokens/id_token", "/tokens/access_token", "/tokens/refresh_token",
                           "/last_refresh"},
                          {"/tokens/account_id"}}}};
  t.health = {{"--version"}, {"login", "status"}};
  t.mcp_install = McpInstall{mcp_add({"mcp", "add", brand.mcp_name}), {}, {}};
  t.skills_dir = "~/.codex/skills";
  t.model = ModelSpec{{"-m", "{model}"},
                      "model",
                      {{"model_reasoning_effort", {"-c", "model_reasoning_effort=\"{value}\""}},
                       {"service_tier", {"-c", "service_tier=\"{value}\""}}},
                      "~/.codex/config.toml"};
  t.hosts = {"api.openai.com", "chatgpt.com", "auth.openai.com"};
  t.key_env = {"OPENAI_API_KEY", "CODEX_API_KEY"};
  return trusted(std::move(t));
}

std::optional<Template> template_(std::string_view name, const Brand& brand) {
  using Builder = Template (*)(const Brand&);
  static constexpr std::pair<std::string_view, Builder> kCatalogue[] = {
      {"claude", claude},
      {"codex", codex},
      {"gemini", gemini},
      {"hermes", [](const Brand&) { return hermes(); }},
      {"opencode", opencode},
      {"openclaw", openclaw},
      {"codebuddy", codebuddy},
      {"workbuddy", workbuddy},
      {"vexo-bot", [](const Brand& b) { return derived_from_codex("vexo-bot", Level::kL4, b); }},
      {"metered-api",
       [](const Brand& b) { return derived_from_codex("metered-api", Level::kL1, b); }},
  };
  for (const auto& [key, build] : kCatalogue) {
    if (key == name) {
      return build(brand);
    }
  }
  return std::nullopt;
}

std::optional<Template> template_(std::string_view name) {
  return template_(name, parlox_proto::brand::current());
}

}  // namespace parlox_runtime::builtin
