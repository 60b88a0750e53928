/*
 * Exercises workspace commands against a real temporary directory, comparing results as canonical
 * JSON and the config file as text. Commands go in through `execute_before`, which takes the
 * deadline and the clock as arguments, or through `complete`, which reads the deadline from the
 * command itself. Between commands the state lives in `config.toml`: the workspace tables and a
 * table of receipts keyed by command id. Several tests therefore run commands in sequence and
 * depend on what the earlier ones stored.
 */
#include "client/state/workspaces.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "client/state/platform.hpp"
#include "proto/jcs.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::workspaces {
namespace {

namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_testkit::EnvGuard;
using parlox_testkit::TempDir;

constexpr std::uint64_t kNow = 1'800'000'000'000;

// A text that does not parse fails the test but still yields a default `Value`, so the caller
// carries on instead of dereferencing an empty result.
Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// The canonical form fixes the order of members, which lets results be compared as plain strings.
// The input must be canonicalizable, as the result is dereferenced unchecked.
std::string compact(const Value& v) { return *parlox_proto::jcs::canonicalize(v); }

// A home, a user home with a project directory, and the config text between commands.
class RemoteWorkspaces : public ::testing::Test {
 protected:
  RemoteWorkspaces() {
    fs::create_directories(home());
    fs::create_directories(user() / "project");
    fs::create_directories(user() / "other");
  }
  fs::path home() const { return dir_.path() / "home"; }
  // Resolved first, because the expected results contain this path as text and would differ if the
  // temporary directory were reached through a symbolic link.
  fs::path user() const { return *platform::real_path(dir_.path()) / "user"; }
  std::string config() const {
    auto text = platform::read_file(home() / "config.toml");
    return text ? *text : std::string("<none>");
  }
  // The deadline is fixed at `kNow` + 60'000; tests reach expiry by moving `now` instead.
  std::expected<Value, Error> run(std::string_view request, std::uint64_t now = kNow) {
    return execute_before(home(), user(), parse(request), kNow + 60'000, now);
  }
  // Keeps two kinds of failure apart: a recorded one comes back as JSON with `ok` false, while one
  // that never became a result is prefixed with `error: `.
  std::string run_result(std::string_view request) {
    auto r = run(request);
    return r ? compact(*r) : "error: " + r.error().display();
  }
  TempDir dir_;
};

TEST_F(RemoteWorkspaces, AddWritesConfigAndAReceiptOnce) {
  dir_.write("home/config.toml", "# mine\n[archive]\nattachments_retention = \"7d\"\n");
  const std::string add = R"({"id":"cmd_1","name":"proj","op":"add","path":"~/project"})";
  const std::string expected = R"({"ok":true,"workspaces":[{"name":"proj","path":")" +
                               (user() / "project").string() + R"("}]})";
  EXPECT_EQ(run_result(add), expected);
  const std::string after = config();
  // The user's own text must survive byte for byte at the start, comment included.
  EXPECT_TRUE(after.starts_with("# mine\n[archive]\nattachments_retention = \"7d\"\n")) << after;
  EXPECT_THAT(after, testing::HasSubstr("[remote_workspace_receipts]\ncmd_1 = \""));
  // The side file used while writing must be gone once the command is done.
  EXPECT_FALSE(fs::exists(home() / "config.toml.workspace-new"));

  // Delivered again, even with members in another order: answered from the receipt.
  EXPECT_EQ(run_result(R"({"op":"add","id":"cmd_1","path":"~/project","name":"proj"})"), expected);
  EXPECT_EQ(config(), after);
  EXPECT_EQ(run_result(R"({"id":"cmd_1","name":"proj","op":"add","path":"~/other"})"),
            "error: 重复操作编号内容不一致");

  // An expired new command touches nothing.
  auto expired = run(R"({"id":"cmd_2","op":"list"})", kNow + 60'000);
  // `now` equals the deadline exactly, so the limit itself already counts as expired.
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().display(), kExpired);
  EXPECT_EQ(config(), after);
}

// A command that has an id gets a receipt even when it fails, so the failure is an ordinary value
// with `ok` false. Without an id there is no key to store a receipt under, and the call returns an
// error instead.
TEST_F(RemoteWorkspaces, OperationFailuresAreRecordedResults) {
  const std::string u = user().string();
  struct Case {
    const char* name;
    std::string request;
    std::string error;
  };
  const Case cases[] = {
      {"no op", R"({"id":"a1"})", "缺少 op"},
      {"unknown op", R"({"id":"a2","op":"rename"})", "不支持的工作区操作"},
      {"control character", R"({"id":"a3","op":"remove","name":"x\u0085"})", "缺少 name"},
      {"tilde alone", R"({"id":"a4","op":"add","name":"n","path":"~"})",
       "请使用目标电脑上的绝对路径或 ~/ 路径"},
      {"relative", R"({"id":"a5","op":"add","name":"n","path":"project"})",
       "请使用目标电脑上的绝对路径或 ~/ 路径"},
      {"missing", R"({"id":"a6","op":"add","name":"n","path":"~/none"})", "目标电脑上找不到该目录"},
      {"home itself", R"({"id":"a7","op":"add","name":"n","path":")" + home().string() + "\"}",
       "不能把 Vemo 凭据和数据目录作为工作区"},
      {"long name",
       R"({"id":"a8","op":"add","name":")" + std::string(81, 'n') + R"(","path":"~/project"})",
       "工作区名称过长"},
      {"not a directory", R"({"id":"a9","op":"add","name":"n","path":"~/file"})",
       "工作区必须是目录"},
  };
  // Target of the `not a directory` case: the path exists, so the check for a missing directory
  // passes and the next one refuses it.
  dir_.write("user/file", "x");
  fs::create_directories(home() / "keys");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_result(c.request), R"({"error":")" + c.error + R"(","ok":false})");
    // The receipt line starts with the command's id, for example `a1 = `.
    EXPECT_THAT(
        config(),
        testing::HasSubstr(std::string(parse(c.request).get("id")->if_string()->c_str()) + " = "));
  }
  // Directories below the home are refused as well, not just the home itself.
  EXPECT_EQ(
      run_result(R"({"id":"b1","op":"add","name":"n","path":")" + home().string() + "/keys\"}"),
      R"({"error":"不能把 Vemo 凭据和数据目录作为工作区","ok":false})");
  auto no_id = run(R"({"op":"list"})");
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(no_id.error().display(), "缺少 id");
}

TEST_F(RemoteWorkspaces, RemoveTakesEveryTableOfTheNameAndListWritesAReceipt) {
  const std::string p = (user() / "project").string();
  // The two tables named `a` stand on either side of `b`, so removing just the first match, or
  // everything after it, would show up in the result.
  dir_.write("home/config.toml", "[[workspace]]\nname = \"a\"\npath = \"" + p +
                                     "\"\n\n# keep me\n[[workspace]]\nname = \"b\"\npath = \"" + p +
                                     "\"\n[[workspace]]\nname = \"a\"\npath = \"/x\"\n");
  EXPECT_EQ(run_result(R"({"id":"r1","op":"remove","name":"a"})"),
            R"({"ok":true,"workspaces":[{"name":"b","path":")" + p + R"("}]})");
  EXPECT_THAT(config(), testing::HasSubstr("# keep me\n[[workspace]]\nname = \"b\""));
  // Removing a name that is not there succeeds and returns the list as it stands.
  EXPECT_EQ(run_result(R"({"id":"r2","op":"remove","name":"zz"})"),
            R"({"ok":true,"workspaces":[{"name":"b","path":")" + p + R"("}]})");
  const std::string before = config();
  EXPECT_EQ(run_result(R"({"id":"r3","op":"list"})"),
            R"({"ok":true,"workspaces":[{"name":"b","path":")" + p + R"("}]})");
  // Even the read-only `list` changes the file, because its receipt is stored there.
  EXPECT_NE(config(), before);
  EXPECT_THAT(config(), testing::HasSubstr("r3 = "));
}

TEST_F(RemoteWorkspaces, ReceiptsLiveForADay) {
  // Builds a TOML string whose content is JSON, hence the doubled escaping of the quotes.
  auto receipt = [](std::uint64_t time) {
    return "\"{\\\"command\\\":{},\\\"result\\\":{},\\\"time\\\":" + std::to_string(time) + "}\"";
  };
  // `old` is exactly `kReceiptLifeMs` old and is dropped; `young` is one millisecond short of that
  // and stays. Entries that are not strings holding a JSON receipt are dropped too, while a key
  // that needs quotes is kept.
  dir_.write("home/config.toml",
             "[remote_workspace_receipts]\n"
             "old = " +
                 receipt(kNow - kReceiptLifeMs) +
                 "\n"
                 "young = " +
                 receipt(kNow - kReceiptLifeMs + 1) +
                 "\n"
                 "broken = \"not json\"\n"
                 "number = 5\n"
                 "\"odd id\" = " +
                 receipt(kNow) + "\n");
  // Old receipts are cleared as part of running a new command; nothing else in this test touches
  // the file.
  ASSERT_TRUE(run(R"({"id":"new","op":"list"})").has_value());
  const std::string after = config();
  EXPECT_THAT(after, testing::Not(testing::HasSubstr("old = ")));
  EXPECT_THAT(after, testing::Not(testing::HasSubstr("broken")));
  EXPECT_THAT(after, testing::Not(testing::HasSubstr("number")));
  EXPECT_THAT(after, testing::HasSubstr("young = "));
  EXPECT_THAT(after, testing::HasSubstr("\"odd id\" = "));
  EXPECT_THAT(after, testing::HasSubstr("new = "));

  // A plain value under the table's name is reported as an error, not replaced by a fresh table.
  dir_.write("home/config.toml", "remote_workspace_receipts = 1\n");
  EXPECT_EQ(run_result(R"({"id":"x","op":"list"})"), "error: invalid receipt table");
}

// The link's target is a readable, empty config, so the refusal comes from the link alone.
TEST_F(RemoteWorkspaces, RefusesALinkedConfig) {
  dir_.write("real.toml", "");
  fs::create_symlink(dir_.path() / "real.toml", home() / "config.toml");
  EXPECT_EQ(run_result(R"({"id":"l","op":"list"})"), "error: 配置文件不能是符号链接");
}

TEST_F(RemoteWorkspaces, CompletionBodies) {
  EnvGuard user_home("VEMO_WORKSPACE_USER_HOME", user().c_str());
  // A command without `expires_at` counts as expired. The answer still carries its id, and no
  // config file is created for it.
  const Value expired = complete(home(), parse(R"({"request":{"id":"c1","op":"list"}})"), kNow);
  EXPECT_EQ(compact(expired),
            R"({"id":"c1","result":{"error":"操作已过期，请重新发起","ok":false}})");
  EXPECT_FALSE(fs::exists(home() / "config.toml"));
  // With the clock at 0 an expiry of 1 still lies ahead, so the missing id is what gets reported.
  const Value no_request = complete(home(), parse(R"({"expires_at":1})"), 0);
  EXPECT_EQ(compact(no_request), R"({"id":null,"result":{"error":"缺少 id","ok":false}})");
  const Value added = complete(
      home(),
      parse(
          R"({"expires_at":1900000000000,"request":{"id":"c2","name":"p","op":"add","path":"~/project"}})"),
      kNow);
  EXPECT_EQ(compact(added), R"({"id":"c2","result":{"ok":true,"workspaces":[{"name":"p","path":")" +
                                (user() / "project").string() + R"("}]}})");
}

// The node's expires_at as it arrives, a double: only a whole number inside the signed 64-bit
// range can lie in the future; anything else is already expired.
TEST_F(RemoteWorkspaces, ExpiryOutsideTheSigned64BitRangeCountsAsExpired) {
  EnvGuard user_home("VEMO_WORKSPACE_USER_HOME", user().c_str());
  struct Case {
    std::string_view name;
    Value expires_at;
    bool expired;
  };
  // Doubles near 2^63 are 1024 apart, so 9223372036854774784 is the last one that fits a signed
  // 64-bit integer. The fraction lies in the future and is refused only because it is not whole.
  const Case cases[] = {
      {"1e19, above 2^63", Value(1e19), true},
      {"2^63 itself", Value(9223372036854775808.0), true},
      {"2^64, beyond every unsigned value", Value(18446744073709551616.0), true},
      {"1e300", Value(1e300), true},
      {"infinity", Value(std::numeric_limits<double>::infinity()), true},
      {"negative", Value(-5.0), true},
      {"fraction", Value(kNow + 60'000.5), true},
      {"a text", Value("1900000000000"), true},
      {"the largest double below 2^63", Value(9223372036854774784.0), false},
      {"a minute ahead", Value(static_cast<double>(kNow + 60'000)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the id `e`. The expired ones are listed first, before an accepted one has
    // stored a receipt under that id.
    const Value command(
        json::Object{{"expires_at", c.expires_at},
                     {"request", Value(json::Object{{"id", Value("e")}, {"op", Value("list")}})}});
    const std::string result = compact(complete(home(), command, kNow));
    if (c.expired) {
      EXPECT_EQ(result, R"({"id":"e","result":{"error":"操作已过期，请重新发起","ok":false}})");
    } else {
      EXPECT_EQ(result, R"({"id":"e","result":{"ok":true,"workspaces":[]}})");
    }
  }
}

TEST(Workspaces, UserHomeAndCurrent) {
  {
    // `HOME` set to an empty text still wins over `USERPROFILE` and gives an empty path. The error
    // below appears only when none of the three variables has a value to offer.
    EnvGuard a("VEMO_WORKSPACE_USER_HOME", nullptr);
    EnvGuard b("HOME", "");
    EnvGuard c("USERPROFILE", "/p");
    EXPECT_THAT(user_home(), parlox_testkit::IsOkAndHolds(fs::path("")));
  }
  {
    EnvGuard a("VEMO_WORKSPACE_USER_HOME", nullptr);
    EnvGuard b("HOME", nullptr);
    EnvGuard c("USERPROFILE", nullptr);
    EXPECT_EQ(user_home().error().display(), "找不到目标电脑的用户目录");
  }
  TempDir home;
  config::Settings fallback;
  // Makes the fallback differ from default settings, so the next check can tell that it was really
  // returned when there is no config file.
  fallback.runtime_bins["x"] = "y";
  EXPECT_THAT(current(home.path(), fallback), parlox_testkit::IsOkAndHolds(fallback));
  home.write("config.toml", "[[workspace]]\nname = \"a\"\npath = \"~/a\"\n");
  {
    EnvGuard h("HOME", "");
    // Expanding `~/a` needs a non-empty `HOME`; here the empty value that `user_home` accepts is
    // an error.
    EXPECT_EQ(current(home.path(), fallback).error().display(), "找不到账号目录");
  }
  EnvGuard h("HOME", "/home/z");
  auto settings = current(home.path(), fallback);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->workspaces.at(0).path, fs::path("/home/z/a"));
}

}  // namespace
}  // namespace parlox_client::workspaces
