#include "testkit/e2e/program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>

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

pid_t spawn(const std::vector<std::string>& args, const Environment& env, int in, int out,
            const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text{program().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) {
    env_text.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace parlox_e2e
