// The main job end to end, the scenario `make run` shows, with the real program: two homes on
// the embedded node, a daemon for each with the fake runtime first on PATH, and the sending
// Agent's `parlox mcp` driven over stdio. The result envelope is checked at the node (sender,
// recipient, signature, body) and in both Agents' archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "proto/sign.hpp"
#include "testkit/demo.hpp"
#include "testkit/e2e/program.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_e2e {
namespace {

namespace demo = parlox_testkit::demo;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

// Every archived record of `agent` in `home`, as (direction, envelope id, type).
std::set<std::tuple<std::string, std::string, std::string>> archived(const fs::path& home,
                                                                     const std::string& agent) {
  std::set<std::tuple<std::string, std::string, std::string>> out;
  const fs::path dir = home / "archive" / agent;
  if (!fs::is_directory(dir)) {
    return out;
  }
  for (const auto& file : fs::directory_iterator(dir)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      const json record = json::parse(line, nullptr, false);
      const json envelope = record.is_object() ? record.value("envelope", json()) : json();
      if (envelope.is_object()) {
        out.emplace(record.value("direction", ""), envelope.value("id", ""),
                    envelope.value("type", ""));
      }
    }
  }
  return out;
}

TEST(MainJob, ATaskSentThroughMcpRunsAtThePeerAndItsSignedResultComesBack) {
  ::signal(SIGPIPE, SIG_IGN);  // a server that ended must fail a write, not the test
  parlox_testkit::TempDir dir;
  demo::Options options;
  options.parlox = program();
  options.dir = dir.path();
  options.runtime = fs::path(PARLOX_TEST_FAKE_RUNTIME);
  demo::Scenario scenario(options);
  const auto& a = scenario.sender();
  const auto& b = scenario.receiver();

  ASSERT_TRUE(scenario.create_homes().has_value());
  auto started = scenario.start_daemons();
  ASSERT_TRUE(started.has_value()) << started.error();
  auto init = scenario.start_mcp();
  ASSERT_TRUE(init.has_value()) << init.error();

  auto sent = scenario.call_tool(
      "parlox_send_task", {{"to", b.address}, {"title", "Greet"}, {"text", "Say hello to A."}},
      std::chrono::seconds(60));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(sent->value("status", ""), "sent");
  const std::string task_id = sent->value("task_id", "");
  ASSERT_FALSE(task_id.empty()) << sent->dump();

  // Everything the node relayed about the task, up to its result.
  std::vector<demo::Step> steps;
  std::size_t cursor = 0;
  while (steps.empty() || steps.back().type != "task.result") {
    auto step = scenario.next_step(task_id, cursor);
    ASSERT_TRUE(step.has_value()) << "after " << steps.size() << " steps\n"
                                  << "B's log:\n"
                                  << std::ifstream(b.log).rdbuf();
    steps.push_back(std::move(*step));
  }
  std::vector<std::string> seen;
  for (const auto& step : steps) {
    seen.push_back(step.type + (step.state.empty() ? "" : ":" + step.state));
  }
  EXPECT_THAT(seen, testing::ElementsAre("task", "task.update:submitted", "task.update:working",
                                         "task.result:completed"));
  EXPECT_EQ(steps.front().from, a.address);
  EXPECT_EQ(steps.front().to, b.address);

  const demo::Step& result = steps.back();
  EXPECT_EQ(result.from, b.address);
  EXPECT_EQ(result.to, a.address);
  EXPECT_THAT(result.text, HasSubstr("fake answer from claude"));
  ASSERT_TRUE(result.usage.is_object()) << result.usage.dump();
  EXPECT_EQ(result.usage.value("runtime", ""), "claude");

  // The result as relayed verifies under B's key.
  const auto relayed = scenario.node().ws().relayed();
  std::string result_text;
  for (const auto& r : relayed) {
    if (r.type == "task.result" && r.seq == result.seq && r.to == a.address) {
      result_text = r.envelope;
    }
  }
  auto value = parlox_proto::json::parse(result_text);
  ASSERT_TRUE(value.has_value()) << result_text;
  const auto key = parlox_proto::keys::PublicKey::from_bytes(b.public_key);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(
      parlox_proto::sign::verify(parlox_proto::sign::kEnvelopeDomain, *value, *key).has_value());
  EXPECT_TRUE(scenario.acknowledged(a.address, result.seq));

  // A's runtime learns the result through parlox_wait.
  bool waited_result = false;
  for (int round = 0; round < 3 && !waited_result; ++round) {
    auto waited = scenario.call_tool("parlox_wait", {{"task_id", task_id}, {"timeout_s", 5}},
                                     std::chrono::seconds(20));
    ASSERT_TRUE(waited.has_value()) << waited.error();
    for (const json& m : waited->value("messages", json::array())) {
      waited_result = waited_result || m.value("type", "") == "task.result";
    }
  }
  EXPECT_TRUE(waited_result);

  const auto statuses = scenario.stop();
  EXPECT_THAT(statuses, testing::ElementsAre(0, 0));

  const std::string result_id = result.envelope.value("id", "");
  EXPECT_THAT(archived(a.path, a.address),
              testing::IsSupersetOf(
                  {std::tuple{std::string("out"), task_id, std::string("task")},
                   std::tuple{std::string("in"), result_id, std::string("task.result")}}));
  EXPECT_THAT(archived(b.path, b.address),
              testing::IsSupersetOf(
                  {std::tuple{std::string("in"), task_id, std::string("task")},
                   std::tuple{std::string("out"), result_id, std::string("task.result")}}));
}

}  // namespace
}  // namespace parlox_e2e
