/*
 * Runs `expand` and `logged_in_by_env` against a controlled HOME and one test variable. The login
 * cases each build their own home directory, set the environment, write the files the case asks
 * for and then compare the single boolean answer.
 */
#include "client/state/health.hpp"

#include <gtest/gtest.h>

#include "testkit/env_guard.hpp"

namespace parlox_client::health {
namespace {

using parlox_runtime::template_::EnvFile;
using parlox_runtime::template_::Template;
using parlox_testkit::EnvGuard;
using parlox_testkit::TempDir;

TEST(Health, Expand) {
  {
    // The block ends this guard before the second one sets HOME, so the two do not overlap.
    EnvGuard home("HOME", "/home/ann");
    EXPECT_EQ(expand("~/.codex/auth.json"), "/home/ann/.codex/auth.json");
    EXPECT_EQ(expand("~"), "~");
    EXPECT_EQ(expand(""), "");
    EXPECT_EQ(expand("/etc/x"), "/etc/x");
  }
  EnvGuard home("HOME", "");
  // An empty HOME has to count as unset; otherwise "~/x" would turn into the relative path "x".
  EXPECT_EQ(expand("~/x"), std::nullopt);
}

// Each case runs with HOME at a fresh directory holding the given ~/.env and credential file.
TEST(Health, LoggedInByEnv) {
  struct Case {
    const char* name;
    std::vector<std::string> login_env;
    std::vector<std::string> login_files;
    std::optional<std::string> dotenv;  // content of ~/.env, named by the template's env file
    bool file_exists;                   // whether ~/cred exists
    const char* env_value;              // value of PARLOX_TEST_KEY in the environment
    bool want;
  };
  // For "dotenv empty value then value", the first line's quotes trim to nothing and the scan goes
  // on to find x on the second. "PARLOX_TEST_KEYX" checks that names match whole, not by prefix,
  // and the CRLF case that the carriage return is not taken for a value.
  const Case cases[] = {
      {"nothing listed needs no login", {}, {}, "", false, nullptr, true},
      {"variable set", {"PARLOX_TEST_KEY"}, {}, std::nullopt, false, "k", true},
      {"variable empty", {"PARLOX_TEST_KEY"}, {}, std::nullopt, false, "", false},
      {"dotenv empty value then value",
       {"PARLOX_TEST_KEY"},
       {},
       "export PARLOX_TEST_KEY=\"\"\nPARLOX_TEST_KEY=x\n",
       false,
       nullptr,
       true},
      {"dotenv only empty",
       {"PARLOX_TEST_KEY"},
       {},
       "export PARLOX_TEST_KEY=''\r\n",
       false,
       nullptr,
       false},
      {"dotenv double export",
       {"PARLOX_TEST_KEY"},
       {},
       "export export PARLOX_TEST_KEY=x",
       false,
       nullptr,
       true},
      {"dotenv blanks and quotes",
       {"PARLOX_TEST_KEY"},
       {},
       "  PARLOX_TEST_KEY = ' v '  \n",
       false,
       nullptr,
       true},
      {"dotenv other name",
       {"PARLOX_TEST_KEY"},
       {},
       "OTHER=x\nPARLOX_TEST_KEYX=y\nnoequals\n",
       false,
       nullptr,
       false},
      {"credential file", {"PARLOX_TEST_KEY"}, {"~/cred"}, std::nullopt, true, nullptr, true},
      {"credential file missing", {}, {"~/cred"}, std::nullopt, false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the guards, so the directory outlives the guard that points HOME at it.
    TempDir home;
    EnvGuard h("HOME", home.path().c_str());
    // Cases with a null value need the variable to be absent: a setting inherited from the
    // developer's shell would make "dotenv only empty" come out true.
    EnvGuard key("PARLOX_TEST_KEY", c.env_value);
    Template t;
    t.login_env = c.login_env;
    t.login_files = c.login_files;
    // The template names the dotenv file in every case; without content the file is not written,
    // which also exercises the unreadable path.
    t.env_file = EnvFile{};
    t.env_file->user_file = "~/.env";
    // An empty string still writes a file, while nullopt writes none.
    if (c.dotenv) {
      home.write(".env", *c.dotenv);
    }
    if (c.file_exists) {
      // The content is irrelevant, as the code under test checks just that a regular file exists.
      home.write("cred", "{}");
    }
    EXPECT_EQ(logged_in_by_env(t), c.want);
  }
}

}  // namespace
}  // namespace parlox_client::health
