// The openclaw runtime: a Node.js program run locally and offline as an agent entry of our
// own. Its configuration is derived from the owner's with the agent entry's settings, a tool
// deny list per grant level and a log file in the scratch directory; a preload script lets it
// find its own start time inside the sandbox. Registration also puts our tools and skill on
// the allow-lists of the owner's configuration.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/builtin.hpp"

namespace parlox_runtime::builtin {
namespace {

using namespace parlox_runtime::template_;
using include_config::AllowEntry;
using include_config::AllowInConfig;
using include_config::IncludeConfig;
using include_config::json;
using result::Locator;
using result::ResultKind;

// The runtime finds its start time with "/bin/ps -o lstart= -p <pid>"; inside the sandbox the
// set-user-id /bin/ps cannot run and the runtime would fail, so the script answers that one
// call from the kernel's process table (through the runtime's own koffi module) and hands
// every other call, or one it cannot answer, to the function it replaced.
constexpr std::string_view kPreload =
    R"js(// parloxd 生成的，被唤醒的 OpenClaw 启动时加载（协议规范附录 A.3）。
// OpenClaw reads its own start time by running "/bin/ps -o lstart= -p <pid>". Inside the
// sandbox /bin/ps, a set-user-id program, cannot run, and OpenClaw then fails. This script
// answers exactly that call from proc_pidinfo and passes every other call through unchanged.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');

const replaced = childProcess.execFileSync;
const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const INFO_SIZE = 136;
const START_OFFSET = 120;
let procPidinfo = null;

function binding() {
  if (procPidinfo === null) {
    const entry = process.argv[1];
    const real = fs.realpathSync(entry === undefined ? '.' : entry);
    const from = entry === undefined ? real : path.dirname(real);
    const koffi = require(require.resolve('koffi', { paths: [from] }));
    const lib = koffi.load('/usr/lib/libproc.dylib');
    procPidinfo = lib.func(
      'int proc_pidinfo(int pid, int flavor, uint64_t arg, _Out_ void *buffer, int buffersize)');
  }
  return procPidinfo;
}

function two(n) {
  return String(n).padStart(2, '0');
}

function startTime(pid) {
  try {
    const buffer = Buffer.alloc(INFO_SIZE);
    if (binding()(Number(pid), 3, 0, buffer, INFO_SIZE) !== INFO_SIZE) {
      return null;
    }
    const seconds = buffer.readBigUInt64LE(START_OFFSET);
    if (seconds === 0n) {
      return null;
    }
    const d = new Date(Number(seconds) * 1000);
    if (Number.isNaN(d.getTime())) {
      return null;
    }
    return DAYS[d.getUTCDay()] + ' ' + MONTHS[d.getUTCMonth()] + ' ' +
      String(d.getUTCDate()).padStart(2, ' ') + ' ' + two(d.getUTCHours()) + ':' +
      two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds()) + ' ' + d.getUTCFullYear() + '\n';
  } catch (e) {
    return null;
  }
}

function asksStartTime(file, args) {
  return file === '/bin/ps' && Array.isArray(args) && args.length === 4 &&
    args.every((a) => typeof a === 'string') && args[0] === '-o' && args[1] === 'lstart=' &&
    args[2] === '-p' && /^[0-9]+$/.test(args[3]);
}

childProcess.execFileSync = function execFileSync(file, args, options) {
  if (asksStartTime(file, args)) {
    const answer = startTime(args[3]);
    if (answer !== null) {
      const encoding = options !== null && typeof options === 'object' ? options.encoding : undefined;
      if (typeof encoding === 'string' && encoding !== 'buffer') {
        return answer;
      }
      return Buffer.from(answer);
    }
  }
  return replaced.apply(this, arguments);
};
)js";

// An object holding `tools` at agents.entries.parlox.tools.
json entry_tools(json tools) {
  return json{{"agents", {{"entries", {{"parlox", {{"tools", std::move(tools)}}}}}}}};
}

json deny_fragment(std::initializer_list<std::string_view> tools) {
  json names = json::array();
  for (auto tool : tools) {
    names.push_back(tool);
  }
  return entry_tools(json{{"deny", std::move(names)}});
}

json base_config() {
  json tools = deny_fragment({"group:ui", "group:messaging", "group:nodes", "group:automation",
                              "group:sessions", "group:media", "group:web", "skill_workshop",
                              "image_generate", "video_generate"});
  json& entry = tools["agents"]["entries"]["parlox"];
  entry["skills"] = json::array();
  entry["tools"]["alsoAllow"] = json::array({"bundle-mcp"});
  entry["tools"]["fs"] = {{"workspaceOnly", true}};
  entry["tools"]["profile"] = "coding";
  entry["workspace"] = "{workspace}";
  tools["agents"]["defaults"] = {{"sandbox", {{"mode", "off"}}}, {"skipBootstrap", true}};
  tools["hooks"] = {{"internal", {{"enabled", false}}}};
  tools["logging"] = {{"file", "{scratch}/openclaw.log"}};
  return tools;
}

IncludeConfig configuration() {
  const json read_only = deny_fragment({"write", "edit", "apply_patch", "group:runtime"});
  const json exec = entry_tools(json{{"exec", {{"ask", "off"}, {"security", "full"}}}});
  IncludeConfig c;
  c.file = "openclaw.json";
  c.user_file = "~/.openclaw/openclaw.json";
  c.drop_paths = {"channels", "gateway", "cron", "mcp", "skills", "hooks", "wizard"};
  c.dirs = {{"XDG_CACHE_HOME", "cache"}};
  c.mcp_key = "mcp.servers";
  c.providers_key = "models.providers";
  c.base_url_key = "baseUrl";
  c.api_key_key = "apiKey";
  c.model_key = "agents.defaults.model";
  c.config_env = "OPENCLAW_CONFIG_PATH";
  c.preload = std::string(kPreload);
  c.store_path = "~/.openclaw/state/openclaw.sqlite";
  c.base = base_config();
  c.check = read_only;
  c.levels = {
      {Level::kL1, read_only}, {Level::kL2, deny_fragment({"group:runtime"})}, {Level::kL3, exec}};
  c.dialect = 0;
  return c;
}

AllowInConfig allow_lists() {
  return AllowInConfig{"~/.openclaw/openclaw.json",
                       {AllowEntry{"tools.alsoAllow", "bundle-mcp", "profile"},
                        AllowEntry{"agents.entries.*.tools.alsoAllow", "bundle-mcp", "profile"},
                        AllowEntry{"agents.defaults.skills", "{skill}", std::nullopt},
                        AllowEntry{"agents.entries.*.skills", "{skill}", std::nullopt}},
                       {"config", "set", "{path}", "{value}", "--strict-json"}};
}

}  // namespace

Template openclaw(const Brand& brand) {
  const std::string name(brand.mcp_name);
  Template t;
  t.name = "openclaw";
  t.program = "openclaw";
  t.candidates = {"~/.local/bin/openclaw", "/opt/homebrew/bin/openclaw"};
  t.new_args = {"agent",     "--local",  "--agent", "parlox",    "--session-id", "{session_id}",
                "--message", "{prompt}", "--json",  "--timeout", "{timeout_s}"};
  t.resume_args = t.new_args;
  t.check_args = {"agent",      "--local",   "--agent",  "parlox", "--session-id",
                  "parlox-apc", "--message", "{prompt}", "--json"};
  // The level picks a deny fragment of the configuration, not arguments.
  t.level_args = {{Level::kL1, {}}, {Level::kL2, {}}, {Level::kL3, {}}};
  t.resume_in_same_run_dir = false;
  t.env = {{"NO_COLOR", "1"},
           {"OPENCLAW_NO_AUTO_UPDATE", "1"},
           {"OPENCLAW_NO_RESPAWN", "1"},
           {"OPENCLAW_OFFLINE", "1"},
           {"OPENCLAW_TRAJECTORY", "0"}};
  t.mcp_delivery = McpDelivery::kOwnConfig;
  t.result.kind = ResultKind::kDocument;
  t.result.text = Locator::at("meta.finalAssistantVisibleText");
  t.result.session_id = Locator::at("meta.agentMeta.sessionId");
  t.result.input_tokens = Locator::at("meta.agentMeta.usage.input");
  t.result.output_tokens = Locator::at("meta.agentMeta.usage.output");
  t.images = ImageInput{ImageInput::Kind::kReadFromPath, {}};
  t.config_home_env = "OPENCLAW_STATE_DIR";
  t.include_config = configuration();
  t.health = {{"--version"}};
  t.mcp_install = McpInstall{{"mcp", "add", name, "--command", "{parlox}", "--arg=--home",
                              "--arg={home}", "--arg=mcp", "--arg=--agent", "--arg={address}"},
                             {"mcp", "unset", name},
                             {}};
  t.skills_dir = "~/.openclaw/skills";
  t.allow_in_config = allow_lists();
  return trusted(std::move(t));
}

}  // namespace parlox_runtime::builtin
