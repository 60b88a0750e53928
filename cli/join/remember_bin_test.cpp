/*
 * Checks the text edit by itself and then the edit of a real config.toml. The text cases compare
 * whole files, so a lost comment or blank line fails them. The file tests look at what is on disk
 * after a success, after a failure and while another holder has the workspace lock.
 */
#include "cli/join/remember_bin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "cli/join/join_testing.hpp"
#include "client/state/config.hpp"
#include "client/state/file_lock.hpp"
#include "testkit/env_guard.hpp"

namespace parlox::join {
namespace {

namespace fs = std::filesystem;
const std::expected<void, std::string> kOk{};

TEST(WithBin, AddsOrReplacesTheProgramAndKeepsTheRest) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // The appended block brings its own blank line in front, which is why even an empty file begins
  // with a line feed.
  const Case cases[] = {
      {"empty file", "", "\n[runtime.hermes]\nbin = \"/opt/h b\"\n"},
      {"no line feed at the end", "[keys]\nstore = \"file\"",
       "[keys]\nstore = \"file\"\n\n[runtime.hermes]\nbin = \"/opt/h b\"\n"},
      {"the header only in a comment", "# [runtime.hermes]\n",
       "# [runtime.hermes]\n\n[runtime.hermes]\nbin = \"/opt/h b\"\n"},
      {"a table without bin", "[runtime.hermes]\nread_dirs = [\"/d\"]\n\n[keys]\n",
       "[runtime.hermes]\nread_dirs = [\"/d\"]\nbin = \"/opt/h b\"\n\n[keys]\n"},
      {"an existing bin, spelt another way", "[ runtime . hermes ]\nbin = '/old'  # mine\n",
       "[ runtime . hermes ]\nbin = \"/opt/h b\"  # mine\n"},
      {"another runtime's table", "[runtime]\n[runtime.codex]\nbin = \"/c\"\n",
       "[runtime]\n[runtime.codex]\nbin = \"/c\"\n\n[runtime.hermes]\nbin = \"/opt/h b\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = with_bin(c.text, "hermes", "/opt/h b");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
    // Reading the result back through the settings proves more than the text match: it is valid,
    // and the path with its blank arrives whole.
    auto read = parlox_client::config::Settings::parse(*got, "/home/u");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(read->runtime_bins.at("hermes"), "/opt/h b");
  }
}

// In both texts hermes exists without a [runtime.hermes] header, once as an inline table and once
// through a dotted key.
TEST(WithBin, RefusesATableWithoutLinesOfItsOwn) {
  EXPECT_FALSE(with_bin("runtime = { hermes = { bin = \"/old\" } }\n", "hermes", "/x"));
  EXPECT_FALSE(with_bin("[runtime]\nhermes.read_dirs = []\n", "hermes", "/x"));
}

class RememberBin : public testing::Test {
 protected:
  // The home is created here because remember_bin, unlike ensure_node, does not create it.
  RememberBin() { fs::create_directories(home_); }
  std::string config() const { return testing_support::file_text(home_ / "config.toml"); }

  parlox_testkit::TempDir dir_;
  parlox_testkit::EnvGuard user_{"HOME", dir_.path().c_str()};
  const fs::path home_ = dir_.path() / "home";
};

TEST_F(RememberBin, CreatesTheFileAndReplacesItsOwnEntryLater) {
  ASSERT_EQ(remember_bin(home_, "hermes", "/a/hermes"), kOk);
  EXPECT_EQ(config(), "\n[runtime.hermes]\nbin = \"/a/hermes\"\n");
  // The second call must find the table the first one wrote; otherwise a second [runtime.hermes]
  // would follow it.
  ASSERT_EQ(remember_bin(home_, "hermes", "/b/hermes"), kOk);
  EXPECT_EQ(config(), "\n[runtime.hermes]\nbin = \"/b/hermes\"\n");
}

TEST_F(RememberBin, NeitherAnUnreadableNorAnInvalidResultIsWritten) {
  fs::create_directories(home_ / "config.toml");
  auto unreadable = remember_bin(home_, "hermes", "/a/hermes");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error(), testing::StartsWith("读不了 config.toml："));
  EXPECT_TRUE(fs::is_directory(home_ / "config.toml"));
  // The directory is empty, so remove takes it away and frees the path for the real file below.
  fs::remove(home_ / "config.toml");

  // `runtime` already holds a value that is no table: the appended table would not read.
  const std::string text = "runtime = 3\n";
  std::ofstream(home_ / "config.toml") << text;
  auto invalid = remember_bin(home_, "hermes", "/a/hermes");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_THAT(invalid.error(), testing::StartsWith("写不了配置："));
  // The old content must still be there, which shows that the failed result was not written over
  // it.
  EXPECT_EQ(config(), text);
}

// Proves that the edit takes the lock by holding it first and watching the edit stall.
TEST_F(RememberBin, WaitsForTheWorkspaceLock) {
  auto held = parlox_client::FileLock::lock(home_ / "workspace-management.lock",
                                            parlox_client::FileLock::Mode::kExclusive, 0666);
  ASSERT_TRUE(held.has_value());
  // The optional lets the test release the lock at a chosen moment: reset destroys it.
  std::optional<parlox_client::FileLock> lock(std::move(*held));
  auto edit = std::async(std::launch::async, [&] { return remember_bin(home_, "hermes", "/a"); });
  // A timeout means the edit is still running after 200 ms, and the missing file shows that it has
  // written nothing so far.
  EXPECT_EQ(edit.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(home_ / "config.toml"));
  lock.reset();
  // get waits for the edit to finish, so the file is read after the write.
  EXPECT_EQ(edit.get(), kOk);
  EXPECT_EQ(config(), "\n[runtime.hermes]\nbin = \"/a\"\n");
}

}  // namespace
}  // namespace parlox::join
