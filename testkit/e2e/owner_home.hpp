// A fixture for owner commands run as the real program: a scratch user home, a PATH folder with
// the stand-in runtime installed as `claude`, a temporary folder, the home directory (its
// config.toml pointing at the fake node) and the fake node with its owner API.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/e2e/program.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_owner.hpp"

namespace parlox_e2e {

class OwnerHome : public testing::Test {
 protected:
  // `config_rest` follows the node's section in config.toml.
  explicit OwnerHome(const std::string& config_rest = "") {
    std::filesystem::create_directories(user_);
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(tmp_);
    std::filesystem::copy_file(PARLOX_TEST_FAKE_RUNTIME, bin_ / "claude");
    dir_.write("home/config.toml",
               "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\napi_url = \"" +
                   node_.api() + "\"\n" + config_rest);
  }

  // The program's environment; `path_first` goes before the runtime's folder on PATH.
  Environment env(const std::string& path_first = "") const {
    return {{"HOME", user_.string()},
            {"PATH", path_first + bin_.string() + ":/usr/bin:/bin"},
            {"TMPDIR", tmp_.string()}};
  }

  parlox_testkit::TempDir dir_;
  const std::filesystem::path user_ = dir_.path() / "user";
  const std::filesystem::path bin_ = dir_.path() / "bin";
  const std::filesystem::path tmp_ = dir_.path() / "tmp";
  const std::filesystem::path home_ = dir_.path() / "home";
  parlox_testkit::FakeNode node_;
  parlox_testkit::FakeOwnerApi api_{node_};
};

}  // namespace parlox_e2e
