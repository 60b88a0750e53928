// The agent tool set's dispatch, unread summary, directory tools and recipient choice, against
// the fake node's HTTP side and a real store.
#include "client/tools/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "client/async/watch.hpp"
#include "client/link/link_state.hpp"
#include "client/tools/json_line.hpp"
#include "proto/brand.hpp"
#include "proto/keys.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/threaded_runtime.hpp"

namespace parlox_client::tools {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using json::Value;
using parlox_proto::keys::SigningKey;
using testing::HasSubstr;

// The namespace part of the tests' own address is "owner"; the same address is registered with the
// fake node and stored as the local agent.
constexpr const char* kMe = "alpha.owner@node.test";
// A complete group address, needed because call_leave_group parses it; its "@" appears as %40 in
// the request path.
constexpr const char* kGroup = "grp_01HZZZZZZZZZZZZZZZZZZZZZZ1@node.test";

// A malformed literal makes value() throw, which fails the test instead of comparing against a
// wrong document.
Value j(std::string_view text) { return json::parse(text).value(); }

// One Agent's tools over a fresh store, signing for the fake node.
class ToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fake node gets the public key before any request is made, so it can check the signatures
    // of the tools' requests.
    http_.add_agent(kMe, key_.public_key().bytes());
    rt_.run([&]() -> asio::awaitable<void> {
      auto pool = co_await store::Store::open(dir_.path() / "state.db");
      // The CO_ form is needed inside a coroutine, where the plain return of ASSERT_TRUE would not
      // compile. It leaves only this coroutine, so SetUp goes on after a failure.
      CO_ASSERT_TRUE(pool.has_value());
      store_ = *pool;
      CO_ASSERT_TRUE((co_await parlox_testkit::add_agent(store_, kMe, key_)).has_value());
    });
    tools_ = make_tools(http_.api());
  }
  void TearDown() override {
    // Closing is awaited, so it has to run here while rt_ is still alive, before the members are
    // destroyed.
    rt_.run([&]() -> asio::awaitable<void> { co_await store_.close(); });
  }

  // The node's URL is a parameter so that a test can build a second tool set pointing at an
  // unreachable node while sharing the store, key and link of the first.
  std::unique_ptr<Tools> make_tools(const std::string& api) {
    auto identity = parlox_testkit::identity_of(kMe, key_);
    return std::make_unique<Tools>(ToolsParts{
        kMe, "codex", dir_.path(), identity,
        node::Node::create(config::NodeEndpoint{"node.test", api, ""}).value(), store_,
        connection::Outbox(identity, store_),
        std::make_shared<mailbox::Mailbox>(dir_.path() / "archive", store_), link_.subscribe()});
  }

  // Runs a tool to its end on the runtime and returns its outcome. The lambda may capture locals
  // by reference because `out` is read only after run has returned; the optional is there because
  // the outcome is first made inside the coroutine.
  Outcome call(std::string name, Value arguments = Value(json::Object{}), Tools* on = nullptr) {
    Tools* tools = on != nullptr ? on : tools_.get();
    std::optional<Outcome> out;
    rt_.run([&]() -> asio::awaitable<void> {
      out.emplace(co_await tools->call(std::move(name), std::move(arguments)));
    });
    return std::move(*out);
  }

  void sql(std::string_view statement) {
    rt_.run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE((co_await store_.execute(statement, {})).has_value());
    });
  }

  // Compares the whole target as the node received it, so a path has to be given in its encoded
  // form.
  std::vector<parlox_testkit::FakeNode::Request> requests_to(std::string_view path) const {
    std::vector<parlox_testkit::FakeNode::Request> out;
    for (auto& r : http_.requests()) {
      if (r.target == path) {
        out.push_back(r);
      }
    }
    return out;
  }

  // The runtime is declared first and therefore destroyed last, after the store, link and tools
  // that were used on it.
  parlox_testkit::ThreadedRuntime rt_;
  parlox_testkit::TempDir dir_;
  parlox_testkit::FakeNode http_;
  SigningKey key_ = SigningKey::generate().value();
  store::Store store_;
  // Starts out connecting, which is the state the first whoami call expects to see.
  async::Watch<connection::State> link_{connection::State{connection::state::Connecting{}}};
  std::unique_ptr<Tools> tools_;
};

TEST_F(ToolsTest, UnknownNamesAreRefusedWithTheirName) {
  // A different case, a missing letter, a bare prefix, a foreign prefix and an empty name:
  // dispatch compares the whole name exactly, so none of them reaches a handler.
  for (const char* name : {"PARLOX_WHOAMI", "parlox_whoam", "parlox_", "vemo_whoami", ""}) {
    SCOPED_TRACE(name);
    const Outcome out = call(name);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(),
              ToolError("unknown_tool", std::string("there is no tool named ") + name));
  }
}

TEST_F(ToolsTest, WhoamiFollowsTheLinkAndCarriesTheUnreadSummary) {
  const Outcome connecting = call("parlox_whoami");
  ASSERT_TRUE(connecting.has_value());
  // With an empty store the summary still has "count", "from" and a null "oldest_at", while
  // "groups" and "follow_up_reports" are absent.
  EXPECT_EQ(local::compact(*connecting),
            local::compact(j(R"({"address":"alpha.owner@node.test","connection":"connecting",
                "outbound_only":false,"runtime":"codex",
                "unread":{"count":0,"from":[],"oldest_at":null}})")));

  // The tools hold a receiver of this watch, so the new state must show up without building them
  // again.
  link_.send(connection::State{connection::state::Rejected{"key_revoked"}});
  sql("UPDATE agents SET outbound_only = 1");
  // Three unread messages, two of them from one group. m4 is already read; its time of 500 would
  // be the oldest and its sender would be listed if read messages were counted.
  sql("INSERT INTO archive_index (agent, id, direction, peer, thread, type, at, file, offset, "
      "length, unread) VALUES "
      "('alpha.owner@node.test', 'm1', 'in', 'zed.x@node.test', 't', 'text', 2000, 'f', 0, 1, 1),"
      "('alpha.owner@node.test', 'm2', 'in', 'grp_01HZZZZZZZZZZZZZZZZZZZZZZ1@node.test', 't', "
      "'text', 1000, 'f', 0, 1, 1),"
      "('alpha.owner@node.test', 'm3', 'in', 'grp_01HZZZZZZZZZZZZZZZZZZZZZZ1@node.test', 't', "
      "'text', 3000, 'f', 0, 1, 1),"
      "('alpha.owner@node.test', 'm4', 'in', 'amy.x@node.test', 't', 'text', 500, 'f', 0, 1, 0)");
  // Only the first notice is a follow-up. The unread column is not set here, so the expected count
  // of 1 also depends on the table's default.
  sql("INSERT INTO notices (agent, seq, kind, peer, detail, at) VALUES "
      "('alpha.owner@node.test', 1, 'follow_up', 'p', '{}', 0),"
      "('alpha.owner@node.test', 2, 'other', 'p', '{}', 0)");
  const Outcome rejected = call("parlox_whoami");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(*rejected->get("connection"), Value("rejected: key_revoked"));
  EXPECT_EQ(*rejected->get("outbound_only"), Value(true));
  // The count is m1 to m3, the group has two of them and appears once in "from", and the oldest is
  // m2 at 1000 ms, one second after the epoch.
  EXPECT_EQ(local::compact(*rejected->get("unread")),
            local::compact(j(R"({"count":3,"follow_up_reports":1,
                "from":["grp_01HZZZZZZZZZZZZZZZZZZZZZZ1@node.test","zed.x@node.test"],
                "groups":{"grp_01HZZZZZZZZZZZZZZZZZZZZZZ1@node.test":2},
                "oldest_at":"1970-01-01T00:00:01.000Z"})")));
}

TEST_F(ToolsTest, AFailedUnreadSummaryKeepsTheHandlersResult) {
  http_.on("GET", "/v0/contacts", {200, R"({"contacts":[]})", {}});
  // The contacts handler does not use this table, but the last query of the unread summary does,
  // so only the summary fails.
  sql("DROP TABLE notices");
  const Outcome out = call("parlox_contacts");
  ASSERT_TRUE(out.has_value()) << out.error();
  // The member has to be missing altogether; get would return a non-null pointer for a JSON null.
  EXPECT_EQ(out->get("unread"), nullptr);
  EXPECT_EQ(*out->get("contacts"), j("[]"));
  EXPECT_EQ(*out->get("notice"), Value(std::string(kPeerNotice)));
}

TEST_F(ToolsTest, ADeeplyNestedContactsReplyIsNotJson) {
  // The brackets balance, so the text is well-formed and only its nesting of 20000 arrays can make
  // the parser refuse it.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  http_.on("GET", "/v0/contacts", {200, R"({"contacts":)" + deep + "}", {}});
  const Outcome out = call("parlox_contacts");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(),
            ToolError("network", "the node answered HTTP 200 OK with a non-JSON body"));
}

TEST_F(ToolsTest, LeaveGroupTakesOnlyAValidGroupAddressAndEncodesIt) {
  // The "@" must be encoded; the fake node is set up to answer only this spelling of the path.
  const std::string path = "/v0/groups/grp_01HZZZZZZZZZZZZZZZZZZZZZZ1%40node.test";
  http_.on("DELETE", path, {200, R"({"group":"g","status":"left","extra":1})", {}});
  const Outcome left = call("parlox_leave_group", j(std::string(R"({"group":")") + kGroup + "\"}"));
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(*left->get("group"), Value("g"));
  EXPECT_EQ(*left->get("status"), Value("left"));
  // The handler builds its result from "group" and "status" alone, so other members of the node's
  // reply are dropped.
  EXPECT_EQ(left->get("extra"), nullptr);
  ASSERT_EQ(requests_to(path).size(), 1U);
  EXPECT_TRUE(requests_to(path).front().signature_ok);

  const ToolError refused("invalid_arguments", "group must be a group address (grp_…)");
  // Covers an address without its id, path steps and a query appended to a valid address, an
  // agent's address, and a leading space, which is refused because this tool does not trim as
  // recipient does.
  for (const char* group :
       {"grp_", "grp_01HZZZZZZZZZZZZZZZZZZZZZZ1@node.test/../../contacts",
        "grp_x/../../v0/contacts", "grp_01HZZZZZZZZZZZZZZZZZZZZZZ1@node.test?x=1",
        "alpha.owner@node.test", " grp_01HZZZZZZZZZZZZZZZZZZZZZZ1@node.test"}) {
    SCOPED_TRACE(group);
    const Outcome out = call("parlox_leave_group", Value(json::Object{{"group", Value(group)}}));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), refused);
  }
  EXPECT_EQ(call("parlox_leave_group").error(),
            ToolError("invalid_arguments", "group is required"));
  // The single request is the successful one at the top: the refused texts and the missing
  // argument never got as far as the node.
  EXPECT_EQ(http_.requests().size(), 1U);
}

TEST_F(ToolsTest, WorkspacesSendsAnIdOnlyWhereOneIsNeeded) {
  http_.on("POST", "/v0/workspaces", {200, R"({"ok":true})", {}});
  struct Case {
    const char* name;
    const char* arguments;
    const char* id;  // nullptr: no "id"; "*": a fresh ULID; else that JSON
  };
  // The last row separates a null id from a missing one: the null is sent on as given and no id is
  // generated.
  const Case cases[] = {
      {"status needs none", R"({"op":"status"})", nullptr},
      {"another op gets a fresh one", R"({"op":"add"})", "*"},
      {"a given id is kept", R"({"op":"add","id":"mine"})", R"("mine")"},
      {"a null id stays null", R"({"op":"add","id":null})", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = call("parlox_workspaces", j(c.arguments));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out->get("ok"), Value(true));
    // Looks at the body the node received, since the reply does not show which id was sent; back()
    // is the request of the current case.
    const Value sent = j(requests_to("/v0/workspaces").back().body);
    if (c.id == nullptr) {
      EXPECT_EQ(sent.get("id"), nullptr);
    } else if (std::string_view(c.id) == "*") {
      ASSERT_NE(sent.get("id"), nullptr);
      EXPECT_TRUE(parlox_proto::id::Ulid::parse(*sent.get("id")->if_string()).has_value());
    } else {
      EXPECT_EQ(*sent.get("id"), j(c.id));
    }
  }

  // Nothing is expected to listen on this port, so the connection fails and the handler takes its
  // network branch, which gives a successful outcome with the status "unknown".
  auto unreachable = make_tools("http://127.0.0.1:1");
  const Outcome unknown =
      call("parlox_workspaces", j(R"({"op":"add","id":"w1"})"), unreachable.get());
  ASSERT_TRUE(unknown.has_value()) << unknown.error();
  EXPECT_EQ(*unknown->get("status"), Value("unknown"));
  EXPECT_EQ(*unknown->get("id"), Value("w1"));
  // The request comes back with the caller's id unchanged, so that it can be repeated as it is.
  EXPECT_EQ(*unknown->get("request"), j(R"({"op":"add","id":"w1"})"));
}

TEST_F(ToolsTest, RecipientTakesAddressesAndGroupsAsWrittenAndAsksForPersons) {
  // One agent with grant L2, enough for the level 2 lookup below and one short for level 3.
  http_.on("GET", "/v0/contacts",
           {200,
            R"({"contacts":[{"kind":"agent","address":"cody.zhang@node.test","owner":"Zhang",
                "granted_to_me":{"level":"L2"}}]})",
            {}});
  const auto resolve = [&](std::string to, std::uint8_t level) {
    std::optional<std::expected<Resolved, ToolError>> out;
    rt_.run([&]() -> asio::awaitable<void> {
      out.emplace(co_await tools_->recipient(std::move(to), level));
    });
    return std::move(*out);
  };
  // Surrounding spaces and the newline are trimmed, and the level of 3 plays no part for an
  // address.
  EXPECT_EQ(std::get<std::string>(resolve("  bob.x@node.test \n", 3).value()), "bob.x@node.test");
  EXPECT_EQ(std::get<std::string>(resolve(" grp_abc ", 1).value()), "grp_abc");
  // Must stand before the lookups by name, which are the first to ask the node for contacts.
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_EQ(std::get<std::string>(resolve(" zhang ", 2).value()), "cody.zhang@node.test");
  EXPECT_EQ(resolve("zhang", 3).error().code, "grant_insufficient");
}

TEST(ToolsChoose, PicksTheOneUsableAgentOfAPerson) {
  // Each entry differs in what decides about it: cody has L3; claw has L1 and for "zhang" matches
  // only through its address; out is outbound-only; old has a grant no longer in force; nolevel
  // has a grant without a level; p is not an agent; lee has L0.
  const Value contacts = j(R"({"contacts":[
    {"kind":"agent","address":"cody.zhang@node.test","owner":" Zhang ","runtime":"codex",
     "state":"online","card":{"summary":"code"},"granted_to_me":{"level":"L3"}},
    {"kind":"agent","address":"claw.zhang@node.test","owner_name":"Zhang San","runtime":"claude",
     "granted_to_me":{"level":"L1"}},
    {"kind":"agent","address":"out.zhang@node.test","owner_alias":"zhang","outbound_only":true,
     "granted_to_me":{"level":"L4"}},
    {"kind":"agent","address":"old.zhang@node.test","owner":"zhang",
     "granted_to_me":{"level":"L4","in_force":false}},
    {"kind":"agent","address":"nolevel.zhang@node.test","owner":"zhang","granted_to_me":{}},
    {"kind":"person","address":"p.zhang@node.test","owner":"zhang",
     "granted_to_me":{"level":"L4"}},
    {"kind":"agent","address":"lee.wu@node.test","owner_nickname":"Wu",
     "granted_to_me":{"level":"L0"}}]})");
  struct Case {
    const char* name;
    const char* person;
    std::uint8_t level;
    const char* address;  // the one chosen, or nullptr
    const char* code;     // the error, or nullptr (with no address: a choice)
  };
  // For "zhang" at level 0, old and nolevel drop out and cody, claw and out remain, which makes a
  // choice. At level 3 claw's L1 is too low and out is outbound-only, leaving cody. At level 4
  // cody's L3 falls short as well, so nobody is left. "WU" finds lee through the nickname, before
  // the address is looked at.
  const Case cases[] = {
      {"L3 task: only the L3 agent covers it", "ZHANG", 3, "cody.zhang@node.test", nullptr},
      {"owner name without spaces", "zhangsan", 1, "claw.zhang@node.test", nullptr},
      {"text reaches the outbound-only agent too", "zhang", 0, nullptr, nullptr},
      {"L4 task: nobody grants it", "zhang", 4, nullptr, "grant_insufficient"},
      {"the namespace of the address", "WU", 0, "lee.wu@node.test", nullptr},
      {"L0 covers only text", "wu", 1, nullptr, "grant_insufficient"},
      {"nobody of that name", "li", 0, nullptr, "unknown_person"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = choose(c.person, contacts, c.level);
    if (c.code != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.code);
      // Both error messages quote the name as the caller wrote it, so the agent can tell which
      // person was meant.
      EXPECT_THAT(got.error().message, HasSubstr(c.person));
    } else if (c.address != nullptr) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(std::get<std::string>(*got), c.address);
    } else {
      ASSERT_TRUE(got.has_value());
      const Value& choice = std::get<Value>(*got);
      EXPECT_EQ(*choice.get("status"), Value("choose_agent"));
      EXPECT_EQ(*choice.get("person"), Value(c.person));
      // This part of the note must survive the brand replacement: it tells the agent not to choose
      // for the user.
      EXPECT_THAT(*choice.get("note")->if_string(), HasSubstr("不要替用户选"));
      // Candidates keep the order of the contact list. claw has no state or card and out has no
      // runtime either, so those members are null rather than left out.
      EXPECT_EQ(*choice.get("candidates"),
                j(R"([{"address":"cody.zhang@node.test","level":"L3","runtime":"codex",
                       "state":"online","summary":"code"},
                      {"address":"claw.zhang@node.test","level":"L1","runtime":"claude",
                       "state":null,"summary":null},
                      {"address":"out.zhang@node.test","level":"L4","runtime":null,
                       "state":null,"summary":null}])"));
    }
  }
}

}  // namespace
}  // namespace parlox_client::tools
