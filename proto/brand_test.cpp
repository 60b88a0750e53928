/*
 * Checks how a brand is selected, how text is converted for a brand and what the display markers
 * print. Selection is tested twice: as a plain function over a table, and end to end by running
 * this same binary under another file name. The second way needs child processes because
 * `current()` is fixed for the life of a process, so one process can observe only one brand. A
 * static initialiser turns the binary into the probe, and `probe_as` starts it and collects its
 * output.
 */
#include "proto/brand.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace parlox_proto::brand {
namespace {

// When this test program is started with PARLOX_BRAND_PROBE set, it prints the brand the
// process chose and exits before any test runs. The tests below start it under other names.
const bool kProbed = [] {
  if (std::getenv("PARLOX_BRAND_PROBE") != nullptr) {
    std::fputs(fmt::format("{}|{}", Cli{}, Daemon{}).c_str(), stdout);
    // `_Exit` does not flush stdio buffers and stdout is a pipe in the child, so without this
    // flush the parent could read nothing.
    std::fflush(stdout);
    std::_Exit(0);
  }
  return false;
}();

TEST(Brand, SelectionTable) {
  struct Case {
    const char* name;
    std::optional<std::string_view> env;
    std::optional<std::filesystem::path> exe;
    const Brand* want;
  };
  // An environment value counts only on an exact match: "Vemo" is passed over, and the file stem
  // then decides. "/Apps/Vemo.bin" has the stem "Vemo", lower-cased to "vemo", while "vemod" is a
  // different stem and gives the first brand.
  const Case cases[] = {
      {"env vemo", "vemo", "/usr/bin/parlox", &kVemo},
      {"env parlox beats stem", "parlox", "/usr/bin/vemo", &kParlox},
      {"env capital falls to stem vemo", "Vemo", "/usr/bin/vemo", &kVemo},
      {"env capital falls to other stem", "Vemo", "/usr/bin/parlox", &kParlox},
      {"env other value", "VEMO", "/opt/x/tool", &kParlox},
      {"no env, stem vemo", std::nullopt, "/usr/local/bin/vemo", &kVemo},
      {"stem lower-cased", std::nullopt, "/Apps/Vemo.bin", &kVemo},
      {"vemod is first brand", std::nullopt, "/usr/bin/vemod", &kParlox},
      {"parloxd is first brand", std::nullopt, "/usr/bin/parloxd", &kParlox},
      {"unreadable executable", std::nullopt, std::nullopt, &kParlox},
      {"empty env", "", "/usr/bin/vemo", &kVemo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select(c.env, c.exe), *c.want);
  }
}

// Starts this test program as `name` in a fresh directory with the given PARLOX_BRAND (none
// when empty) and returns what the probe printed.
std::string probe_as(const std::string& name, const std::string& env_brand) {
  // Cases that reuse a name get the same directory, which works because it is removed before
  // returning. The process id keeps parallel runs apart.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("brand-probe-{}-{}", getpid(), name);
  std::filesystem::create_directories(dir);
  std::filesystem::path exe = dir / name;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::error_code ec;
  // The child's /proc/self/exe shows the hard link's own name, whereas a symbolic link would be
  // resolved to the original one. Hard links cannot cross file systems, hence the copy as a
  // fallback.
  std::filesystem::create_hard_link(self, exe, ec);
  if (ec) {
    std::filesystem::copy_file(self, exe);
  }
  // `-u` drops a PARLOX_BRAND inherited from the test run, so an empty `env_brand` really means
  // unset. An assignment added later on the command line still takes effect.
  std::string cmd = "env -u PARLOX_BRAND PARLOX_BRAND_PROBE=1";
  if (!env_brand.empty()) {
    cmd += " PARLOX_BRAND=" + env_brand;
  }
  cmd += " '" + exe.string() + "'";
  std::string out;
  // If the command cannot be started the result stays empty, which matches no expected text, so
  // the case fails.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) {
      out += buf.data();
    }
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST(Brand, ProcessChoosesFromEnvironmentOrExecutableName) {
  struct Case {
    const char* name;
    std::string exe_name;
    std::string env;
    std::string want;
  };
  const Case cases[] = {
      {"env vemo", "parlox", "vemo", "vemo|vemod"},
      {"executable named vemo", "vemo", "", "vemo|vemod"},
      {"capital env, executable vemo", "vemo", "Vemo", "vemo|vemod"},
      {"executable named vemod", "vemod", "", "parlox|parloxd"},
      {"plain", "parlox", "", "parlox|parloxd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_as(c.exe_name, c.env), c.want);
  }
}

TEST(Brand, RebrandUnderSecondBrand) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // In "parloxparlox_x" the first "parlox" is followed by 'p', not by '-' or '.', so it is
  // converted too, and the second supplies the tool prefix.
  const Case cases[] = {
      {"display name", "Welcome to Parlox.", "Welcome to Vemo."},
      {"tool name", "call parlox_send_task now", "call vemo_send_task now"},
      {"daemon", "parloxd is running", "vemod is running"},
      {"program then space", "run parlox setup", "run vemo setup"},
      {"program at end", "run parlox", "run vemo"},
      {"hyphenated stays", "domain parlox-apc-v0", "domain parlox-apc-v0"},
      {"dotted stays", "see parlox.example.com", "see parlox.example.com"},
      {"upper case untouched", "PARLOX_HOME", "PARLOX_HOME"},
      {"adjacent words", "parloxparlox_x", "vemovemo_x"},
      {"utf-8 kept", "启动 parloxd 后", "启动 vemod 后"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rebrand(c.in, kVemo), c.want);
  }
}

TEST(Brand, RebrandUnderFirstBrandIsIdentity) {
  std::string_view text = "Parlox parlox_wait parloxd parlox parlox-envelope-v0";
  EXPECT_EQ(rebrand(text, kParlox), text);
}

TEST(Brand, NamesAndShortTool) {
  EXPECT_EQ(kParlox.daemon(), "parloxd");
  EXPECT_EQ(kVemo.daemon(), "vemod");
  EXPECT_EQ(kParlox.short_tool("parlox_send_task"), "send_task");
  EXPECT_EQ(kVemo.short_tool("parlox_wait"), std::nullopt);
  EXPECT_EQ(kVemo.short_tool("vemo_wait"), "wait");
  // The labels are written out by hand in the brand table, so these checks tie them to the daemon
  // names.
  EXPECT_TRUE(kVemo.launchd_label.ends_with(".vemod"));
  EXPECT_TRUE(kParlox.launchd_label.ends_with(".parloxd"));
}

TEST(Brand, MarkersPrintCurrentBrand) {
  const Brand& b = current();
  // The expected text comes from `current()`, so the test holds whichever brand the binary runs
  // under.
  EXPECT_EQ(fmt::format("{}/{}/{}/{}", Name{}, Cli{}, Daemon{}, Tool{}),
            fmt::format("{}/{}/{}/{}", b.display_name, b.cli, b.daemon(), b.tool_prefix));
  // Compares addresses: a later call must return the same object, not merely an equal one.
  EXPECT_EQ(&current(), &b);
}

}  // namespace
}  // namespace parlox_proto::brand
