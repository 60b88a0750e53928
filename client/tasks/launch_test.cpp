/*
 * Checks how a launch gets its model arguments, how local ports are found and held, and what the
 * recording launcher reports. The model tests build a template, point environment variables at a
 * temporary directory and compare the resulting argument list. The port tests open real loopback
 * sockets, so they depend on the host's port state. The launcher test runs no program: it reads
 * back the command composed from a Launch.
 */
#include "client/tasks/launch.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/recording_launcher.hpp"

namespace parlox_client::tasks {
namespace {

using parlox_testkit::EnvGuard;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::TempDir;
using testing::ElementsAre;
using testing::IsEmpty;

// With `config_file` empty there is no file to fall back on, so only the setting can supply the
// value put in place of "{model}".
parlox_runtime::template_::Template with_model(std::optional<std::string> config_file) {
  parlox_runtime::template_::Template tmpl;
  tmpl.name = "codex";
  tmpl.model = parlox_runtime::template_::ModelSpec{
      .args = {"-m", "{model}"}, .config_key = "model", .settings = {}, .config_file = config_file};
  return tmpl;
}

TEST(ModelArgs, ComeFromTheSettingOrTheRuntimesOwnConfiguration) {
  TempDir dir;
  dir.write(".codex/config.toml", "model = \"gpt-x\"\n");
  // "~" in the templates' paths resolves through HOME, so the lookup finds the file written above
  // and not the developer's own.
  EnvGuard home("HOME", dir.path().c_str());
  EnvGuard codex_home("CODEX_HOME", nullptr);
  parlox_runtime::template_::Template none;
  none.name = "gemini";
  EXPECT_THAT(model_args(none, "m1"), IsEmpty());
  EXPECT_THAT(model_args(none, std::nullopt), IsEmpty());

  // The setting wins over the file: "m1" is used although the file says "gpt-x".
  EXPECT_THAT(model_args(with_model("~/.codex/config.toml"), "m1"), ElementsAre("-m", "m1"));
  EXPECT_THAT(model_args(with_model("~/.codex/config.toml"), std::nullopt),
              ElementsAre("-m", "gpt-x"));
  // A missing file is no configuration: only the setting can select a model.
  EXPECT_THAT(model_args(with_model("~/.codex/missing.toml"), std::nullopt), IsEmpty());
  EXPECT_THAT(model_args(with_model(std::nullopt), "m2"), ElementsAre("-m", "m2"));
}

TEST(ModelArgs, ConfigHomeVariableMovesTheFile) {
  TempDir dir;
  dir.write("elsewhere/config.toml", "model = \"moved\"\n");
  EnvGuard codex_home("CODEX_HOME", (dir.path() / "elsewhere").c_str());
  auto tmpl = with_model("~/.codex/config.toml");
  // The variable replaces the directory and keeps the file name: "~/.codex/config.toml" is read
  // from "elsewhere/config.toml".
  tmpl.config_home_env = "CODEX_HOME";
  EXPECT_THAT(model_args(tmpl, std::nullopt), ElementsAre("-m", "moved"));
}

TEST(FreeLocalPort, GivesABindablePort) {
  auto port = free_local_port();
  ASSERT_THAT(port, IsOk());
  EXPECT_GT(*port, 0);
}

// What starts on the host while a run's port is reserved (its egress proxy, whose number the
// sandbox's forwarder listens on beside the run's port) is never given that number; once the
// reservation goes, the run's server can listen on it.
TEST(PortReservation, HoldsItsNumberUntilItGoes) {
  std::optional<PortReservation> reserved;
  {
    auto made = PortReservation::make();
    ASSERT_THAT(made, IsOk());
    // The moved-from object dies at the end of this block, so the loop below also shows that its
    // destructor does not release the number.
    reserved = std::move(*made);
  }
  const std::uint16_t port = reserved->port();
  // One draw could miss the reserved number by chance, so many are made.
  for (int i = 0; i < 500; ++i) {
    auto other = free_local_port();
    ASSERT_THAT(other, IsOk());
    ASSERT_NE(*other, port);
  }
  // The reservation must end before the bind below, which needs the same number.
  reserved.reset();
  Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
}

TEST(RecordingLauncher, RecordsLaunchesAndRefusesOnRequest) {
  parlox_testkit::RecordingLauncher launcher;
  EXPECT_TRUE(launcher.available());
  launcher.set_available(false);
  EXPECT_FALSE(launcher.available());

  EnvGuard passed("PARLOX_TEST_PASSED", "yes");
  Launch launch;
  launch.invocation = {"codex", {"exec", "-"}, std::nullopt, {{"A", "1"}}};
  launch.tmp = "/tmp/x";
  // A listed name with no value in the environment is left out of the command's env, not passed as
  // empty.
  launch.env_pass = {"PARLOX_TEST_PASSED", "PARLOX_TEST_UNSET"};
  auto launched = launcher.command(launch);
  ASSERT_THAT(launched, IsOk());
  EXPECT_EQ(launched->command.program, "codex");
  EXPECT_THAT(launched->command.args, ElementsAre("exec", "-"));
  EXPECT_EQ(launched->command.env,
            (std::map<std::string, std::string>{
                {"A", "1"}, {"PARLOX_TEST_PASSED", "yes"}, {"TMPDIR", "/tmp/x"}}));

  launcher.refuse("no profile");
  EXPECT_THAT(launcher.command(launch),
              HasError(testing::Property(&error::Error::display, "sandbox: no profile")));
  // The refused launch is recorded too: one accepted plus one refused makes two.
  EXPECT_EQ(launcher.launches().size(), 2u);
}

}  // namespace
}  // namespace parlox_client::tasks
