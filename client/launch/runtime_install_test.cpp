/*
 * Checks, against real files in a temporary folder made anew for each test, how a `#!` line is
 * read, how a name is looked up on a path, and which paths a program brings with it. The first
 * three tests call the lookups directly. The last one builds whole installs, one case after
 * another in a single tree, and compares the complete list that visible returns. Files of earlier
 * cases stay in place there, so the order of the cases matters.
 */
#include "client/launch/runtime_install.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace parlox_client::runtime_install {
namespace {

namespace fs = std::filesystem;

class RuntimeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "parlox-install-XXXXXX").string();
    // mkdtemp fills in the X's in place, hence the mutable string. The root must be canonical:
    // bin_names compares a canonical target with the program's path, and a temporary folder
    // reached through a link would not match.
    root_ = fs::canonical(::mkdtemp(tmpl.data()));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every file gets owner read, write and execute, since the lookups skip a file without an
  // execute bit. An existing file is overwritten, so a loop can reuse one name.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  fs::path root_;
};

TEST_F(RuntimeInstall, ReadsTheInterpreterOfTheFirstLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Shebang> want;
  };
  // In the last case "#!/usr/bin/env " takes 15 of the 256 bytes that are read, so 241 of the 300
  // letters remain as the name.
  const Case cases[] = {
      {"env and a name", "#!/usr/bin/env node\nconsole.log(1)\n", Shebang{"/usr/bin/env", "node"}},
      {"env splitting its argument", "#!/usr/bin/env -S node --no-warnings\n",
       Shebang{"/usr/bin/env", "node"}},
      {"env with a variable first", "#!/usr/bin/env NODE_OPTIONS=--x node\n",
       Shebang{"/usr/bin/env", "node"}},
      {"a path with blanks and a carriage return", "#!  /opt/node/bin/node  --harmony\r\n",
       Shebang{"/opt/node/bin/node", std::nullopt}},
      {"a relative interpreter", "#!node\n", std::nullopt},
      {"env naming nothing", "#!/usr/bin/env\n", std::nullopt},
      {"no line at all",
       "\x7f"
       "ELF\x02\x01\x01",
       std::nullopt},
      {"a line past what the kernel reads", "#!/usr/bin/env " + std::string(300, 'n') + "\n",
       Shebang{"/usr/bin/env", std::string(256 - 15, 'n')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_shebang(write("script", c.text)), c.want);
  }
}

TEST_F(RuntimeInstall, NeitherALinkNorAFifoIsRead) {
  const fs::path script = write("script", "#!/usr/bin/env node\n");
  // The target is a valid script, so the empty result comes from the refusal to follow the link.
  fs::create_symlink(script, root_ / "link");
  EXPECT_EQ(read_shebang(root_ / "link"), std::nullopt);
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // Nobody writes the FIFO: a blocking open would never return.
  EXPECT_EQ(read_shebang(root_ / "fifo"), std::nullopt);
}

TEST_F(RuntimeInstall, LooksNamesUpInAbsoluteFoldersOfThePathOnly) {
  write("a/tool", "x");
  fs::permissions(root_ / "a/tool", fs::perms::owner_read);  // not executable
  const fs::path b = write("b/tool", "x");
  write("c/tool", "x");
  // Five entries in order: a relative folder, one whose tool cannot be executed, an empty entry,
  // then two that match. The result must be the earlier match, b.
  const std::string path = "rel:" + (root_ / "a").string() + "::" + (root_ / "b").string() + ":" +
                           (root_ / "c").string();
  EXPECT_EQ(find_on_path("tool", path), b);
  EXPECT_EQ(find_on_path("missing", path), std::nullopt);
  // The file does exist under the root and is executable; the slash in the name alone rules it
  // out.
  EXPECT_EQ(find_on_path("b/tool", root_.string()), std::nullopt);
}

// What a run sees of an install: the package whose `bin` names the program, else the program's
// file alone, and the interpreter's file; never the folders around them.
TEST_F(RuntimeInstall, ShowsThePackageThatInstallsTheProgramAndNothingAroundIt) {
  const fs::path home = root_ / "home";
  const fs::path node = home / ".nvm/versions/node/v20/bin/node";
  const std::string elf =
      "\x7f"
      "ELF";
  // The home is a top, so the upward walk for a package ends before it. The state folder inside it
  // is the untrusted place of the last case.
  const Bounds bounds{{home}, {home / ".rt-state"}};
  struct Case {
    const char* name;
    // Both members are functions so that files appear when the case's turn comes, not when the
    // table is built.
    std::function<fs::path()> install;  // the program's real path
    std::function<std::vector<fs::path>()> want;
  };
  const Case cases[] = {
      {"an npm package under a scope, its node under nvm",
       [&] {
         write("home/.npm-global/lib/node_modules/@acme/tool/package.json",
               R"({"name":"@acme/tool","bin":{"tool":"bin/tool.js"}})");
         return write("home/.npm-global/lib/node_modules/@acme/tool/bin/tool.js",
                      "#!/usr/bin/env node\n");
       },
       [&] {
         // The script is absent because its package folder covers it. The list is sorted:
         // ".npm-global" comes before ".nvm".
         return std::vector<fs::path>{home / ".npm-global/lib/node_modules/@acme/tool", node};
       }},
      {"a bin named by a string, node in ~/.local/bin",
       [&] {
         write("home/.local/lib/node_modules/tool/package.json", R"({"bin":"./cli.js"})");
         // This node comes earlier on the path than the one under .nvm, so it wins from here on.
         // Its own `#!` line is not followed, so /bin/sh is not expected.
         write("home/.local/bin/node", "#!/bin/sh\n");
         write("home/.local/share/other/token", "secret\n");
         return write("home/.local/lib/node_modules/tool/cli.js",
                      "#!/usr/bin/env -S node --no-warnings\n");
       },
       [&] {
         return std::vector<fs::path>{home / ".local/bin/node",
                                      home / ".local/lib/node_modules/tool"};
       }},
      {"a wrapper in a folder of projects that has a package.json and node_modules",
       [&] {
         // This manifest does name the program, but its folder is not directly in a node_modules
         // folder, so it does not count as a package.
         write("home/projects/package.json", R"({"bin":{"claude":"tools/claude"}})");
         write("home/projects/node_modules/dep/index.js", "x");
         write("home/projects/other/.env", "PASSWORD=x\n");
         return write("home/projects/tools/claude", elf);
       },
       [&] { return std::vector<fs::path>{home / "projects/tools/claude"}; }},
      {"a checkout whose package.json names the program, outside node_modules",
       [&] {
         write("home/src/tool/package.json", R"({"bin":{"tool":"bin/tool"}})");
         return write("home/src/tool/bin/tool", elf);
       },
       [&] { return std::vector<fs::path>{home / "src/tool/bin/tool"}; }},
      {"a package whose bin names another program",
       [&] {
         // The folder does lie in node_modules, but `bin` leads to bin/other, which is not the
         // program asked about.
         write("home/lib/node_modules/kit/package.json", R"({"bin":{"other":"bin/other"}})");
         write("home/lib/node_modules/kit/bin/other", elf);
         return write("home/lib/node_modules/kit/bin/tool", elf);
       },
       [&] { return std::vector<fs::path>{home / "lib/node_modules/kit/bin/tool"}; }},
      {"a package.json that is a link",
       [&] {
         const fs::path manifest = write("home/manifest.json", R"({"bin":{"tool":"tool"}})");
         fs::create_directories(home / "n/node_modules/linked");
         // The linked manifest would match if it were read; opening it without following links
         // fails, so the program's file stands alone.
         fs::create_symlink(manifest, home / "n/node_modules/linked/package.json");
         return write("home/n/node_modules/linked/tool", elf);
       },
       [&] { return std::vector<fs::path>{home / "n/node_modules/linked/tool"}; }},
      {"a package the run can write is not read",
       [&] {
         // Both the manifest and the `#!` line would add a path here. Neither may be consulted, so
         // even node is missing from the result.
         write("home/.rt-state/node_modules/rt/package.json", R"({"bin":{"rt":"rt"}})");
         return write("home/.rt-state/node_modules/rt/rt", "#!/usr/bin/env node\n");
       },
       [&] { return std::vector<fs::path>{home / ".rt-state/node_modules/rt/rt"}; }},
  };
  write("home/.nvm/versions/node/v20/bin/node", "#!/bin/sh\n");
  // The first case runs before ~/.local/bin holds a node.
  const std::string path = (home / ".local/bin").string() + ":" + node.parent_path().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = c.install();
    EXPECT_EQ(visible(program, path, bounds), c.want());
  }
}

}  // namespace
}  // namespace parlox_client::runtime_install
