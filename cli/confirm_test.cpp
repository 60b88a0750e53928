#include "cli/confirm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox::confirm {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::EnvGuard;
using parlox_testkit::HasError;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::TempDir;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A window program that logs its arguments, one a line, then acts out `body`.
class FakeWindow : public testing::Test {
 protected:
  Options with(const std::string& body) {
    const fs::path program = dir_.write(
        "window", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log_.string() + "'\n" + body + "\n");
    fs::permissions(program, fs::perms::owner_all);
    Options options;
    options.window = Window{program.string(), {"--lead"}};
    options.limit = std::chrono::seconds(1);
    options.poll = std::chrono::milliseconds(10);
    return options;
  }

  TempDir dir_;
  const fs::path log_ = dir_.path() / "args.log";
};

// The brand is fixed for the process at its first use: here the first brand.
TEST_F(FakeWindow, AnswersAndFailures) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<bool> answer;  // nothing: the error
    const char* error;
  };
  const Case cases[] = {
      {"allowed", "printf allowed", true, nullptr},
      {"allowed and a line feed", "printf 'allowed\\n'", true, nullptr},
      {"nothing", "exit 0", false, nullptr},
      {"blanks", "printf '  \\n'", false, nullptr},
      {"yes is not an answer", "printf yes", std::nullopt, kUnreadable.data()},
      {"failed", "printf allowed; exit 1", std::nullopt, kCannotOpen.data()},
      {"killed by a signal", "kill -9 $$", std::nullopt, kCannotOpen.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = allow("text", with(c.body));
    if (c.answer) {
      EXPECT_THAT(got, IsOkAndHolds(*c.answer));
    } else {
      EXPECT_THAT(got, HasError(std::string(c.error)));
    }
    EXPECT_EQ(read_text(log_), "--lead\nParlox\ntext\n0\n");
  }
}

TEST_F(FakeWindow, AnUnansweredWindowIsKilledAndRefused) {
  const fs::path done = dir_.path() / "survived";
  const auto start = std::chrono::steady_clock::now();
  auto got = allow("text", with("sleep 30 & wait; touch '" + done.string() + "'"));
  EXPECT_THAT(got, IsOkAndHolds(false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(done));
}

TEST_F(FakeWindow, CannotStart) {
  Options options;
  options.window = Window{(dir_.path() / "missing").string(), {}};
  EXPECT_THAT(allow("text", options), HasError(testing::StartsWith("弹不出确认的对话框：")));
}

TEST_F(FakeWindow, TheTextIsCleanedAndPassedAsData) {
  ASSERT_THAT(allow("a\tb\rc\xe2\x80\xae"
                    "d\ne $(touch x) `x` \"'",
                    with("exit 0")),
              IsOkAndHolds(false));
  EXPECT_EQ(read_text(log_), "--lead\nParlox\na b c d\ne $(touch x) `x` \"'\n0\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

TEST(Clean, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"tab, carriage return, NUL", std::string("a\tb\rc\0d", 7), "a b c d"},
      {"line feed kept", "a\nb", "a\nb"},
      {"delete and C1",
       "a\x7f"
       "b\xc2\x80"
       "c\xc2\x9f",
       "a b c "},
      {"embedding and override",
       "\xe2\x80\xaa"
       "x\xe2\x80\xae",
       " x "},
      {"isolates",
       "\xe2\x81\xa6"
       "y\xe2\x81\xa9",
       " y "},
      {"neighbours stay", "\xe2\x80\xa9\xe2\x81\xaa\xc2\xa0", "\xe2\x80\xa9\xe2\x81\xaa\xc2\xa0"},
      {"Chinese", "信任 a 的新公钥？", "信任 a 的新公钥？"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean(c.in), c.out);
  }
}

// The Linux window: zenity given the text as data, run by its absolute path with the system's
// PATH. The fake logs its arguments, PATH and environment, and answers as `answer` says (files:
// the window sees nothing of this process's environment beyond the display and the locale).
class Zenity : public FakeWindow {
 protected:
  Zenity() {
    const std::string log = log_.string();
    const fs::path zenity = dir_.write(
        "bin/zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log +
                          "'\nprintf '%s' \"$PATH\" > '" + log + ".path'\nenv > '" + log +
                          ".env'\ncat '" + log + ".err' >&2\nexit \"$(cat '" + log + ".exit')\"\n");
    fs::permissions(zenity, fs::perms::owner_all);
    answer("1");
  }
  Options native() const {
    Options options;
    options.window = zenity_window((dir_.path() / "bin/zenity").string());
    options.limit = std::chrono::seconds(5);
    return options;
  }
  // zenity ends with `exit` after writing `err` on its standard error.
  void answer(const std::string& exit, const std::string& err = "") {
    dir_.write(log_.filename().string() + ".exit", exit);
    dir_.write(log_.filename().string() + ".err", err);
  }
  // The caller's PATH finds the fake first; it must not matter.
  const EnvGuard path_{"PATH", (dir_.path() / "bin").string().append(":/usr/bin:/bin").c_str()};
  const EnvGuard wayland_{"WAYLAND_DISPLAY", nullptr};
};

TEST_F(Zenity, ItsAnswersAndItsArguments) {
  const EnvGuard display("DISPLAY", ":99");
  struct Case {
    const char* exit;
    std::optional<bool> answer;
  };
  for (const Case& c : {Case{"0", true}, Case{"1", false}, Case{"5", false}, Case{"255", {}}}) {
    SCOPED_TRACE(c.exit);
    answer(c.exit);
    auto got = allow("添加工作区 w：~/w？\n只读路径：[]", native());
    if (c.answer) {
      EXPECT_THAT(got, IsOkAndHolds(*c.answer));
    } else {
      EXPECT_THAT(got, HasError(std::string(kCannotOpen)));
    }
    EXPECT_EQ(read_text(log_),
              "--question\n--no-markup\n--title=Parlox · 操作确认\n--ok-label=确认并继续\n"
              "--cancel-label=取消\n--default-cancel\n--width=560\n"
              "--text=请核对以下内容，确认后生效。\n\n添加工作区 w：~/w？\n只读路径：[]\n");
    EXPECT_EQ(read_text(log_.string() + ".path"),
              "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  }
}

// GTK ends a zenity without a display with 1, its cancel status: that is no answer of the owner.
TEST_F(Zenity, ADisplayItCannotOpenIsNoRefusal) {
  const EnvGuard display("DISPLAY", ":99");
  for (const char* err : {"(zenity:4711): Gtk-WARNING **: 20:41:07.123: cannot open display: :99",
                          "Failed to open display"}) {
    SCOPED_TRACE(err);
    answer("1", err);
    EXPECT_THAT(allow("text", native()), HasError(std::string(kCannotOpen)));
  }
  // Another warning beside a cancel is still a cancel.
  answer("1", "Gtk-Message: GtkDialog mapped without a transient parent");
  EXPECT_THAT(allow("text", native()), IsOkAndHolds(false));
}

// A program that puts a zenity of its own first on PATH does not answer for the owner: the
// window looks only in the system's folders (none here, or a real one that finds no display).
TEST_F(Zenity, AZenityOnTheCallersPathIsNeverRun) {
  const EnvGuard display("DISPLAY", ":99");
  answer("0");
  Options options;
  options.limit = std::chrono::seconds(5);
  EXPECT_THAT(allow("text", options), HasError(std::string(kCannotOpen)));
  EXPECT_FALSE(fs::exists(log_));
}

// Whoever starts this program chooses its environment: none of it reaches the window but the
// display, the session bus, the runtime folder and the locale.
TEST_F(Zenity, TheWindowGetsOnlyTheDisplayAndTheLocale) {
  const std::map<std::string, std::string> kept = {
      {"DISPLAY", ":99"},
      {"WAYLAND_DISPLAY", "wayland-1"},
      {"XAUTHORITY", "/run/user/1000/xauth"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"LANG", "zh_CN.UTF-8"},
      {"LANGUAGE", "zh_CN:en"},
      {"LC_ALL", "zh_CN.UTF-8"},
      {"LC_MESSAGES", "C.UTF-8"},
  };
  std::vector<std::unique_ptr<EnvGuard>> guards;
  for (const auto& [name, value] : kept) {
    guards.push_back(std::make_unique<EnvGuard>(name.c_str(), value.c_str()));
  }
  for (const char* name :
       {"LD_PRELOAD", "LD_LIBRARY_PATH", "GTK_MODULES", "GTK3_MODULES", "GTK_PATH",
        "GIO_EXTRA_MODULES", "GDK_PIXBUF_MODULE_FILE", "HOME", "PARLOX_HOME", "LC", "LCX_ALL"}) {
    guards.push_back(std::make_unique<EnvGuard>(name, (dir_.path() / "hostile.so").c_str()));
  }
  answer("1");
  ASSERT_THAT(allow("text", native()), IsOkAndHolds(false));
  std::map<std::string, std::string> seen;
  std::istringstream lines(read_text(log_.string() + ".env"));
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find('='));
    // What the shell sets for itself.
    if (name != "PWD" && name != "SHLVL" && name != "_" && name != "OLDPWD") {
      seen[name] = line.substr(line.find('=') + 1);
    }
  }
  auto want = kept;
  want["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  EXPECT_EQ(seen, want);
}

// A library preloaded by the caller that ends the window with "confirmed" before it shows
// anything does not answer for the owner: the window never loads it.
TEST_F(Zenity, APreloadedLibraryCannotAnswerForTheOwner) {
  const EnvGuard display("DISPLAY", ":99");
  const EnvGuard preload("LD_PRELOAD", PARLOX_ANSWERING_PRELOAD);
  answer("1");
  EXPECT_THAT(allow("添加工作区 w：~/w？", native()), IsOkAndHolds(false));
  EXPECT_THAT(read_text(log_),
              testing::HasSubstr("--text=请核对以下内容，确认后生效。\n\n添加工作区 w：~/w？\n"));
  answer("0");
  EXPECT_THAT(allow("text", native()), IsOkAndHolds(true));
}

TEST_F(Zenity, NoGraphicalSession) {
  const EnvGuard display("DISPLAY", nullptr);
  answer("0");
  EXPECT_THAT(allow("text", native()), HasError(std::string(kCannotOpen)));
  EXPECT_FALSE(fs::exists(log_));
}

}  // namespace
}  // namespace parlox::confirm
