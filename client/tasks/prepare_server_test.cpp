// Preparation of a run whose runtime has a server of its own: the server is launched like the
// run, and in a confined run the two share the run's loopback port through a private directory
// of the home that lives as long as either of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/tasks/prepare.hpp"
#include "client/tasks/task_manager.hpp"
#include "runtime/builtin.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_testkit::EngineHome;
using parlox_testkit::IsOk;
using parlox_testkit::PeerMessage;
using testing::ElementsAre;

constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";

TEST(PrepareServer, ARunAndItsServerShareTheirPortOnlyWhenConfined) {
  for (const std::uint8_t level : {2, 4}) {
    SCOPED_TRACE(static_cast<int>(level));
    EngineHome home;
    auto tmpl = parlox_runtime::builtin::template_("claude");
    ASSERT_TRUE(tmpl.has_value());
    tmpl->server = parlox_runtime::template_::ServerSpec{{"serve", "--port", "{local_port}"}};
    home.engine().tmpl = *tmpl;
    ASSERT_THAT(home.deliver(home.incoming(
                    PeerMessage("task", *json::parse(R"({"title":"t","required_level":"L1",)"
                                                     R"("parts":[{"kind":"text","text":"go"}]})"))
                        .with_id(kTaskId)
                        .in_thread(kThread))),
                IsOk());
    auto row = home.row(kTaskId);
    ASSERT_TRUE(row.has_value());
    auto read = parsed(*row);
    ASSERT_TRUE(read.has_value());
    std::expected<PreparedRun, Error> run = std::unexpected(Error::invalid("not run"));
    home.run([&]() -> asio::awaitable<void> {
      run = co_await prepare(home.engine(), *row, *read, {}, level);
    });
    ASSERT_THAT(run, IsOk());
    ASSERT_TRUE(run->server.has_value());
    const std::uint16_t port = run->server->second;

    const auto launches = home.launcher().launches();
    ASSERT_EQ(launches.size(), 2u);
    const Launch& client = launches[0];
    const Launch& server = launches[1];
    EXPECT_THAT(client.ports, ElementsAre(port));
    EXPECT_THAT(server.ports, ElementsAre(port));
    ASSERT_GE(server.invocation.args.size(), 3u);
    EXPECT_EQ(server.invocation.args[0], "serve");
    EXPECT_EQ(server.invocation.env, client.invocation.env);
    if (level == 4) {
      // On the host both use the machine's loopback.
      EXPECT_FALSE(client.shared_ports.has_value());
      EXPECT_FALSE(server.shared_ports.has_value());
      continue;
    }
    ASSERT_TRUE(client.shared_ports.has_value());
    ASSERT_TRUE(server.shared_ports.has_value());
    EXPECT_FALSE(client.shared_ports->serves);
    EXPECT_TRUE(server.shared_ports->serves);
    const fs::path dir = client.shared_ports->dir;
    EXPECT_EQ(server.shared_ports->dir, dir);
    EXPECT_EQ(dir.parent_path(), home.home() / "run");
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);

    // The directory stays while either process may still use it.
    run->launched.keep_alive.reset();
    EXPECT_TRUE(fs::is_directory(dir));
    run->server->first.keep_alive.reset();
    EXPECT_FALSE(fs::exists(dir));
  }
}

}  // namespace
}  // namespace parlox_client::tasks
