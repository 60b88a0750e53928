#include "testkit/e2e/program.hpp"

#include <gtest/gtest.h>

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

}  // namespace parlox_e2e
