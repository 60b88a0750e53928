/*
 * Renders help for small command trees built in place and checks the alignment of help texts, what
 * is listed, and the order of parts in the usage line. In the alignment test the help texts start
 * with "@", by which `help_columns` finds their column.
 */
#include "cli/help.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "cli/utf8.hpp"

namespace parlox::args {
namespace {

using testing::HasSubstr;
using testing::Not;

// The display column at which the help text of each row starts, for rows that have help.
std::vector<std::size_t> help_columns(const std::string& help, std::string_view marker) {
  // Measures the text before the marker in display columns, as the byte offset would differ: "地址"
  // takes 6 bytes but 4 columns.
  std::vector<std::size_t> columns;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find(marker); line.starts_with("  ") && at != std::string::npos) {
      columns.push_back(display_width(std::string_view(line).substr(0, at)));
    }
  }
  return columns;
}

TEST(Help, ColumnsAlignByDisplayWidth) {
  CommandSpec root;
  root.name = "prog";
  root.version = "1";
  ArgSpec home = opt("home", "HOME", "@home");
  home.global = true;
  root.args = {home};
  CommandSpec cmd;
  cmd.name = "setup";
  cmd.about = "设置";
  cmd.args = {pos("NODE", "@node"), opt("take-over", "地址", "@take"), flag("pair", "@pair"),
              opt("secret", "S", "@secret").hide()};
  root.subcommands = {cmd};
  // `subcommands` holds a copy of `cmd`, so the chain points into the tree, which must not change
  // afterwards.
  const CommandSpec* chain[] = {&root, &root.subcommands[0]};
  const std::string help = render_help(chain);

  const auto columns = help_columns(help, "@");
  // The four rows are NODE, --take-over, --pair and the global --home; --secret is hidden and the
  // -h row has no marker. Stopping here also keeps `front()` off an empty vector.
  ASSERT_EQ(columns.size(), 4u) << help;
  for (std::size_t c : columns) {
    EXPECT_EQ(c, columns.front()) << help;
  }
  // "--take-over <地址>" is 18 columns wide (19 bytes shorter in columns than in bytes would
  // suggest), two blanks follow the widest entry.
  EXPECT_EQ(columns.front(), 2 + 18 + 2) << help;
  EXPECT_THAT(help, HasSubstr("Usage: prog setup [OPTIONS] [NODE]\n"));
  EXPECT_THAT(help, HasSubstr("--home <HOME>"));
  EXPECT_THAT(help, Not(HasSubstr("secret")));
  EXPECT_THAT(help, Not(HasSubstr("--version")));  // the root's only
}

TEST(Help, UsageNamesRequiredOptionsPositionalsAndSubcommands) {
  CommandSpec root;
  root.name = "prog";
  CommandSpec cmd;
  cmd.name = "only";
  // AGENT is declared first but expected last, since required options precede positionals. `note`
  // is optional, so "[OPTIONS]" stands for it.
  cmd.args = {pos("AGENT").req(), opt("friend", "FRIEND").req(), opt("with", "WITH").many().req(),
              opt("note", "NOTE")};
  CommandSpec parent;
  parent.name = "vexo";
  // Required but not global, and not on the root: it shows in the usage of "vexo" itself and not
  // in that of "only".
  parent.args = {opt("identity", "IDENTITY").req()};
  parent.subcommands = {cmd};
  root.subcommands = {parent};
  const CommandSpec* leaf[] = {&root, &root.subcommands[0], &root.subcommands[0].subcommands[0]};
  EXPECT_EQ(usage(leaf), "prog vexo only [OPTIONS] --friend <FRIEND> --with <WITH>... <AGENT>");
  const CommandSpec* mid[] = {&root, &root.subcommands[0]};
  EXPECT_EQ(usage(mid), "prog vexo [OPTIONS] --identity <IDENTITY> <COMMAND>");
}

}  // namespace
}  // namespace parlox::args
