// Where a runtime's own files lie: every way the kernel takes to the program and its interpreter
// (PATH folders searched, links in any component, the real file) and the program's package
// folder, against the folders a run can write.
#include "client/launch/runtime_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testkit/env_guard.hpp"

namespace parlox_client::runtime_files {
namespace {

namespace fs = std::filesystem;
using Kind = Exposed::Kind;
using testing::HasSubstr;

// An executable file at `path` with `text`.
fs::path program(const fs::path& path, const std::string& text = "#!/bin/sh\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  // The look-up of a bare name counts only files with an execute bit, so this mode is what makes
  // the file a program.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

fs::path make_link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
  return at;
}

// A machine with a workspace `ws`, a program home `home` (both writable by runs) and a folder of
// the owner's `opt` that no run writes.
struct Machine {
  Machine() {
    for (const fs::path& dir : {ws(), home(), opt()}) {
      fs::create_directories(dir);
    }
  }

  // The temporary folder may itself lie behind a link. Expected paths are compared with resolved
  // ones, so they must start from the real folder.
  fs::path root() const { return fs::canonical(dir_.path()); }
  fs::path ws() const { return root() / "ws"; }
  fs::path home() const { return root() / "home"; }
  fs::path opt() const { return root() / "opt"; }

  // Fills in the folders directly instead of calling runtime_files::places, so neither config.toml
  // nor the PATH of the test plays a part. With an empty `path_var` no bare name is found; the
  // cases that leave it empty start the program by its path.
  Places places(std::string path_var = "") const {
    return Places{{ws(), home()}, {root() / "user"}, std::move(path_var)};
  }

  parlox_testkit::TempDir dir_;
};

bool listed(const fs::path& p, const std::vector<fs::path>& places) {
  return std::ranges::find(places, p) != places.end();
}

TEST(RuntimeFiles, EveryWayToTheProgramIsChecked) {
  struct Case {
    const char* name;
    std::function<std::string(Machine&)> setup;  // the program as started
    std::string path_var;  // folders relative to the machine's root, ':' between them
    std::optional<Kind> kind;
    std::function<fs::path(Machine&)> path;
    std::function<fs::path(Machine&)> folder;
  };
  using T = Machine;
  const auto ws = [](T& t) { return t.ws(); };
  const auto none = [](T&) { return fs::path(); };
  const std::vector<Case> cases = {
      {"a program of the owner's", [](T& t) { return program(t.opt() / "claude").string(); }, "",
       std::nullopt, none, ws},
      {"a program that is not there", [](T& t) { return (t.opt() / "gone").string(); }, "",
       std::nullopt, none, ws},
      {"in the workspace", [](T& t) { return program(t.ws() / "tools/claude").string(); }, "",
       Kind::kFile, [](T& t) { return t.ws() / "tools/claude"; }, ws},
      {"in the program home", [](T& t) { return program(t.home() / "bin/claude").string(); }, "",
       Kind::kFile, [](T& t) { return t.home() / "bin/claude"; }, [](T& t) { return t.home(); }},
      {"a link to a file in the workspace",
       [](T& t) {
         program(t.ws() / "vendor/claude");
         return make_link(t.ws() / "vendor/claude", t.opt() / "bin/claude").string();
       },
       "", Kind::kFile, [](T& t) { return t.ws() / "vendor/claude"; }, ws},
      {"a link on the way that lies in the workspace",
       [](T& t) {
         // The chain is opt/bin/claude, ws/hop, opt/real/claude: both ends lie in the owner's
         // folder, and only the link between them could be pointed elsewhere by a run.
         program(t.opt() / "real/claude");
         make_link(t.opt() / "real/claude", t.ws() / "hop");
         return make_link(t.ws() / "hop", t.opt() / "bin/claude").string();
       },
       "", Kind::kFile, [](T& t) { return t.ws() / "hop"; }, ws},
      {"a folder of its path that is a link in the workspace",
       [](T& t) {
         // opt/via leads to ws/dir and that to opt/real. The program is no link itself, so a check
         // of the last component alone would miss ws/dir.
         program(t.opt() / "real/claude");
         make_link(t.opt() / "real", t.ws() / "dir");
         make_link(t.ws() / "dir", t.opt() / "via");
         return (t.opt() / "via/claude").string();
       },
       "", Kind::kFile, [](T& t) { return t.ws() / "dir"; }, ws},
      {"found through a PATH folder in the workspace",
       [](T& t) {
         // A PATH folder is judged before it is searched, so the result is kSearched with the
         // folder, not kFile with the program.
         program(t.ws() / "bin/claude");
         return std::string("claude");
       },
       "ws/bin", Kind::kSearched, [](T& t) { return t.ws() / "bin"; }, ws},
      {"a PATH folder in the workspace searched before the program's",
       [](T& t) {
         program(t.opt() / "bin/claude");
         // The folder stays empty: a run could still put a `claude` there, which would be found
         // before the one in opt/bin.
         fs::create_directories(t.ws() / "bin");
         return std::string("claude");
       },
       "ws/bin:opt/bin", Kind::kSearched, [](T& t) { return t.ws() / "bin"; }, ws},
      {"a PATH folder in the workspace searched after the program's",
       [](T& t) {
         // The search stops at opt/bin, where the program is found, so ws/bin is not reached and
         // does not count.
         program(t.opt() / "bin/claude");
         return std::string("claude");
       },
       "opt/bin:ws/bin", std::nullopt, none, ws},
      {"a package folder that holds the workspace",
       [](T& t) {
         // The program and its package folder both lie outside `ws` and `home`. What exposes them
         // is the `vendor` folder inside the package, which the loop below adds as a workspace.
         const fs::path package = t.opt() / "node_modules/claude-code";
         program(package / "package.json", R"({"bin":{"claude":"cli.js"}})");
         fs::create_directories(package / "vendor");
         return program(package / "cli.js", "#!/bin/sh\n").string();
       },
       "", Kind::kPackage, [](T& t) { return t.opt() / "node_modules/claude-code"; },
       [](T& t) { return t.opt() / "node_modules/claude-code/vendor"; }},
      {"an interpreter in the workspace",
       [](T& t) {
         program(t.ws() / "node");
         return program(t.opt() / "claude", "#!" + (t.ws() / "node").string() + "\n").string();
       },
       "", Kind::kFile, [](T& t) { return t.ws() / "node"; }, ws},
      {"an interpreter env finds in the workspace",
       [](T& t) {
         // The program is started by its path, so PATH matters only for `node`, which is looked up
         // after the way to /usr/bin/env itself has passed.
         program(t.ws() / "bin/node");
         return program(t.opt() / "claude", "#!/usr/bin/env node\n").string();
       },
       "ws/bin:/usr/bin", Kind::kSearched, [](T& t) { return t.ws() / "bin"; }, ws},
      {"an interpreter env finds elsewhere",
       [](T& t) {
         program(t.opt() / "bin/node");
         return program(t.opt() / "claude", "#!/usr/bin/env node\n").string();
       },
       "opt/bin:ws/bin", std::nullopt, none, ws},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    // The files must exist before `exposed` is called, since it follows the links and reads the
    // `#!` line on disk.
    const std::string started = c.setup(t);
    std::string path_var;
    // Puts the machine's root before relative entries and keeps absolute ones: `ws/bin:/usr/bin`
    // becomes the root's ws/bin, then /usr/bin.
    for (std::string_view rest = c.path_var; !rest.empty();) {
      const std::string_view entry = rest.substr(0, rest.find(':'));
      path_var += (path_var.empty() ? "" : ":") +
                  (entry.starts_with('/') ? std::string(entry) : (t.root() / entry).string());
      // Takes the colon off with the entry. The last entry has none: for a final `opt/bin` the sum
      // is 8 with 7 characters left, so the count is capped.
      rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    }
    Places places = t.places(path_var);
    // A workspace of its own, where the case wants one.
    if (c.kind && !listed(c.folder(t), places.writable)) {
      // Only the package case comes here, as the other cases with a kind name `ws` or `home`,
      // which Machine::places already lists.
      places.writable.push_back(c.folder(t));
    }
    const auto found = exposed(started, places);
    if (!c.kind) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    EXPECT_EQ(found, (Exposed{*c.kind, c.path(t), c.folder(t)}));
  }
}

TEST(RuntimeFiles, TheFixNamesTheFolder) {
  const Machine m;
  const Exposed file{Kind::kFile, m.ws() / "tools/claude", m.ws()};
  EXPECT_THAT(fix(file, "claude"), HasSubstr("move the runtime out of " + m.ws().string()));
  const Exposed searched{Kind::kSearched, m.ws() / "bin", m.ws()};
  EXPECT_THAT(fix(searched, "claude"),
              HasSubstr("take " + (m.ws() / "bin").string() + " out of the daemon's PATH"));
  // Here the writable folder lies inside the package, so moving either one would help and the text
  // names both.
  const Exposed around{Kind::kPackage, m.opt() / "node_modules/x", m.opt() / "node_modules/x/w"};
  EXPECT_THAT(fix(around, "claude"),
              HasSubstr("move the runtime out of " + (m.opt() / "node_modules/x").string() +
                        ", or the workspace " + (m.opt() / "node_modules/x/w").string()));
}

// The places come from config.toml as it is now, and without one from the settings given.
TEST(RuntimeFiles, ThePlacesAreTheHomeAndTheWorkspacesOfNow) {
  const Machine m;
  // `places` reads PATH from the environment, so it is set before the first call.
  const parlox_testkit::EnvGuard path("PATH", "/usr/bin:/bin");
  config::Settings settings;
  settings.workspaces.push_back(config::Workspace{});
  settings.workspaces.back().path = m.opt();
  EXPECT_EQ(places(m.home(), settings).writable, (std::vector<fs::path>{m.home(), m.opt()}));
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // `places` reads it.
  std::ofstream(m.home() / "config.toml")
      << "[[workspace]]\nname = \"code\"\npath = \"" << m.ws().string() << "\"\n";
  const Places now = places(m.home(), settings);
  // The same settings are passed again, yet `opt` is gone: the file's workspaces replace the given
  // ones and are not added to them.
  EXPECT_EQ(now.writable, (std::vector<fs::path>{m.home(), m.ws()}));
  EXPECT_EQ(now.path_var, "/usr/bin:/bin");
}

}  // namespace
}  // namespace parlox_client::runtime_files
