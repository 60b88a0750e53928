#include "testkit/e2e/program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testkit/pty.hpp"

namespace parlox_e2e {

std::filesystem::path program() {
  const char* bin = std::getenv("PARLOX_BIN");
  EXPECT_TRUE(bin != nullptr && *bin != '\0') << "PARLOX_BIN is not set";
  return bin == nullptr ? std::filesystem::path() : std::filesystem::path(bin);
}

parlox_client::platform::Output run(const std::filesystem::path& path,
                                    const std::vector<std::string>& args, const Environment& env) {
  auto command = parlox_client::platform::command(path.string());
  command.args(args).env_clear();
  for (const auto& [name, value] : env) {
    command.env(name, value);
  }
  auto output = command.output();
  EXPECT_TRUE(output.has_value()) << "cannot start " << path;
  return output ? *output : parlox_client::platform::Output{};
}

std::vector<std::string> with_window(const std::filesystem::path& zenity,
                                     const std::filesystem::path& path,
                                     const std::vector<std::string>& args) {
  // The first of the folders the window looks in, emptied so that nothing else is found there.
  std::vector<std::string> out{"/usr/bin/bwrap",
                               "--dev-bind",
                               "/",
                               "/",
                               "--tmpfs",
                               "/usr/local/sbin",
                               "--ro-bind",
                               zenity.string(),
                               "/usr/local/sbin/zenity",
                               "--",
                               path.string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string fake_window(const std::filesystem::path& log, std::string_view end) {
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n";
  if (!end.empty()) {
    script += "printf -- '" + std::string(end) + "\\n' >> '" + log.string() + "'\n";
  }
  return script + "exit \"$(cat '" + log.string() + ".exit' 2>/dev/null || echo 0)\"\n";
}

void answer_window(const std::filesystem::path& log, int status) {
  std::ofstream(log.string() + ".exit", std::ios::trunc) << status;
}

parlox_client::platform::Output run_on_terminal(const std::filesystem::path& path,
                                                const std::vector<std::string>& args,
                                                const Environment& env, const std::string& typed,
                                                const std::filesystem::path& scratch) {
  parlox_testkit::Pty pty;
  pty.type(typed);
  const std::string bin = path.string();
  const std::filesystem::path out = scratch / "out.txt";
  const std::filesystem::path err = scratch / "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pty.terminal_fd(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{bin};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) {
    vars.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& v : vars) {
    envp.push_back(v.data());
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  parlox_client::platform::Output o;
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    o.exit_code = WEXITSTATUS(status);
  }
  const auto read = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  o.out = read(out);
  o.err = read(err);
  return o;
}

}  // namespace parlox_e2e
