// The opencode runtime: each run is a client of the runtime's own server, started beside it on
// a loopback port with the run's secret as password. The runtime keeps everything under HOME
// and the XDG directories, all pointed into the private home; its configuration is derived
// from the owner's with a permission list per grant level.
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

json rule(std::string_view action, std::string_view resource, std::string_view effect) {
  return json{{"action", action}, {"effect", effect}, {"resource", resource}};
}

json with_permissions(json rules) { return json{{"permissions", std::move(rules)}}; }

// Each action denied on every resource.
json deny_fragment(std::initializer_list<std::string_view> actions) {
  json rules = json::array();
  for (auto action : actions) {
    rules.push_back(rule(action, "*", "deny"));
  }
  return with_permissions(std::move(rules));
}

json base_config() {
  json rules = deny_fragment({"webfetch", "websearch", "subagent", "question", "skill",
                              "opencode_worktree_create", "opencode_session_move",
                              "external_directory"})["permissions"];
  rules.push_back(rule("external_directory", "{workspace}/*", "allow"));
  rules.push_back(rule("external_directory", "{scratch}/*", "allow"));
  return json{{"$schema", "https://opencode.ai/config.json"},
              {"permissions", std::move(rules)},
              {"share", "disabled"},
              {"snapshots", false}};
}

std::map<std::string, std::string> provider_hosts() {
  static constexpr std::pair<std::string_view, std::string_view> kHosts[] = {
      {"alibaba", "dashscope-intl.aliyuncs.com"},
      {"alibaba-cn", "dashscope.aliyuncs.com"},
      {"anthropic", "api.anthropic.com"},
      {"deepseek", "api.deepseek.com"},
      {"google", "generativelanguage.googleapis.com"},
      {"groq", "api.groq.com"},
      {"minimax", "api.minimax.io"},
      {"mistral", "api.mistral.ai"},
      {"moonshotai", "api.moonshot.ai"},
      {"moonshotai-cn", "api.moonshot.cn"},
      {"openai", "api.openai.com"},
      {"opencode", "opencode.ai"},
      {"openrouter", "openrouter.ai"},
      {"siliconflow", "api.siliconflow.com"},
      {"volcengine", "ark.cn-beijing.volces.com"},
      {"xai", "api.x.ai"},
      {"zai", "api.z.ai"},
      {"zhipuai", "open.bigmodel.cn"},
  };
  std::map<std::string, std::string> out;
  for (const auto& [provider, host] : kHosts) {
    out.emplace(provider, host);
  }
  return out;
}

IncludeConfig configuration() {
  IncludeConfig c;
  c.file = "config/opencode/opencode.json";
  c.user_file = "~/.config/opencode/opencode.json";
  c.keep_keys = {"model",    "small_model",       "providers",
                 "provider", "enabled_providers", "disabled_providers"};
  c.dirs = {
      {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"}};
  c.mcp_key = "mcp.servers";
  c.providers_key = "providers";
  c.base_url_key = "settings.baseURL";
  c.model_key = "model";
  c.base = base_config();
  c.check = with_permissions(json::array({rule("*", "*", "deny"), rule("read", "*", "allow")}));
  c.levels = {{Level::kL1, deny_fragment({"edit", "shell"})},
              {Level::kL2, deny_fragment({"shell"})},
              {Level::kL3, json::object()}};
  c.api_hosts = provider_hosts();
  c.dialect = 2;
  return c;
}

}  // namespace

Template opencode(const Brand& brand) {
  const std::string server = "http://127.0.0.1:{local_port}";
  Template t;
  t.name = "opencode";
  t.program = "opencode";
  t.candidates = {"~/.opencode/bin/opencode", "/opt/homebrew/bin/opencode",
                  "/usr/local/bin/opencode"};
  t.new_args = {"run", "--server", server, "--format", "json", "{prompt}"};
  t.resume_args = {"run",  "--server",  server,         "--format",
                   "json", "--session", "{session_id}", "{prompt}"};
  t.check_args = t.new_args;
  // The level picks a permission fragment of the configuration, not arguments.
  t.level_args = {{Level::kL1, {}}, {Level::kL2, {}}, {Level::kL3, {}}};
  t.resume_in_same_run_dir = true;
  t.credentials_export = Strings{"auth", "export", "--standalone"};
  t.model_catalog =
      ModelCatalog{"https://models.dev/api.json", "models.json", "OPENCODE_MODELS_PATH"};
  t.server = ServerSpec{{"serve", "--hostname", "127.0.0.1", "--port", "{local_port}"}};
  // HOME is the run's state directory for the server and every run command alike. At L4 the
  // host launcher sets HOME to the owner's home; this invocation's value must win there, or
  // the runtime would read the owner's unrestricted configuration instead of the derived one.
  t.env = {{"HOME", "{state_dir}"},
           {"OPENCODE_CONFIG_PROJECT_DISABLE", "1"},
           {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
           {"OPENCODE_DISABLE_FILEWATCHER", "1"},
           {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
           {"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
           {"OPENCODE_SERVER_PASSWORD", "{secret}"}};
  t.mcp_delivery = McpDelivery::kOwnConfig;
  t.result.kind = ResultKind::kLines;
  t.result.text = Locator::in_event("type", "text", "part.text");
  t.result.session_id = Locator::at("sessionID");
  t.result.input_tokens = Locator::in_event("type", "step_finish", "part.tokens.input");
  t.result.input_tokens->sum = true;
  t.result.output_tokens = Locator::in_event("type", "step_finish", "part.tokens.output");
  t.result.output_tokens->sum = true;
  t.images = ImageInput{ImageInput::Kind::kReadFromPath, {}};
  t.config_home_env = "XDG_DATA_HOME";
  t.include_config = configuration();
  t.health = {{"--version"}};
  t.mcp_install = McpInstall{mcp_add({"mcp", "add", brand.mcp_name, "--global"}),
                             {},
                             {{"OPENCODE_DISABLE_AUTOUPDATE", "1"}}};
  t.skills_dir = "~/.config/opencode/skills";
  t.model = ModelSpec{{"-m", "{model}"}, "", {}, std::nullopt};
  t.key_env = {"OPENCODE_API_KEY",
               "OPENAI_API_KEY",
               "ANTHROPIC_API_KEY",
               "GEMINI_API_KEY",
               "GOOGLE_GENERATIVE_AI_API_KEY",
               "OPENROUTER_API_KEY",
               "DEEPSEEK_API_KEY",
               "MOONSHOT_API_KEY",
               "ZHIPU_API_KEY",
               "DASHSCOPE_API_KEY"};
  return trusted(std::move(t));
}

}  // namespace parlox_runtime::builtin
