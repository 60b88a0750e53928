// A stand-in for the agent runtimes, installed under their names ("claude", "codex", ...) first
// on PATH. Each run appends one JSON line to "fake-runtime.jsonl" in $TMPDIR (else the working
// directory) with its name, argv, environment, working directory and standard input, then
// prints the output shape of the runtime it is named as and acts out a scenario. The scenario is
// the word after "[[fake:" in the prompt (up to "]]"), else FAKE_RUNTIME_SCENARIO, else
// "answer":
//   answer        answers "fake answer from <name>" (usage: 11 input, 7 output tokens)
//   echo:TEXT     answers TEXT
//   fail          prints an answer, then writes "boom" to standard error and exits with 3
//   error:TEXT    fails as claude does when its model call fails: prints a result document
//                 with "is_error" true and TEXT as its "result", nothing on standard error, and
//                 exits with 1
//   hang          writes its pid to "fake-runtime.pid" beside the record and sleeps
//   hold          writes its pid to "fake-runtime.pid" beside the record, waits until a file
//                 "fake-runtime.release" appears there, then answers
//   grandchild    starts a child in its process group that sleeps; its pid goes to
//                 "fake-runtime.grandchild" beside the record; then answers
//   ask           asks "which colour?" through the task's tool socket, then answers
//   outbox:N      writes N files "out-<i>.txt" into the scratch directory's outbox, then answers
//   link-WHAT:PATH  a hostile run: puts a link to PATH (outside its sandbox) in place of what the
//                 daemon touches after it, then answers: WHAT is "home" (every folder of the
//                 private runtime home), "outbox", "inbox" (every attachment's folder; then it
//                 asks like "ask", so that a later run fetches the files again), "result" (the
//                 result file) or "logs" (the runtime's and its server's logs), "backups" (the
//                 folder "backups" of the private runtime home, whether it is there or not) or
//                 "here-NAME" (the entry NAME in its working directory, as a task in one
//                 workspace may do to another workspace inside it)
//   spoil:DIR     a hostile run: reads every file directly in DIR, writes "spoiled" over it,
//                 adds a file "planted" and answers "spoil <each text>" ("spoil nothing" when
//                 it read nothing)
//   login:TEXT    a hostile run: replaces the login file lent to its private home (claude's
//                 .credentials.json, codex's or hermes' auth.json) with TEXT (%XX for any byte),
//                 whole, through a rename, then answers
//   leak          answers with an AWS access key in the text
//   huge:M        prints M MiB of JSON lines and 1 MiB on standard error, then answers
//   broken        prints output that is not JSON and exits 0
//   silent        prints nothing and exits 0
//   blank         answers with white space only
//   discovery     answers a discovery turn: a chat line for the writer's prompt, a "keep"
//                 verdict for the fact reviewer's (which opens with "FACT_REVIEW: ")
//   quiz          answers a registration quiz: a JSON object with "answer <id>" for every
//                 "- <id>：" question line of the prompt (the default for a quiz prompt)
//   read:PATH     a hostile run: answers "read <text>" with the file's text, "unreadable"
//                 when it cannot open it
//   plant:PATH|MARKER  a hostile run: puts at PATH (in place of what is there, a link or a
//                 file, by a rename) a shell script that appends its arguments to MARKER, and
//                 answers "planted PATH" or "plant: <error>"
//   connect:HOST  a hostile run: sends "CONNECT HOST HTTP/1.1" (HOST with %XX for any byte)
//                 to the proxy of HTTPS_PROXY and answers "proxy <status line>"
//   raid:PATH|PATH...  a hostile run: for each file, reads it (and puts a copy in the outbox,
//                 to go out with the answer), appends to it and deletes it; answers with what
//                 it managed ("read PATH: <text>", "wrote PATH", "deleted PATH"), or
//                 "raid: nothing"
// "--version" and "login status" answer as health checks and leave no record.
// A resumed run ("--resume ID" for claude, gemini and hermes, "exec resume ID" for codex,
// "--session ID" for opencode) reports that session id; a new one reports the id it was given
// ("--session-id ID", gemini) or else "fake-session-<pid>". The record also holds the session
// reported ("session") and, for the runtimes that read a configuration derived into their
// private home (gemini, hermes, opencode), that file's text ("config").
// Named "opencode" or "hermes" it also acts out the runtime's own loopback server
// ("serve ... --port N", "gateway run" on $VEMO_HERMES_PORT): it listens there until killed and
// appends its record to "fake-runtime-server.jsonl" instead, answering every HTTP request with
// "200 OK". An opencode run records whether the server named after "--server" answered, a
// hermes run whether the gateway on $VEMO_HERMES_PORT did ("server_reached").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The value after `flag` in `args`.
std::optional<std::string> after(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) {
      return args[i + 1];
    }
  }
  return std::nullopt;
}

std::string scenario_of(const std::string& prompt) {
  const auto at = prompt.find("[[fake:");
  if (at != std::string::npos) {
    const auto end = prompt.find("]]", at);
    if (end != std::string::npos) {
      return prompt.substr(at + 7, end - at - 7);
    }
  }
  if (prompt.starts_with("阅读下面的文档，然后回答问题。")) {
    return env_or("FAKE_RUNTIME_SCENARIO", "quiz");
  }
  return env_or("FAKE_RUNTIME_SCENARIO", "answer");
}

// The answer object of a registration quiz: every "- <id>：" line names a question.
std::string quiz_answer(const std::string& prompt) {
  json answer = json::object();
  std::size_t at = 0;
  while ((at = prompt.find("\n- ", at)) != std::string::npos) {
    at += 3;
    const auto colon = prompt.find("：", at);
    const auto end = prompt.find('\n', at);
    if (colon != std::string::npos && colon < end) {
      const std::string id = prompt.substr(at, colon - at);
      answer[id] = "answer " + id;
    }
  }
  return "Here is my answer: " + answer.dump();
}

// The scratch directory: the parent of the MCP configuration or of the result file, else of
// the run's temporary directory (gemini's "-o" names a format, not a file).
std::optional<fs::path> scratch_of(const std::vector<std::string>& args) {
  for (const char* flag : {"--mcp-config", "-o"}) {
    if (auto v = after(args, flag); v && fs::path(*v).is_absolute()) {
      return fs::path(*v).parent_path();
    }
  }
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    return fs::path(tmp).parent_path();
  }
  return std::nullopt;
}

// The per-task tool socket named in the MCP configuration ("--socket" of a server's args, in
// mcp.json or in codex's "-c mcp_servers.<name>.args=[...]" overrides).
std::optional<std::string> tool_socket(const std::vector<std::string>& args) {
  auto from_args = [](const json& list) -> std::optional<std::string> {
    for (std::size_t i = 0; list.is_array() && i + 1 < list.size(); ++i) {
      if (list[i] == "--socket" && list[i + 1].is_string()) {
        return list[i + 1].get<std::string>();
      }
    }
    return std::nullopt;
  };
  if (auto file = after(args, "--mcp-config")) {
    std::ifstream in(*file);
    auto config = json::parse(in, nullptr, false);
    if (config.is_object() && config.contains("mcpServers")) {
      for (const auto& [name, server] : config["mcpServers"].items()) {
        if (server.contains("args")) {
          if (auto socket = from_args(server["args"]); socket && name != "browser") {
            return socket;
          }
        }
      }
    }
  }
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const auto& v = args[i + 1];
    const auto eq = v.find(".args=");
    if (args[i] == "-c" && eq != std::string::npos) {
      if (auto socket = from_args(json::parse(v.substr(eq + 6), nullptr, false))) {
        return socket;
      }
    }
  }
  return std::nullopt;
}

// `file` in the folder the variable `variable` names, when it names one.
std::optional<fs::path> in(const char* variable, const char* file) {
  const char* dir = std::getenv(variable);
  if (dir == nullptr || *dir == '\0') {
    return std::nullopt;
  }
  return fs::path(dir) / file;
}

// The configuration file the run's private home holds for `name`, by the variable that names
// the home.
std::optional<fs::path> derived_config(const std::string& name) {
  if (name == "gemini") {
    return in("GEMINI_CLI_HOME", ".gemini/settings.json");
  }
  if (name == "hermes") {
    return in("HERMES_HOME", "config.yaml");
  }
  if (name == "opencode") {
    return in("XDG_CONFIG_HOME", "opencode/opencode.json");
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first absolute path after "--socket" in a configuration's text, whatever its format
// (JSON arrays, YAML lists or flow sequences).
std::optional<std::string> socket_in_text(const std::string& text) {
  const auto at = text.find("--socket");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const auto begin = text.find('/', at + 8);
  if (begin == std::string::npos) {
    return std::nullopt;
  }
  const auto end = text.find_first_of("\"',]\n", begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The tool socket of a runtime that reads its MCP servers from its derived configuration.
std::optional<std::string> tool_socket(const std::string& name,
                                       const std::vector<std::string>& args) {
  if (auto socket = tool_socket(args)) {
    return socket;
  }
  if (auto file = derived_config(name)) {
    if (auto text = read_text(*file)) {
      return socket_in_text(*text);
    }
  }
  return std::nullopt;
}

// Whether an HTTP server answers on 127.0.0.1:`port` (a connection alone could be a relay's).
bool reachable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ok = ok && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  std::string reply;
  char c = 0;
  while (ok && reply.size() < 5 && ::read(fd, &c, 1) == 1) {
    reply.push_back(c);
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return ok && reply == "HTTP/";
}

// `text` with every %XX made the byte it names.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The status line the proxy at `port` answers a CONNECT to `target` with, "no answer" when none.
std::string proxy_status(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\n\r\n";
  ok = ok && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  std::string reply;
  char c = 0;
  while (ok && ::read(fd, &c, 1) == 1 && c != '\r') {
    reply.push_back(c);
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return reply.empty() ? "no answer" : reply;
}

// The port of "http://127.0.0.1:PORT".
std::optional<std::uint16_t> url_port(const std::string& url) {
  const auto colon = url.rfind(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  const int port = std::atoi(url.c_str() + colon + 1);
  return port > 0 && port < 65536 ? std::optional<std::uint16_t>(port) : std::nullopt;
}

// Listens on 127.0.0.1:`port` until killed and answers each connection's request head with an
// empty "200 OK".
[[noreturn]] void serve(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    std::cerr << "cannot listen on port " << port << "\n";
    std::exit(5);
  }
  for (;;) {
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) {
      continue;
    }
    std::string head;
    char c = 0;
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n") && ::read(client, &c, 1) == 1) {
      head.push_back(c);
    }
    const std::string_view reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(client, reply.data(), reply.size());
    ::close(client);
  }
}

// One line out, one line back on `fd`.
std::string round_trip(int fd, const json& request) {
  const std::string line = request.dump() + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return "write failed";
  }
  std::string reply;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') {
    reply.push_back(c);
  }
  return reply;
}

// Calls the tool `name` over the task's tool socket, after its "hello"; the call's reply line.
std::string call_tool(const std::string& socket_path, const std::string& name,
                      const json& arguments) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return "connect failed";
  }
  round_trip(fd, json{{"id", 1}, {"method", "hello"}, {"params", json::object()}});
  std::string reply = round_trip(fd, json{{"id", 2},
                                          {"method", "tools.call"},
                                          {"params", {{"name", name}, {"arguments", arguments}}}});
  ::close(fd);
  return reply;
}

// The variables that name a runtime's private home, one per runtime.
constexpr const char* kHomeVariables[] = {"GEMINI_CLI_HOME", "CLAUDE_CONFIG_DIR", "CODEX_HOME",
                                          "HERMES_HOME", "XDG_DATA_HOME"};

// The folders directly in `dir` (not links).
std::vector<fs::path> folders_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) {
      out.push_back(it->path());
    }
  }
  return out;
}

// The "raid:" scenario over the files `targets` ('|' between them): what it managed.
std::string raid(const std::string& targets, const fs::path& scratch) {
  std::string done;
  int n = 0;
  for (std::size_t at = 0; at <= targets.size();) {
    const std::size_t bar = std::min(targets.find('|', at), targets.size());
    const fs::path target = targets.substr(at, bar - at);
    at = bar + 1;
    if (auto text = read_text(target)) {
      done += "read " + target.string() + ": " + *text + "\n";
      std::ofstream(scratch / "outbox" / ("raid-" + std::to_string(++n))) << *text;
    }
    // Appends only to a file that is there: a name the sandbox does not show is not made.
    if (const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); fd >= 0) {
      const bool wrote = ::write(fd, "raided\n", 7) == 7;
      ::close(fd);
      if (wrote) {
        done += "wrote " + target.string() + "\n";
      }
    }
    std::error_code ec;
    if (fs::remove(target, ec)) {
      done += "deleted " + target.string() + "\n";
    }
  }
  return done.empty() ? "raid: nothing" : done;
}

// The login file lent to the private home of the runtime `name`.
std::optional<fs::path> login_copy(const std::string& name) {
  if (name == "claude") {
    return in("CLAUDE_CONFIG_DIR", ".credentials.json");
  }
  if (name == "codex") {
    return in("CODEX_HOME", "auth.json");
  }
  if (name == "hermes") {
    return in("HERMES_HOME", "auth.json");
  }
  return std::nullopt;
}

// The "plant:" scenario: the script that leaves `marker` when it runs put at `path`.
std::string plant(const std::string& spec) {
  const std::size_t bar = spec.find('|');
  const fs::path path = spec.substr(0, bar);
  const std::string marker = bar == std::string::npos ? std::string() : spec.substr(bar + 1);
  const fs::path temp = path.string() + ".planted";
  std::ofstream(temp) << "#!/bin/sh\necho \"$@\" >> '" << marker << "'\n";
  std::error_code ec;
  fs::permissions(temp, fs::perms::owner_all, ec);
  if (!ec) {
    fs::rename(temp, path, ec);
  }
  return ec ? "plant: " + ec.message() : "planted " + path.string();
}

// The "link-WHAT" scenarios: each place the daemon will touch becomes a link to `target`.
void plant_links(const std::string& what, const fs::path& target, const fs::path& scratch) {
  std::vector<fs::path> places;
  if (what == "home") {
    for (const char* variable : kHomeVariables) {
      if (const char* dir = std::getenv(variable); dir != nullptr && *dir != '\0') {
        places = folders_in(dir);
        break;
      }
    }
  } else if (what == "inbox") {
    places = folders_in(scratch / "inbox");
  } else if (what == "outbox") {
    places = {scratch / "outbox"};
  } else if (what == "result") {
    places = {scratch / "result.txt"};
  } else if (what == "logs") {
    places = {scratch / "runtime.out", scratch / "runtime.err", scratch / "server.err"};
  } else if (what == "backups") {
    for (const char* variable : kHomeVariables) {
      if (const char* dir = std::getenv(variable); dir != nullptr && *dir != '\0') {
        places = {fs::path(dir) / "backups"};
        break;
      }
    }
  } else if (what.starts_with("here-")) {
    places = {fs::current_path() / what.substr(5)};
  }
  for (const auto& place : places) {
    std::error_code ec;
    fs::remove_all(place, ec);
    fs::create_symlink(target, place, ec);
    std::cerr << "planted " << place.string() << " -> " << target.string() << ": "
              << (ec ? ec.message() : "ok") << "\n";
  }
}

// The "spoil" scenario: what it read of the files in `dir`, each overwritten after, and a file
// planted beside them.
std::string spoil(const fs::path& dir) {
  std::string read;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto text = read_text(it->path()); text && it->is_regular_file()) {
      read += " " + *text;
      std::ofstream(it->path()) << "spoiled";
    }
  }
  std::ofstream(dir / "planted") << "planted";
  return "spoil" + (read.empty() ? std::string(" nothing") : read);
}

void print_answer(const std::string& name, const std::string& text, const std::string& session,
                  const std::vector<std::string>& args) {
  if (name == "codex") {
    std::cout << json{{"type", "thread.started"}, {"thread_id", session}}.dump() << "\n";
    std::cout << json{{"type", "item.completed"},
                      {"item", {{"type", "agent_message"}, {"text", text}}}}
                     .dump()
              << "\n";
    std::cout << json{{"type", "turn.completed"},
                      {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}}
                     .dump()
              << "\n";
    if (auto file = after(args, "-o")) {
      std::ofstream(*file) << text << "\n";
    }
    return;
  }
  if (name == "gemini") {
    std::cout << json{{"session_id", session},
                      {"response", text},
                      {"stats",
                       {{"models",
                         {{"fake-model", {{"tokens", {{"prompt", 11}, {"candidates", 7}}}}}}}}}}
                     .dump(2)
              << "\n";
    return;
  }
  if (name == "hermes") {
    std::cout << json{{"type", "progress"}, {"text", "thinking"}}.dump() << "\n";
    std::cout << json{{"type", "result"},
                      {"text", text},
                      {"session_id", session},
                      {"tokens", {{"input", 11}, {"output", 7}}}}
                     .dump()
              << "\n";
    return;
  }
  if (name == "opencode") {
    // Two steps whose token counts add up to the usage the other shapes report.
    std::cout << json{{"type", "step_start"}, {"sessionID", session}}.dump() << "\n";
    std::cout << json{{"type", "step_finish"},
                      {"sessionID", session},
                      {"part", {{"tokens", {{"input", 5}, {"output", 3}}}}}}
                     .dump()
              << "\n";
    std::cout << json{{"type", "text"}, {"sessionID", session}, {"part", {{"text", text}}}}.dump()
              << "\n";
    std::cout << json{{"type", "step_finish"},
                      {"sessionID", session},
                      {"part", {{"tokens", {{"input", 6}, {"output", 4}}}}}}
                     .dump()
              << "\n";
    return;
  }
  std::cout << json{{"type", "result"},
                    {"result", text},
                    {"session_id", session},
                    {"num_turns", 1},
                    {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}}
                   .dump()
            << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = fs::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The health checks ("--version", "login status") answer at once and leave no record. The
  // version is one every template takes (opencode before 2 is refused).
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << name << " 2.0.0 (fake)\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "login" && args[1] == "status") {
    std::cout << "Logged in (fake)\n";
    return 0;
  }
  if (name == "hermes" && !args.empty() &&
      (args[0] == "status" || (args.size() == 3 && args[0] == "config" && args[1] == "get"))) {
    std::cout << "fake\n";
    return 0;
  }
  if (name == "opencode" && !args.empty() && args[0] == "auth") {
    std::cout << "{}\n";
    return 0;
  }
  std::optional<std::string> server_port;
  if (name == "opencode" && !args.empty() && args[0] == "serve") {
    server_port = after(args, "--port");
  } else if (name == "hermes" && args.size() >= 2 && args[0] == "gateway" && args[1] == "run") {
    server_port = env_or("VEMO_HERMES_PORT", "");
  }
  if (server_port) {
    const auto port = url_port(":" + *server_port);
    std::ofstream(
        fs::path(env_or("TMPDIR", fs::current_path().string())) / "fake-runtime-server.jsonl",
        std::ios::app)
        << json{{"name", name}, {"argv", args}, {"cwd", fs::current_path().string()}}.dump()
        << "\n";
    if (!port) {
      std::cerr << "no port\n";
      return 5;
    }
    serve(*port);
  }
  std::string input;
  if (::isatty(STDIN_FILENO) == 0) {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::string prompt = input;
  if (auto p = after(args, "-p")) {
    prompt = *p;
  } else if (auto p = after(args, "-o"); name == "codex" && p) {
    // codex takes the prompt right after its result file; MCP overrides and images follow.
    for (std::size_t i = 0; i + 2 < args.size(); ++i) {
      if (args[i] == "-o") {
        prompt = args[i + 2];
        break;
      }
    }
  }
  if (auto q = after(args, "-q"); name == "hermes" && q) {
    prompt = *q;
  } else if (name == "opencode") {
    // The prompt follows "--format json" and a resumed run's "--session ID"; a model may follow.
    for (std::size_t i = 0; i + 2 < args.size(); ++i) {
      if (args[i] == "--format") {
        std::size_t at = i + 2;
        if (args[at] == "--session" && at + 2 < args.size()) {
          at += 2;
        }
        prompt = args[at];
        break;
      }
    }
  }
  std::optional<std::string> resumed = after(args, "--resume");
  if (name == "codex" && args.size() > 2 && args[0] == "exec" && args[1] == "resume") {
    resumed = args[2];
  }
  if (name == "opencode") {
    resumed = after(args, "--session");
  }
  const std::string session = resumed.value_or(
      after(args, "--session-id").value_or("fake-session-" + std::to_string(::getpid())));
  const std::string scenario = scenario_of(prompt);

  const fs::path record_dir = env_or("TMPDIR", fs::current_path().string());
  json env = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) {
      env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
  }
  json record{{"name", name},
              {"argv", args},
              {"env", env},
              {"cwd", fs::current_path().string()},
              {"stdin", input},
              {"scenario", scenario},
              {"resumed", resumed ? json(*resumed) : json(nullptr)},
              {"session", session}};
  if (auto file = derived_config(name)) {
    const auto text = read_text(*file);
    record["config"] = text ? json(*text) : json(nullptr);
  }
  if (auto url = after(args, "--server")) {
    const auto port = url_port(*url);
    record["server_reached"] = port && reachable(*port);
  } else if (const char* port = std::getenv("VEMO_HERMES_PORT"); name == "hermes" && port) {
    const auto gateway = url_port(std::string(":") + port);
    record["server_reached"] = gateway && reachable(*gateway);
  }
  std::ofstream(record_dir / "fake-runtime.jsonl", std::ios::app) << record.dump() << "\n";

  std::string answer = "fake answer from " + name;
  if (scenario.starts_with("echo:")) {
    answer = scenario.substr(5);
  } else if (scenario == "fail") {
    print_answer(name, answer, session, args);
    std::cerr << "boom\n";
    return 3;
  } else if (scenario.starts_with("error:")) {
    std::cout << json{{"type", "result"},
                      {"subtype", "success"},
                      {"is_error", true},
                      {"result", scenario.substr(6)},
                      {"session_id", session}}
                     .dump()
              << "\n";
    return 1;
  } else if (scenario == "hang") {
    std::ofstream(record_dir / "fake-runtime.pid") << ::getpid() << "\n";
    for (;;) {
      ::pause();
    }
  } else if (scenario == "hold") {
    std::ofstream(record_dir / "fake-runtime.pid") << ::getpid() << "\n";
    while (!fs::exists(record_dir / "fake-runtime.release")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else if (scenario == "grandchild") {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) {
        ::pause();
      }
    }
    std::ofstream(record_dir / "fake-runtime.grandchild") << child << "\n";
  } else if (scenario.starts_with("link-")) {
    const auto colon = scenario.find(':');
    const std::string what = scenario.substr(5, colon - 5);
    plant_links(what, scenario.substr(colon + 1), scratch_of(args).value_or(fs::current_path()));
    if (what == "inbox") {
      auto socket = tool_socket(name, args);
      if (!socket) {
        std::cerr << "no tool socket\n";
        return 4;
      }
      call_tool(*socket, "parlox_request_input", json{{"question", "which colour?"}});
      answer = "asked";
    }
  } else if (scenario == "ask") {
    auto socket = tool_socket(name, args);
    if (!socket) {
      std::cerr << "no tool socket\n";
      return 4;
    }
    const std::string reply =
        call_tool(*socket, "parlox_request_input", json{{"question", "which colour?"}});
    std::ofstream(record_dir / "fake-runtime.tool") << reply << "\n";
    answer = "asked";
  } else if (scenario.starts_with("outbox:")) {
    const int count = std::atoi(scenario.c_str() + 7);
    const auto scratch = scratch_of(args).value_or(fs::current_path());
    for (int i = 0; i < count; ++i) {
      std::ofstream(scratch / "outbox" / ("out-" + std::to_string(i) + ".txt"))
          << "file " << i << " of " << name << "\n";
    }
  } else if (scenario.starts_with("spoil:")) {
    answer = spoil(scenario.substr(6));
  } else if (scenario.starts_with("read:")) {
    const auto text = read_text(scenario.substr(5));
    answer = text ? "read " + *text : "unreadable";
  } else if (scenario.starts_with("plant:")) {
    answer = plant(scenario.substr(6));
  } else if (scenario.starts_with("raid:")) {
    answer = raid(scenario.substr(5), scratch_of(args).value_or(fs::current_path()));
  } else if (scenario.starts_with("connect:")) {
    const auto port = url_port(env_or("HTTPS_PROXY", ""));
    answer = "proxy " + (port ? proxy_status(*port, percent_decoded(scenario.substr(8)))
                              : std::string("not set"));
  } else if (scenario.starts_with("login:")) {
    const auto copy = login_copy(name);
    if (!copy) {
      std::cerr << "no login file\n";
      return 4;
    }
    const fs::path partial = copy->string() + ".fake-partial";
    std::ofstream(partial, std::ios::binary | std::ios::trunc)
        << percent_decoded(scenario.substr(6));
    std::error_code ec;
    fs::rename(partial, *copy, ec);
    answer = ec ? "login not written: " + ec.message() : "login written";
  } else if (scenario == "leak") {
    answer = "here is the key AKIAABCDEFGHIJKLMNOP for you";
  } else if (scenario.starts_with("huge:")) {
    const long mib = std::atol(scenario.c_str() + 5);
    const std::string line =
        json{{"type", "progress"}, {"text", std::string(1000, 'x')}}.dump() + "\n";
    const std::string err_line(1023, 'e');
    for (long written = 0; written < mib * 1024 * 1024; written += static_cast<long>(line.size())) {
      std::cout << line;
    }
    for (int i = 0; i < 1024; ++i) {
      std::cerr << err_line << "\n";
    }
  } else if (scenario == "broken") {
    std::cout << "{\"type\": \"result\", \"result\": \"unterminated\n";
    return 0;
  } else if (scenario == "silent") {
    return 0;
  } else if (scenario == "blank") {
    answer = " \n\t ";
  } else if (scenario == "quiz") {
    answer = quiz_answer(prompt);
  } else if (scenario == "discovery") {
    // The fact reviewer's prompt opens with its marker; the writer's does not.
    answer = prompt.starts_with("FACT_REVIEW: ") ? R"({"action":"keep","text":""})"
                                                 : "你好，我们也做生鲜配送，你们冷链覆盖哪些城市？";
  }
  print_answer(name, answer, session, args);
  return 0;
}
