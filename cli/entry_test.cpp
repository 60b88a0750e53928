#include "cli/entry.hpp"

#include <gtest/gtest.h>

namespace parlox {
namespace {

namespace fs = std::filesystem;

TEST(Entry, HomeChoiceOrder) {
  const Active active{"/app/accounts/a", "g1"};
  const fs::path root = "/app";
  const fs::path cwd = fs::current_path();
  struct Case {
    const char* name;
    HomeChoice choice;
    std::optional<fs::path> home;
  };
  const Case cases[] = {
      {"App account beats --home", {&active, &root, "/opt", "/var", "/fb"}, "/app/accounts/a"},
      {"App root without an account", {nullptr, &root, "/opt", {}, "/fb"}, "/app/signed-out"},
      {"--home beats the variable", {nullptr, nullptr, "/opt", "/var", "/fb"}, "/opt"},
      {"relative --home made absolute", {nullptr, nullptr, "rel/h", {}, {}}, cwd / "rel/h"},
      {"the variable", {nullptr, nullptr, {}, "/var", "/fb"}, "/var"},
      {"empty variable counts as unset", {nullptr, nullptr, {}, "", "/fb"}, "/fb"},
      {"no home at all", {nullptr, nullptr, {}, "", {}}, std::nullopt},
      {"dot segments kept, no link resolved", {nullptr, nullptr, "/a/../b", {}, {}}, "/a/../b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_home(c.choice), c.home);
  }
}

TEST(Entry, LogLevelFromExactWords) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    spdlog::level::level_enum level;
  };
  const Case cases[] = {
      {"trace", "trace", spdlog::level::trace},
      {"debug", "debug", spdlog::level::debug},
      {"upper case", "DEBUG", spdlog::level::info},
      {"trailing blank", "debug ", spdlog::level::info},
      {"other", "warn", spdlog::level::info},
      {"unset", std::nullopt, spdlog::level::info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_level(c.value), c.level);
  }
}

}  // namespace
}  // namespace parlox
