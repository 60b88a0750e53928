/*
 * Checks which parsed commands app mode refuses, with which reason, and which of the allowed ones
 * carry a reload mark. Each row of a table goes through the command tree and `Cli::from_matches`,
 * so the expectations rest on real command lines and not on hand-built `Command` values. A
 * separate test pins down the write-once cell.
 */
#include "cli/app_mode.hpp"

#include <gtest/gtest.h>

namespace parlox {
namespace {

Command parsed(std::vector<std::string> words) {
  // The environment lookup finds nothing, so variables set on the machine running the tests cannot
  // fill in options and change a result.
  const auto tree = Cli::command_tree([](std::string_view) { return std::nullopt; });
  auto m = args::parse(tree, words);
  EXPECT_TRUE(m) << (m ? "" : m.error().text);
  auto cli = Cli::from_matches(*m);
  EXPECT_TRUE(cli);
  return std::move(cli->command);
}

TEST(AppMode, RefusalsAndReloadMarks) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    // `std::nullopt` means the command is allowed.
    std::optional<std::string_view> refusal;
    bool reload;
  };
  // One option can change the outcome: plain `agent add` is allowed and marked for reload,
  // `--token` makes it refused, and `--outbound-only` leaves it allowed but without the mark.
  const Case cases[] = {
      {"daemon", {"daemon"}, kAppOwnsService, false},
      {"join", {"join"}, kAppOwnsService, false},
      {"service install", {"service", "install"}, kAppOwnsService, false},
      {"service run", {"service", "run"}, kAppOwnsService, false},
      {"service status", {"service", "status"}, std::nullopt, false},
      {"owner login", {"owner", "login"}, kAppOwnsService, false},
      {"owner logout", {"owner", "logout"}, kAppOwnsService, false},
      {"owner profile", {"owner", "profile"}, std::nullopt, false},
      {"setup with a node", {"setup", "n.example"}, kAppOwnsAccount, false},
      {"setup with phone", {"setup", "--phone", "1"}, kAppOwnsAccount, false},
      {"setup with email", {"setup", "--email", "e"}, kAppOwnsAccount, false},
      {"setup with pair", {"setup", "--pair"}, kAppOwnsAccount, false},
      {"plain setup", {"setup", "--runtime", "codex"}, std::nullopt, true},
      {"agent add with token",
       {"agent", "add", "--name", "n", "--runtime", "r", "--token", "t"},
       kAppOwnsAccount,
       false},
      {"agent add", {"agent", "add", "--name", "n", "--runtime", "r"}, std::nullopt, true},
      {"agent add outbound-only",
       {"agent", "add", "--name", "n", "--runtime", "r", "--outbound-only"},
       std::nullopt,
       false},
      {"agent move", {"agent", "move", "--token", "t", "--runtime", "r"}, kAppOwnsAccount, false},
      {"agent complete",
       {"agent", "complete", "--registration", "r", "--answer", "{}"},
       std::nullopt,
       true},
      {"agent list", {"agent", "list"}, std::nullopt, false},
      {"workspace add", {"workspace", "add", "d"}, std::nullopt, true},
      {"workspace list", {"workspace", "list"}, std::nullopt, false},
      {"mcp with socket (refused at dispatch)",
       {"mcp", "--agent", "a", "--socket", "/s"},
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Command command = parsed(c.words);
    // Comparing the whole optional catches both an unexpected refusal and a refusal with the wrong
    // reason.
    EXPECT_EQ(app_refusal(command), c.refusal);
    if (!c.refusal) {  // a refused command never runs, so its mark does not matter
      EXPECT_EQ(reload_mark(command), c.reload);
    }
  }
}

TEST(AppMode, CellsAreSetOnce) {
  SetOnce<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(1));
  // The refused second write must also leave the first value in place, which the last check
  // confirms.
  EXPECT_FALSE(cell.set(2));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 1);
}

}  // namespace
}  // namespace parlox
