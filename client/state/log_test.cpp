#include "client/state/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

namespace parlox_client::log {
namespace {

// Installs a logger made by `make_logger` that writes into a string for the test's duration,
// then puts back the one that was there.
class LogTest : public testing::Test {
 protected:
  LogTest() : saved_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    spdlog::set_default_logger(make_logger(std::move(sink), spdlog::level::info));
  }
  ~LogTest() override { spdlog::set_default_logger(saved_); }
  std::string lines() const { return out_.str(); }

  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> saved_;
};

TEST_F(LogTest, LinesCarryTheModulePathAndTheFieldsAsKeyValuePairs) {
  constexpr std::string_view kStamp =
      R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z )";
  struct Case {
    std::string_view name;
    spdlog::level::level_enum level;
    std::string_view module;
    std::string_view message;
    std::vector<Field> fields;
    std::string line;  // what follows the time stamp, or empty when nothing is written
  };
  const Case cases[] = {
      {"warning with one field",
       spdlog::level::warn,
       "parlox_client::store",
       "slow acquire of the state store connection",
       {field("waited_ms", 2150)},
       "warning parlox_client::store: slow acquire of the state store connection "
       "waited_ms=2150"},
      {"error with two fields in order",
       spdlog::level::err,
       "parlox_client::attachments",
       "a credential was found in a file about to be sent; it was withheld",
       {field("kind", "private key"), field("file", "id.txt")},
       "error parlox_client::attachments: a credential was found in a file about to be sent; it "
       "was withheld kind=private key file=id.txt"},
      {"no fields", spdlog::level::info, "parlox", "started", {}, "info parlox: started"},
      {"braces are not a format",
       spdlog::level::info,
       "parlox",
       "{} left",
       {field("k", "{}")},
       "info parlox: {} left k={}"},
      {"below the level", spdlog::level::debug, "parlox", "hidden", {field("k", 1)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    event(c.level, c.module, c.message, c.fields);
    if (c.line.empty()) {
      EXPECT_EQ(lines(), "");
      continue;
    }
    const std::string written = lines();
    EXPECT_THAT(written, testing::EndsWith(" " + c.line + "\n"));
    EXPECT_THAT(written.substr(0, 28), testing::MatchesRegex(std::string(kStamp)));
    EXPECT_EQ(written.find('\n'), written.size() - 1);
  }
}

TEST_F(LogTest, EventsWithoutAModuleShowTheProgram) {
  spdlog::warn("plain {}", 1);
  EXPECT_THAT(lines(), testing::EndsWith(" warning parlox: plain 1\n"));
}

}  // namespace
}  // namespace parlox_client::log
