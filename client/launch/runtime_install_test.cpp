#include "client/launch/runtime_install.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace parlox_client::runtime_install {
namespace {

namespace fs = std::filesystem;

class RuntimeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "parlox-install-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(tmpl.data()));
  }
  void TearDown() override { fs::remove_all(root_); }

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
  const std::string path = "rel:" + (root_ / "a").string() + "::" + (root_ / "b").string() + ":" +
                           (root_ / "c").string();
  EXPECT_EQ(find_on_path("tool", path), b);
  EXPECT_EQ(find_on_path("missing", path), std::nullopt);
  EXPECT_EQ(find_on_path("b/tool", root_.string()), std::nullopt);
}

}  // namespace
}  // namespace parlox_client::runtime_install
