// The engine's state and lifecycle: creation, the outbound-only switch, the reporter, the stop
// flag and wake, draining the live runs and the run directory of a row.
#include "client/tasks/task_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <thread>

#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
using parlox_testkit::EngineHome;
using parlox_testkit::HasError;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::kEngineAgent;

TEST(TaskManager, CreationTakesTheAgentsSettingsAndCustomisedTemplate) {
  EngineHome home(std::string("[[agent]]\naddress = \"") + kEngineAgent +
                  "\"\nmax_concurrency = 3\ninput_timeout = \"2h\"\n[runtime.codex]\n"
                  "bin = \"/opt/codex\"\nread_dirs = [\"/srv/ref\"]\n");
  Inner& engine = home.engine();
  EXPECT_EQ(engine.agent, kEngineAgent);
  EXPECT_EQ(engine.agent_settings.max_concurrency, 3u);
  // The configured "2h" is held in seconds, 2 * 3600 = 7200.
  EXPECT_EQ(engine.agent_settings.input_timeout.count(), 7'200u);
  EXPECT_EQ(engine.tmpl.program, "/opt/codex");
  EXPECT_THAT(engine.runtime_read_dirs, testing::ElementsAre("/srv/ref"));
  EXPECT_FALSE(engine.outbound_only);
  EXPECT_FALSE(engine.stop.get());
  EXPECT_FALSE(engine.reporter.has_value());
  EXPECT_FALSE(engine.last_status.has_value());
  EXPECT_FALSE(engine.health.checked_at || engine.health.problem || engine.health.recheck);
  EXPECT_TRUE(engine.running.empty());
  EXPECT_FALSE(engine.contacts_changed.load());
  // try_acquire takes a stored permit when there is one, so false shows that creation leaves no
  // wake pending.
  EXPECT_FALSE(engine.wake.try_acquire());
}

TEST(TaskManager, OutboundOnlyIsSetOnTheOnlyHandle) {
  EngineHome home;
  // with_outbound_only needs the only handle, so the fixture's manager is moved into the call;
  // passing a copy would leave two handles on one engine and stop the process.
  TaskManager only = std::move(home.manager()).with_outbound_only();
  EXPECT_TRUE(only.inner()->outbound_only);
  // The call consumed the fixture's own handle, so a working one is put back for the rest of the
  // fixture's life.
  home.manager() = only;
}

TEST(TaskManagerDeathTest, OutboundOnlyOnASharedHandleStops) {
  // In this style the child process runs the test binary afresh instead of only forking, which
  // keeps threads of the parent out of the death test.
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EngineHome home("", 1);
  // The second handle is made inside the statement, so only the child process ever holds two.
  EXPECT_DEATH(
      {
        TaskManager copy = home.manager();
        (void)std::move(copy).with_outbound_only();
      },
      "configure before sharing");
}

TEST(TaskManager, ReportToAndRequestStopWakeTheScheduler) {
  EngineHome home;
  TaskManager& manager = home.manager();
  auto shared = std::make_shared<connection::Shared>(
      config::NodeEndpoint{"node.test", "http://unused", "ws://unused"}, connection::LinkSettings{},
      home.engine().outbox.inner());
  // A status is planted first because creation leaves none; without it the check that report_to
  // forgets the last status would pass even if nothing were reset.
  home.engine().last_status = connection::ReportedStatus{"busy", std::nullopt, 2};
  manager.report_to(connection::StatusReporter(shared));
  EXPECT_TRUE(home.engine().reporter.has_value());
  EXPECT_FALSE(home.engine().last_status.has_value());
  // This also uses up the permit left by report_to, so the last check of the test can only pass on
  // a new wake from request_stop.
  EXPECT_TRUE(home.engine().wake.try_acquire());

  // The receiver is taken before the flag is set, so that has_changed reports the change
  // request_stop makes.
  auto stop = home.engine().stop.subscribe();
  manager.request_stop();
  EXPECT_TRUE(stop.has_changed());
  EXPECT_TRUE(home.engine().stop.get());
  EXPECT_TRUE(home.engine().wake.try_acquire());
}

TEST(TaskManager, StopWaitsUntilNoRunIsLive) {
  EngineHome home;
  // Nothing running: returns at once.
  home.run([&]() -> asio::awaitable<void> { co_await home.manager().stop(); });

  {
    // An entry in the map is what makes a run live for stop, so no real run has to be spawned.
    std::lock_guard held(home.engine().running_mutex);
    home.engine().running.emplace(
        "t1", Running{std::nullopt, "p", "th", std::make_shared<async::Notify>()});
  }
  std::atomic<bool> returned{false};
  // stop has to wait here, so it runs on a second thread while this one looks at the flag and
  // later removes the run.
  std::thread waiter([&] {
    home.run([&]() -> asio::awaitable<void> { co_await home.manager().stop(); });
    returned = true;
  });
  // At the default stop_poll of 20 ms, a wait of 50 ms covers about two looks at the live runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  {
    // The next look finds the map empty. If stop missed this, join would hang rather than an
    // expectation fail.
    std::lock_guard held(home.engine().running_mutex);
    home.engine().running.erase("t1");
  }
  waiter.join();
  EXPECT_TRUE(returned.load());
}

TEST(TaskManager, RunDirectoryOfARow) {
  // Both entries share a name, so getting /srv/web shows that the first in file order is chosen.
  EngineHome home(
      "[[workspace]]\nname = \"web\"\npath = \"/srv/web\"\n"
      "[[workspace]]\nname = \"web\"\npath = \"/srv/second\"\n");
  TaskRow row;
  row.task_id = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
  EXPECT_THAT(home.manager().run_dir(row), IsOkAndHolds(home.home() / "scratch" / kEngineAgent /
                                                        "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1"));
  row.workspace = "web";
  EXPECT_THAT(home.manager().run_dir(row), IsOkAndHolds(std::filesystem::path("/srv/web")));
  row.workspace = "gone";
  EXPECT_THAT(home.manager().run_dir(row),
              HasError(testing::Property(&error::Error::display, "工作区已移除，请重新选择")));
  {
    // The row still names the workspace "gone", so an answer without an error shows that the live
    // run's directory is used before config.toml is consulted.
    std::lock_guard held(home.engine().running_mutex);
    home.engine().running.emplace(
        row.task_id, Running{"/srv/prepared", "p", "th", std::make_shared<async::Notify>()});
  }
  EXPECT_THAT(home.manager().run_dir(row), IsOkAndHolds(std::filesystem::path("/srv/prepared")));
  // A workspace added to config.toml after start-up is seen.
  {
    // The recorded directory would hide the workspace lookup tested next, so the run is removed
    // first.
    std::lock_guard held(home.engine().running_mutex);
    home.engine().running.clear();
  }
  // The engine copied its settings at creation, so only a fresh read of the file can find this
  // entry. The temporary stream closes at the end of the statement, which flushes the text before
  // run_dir reads it.
  std::ofstream(home.home() / "config.toml", std::ios::app)
      << "[[workspace]]\nname = \"late\"\npath = \"/srv/late\"\n";
  row.workspace = "late";
  EXPECT_THAT(home.manager().run_dir(row), IsOkAndHolds(std::filesystem::path("/srv/late")));
}

}  // namespace
}  // namespace parlox_client::tasks
