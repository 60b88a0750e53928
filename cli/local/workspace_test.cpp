/*
 * Builds real folders, files and links in a temporary directory and checks which directory texts
 * workspace_dir accepts or refuses, then which names workspace_name derives. The tests run mostly
 * as tables: the folders are laid out first, since links are judged by what exists at the time of
 * the call, and then each row goes through one call. An accepted row expects the text to keep plus
 * a flag that is true when a link changed the place; a refused row expects the whole message, so a
 * change of wording in the implementation must be repeated here.
 */
#include "cli/local/workspace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "proto/brand.hpp"
#include "runtime/builtin.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox::setup {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::HasError;
using parlox_testkit::IsOkAndHolds;

// The folder "u" plays the user's home in each test. The program home is only a path here: a test
// that needs it on disk creates it, and the others show that the checks work without it.
class WorkspaceDir : public testing::Test {
 protected:
  WorkspaceDir() {
    // An existing path that is not a directory, for the refusal of "~/file"; "p" below is the
    // existing folder that accepted inputs name.
    dir_.write("u/file", "x");
    fs::create_directories(user_ / "p");
  }
  // The order of these three matters: members are initialized as declared, and each path is built
  // from the one before.
  parlox_testkit::TempDir dir_;
  const fs::path user_ = dir_.path() / "u";
  const fs::path home_ = user_ / ".parlox";
};

// Blanks around the input, repeated separators and a final slash disappear, and a path under the
// user's home is written with "~". None of this sets the flag, which is why each row expects
// false. For example the home followed by "//./q/" becomes "~/q", although no folder "q" exists.
TEST_F(WorkspaceDir, AcceptedDirectories) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // ".sshx" begins with the same letters as the refused ".ssh" but is another folder, so it fails
  // if places are compared as strings instead of by path component.
  const Case cases[] = {
      {"under the user's home", "  ~/p  ", "~/p"},
      {"absolute under the user's home", (user_ / "p").string(), "~/p"},
      {"dots and doubled separators", user_.string() + "//./q/", "~/q"},
      {"doubled separators after the tilde", "~//p", "~/p"},
      {"beside the SSH folder", (user_ / ".sshx").string(), "~/.sshx"},
      {"elsewhere, not yet there", (dir_.path() / "other").string(),
       (dir_.path() / "other").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(workspace_dir(c.in, user_, home_), IsOkAndHolds(DirText{c.out, false}));
  }
}

// Runs open a workspace with no link on the way below the home: what a link leads to is kept,
// and said to differ from what was typed. A home reached through a link (/home -> /var/home)
// is the owner's: "~" stays "~" whichever of its names was typed.
TEST_F(WorkspaceDir, KeepsWhereALinkLeads) {
  // Resolved up front because the expected text is where the link really leads, and the temporary
  // directory may itself be reached through a link.
  const fs::path real = fs::canonical(dir_.path()) / "disk/code";
  fs::create_directories(real);
  fs::create_symlink(real, user_ / "code");
  fs::create_symlink(user_ / "p", user_ / "alias");
  const fs::path linked_home = dir_.path() / "home-link";
  fs::create_directory_symlink(user_, linked_home);
  struct Case {
    const char* name;
    std::string in;
    fs::path user;
    DirText out;
  };
  // Only the existing part of a path can be resolved: in "~/code/new" the link gives disk/code,
  // and "new" is appended to that. "alias" leads back under the home, so its result is written
  // "~/p", still with the flag true because it differs from the input.
  const Case cases[] = {
      {"a link to a folder elsewhere", "~/code", user_, {real.string(), true}},
      {"a folder not yet there below it", "~/code/new", user_, {(real / "new").string(), true}},
      {"a link to a folder under the home", "~/alias", user_, {"~/p", true}},
      {"under a home reached through a link", "~/p", linked_home, {"~/p", false}},
      {"the home's real path typed", (user_ / "q").string(), linked_home, {"~/q", false}},
      {"a link below such a home", "~/code", linked_home, {real.string(), true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program home is derived from the row's user, so in the linked rows both are given by the
    // link's name.
    EXPECT_THAT(workspace_dir(c.in, c.user, c.user / ".parlox"), IsOkAndHolds(c.out));
  }
}

TEST_F(WorkspaceDir, RefusedDirectories) {
  const std::string broad = " 范围太大了：选一个专门的目录，比如某个项目的目录";
  struct Case {
    const char* name;
    std::string in;
    std::string error;
  };
  // Most messages begin with the expanded path, while the dot-dot ones name no path: "~/p/../p" is
  // refused although it would come down to the existing "p". The blank input is echoed as typed,
  // so its message starts with three blanks, two from the input and one from the text.
  const Case cases[] = {
      {"a lone tilde", "~", user_.string() + broad},
      {"the root", "/", "/" + broad},
      {"above the user's home", dir_.path().string(), dir_.path().string() + broad},
      {"the program home", home_.string(), home_.string() + broad},
      {"dot-dot below the user's home", "~/p/../p", "目录里不要用 ..，写出它真正的位置"},
      {"dot-dot relative", "a/../b", "目录里不要用 ..，写出它真正的位置"},
      {"a file", "~/file", (user_ / "file").string() + " 不是一个目录"},
      {"empty", "  ", "   不是一个能用的目录：cannot make an empty path absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(workspace_dir(c.in, user_, home_), HasError(c.error));
  }
}

// A workspace's tasks may read all of it: no workspace holds or lies in the program home (wherever
// it is), the SSH folder or the key store, under any name a link gives them.
TEST_F(WorkspaceDir, RefusesThePlacesOfKeysAndSessions) {
  // Without the variable the key store is expected under ".local/share" of the user's home. A
  // value left in the environment of whoever runs the tests would move it and break the key store
  // rows.
  const parlox_testkit::EnvGuard no_xdg("XDG_DATA_HOME", nullptr);
  const fs::path elsewhere = dir_.path() / "srv/parlox";
  const fs::path keystore = user_ / ".local/share/parlox-keychain";
  fs::create_directories(elsewhere / "keys");
  fs::create_directories(user_ / ".ssh");
  fs::create_directories(keystore);
  fs::create_symlink(elsewhere / "keys", dir_.path() / "innocent");
  const std::string broad = " 范围太大了：选一个专门的目录，比如某个项目的目录";
  // The first path is the one asked for, expanded but with its links unresolved, and the second is
  // the protected place. The row "a link to them" shows the difference: the message names
  // "innocent" although the match is made where that link leads.
  const auto inside = [](const fs::path& dir, const fs::path& place) {
    return dir.string() + " 在 " + place.string() +
           " 里面，那里放着私钥和登录信息，任务不能读到：选一个专门的目录，比如某个项目的目录";
  };
  struct Case {
    const char* name;
    std::string in;
    fs::path home;
    std::string error;
  };
  // A protected place itself, or a folder around it, gets the "too broad" text; a folder within it
  // gets the text of inside(). The inner folders "w", ".ssh/keys" and "parlox" are never created,
  // so the refusal can't depend on their being there.
  const Case cases[] = {
      {"inside the program home", (home_ / "w").string(), home_, inside(home_ / "w", home_)},
      {"the keys of a program home elsewhere", (elsewhere / "keys").string(), elsewhere,
       inside(elsewhere / "keys", elsewhere)},
      {"a link to them", (dir_.path() / "innocent").string(), elsewhere,
       inside(dir_.path() / "innocent", elsewhere)},
      {"the SSH folder", "~/.ssh", home_, (user_ / ".ssh").string() + broad},
      {"inside the SSH folder", "~/.ssh/keys", home_, inside(user_ / ".ssh/keys", user_ / ".ssh")},
      {"inside the key store", (keystore / "parlox").string(), home_,
       inside(keystore / "parlox", keystore)},
      {"around the key store", "~/.local/share", home_, (user_ / ".local/share").string() + broad},
      {"around a program home elsewhere", (dir_.path() / "srv").string(), elsewhere,
       (dir_.path() / "srv").string() + broad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(workspace_dir(c.in, user_, c.home), HasError(c.error));
  }
  // With the variable set, the key store is looked for below its value. Nothing under "data"
  // exists, so the place follows from the environment alone.
  const parlox_testkit::EnvGuard xdg("XDG_DATA_HOME", (dir_.path() / "data").c_str());
  EXPECT_THAT(workspace_dir((dir_.path() / "data/parlox-keychain/x").string(), user_, home_),
              HasError(inside(dir_.path() / "data/parlox-keychain/x",
                              dir_.path() / "data/parlox-keychain")));
}

// A link whose target does not exist yet passes every check as its own path and would bind
// whatever is created there later: refused, wherever it points and wherever it is on the way.
// "~//" is "~/", not the root.
TEST_F(WorkspaceDir, RefusesLinksThatLeadNowhereYet) {
  const fs::path later = user_ / "later";
  // This message repeats the input as typed, with its "~", but gives the link as a full path. For
  // "~/keys-later/x" that is the link "keys-later", not the folder asked for below it.
  const auto dangling = [](const std::string& input, const fs::path& link) {
    return input + " 不是一个能用的目录：" + link.string() + " 是一个链接，指向的地方还不存在";
  };
  // This target exists, so "there" is the working link that the last checks compare with the
  // dangling ones.
  fs::create_directories(dir_.path() / "real");
  fs::create_symlink(dir_.path() / "real", user_ / "there");
  fs::create_symlink(user_ / ".ssh", user_ / "keys-later");
  fs::create_symlink(home_ / "runtimes", user_ / "runtimes-later");
  // A relative target counts from the folder of the link, so this one means "missing" in the
  // user's home. "chain" leads to it in turn, and the message must name "chain", the first link
  // met, not the one that finally fails.
  fs::create_symlink("missing", user_ / "relative");
  fs::create_symlink(user_ / "relative", user_ / "chain");
  // A link to itself can't be resolved at all, and is expected to be reported like a target that
  // is not there.
  fs::create_symlink(user_ / "loop", user_ / "loop");
  fs::create_symlink(dir_.path() / "real/not-yet", user_ / "p/deeper");
  struct Case {
    const char* name;
    std::string in;
    std::string error;
  };
  // The last row guards the joining of paths: appending "/.ssh" to a std::filesystem path replaces
  // the whole path, so "~//.ssh" would leave the home and miss the SSH folder unless the extra
  // slash is dropped first.
  const Case cases[] = {
      {"to a future SSH folder", "~/keys-later", dangling("~/keys-later", user_ / "keys-later")},
      {"into the program home", "~/runtimes-later",
       dangling("~/runtimes-later", user_ / "runtimes-later")},
      {"below the link", "~/keys-later/x", dangling("~/keys-later/x", user_ / "keys-later")},
      {"relative target", "~/relative", dangling("~/relative", user_ / "relative")},
      {"to another link that leads nowhere", "~/chain", dangling("~/chain", user_ / "chain")},
      {"a loop", "~/loop", dangling("~/loop", user_ / "loop")},
      {"deeper on the way", (user_ / "p/deeper/w").string(),
       dangling((user_ / "p/deeper/w").string(), user_ / "p/deeper")},
      {"the SSH folder after a doubled slash", "~//.ssh",
       (user_ / ".ssh").string() + " 范围太大了：选一个专门的目录，比如某个项目的目录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(workspace_dir(c.in, user_, home_), HasError(c.error));
  }
  // A link to a folder that is there is checked where it leads, and kept by where it leads.
  const fs::path there = fs::canonical(dir_.path() / "real");
  EXPECT_THAT(workspace_dir("~/there", user_, home_), IsOkAndHolds(DirText{there.string(), true}));
  EXPECT_THAT(workspace_dir("~/there/new", user_, home_),
              IsOkAndHolds(DirText{(there / "new").string(), true}));
  // Neither "later" nor "x" exists, yet no link is involved: being absent is not by itself a
  // reason to refuse.
  EXPECT_THAT(workspace_dir((later / "x").string(), user_, home_),
              IsOkAndHolds(DirText{"~/later/x", false}));
}

// A workspace's tasks may change what lies in it, and the runtimes' own folders hold the owner's
// logins: no workspace is, holds or lies in one of them, nor holds (or lies in the package of)
// the program of a runtime, which the daemon runs outside every sandbox.
TEST_F(WorkspaceDir, RefusesTheRuntimesOwnFoldersAndPrograms) {
  // The search path holds only this folder, so runtimes installed on the machine running the tests
  // can't change the outcome.
  const parlox_testkit::EnvGuard path("PATH", (user_ / "bin").c_str());
  const std::string broad = " 范围太大了：选一个专门的目录，比如某个项目的目录";
  const auto inside = [](const fs::path& dir, const fs::path& place) {
    return dir.string() + " 在 " + place.string() +
           " 里面，那里放着私钥和登录信息，任务不能读到：选一个专门的目录，比如某个项目的目录";
  };
  const auto runtime = [&](const fs::path& dir, const char* name, const fs::path& file) {
    return dir.string() + " 不能做工作区：任务能改动运行时 " + name + " 的 " + file.string() +
           "，而 " + parlox_proto::brand::current().daemon() +
           " 要在沙箱外运行它。选一个不含运行时的目录";
  };
  // claude as config.toml names it, in a folder of projects; codex found on PATH, its link into
  // the package npm installed.
  const auto executable = [](const fs::path& p, const std::string& text) {
    // The stream is a temporary, closed at the end of its statement, so the text is on disk before
    // the mode changes. The execute permission matters for a program that is to be found on PATH.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
  };
  executable(user_ / "code/tools/claude", "#!/bin/sh\n");
  fs::create_directories(home_);
  std::ofstream(home_ / "config.toml")
      << "[runtime.claude]\nbin = \"" << (user_ / "code/tools/claude").string() << "\"\n";
  const fs::path package = user_ / "lib/node_modules/@openai/codex";
  // The comma makes the folder first and then yields the file's path; opening the stream without
  // the folder would fail silently and leave no package.json.
  std::ofstream((fs::create_directories(package), package / "package.json"))
      << R"({"bin":{"codex":"bin/codex.js"}})";
  executable(package / "bin/codex.js", "#!/bin/sh\n");
  fs::create_directories(package / "vendor");
  fs::create_directories(user_ / "bin");
  fs::create_symlink(package / "bin/codex.js", user_ / "bin/codex");
  struct Case {
    const char* name;
    std::string in;
    std::string error;
  };
  // The file named in the message depends on how the folder meets the runtime. For codex, "~/bin"
  // is reported as the PATH folder itself, "vendor" as the package around it, and "~/lib" as the
  // script that the link in "bin" finally leads to.
  std::vector<Case> cases = {
      {"the folder of projects around claude", "~/code",
       runtime(user_ / "code", "claude", user_ / "code/tools/claude")},
      {"the folder of claude's program", "~/code/tools",
       runtime(user_ / "code/tools", "claude", user_ / "code/tools/claude")},
      {"the folder of PATH where codex is found", "~/bin",
       runtime(user_ / "bin", "codex", user_ / "bin")},
      {"a folder inside codex's package", "~/lib/node_modules/@openai/codex/vendor",
       runtime(package / "vendor", "codex", package)},
      {"the folder around codex's package", "~/lib",
       runtime(user_ / "lib", "codex", package / "bin/codex.js")},
  };
  for (const std::string_view own : parlox_runtime::builtin::kOwnFolders) {
    // Drops the leading "~/", which the loop relies on each entry having, because the same text is
    // also passed as the input.
    const fs::path folder = user_ / own.substr(2);
    cases.push_back({"a runtime's own folder", std::string(own), folder.string() + broad});
    cases.push_back({"inside a runtime's own folder", std::string(own) + "/projects",
                     inside(folder / "projects", folder)});
  }
  cases.push_back({"around opencode's folders", "~/.config", (user_ / ".config").string() + broad});
  for (const Case& c : cases) {
    // The rows added by the loop share two names, so the input is needed to tell which one failed.
    SCOPED_TRACE(c.name + std::string(" ") + c.in);
    EXPECT_THAT(workspace_dir(c.in, user_, home_), HasError(c.error));
  }
  // Beside them all is a workspace like any other.
  EXPECT_THAT(workspace_dir("~/code/site", user_, home_),
              IsOkAndHolds(DirText{"~/code/site", false}));
  EXPECT_THAT(workspace_dir("~/.claude-notes", user_, home_),
              IsOkAndHolds(DirText{"~/.claude-notes", false}));
}

TEST(WorkspaceName, NamesFromTheDirectory) {
  using parlox_client::config::Workspace;
  // The third entry is named "app-2" though its directory ends in "app", so a free name has to be
  // sought among names, not among paths.
  std::vector<Workspace> existing(3);
  existing[0].name = "proj";
  existing[0].path = "/w/proj";
  existing[1].name = "app";
  existing[1].path = "/x/app";
  existing[2].name = "app-2";
  existing[2].path = "/y/app";
  struct Case {
    const char* name;
    fs::path path;
    std::string out;
  };
  // "/w/proj/" counts as the directory of "proj" despite its final slash, so that name is reused
  // and not numbered. For "/z/app" both "app" and "app-2" are taken by other directories, which
  // gives "app-3". A name left with nothing usable falls back to "workspace", and 60 letters are
  // cut to 56.
  const Case cases[] = {
      {"the same directory keeps its name", "/w/proj/", "proj"},
      {"blank and exclamation mark", "/z/My Project!", "My-Project"},
      {"only dots and hyphens", "/z/.-..-", "workspace"},
      {"taken twice", "/z/app", "app-3"},
      {"underscore is not trimmed", "/z/_a_", "_a_"},
      {"non-ASCII letters", "/z/项目x", "x"},
      {"at most 56 characters", "/z/" + std::string(60, 'a'), std::string(56, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workspace_name(existing, c.path), c.out);
  }
}

}  // namespace
}  // namespace parlox::setup
