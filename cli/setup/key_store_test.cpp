/*
 * Checks that setup adds a `[keys]` table to config.toml only where none is defined, and that the
 * edit waits for the workspace lock. Each test puts the file into a starting state, calls
 * `keep_keys_in_files` on the fixture's home and compares the file byte for byte. The accepted
 * results are also read back with the settings parser, so an edit that spoils the file would show.
 */
#include "cli/setup/key_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "cli/setup/setup_testing.hpp"
#include "client/state/file_lock.hpp"

namespace parlox::setup {
namespace {

namespace fs = std::filesystem;
using parlox_client::config::KeyStoreChoice;
using parlox_client::config::Settings;

class KeepKeysInFiles : public testing_support::SetupFixture {
 protected:
  void write_config(const std::string& text) const { home_.write("config.toml", text); }
};

constexpr const char* kAppended = "\n[keys]\nstore = \"file\"\n";

TEST_F(KeepKeysInFiles, AppendsTheKeysTableWhereNoneIsDefined) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no config.toml
    std::string after;
  };
  const std::string node = "[node]\nurl = \"wss://node.test/v0/ws\"\n";
  // A header in a comment or inside a multi-line string does not define the table, so a plain text
  // search would wrongly skip those two. Without a final line feed one is added first, so that
  // case ends in the same text as the node table before it.
  const Case cases[] = {
      {"no file", std::nullopt, kAppended},
      {"an empty file", "", kAppended},
      {"a node table", node, node + kAppended},
      {"no final line feed", "[node]\nurl = \"wss://node.test/v0/ws\"", node + kAppended},
      {"a commented-out header", "# [keys]\n", std::string("# [keys]\n") + kAppended},
      {"the header text inside a string", "note = \"\"\"\n[keys]\n\"\"\"\n",
       std::string("note = \"\"\"\n[keys]\n\"\"\"\n") + kAppended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the round before left, so that the case without a file really starts without
    // one.
    fs::remove(home() / "config.toml");
    if (c.before) {
      write_config(*c.before);
    }
    ASSERT_EQ(keep_keys_in_files(home()), owner::testing_support::kDone);
    EXPECT_EQ(config(), c.after);
    auto settings = Settings::parse(config(), user());
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->key_store, KeyStoreChoice::File);
  }
}

TEST_F(KeepKeysInFiles, AKeysTableInAnySpellingIsLeftAsItIs) {
  // The dotted key and the inline table define `keys` without a header line; another `[keys]`
  // after them would be a duplicate definition in TOML.
  const char* texts[] = {
      "[keys]\n",
      "  [keys]  \n",
      "[node]\nurl = \"wss://node.test/v0/ws\"\n\n[ keys ] # mine\nstore = \"keychain\"\n",
      "keys.store = \"keychain\"\n",
      "keys = { store = \"keychain\" }\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    write_config(text);
    ASSERT_EQ(keep_keys_in_files(home()), owner::testing_support::kDone);
    EXPECT_EQ(config(), text);
    EXPECT_TRUE(Settings::parse(config(), user()).has_value());
  }
}

TEST_F(KeepKeysInFiles, AnUnreadableFileIsAnErrorNotAnEmptyOne) {
  // A directory under the file's name exists but cannot be read as a file.
  fs::create_directories(home() / "config.toml");
  auto kept = keep_keys_in_files(home());
  ASSERT_FALSE(kept.has_value());
  EXPECT_THAT(kept.error(), testing::StartsWith("读不了 config.toml："));
  EXPECT_TRUE(fs::is_directory(home() / "config.toml"));
}

TEST_F(KeepKeysInFiles, WaitsForTheWorkspaceLock) {
  write_config("");
  auto held = parlox_client::FileLock::lock(home() / "workspace-management.lock",
                                            parlox_client::FileLock::Mode::kExclusive, 0600);
  ASSERT_TRUE(held.has_value());
  auto kept = std::async(std::launch::async, [&] { return keep_keys_in_files(home()); });
  // Still waiting after 200 ms counts as blocked. Keep this and the next check as EXPECT: an early
  // return would destroy `kept` before `held`, and the future of `std::async` waits in its
  // destructor for a thread that needs the lock.
  EXPECT_EQ(kept.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(config(), "");
  {
    // Moving the lock into this inner scope releases it at the closing brace, while the test goes
    // on.
    auto released = std::move(*held);
  }
  EXPECT_EQ(kept.get(), owner::testing_support::kDone);
  EXPECT_EQ(config(), kAppended);
}

}  // namespace
}  // namespace parlox::setup
