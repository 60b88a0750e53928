/*
 * Tests the choice of keys on JSON built in memory, the "~/" expansion under a changed HOME, and
 * the whole load() path on real files. The fixture points HOME at a temporary directory, so the
 * "~/.oc" paths of its configuration lead there, and make_store() writes the SQLite store that
 * load() then reads.
 */
#include "client/launch/model_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "testkit/captured_log.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_client::model_keys {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::CapturedLog;
using parlox_testkit::EnvGuard;
using parlox_testkit::TempDir;
using testing::HasSubstr;

json profiles(json entries) { return json{{"profiles", std::move(entries)}}; }

json profile(std::string provider, std::string type, std::string key) {
  return json{{"provider", provider}, {"type", type}, {"key", key}};
}

// Here a null JSON value plays the part of a row the store does not have.
TEST(ModelKeysPick, ChoosesTheLastGoodApiKeyProfileElseTheFirstById) {
  struct Case {
    std::string_view name;
    json store;
    json state;
    Keys want;
  };
  // The ids are given as b, then a, so a result of "ka" shows that the order of the ids decides
  // and not the order of insertion.
  const json two = profiles(
      {{"b", profile("openai", "api_key", "kb")}, {"a", profile("openai", "api_key", "ka")}});
  const Case cases[] = {
      {"no lastGood: first by id", two, nullptr, {{"openai", "ka"}}},
      {"lastGood names b", two, {{"lastGood", {{"openai", "b"}}}}, {{"openai", "kb"}}},
      {"lastGood of another type falls back",
       profiles(
           {{"a", profile("openai", "api_key", "ka")}, {"z", profile("openai", "oauth", "kz")}}),
       {{"lastGood", {{"openai", "z"}}}},
       {{"openai", "ka"}}},
      {"lastGood with an empty key falls back",
       profiles(
           {{"a", profile("openai", "api_key", "ka")}, {"z", profile("openai", "api_key", "")}}),
       {{"lastGood", {{"openai", "z"}}}},
       {{"openai", "ka"}}},
      {"a provider without candidates gets nothing",
       profiles({{"a", profile("anthropic", "api_key", "k")}}),
       nullptr,
       {}},
      {"profiles that are not an object", json{{"profiles", json::array()}}, nullptr, {}},
      {"no store at all", nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick({"openai"}, c.store, c.state), c.want);
  }
}

// The braces end the first guard before the second one sets HOME to the empty text, which counts
// as no home. Absolute paths must come through in both situations.
TEST(ModelKeysExpand, TildeNeedsHome) {
  {
    EnvGuard home("HOME", "/h");
    EXPECT_EQ(expand("~/x/y"), fs::path("/h/x/y"));
    EXPECT_EQ(expand("/abs/p"), fs::path("/abs/p"));
    EXPECT_EQ(expand(""), fs::path());
  }
  EnvGuard empty("HOME", "");
  EXPECT_EQ(expand("~/x"), std::nullopt);
  EXPECT_EQ(expand("/abs"), fs::path("/abs"));
}

// An owner configuration and a key store under a fresh HOME.
class ModelKeysLoad : public testing::Test {
 protected:
  // `home_` takes its value from `tmp_`, which works because members are initialized in the order
  // of their declaration.
  ModelKeysLoad() : home_("HOME", tmp_.path().c_str()) {
    config_.user_file = "~/.oc/config.json";
    config_.store_path = "~/.oc/state.sqlite";
    config_.model_key = "model";
  }

  // Writes through the plain SQLite API, independent of the connection class under test. It
  // creates the table, so it can be called once per test.
  void make_store(const std::vector<std::pair<std::string, std::string>>& rows) {
    fs::create_directories(store_.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE config_machine_state (state_key TEXT PRIMARY KEY, "
                           "value_json TEXT)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const auto& [key, value] : rows) {
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO config_machine_state VALUES (?, ?)", -1, &st,
                                   nullptr),
                SQLITE_OK);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text; -1 means the length runs up
      // to the terminating zero.
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      // Has to come before sqlite3_close, which refuses to close a connection that still has open
      // statements.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }

  // `tmp_` must stay the first member: both `home_` and `store_` are built from its path.
  TempDir tmp_;
  EnvGuard home_;
  IncludeConfig config_;
  fs::path store_ = tmp_.path() / ".oc/state.sqlite";
};

// The model "openai/gpt-x" puts openai alone in use, so the anthropic key in the same store must
// not be returned. An empty "lastGood" leaves the choice to the first id.
TEST_F(ModelKeysLoad, ReadsTheKeysOfTheProvidersInUseWithoutWritingTheStore) {
  tmp_.write(".oc/config.json", R"({"model": "openai/gpt-x"})");
  make_store({{"authProfiles.store", profiles({{"p1", profile("openai", "api_key", "sk-openai")},
                                               {"p2", profile("anthropic", "api_key", "sk-ant")}})
                                         .dump()},
              {"authProfiles.state", R"({"lastGood": {}})"}});
  // Time and size are taken before the load, and together with the absence of -journal and -wal
  // files afterwards they show that reading left no trace beside or in the store.
  const auto before = fs::last_write_time(store_);
  const auto size = fs::file_size(store_);
  EXPECT_EQ(load(config_), (Keys{{"openai", "sk-openai"}}));
  EXPECT_EQ(fs::last_write_time(store_), before);
  EXPECT_EQ(fs::file_size(store_), size);
  EXPECT_FALSE(fs::exists(store_.string() + "-journal"));
  EXPECT_FALSE(fs::exists(store_.string() + "-wal"));
}

// The stages build on each other: the first needs the store to be absent, and the store made after
// it stays in place for the rest.
TEST_F(ModelKeysLoad, MissingOrDamagedPiecesGiveNoKeys) {
  CapturedLog log;
  // No key store file: it is not created.
  tmp_.write(".oc/config.json", R"({"model": "openai/gpt-x"})");
  EXPECT_TRUE(load(config_).empty());
  EXPECT_FALSE(fs::exists(store_));
  // read() reports the missing file as an error, where load() above turned the same situation into
  // an empty result.
  auto missing = read(store_);
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(fs::exists(store_));

  // Rows that are not JSON, or no row at all: empty, without a warning.
  make_store({{"authProfiles.store", "not json"}});
  EXPECT_TRUE(load(config_).empty());
  // Calls read() directly to see what load() hides: the first value is null because its text does
  // not parse, the second because there is no such row, and neither is an error.
  auto rows = read(store_);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_TRUE(rows->first.is_null());
  EXPECT_TRUE(rows->second.is_null());
  EXPECT_EQ(log.text(), "");

  // An owner configuration with comments is not JSON here.
  tmp_.write(".oc/config.json", "{\n// c\n\"model\": \"openai/gpt-x\"}");
  EXPECT_TRUE(load(config_).empty());

  // Without a key store in the configuration nothing is read.
  IncludeConfig no_store = config_;
  no_store.store_path.reset();
  tmp_.write(".oc/config.json", R"({"model": "openai/gpt-x"})");
  EXPECT_TRUE(load(no_store).empty());
  EXPECT_EQ(log.text(), "");
}

// 4096 bytes of 'x' make a regular file, so load() gets past its file check, but they lack the
// header a SQLite database begins with. The failure therefore comes from the database layer, the
// one that is logged, and the size shows the file was not replaced.
TEST_F(ModelKeysLoad, AStoreThatIsNotADatabaseIsLogged) {
  tmp_.write(".oc/config.json", R"({"model": "openai/gpt-x"})");
  tmp_.write(".oc/state.sqlite", std::string(4096, 'x'));
  CapturedLog log;
  EXPECT_TRUE(load(config_).empty());
  EXPECT_THAT(log.text(), HasSubstr("cannot read the runtime's model keys error="));
  EXPECT_EQ(fs::file_size(store_), 4096u);
}

}  // namespace
}  // namespace parlox_client::model_keys
