// The hermes runtime: runs stream JSON events, tools come in named toolsets (each MCP server
// one more), a gateway process runs beside every run on its own loopback port, and the
// private home gets the model sections of the owner's YAML configuration and only the
// provider variables of the owner's dotenv file.
#include <string>
#include <utility>

#include "runtime/builtin.hpp"

namespace parlox_runtime::builtin {
namespace {

using namespace parlox_runtime::template_;
using result::Locator;
using result::ResultKind;

// "-t" and the toolsets followed by the run's MCP servers.
Strings toolsets(std::string_view names) { return {"-t", std::string(names) + "{mcp_tools}"}; }

}  // namespace

std::map<std::string, Strings> hermes_provider_vars() {
  return {
      {"*", {"{PROVIDER}_API_KEY", "{PROVIDER}_BASE_URL"}},
      {"alibaba", {"DASHSCOPE_API_KEY", "DASHSCOPE_BASE_URL"}},
      {"alibaba-coding-plan",
       {"ALIBABA_CODING_PLAN_API_KEY", "DASHSCOPE_API_KEY", "ALIBABA_CODING_PLAN_BASE_URL"}},
      {"anthropic",
       {"ANTHROPIC_API_KEY", "ANTHROPIC_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_BASE_URL"}},
      {"arcee", {"ARCEEAI_API_KEY", "ARCEE_BASE_URL"}},
      {"copilot", {"COPILOT_GITHUB_TOKEN", "COPILOT_API_BASE_URL"}},
      {"custom", {"OPENAI_API_KEY", "OPENAI_BASE_URL"}},
      {"gemini", {"GOOGLE_API_KEY", "GEMINI_API_KEY", "GEMINI_BASE_URL"}},
      {"huggingface", {"HF_TOKEN", "HF_BASE_URL"}},
      {"kimi-coding", {"KIMI_API_KEY", "KIMI_CODING_API_KEY", "KIMI_BASE_URL"}},
      {"kimi-coding-cn", {"KIMI_CN_API_KEY"}},
      {"lmstudio", {"LM_API_KEY", "LM_BASE_URL"}},
      {"ollama-cloud", {"OLLAMA_API_KEY", "OLLAMA_BASE_URL"}},
      {"openai", {"OPENAI_API_KEY", "OPENAI_BASE_URL"}},
      {"openai-api", {"OPENAI_API_KEY", "OPENAI_BASE_URL"}},
      {"tencent-tokenhub", {"TOKENHUB_API_KEY", "TOKENHUB_BASE_URL"}},
      {"tencent-tokenplan", {"TOKENPLAN_API_KEY", "TOKENPLAN_BASE_URL"}},
      {"zai", {"GLM_API_KEY", "ZAI_API_KEY", "Z_AI_API_KEY", "GLM_BASE_URL"}},
  };
}

Template hermes() {
  const Strings chat = {"chat",     "-q",          "{prompt}", "-Q",
                        "--format", "stream-json", "--source", "tool"};
  auto with = [&chat](Strings tail) {
    Strings args = chat;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  Template t;
  t.name = "hermes";
  t.program = "hermes";
  t.candidates = {"~/.local/bin/hermes"};
  t.new_args = with({"--max-turns", "{max_turns}"});
  t.resume_args = with({"--max-turns", "{max_turns}", "--resume", "{session_id}"});
  t.check_args = with({"-t", "todo"});
  Strings l3 = toolsets("file,terminal");
  l3.emplace_back("--yolo");
  t.level_args = {{Level::kL1, toolsets("file")}, {Level::kL2, toolsets("file")}, {Level::kL3, l3}};
  t.server = ServerSpec{{"gateway", "run", "--external-supervisor"}};
  // The gateway's port: every invocation, the run's and the gateway's, needs a loopback port.
  t.env = {{"HERMES_DISABLE_LAZY_INSTALLS", "1"}, {"VEMO_HERMES_PORT", "{local_port}"}};
  t.mcp_delivery = McpDelivery::kOwnConfig;
  t.mcp_tool_pattern = "{server}";
  t.result.kind = ResultKind::kLines;
  t.result.text = Locator::in_event("type", "result", "text");
  t.result.session_id = Locator::in_event("type", "result", "session_id");
  t.result.input_tokens = Locator::in_event("type", "result", "tokens.input");
  t.result.output_tokens = Locator::in_event("type", "result", "tokens.output");
  t.images = ImageInput{ImageInput::Kind::kNotSupported, {}};
  t.config_home_env = "HERMES_HOME";
  // Each provider's OAuth login renews its tokens and their times (a codex login inside names
  // its account); keys, the active provider and the way of login are never a renewal.
  t.seeds = {Seed{"~/.hermes/auth.json", "auth.json", true,
                  Renewal{{"/providers/*/tokens/id_token", "/providers/*/tokens/access_token",
                           "/providers/*/tokens/refresh_token", "/providers/*/last_refresh",
                           "/providers/*/access_token", "/providers/*/refresh_token",
                           "/providers/*/expires_at", "/providers/*/obtained_at"},
                          {"/providers/*/tokens/account_id"}}}};
  t.home_config = HomeConfig{
      "config.yaml",
      "~/.hermes/config.yaml",
      {"model", "providers", "custom_providers", "fallback_providers", "_config_version"},
      "updates:\n  check: false\n"};
  t.env_file =
      EnvFile{".env", "~/.hermes/.env", {}, {"key_env"}, "provider", hermes_provider_vars()};
  t.empty_files = {".no-bundled-skills"};
  t.home_dirs = {"backups"};
  t.links = {Link{"installs", "~/.hermes/installs"}, Link{"tools", "~/.hermes/tools"}};
  t.read_paths = {"~/.hermes/hermes-agent", "~/.hermes/tools", "~/.hermes/installs"};
  // A run installs nothing (lazy installs are off): the install lock stays as readable as the
  // rest of the installs, so no run can leave bytes in it for the owner's hermes and other runs.
  // The leases folder of an environment is where each hermes that runs from it records its
  // lease, so a run must write there.
  t.lock_paths = {"~/.hermes/installs/*/environments/*/.leases"};
  t.health = {{"status"}, {"config", "get", "model.provider"}};
  t.mcp_install_file = McpInstallFile{"~/.hermes/config.yaml", "mcp_servers"};
  t.skills_dir = "~/.hermes/skills";
  t.url_keys = {"base_url"};
  t.key_env = {"OPENAI_API_KEY", "OPENROUTER_API_KEY", "ANTHROPIC_API_KEY"};
  return trusted(std::move(t));
}

}  // namespace parlox_runtime::builtin
