/*
 * Checks the session file functions against real files in a temporary home. The tests write the
 * file by hand to set up a state, call one function, then look at its result and at what is left
 * on disk. Each test has its own directory, so none sees another's file.
 */
#include "client/link/owner_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testkit/env_guard.hpp"

namespace parlox_client::owner_api {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::TempDir;

TEST(OwnerSession, LoadsOnlyValidTokens) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> token;
  };
  // The length cases sit on the limit: 4 + 123 is 127 bytes and loads, 4 + 124 is 128 and does
  // not.
  const Case cases[] = {
      {"plain", "ses_abc-DEF_9", "ses_abc-DEF_9"},
      {"line feed trimmed", "ses_abc\n", "ses_abc"},
      {"blanks both ends", " \tses_abc \r\n", "ses_abc"},
      {"prefix alone is 4 bytes", "ses_", "ses_"},
      {"3 bytes", "ses", std::nullopt},
      {"127 bytes", "ses_" + std::string(123, 'a'), "ses_" + std::string(123, 'a')},
      {"128 bytes", "ses_" + std::string(124, 'a'), std::nullopt},
      {"interior blank", "ses_a b", std::nullopt},
      {"dot", "ses_a.b", std::nullopt},
      {"other prefix", "tok_abc", std::nullopt},
      {"not utf8", "ses_a\xff", std::nullopt},
      {"empty", "", std::nullopt},
  };
  TempDir home;
  // Runs before the first write, so it covers the missing file.
  EXPECT_EQ(load_session(home.path()), std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.write("owner.session", c.content);
    EXPECT_EQ(load_session(home.path()), c.token);
  }
}

TEST(OwnerSession, SaveReplacesWithAPrivateFileAndClearRemovesIt) {
  TempDir home;
  const fs::path path = home.path() / "owner.session";
  EXPECT_FALSE(clear_session(home.path()));
  home.write("owner.session", "old");
  // Opens the old file to others, so the mode check below fails if that file is reused.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(save_session(home.path(), "ses_new").has_value());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // "ses_new" is 7 bytes, so no line feed was added.
  EXPECT_EQ(fs::file_size(path), 7u);
  EXPECT_EQ(load_session(home.path()), "ses_new");
  // Written as given, even when it would not load.
  ASSERT_TRUE(save_session(home.path(), "bad token").has_value());
  EXPECT_EQ(load_session(home.path()), std::nullopt);
  EXPECT_TRUE(clear_session(home.path()));
  EXPECT_FALSE(fs::exists(path));
  // The directory does not exist, so the file cannot be created and the error must reach the
  // caller.
  EXPECT_FALSE(save_session(home.path() / "missing", "ses_x").has_value());
}

TEST(OwnerSession, RemoveTellsMissingFromStuck) {
  TempDir home;
  // Comparing with false holds only for a value, so an error would fail here too.
  EXPECT_EQ(remove_session(home.path()), false);
  home.write("owner.session", "ses_a");
  EXPECT_EQ(remove_session(home.path()), true);
  EXPECT_FALSE(fs::exists(home.path() / "owner.session"));
  // Something that unlink cannot remove stays, and the reason is reported.
  home.write("owner.session/inside", "x");
  // The write above made owner.session a directory, which unlink refuses; Linux reports EISDIR for
  // it.
  const auto stuck = remove_session(home.path());
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), std::errc::is_a_directory);
  EXPECT_TRUE(fs::exists(home.path() / "owner.session"));
}

}  // namespace
}  // namespace parlox_client::owner_api
