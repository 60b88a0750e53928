/*
 * Tests the `friend` command end to end: a FriendCommand goes through `friends::run` against a
 * scripted node, and the test checks the outcome, the printed text and the exact requests sent.
 * Tests without the fixture cover the pure helpers and the step from typed words to a
 * FriendCommand. In a fixture test, replies are scripted and the confirmation window's answer is
 * chosen before the command runs. Output and recorded calls pile up within a test, so later checks
 * compare against a length or count taken beforehand. Much of what is pinned down is negative:
 * which failures and refusals leave the node unchanged.
 */
#include "cli/owner/friends.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/owner/owner_testing.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox::friends {
namespace {

namespace fc = friend_command;
using parlox_proto::json::Value;
using parlox_testkit::error_reply;
using parlox_testkit::FakeNode;
using parlox_testkit::HasError;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

using owner::testing_support::fails;
using owner::testing_support::kDone;
using owner::testing_support::Outcome;

// Shared by the request, accept and decline tests. The three incoming entries differ in which
// texts they carry: bob has both names plus a note, carol a nickname alone, dave a name alone. The
// tab, newline and U+0085 in bob's texts have to come out as plain blanks. erin stands on the
// outgoing side, so a lookup that mixes the directions shows up at once.
constexpr const char* kRequests = R"({"incoming":[
    {"id":"frq_1","from":"bob","from_name":"Bob\tBuilder","from_nickname":"bb","level":"L2",
     "note":"hi\n  there\u0085now"},
    {"id":"frq_2","from":"carol","from_nickname":"cc","level":"L1"},
    {"id":"frq_3","from":"dave","from_name":"Dave","level":"L3"}],
  "outgoing":[{"id":"frq_9","to":"erin"}]})";

// Signs in before each test body, because `friends::run` fails without a session; a test that
// needs the signed-out state must remove the session itself.
class Friends : public owner::testing_support::OwnerFixture {
 protected:
  Friends() { sign_in_as("ses_me"); }

  // Drives the coroutine to its end and hands back its result, so the tests read as plain
  // sequential code. The lambda may capture `command` by reference because the coroutine has
  // finished before this function returns. The AppCells are empty; what a test varies is the
  // terminal, the window and the node's replies.
  Outcome friend_run(FriendCommand command) {
    return run([&]() -> boost::asio::awaitable<Outcome> {
      co_return co_await friends::run(home(), settings(), command, terminal_, owner::AppCells{});
    });
  }

  // Scripts the owner's default level, which Add and Accept read before they send anything.
  // `level` is pasted into the JSON unescaped, so pass plain text such as L2.
  void default_level(const std::string& level) {
    api_.ok("GET", "/v0/owner/authorization/default", R"({"level":")" + level + R"("})");
  }
  // `list` holds the inner objects separated by commas, without the brackets; an empty text gives
  // an empty array, the "nobody found" reply. The route is scripted without its query, while the
  // recorded call does carry `?q=...`.
  void people(const std::string& list) {
    api_.ok("GET", "/v0/owner/people", R"({"people":[)" + list + "]}");
  }
  // Gives the body of the first call that matches, for example, "PUT
  // /v0/owner/authorization/default"; for a repeated request use `calls().back()` instead. The
  // marker text keeps a request that was never sent apart from one sent with an empty body.
  std::string body_of(const std::string& line) const {
    for (const auto& call : api_.calls()) {
      if (call.method + " " + call.path == line) {
        return call.body;
      }
    }
    return "<not sent>";
  }
};

// Encoding works on UTF-8 bytes, not characters: 张 is the three bytes E5 BC A0 and becomes three
// escapes with capital hex digits. A blank turns into %20, never into a plus sign, and a real plus
// is escaped as %2B.
TEST(FriendHelpers, UrlEncodeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(url_encode("a b&c"), "a%20b%26c");
  EXPECT_EQ(url_encode("~._-Az09"), "~._-Az09");
  EXPECT_EQ(url_encode("张+"), "%E5%BC%A0%2B");
  EXPECT_EQ(url_encode(" x "), "%20x%20");  // trimming is the search's business
}

TEST(FriendHelpers, DescribePerson) {
  struct Case {
    const char* name;
    const char* person;
    const char* line;
  };
  // The standing is a single phrase picked in the order friend, requested, asked_me, so a person
  // with all three flags is shown as a friend. A flag counts when it is the JSON value true; the
  // text "true" and the number 1 are ignored. Control characters in other people's texts become
  // blanks, so an escape sequence such as ESC [2J reaches the terminal as harmless letters.
  const Case cases[] = {
      {"user name only", R"({"username":"bob"})", "  bob"},
      {"all texts, friend wins", R"({"username":"bob","name":"Bob B","nickname":"bb",
         "friend":true,"requested":true,"asked_me":true})",
       "  bob　Bob B（昵称 bb）　已经是好友"},
      {"requested before asked_me", R"({"username":"bob","requested":true,"asked_me":true})",
       "  bob　你已经发过请求"},
      {"asked_me", R"({"username":"bob","asked_me":true})", "  bob　他在等你答复"},
      {"a nickname without a name; flags that are not true",
       R"({"username":"bob","nickname":"b","friend":"true","requested":1})", "  bob（昵称 b）"},
      {"other people's texts are flattened",
       R"({"username":"b\u001b[2Job","name":"  a\tb\u0085c  ","nickname":"x\ny"})",
       "  b [2Job　a b c（昵称 x y）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_person(parlox_proto::json::parse(c.person).value()), c.line);
  }
}

TEST(FriendHelpers, CheckedLevelAndMeaning) {
  EXPECT_EQ(checked_level(" l2 "), "L2");
  EXPECT_EQ(checked_level("L4"), "L4");
  // Trimming and capitals are the whole tolerance: a blank inside, a trailing letter or the
  // full-width Ｌ still fails. "LL" has the right length and first letter, so it checks that the
  // second character is really looked at.
  for (const char* bad : {"L0", "L5", "LL", "", "L 1", "l1x", "Ｌ1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(checked_level(bad), fails(kBadLevel));
  }
  // An unknown or empty level gets the words of L1, the narrowest one, so an odd value from
  // elsewhere never reads as wider access than L1.
  EXPECT_EQ(meaning("L1"), "只读任务");
  EXPECT_EQ(meaning(""), "只读任务");
  EXPECT_EQ(meaning("L0"), "只读任务");
  EXPECT_EQ(meaning("L2"), "修改文件");
  EXPECT_EQ(meaning("L3"), "执行命令");
  EXPECT_EQ(meaning("L4"), "完整开发与联网，覆盖所有已配置工作区");
}

// The fixture's constructor has already signed in, hence the removal first. The command must stop
// at the missing session with the login hint, before a single request goes out.
TEST_F(Friends, EverySubcommandNeedsTheSession) {
  ASSERT_TRUE(parlox_client::owner_api::remove_session(home()).has_value());
  EXPECT_EQ(
      friend_run(fc::List{}),
      fails("还没有登录。先执行：parlox owner login --email <邮箱>（或者 --phone <手机号>）"));
  EXPECT_THAT(api_.calls(), IsEmpty());
}

// The blanks around the query are dropped for the request, while the "not found" text quotes the
// query as it was typed. The hint about adding one of them appears for two people but not for one,
// where there is nothing to choose.
TEST_F(Friends, SearchSendsTheTrimmedQueryEncodedAndHintsOnlyForSeveral) {
  struct Case {
    const char* name;
    const char* people;
    const char* out;
  };
  const Case cases[] = {
      {"one", R"({"username":"bob"})", "  bob\n"},
      {"two", R"({"username":"bob"},{"username":"bo","requested":true})",
       "  bob\n  bo　你已经发过请求\n加其中一位：parlox friend add <用户名>\n"},
      {"none", "",
       "没有找到「 a b&c~._-张 」。对方可能还没注册，或者设置了不让别人找到：请他把用户名或一个 "
       "Agent 的地址告诉你。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    people(c.people);
    // Output is kept across the cases, so the comparison starts where this case began.
    const std::size_t before = out_.text().size();
    EXPECT_EQ(friend_run(fc::Search{" a b&c~._-张 "}), kDone);
    EXPECT_EQ(out_.text().substr(before), c.out);
    EXPECT_EQ(api_.lines().back(), "GET /v0/owner/people?q=a%20b%26c~._-%E5%BC%A0");
  }
}

// A malformed level is a typing error that needs no node, so it must fail with an empty call log.
TEST_F(Friends, AddChecksTheLevelBeforeAnyRequest) {
  EXPECT_EQ(friend_run(fc::Add{.who = "bob", .level = "L9"}), fails(kBadLevel));
  EXPECT_THAT(api_.calls(), IsEmpty());
}

// The typed "l3" passes the level check but is not what gets sent: the level comes from the node's
// default, here L2, and the window text names that same L2. The owner therefore confirms exactly
// what the request will grant.
TEST_F(Friends, AddSendsTheDefaultLevelWhateverTheOptionSays) {
  // "printf allowed" plays an owner who agrees. Further down, "exit 0" without output plays a
  // refusal and "exit 1" a window that could not be opened.
  window("printf allowed");
  default_level("L2");
  // Found by e-mail: the only person, whatever the user name.
  people(R"({"username":"bob","name":"Bob","nickname":"b"})");
  api_.ok("POST", "/v0/owner/friend-requests", R"({"status":"pending","to":"bob","id":"frq_7"})");
  EXPECT_EQ(friend_run(fc::Add{.who = " bob@example.com ", .level = "l3", .note = ""}), kDone);
  EXPECT_THAT(api_.lines(), ElementsAre("GET /v0/owner/authorization/default",
                                        "GET /v0/owner/people?q=bob%40example.com",
                                        "POST /v0/owner/friend-requests"));
  // An empty note is still sent as a key, unlike an absent one. Object keys come out in
  // alphabetical order, so the expected text does not depend on the order in which the fields were
  // set.
  EXPECT_EQ(body_of("POST /v0/owner/friend-requests"), R"({"level":"L2","note":"","to":"bob"})");
  EXPECT_THAT(shown(), HasSubstr("和 bob　Bob（昵称 b） 加为好友？\n对方同意之后，你名下的全部 "
                                 "Agent（包括以后新接入的）都可以和对方名下的 Agent "
                                 "往来，你这一边给对方的等级是 L2（修改文件）。这个等级覆盖全部 "
                                 "Agent 和工作区，以后可单独调整这位好友的等级。"));
  EXPECT_EQ(out_.text(),
            "已经向 bob 发出好友请求（编号 frq_7），等对方同意。对方名下的 Agent 会收到通知。\n");

  // Without --note the key is absent; an "accepted" reply completes the friendship.
  api_.ok("POST", "/v0/owner/friend-requests", R"({"status":"accepted","friend":"b\u001bob"})");
  EXPECT_EQ(friend_run(fc::Add{.who = "bob", .yes = true}), kDone);
  EXPECT_EQ(api_.calls().back().body, R"({"level":"L2","to":"bob"})");
  EXPECT_THAT(out_.text(),
              HasSubstr("b ob 之前已经向你发了好友请求，这次就是同意：你们现在是好友了。\n"));
}

// A sole result is taken as it is, whatever its user name; among several, exactly one must equal
// the trimmed input. For " bob ", bobby and bob together resolve to bob, whereas two entries both
// named bob, or bobby and bobo, resolve to nobody and are listed for the owner to pick from.
TEST_F(Friends, AddChoosesOnePersonOrListsTheCandidates) {
  window("printf allowed");
  default_level("L1");
  api_.ok("POST", "/v0/owner/friend-requests", R"({"to":"bob","id":"frq_1"})");
  struct Case {
    const char* name;
    const char* people;
    std::optional<const char*> sent_to;  // nothing: the command fails
    const char* out;
    const char* error;
  };
  const Case cases[] = {
      {"one exact among several", R"({"username":"bobby"},{"username":"bob"})", "bob", "", ""},
      {"two exact", R"({"username":"bob","name":"A"},{"username":"bob","name":"B"})", std::nullopt,
       "「 bob 」对上了好几个人：\n  bob　A\n  bob　B\n",
       "请确认是哪一位，再用他的用户名加：parlox friend add <用户名>"},
      {"several, none exact", R"({"username":"bobby"},{"username":"bobo"})", std::nullopt,
       "「 bob 」对上了好几个人：\n  bobby\n  bobo\n",
       "请确认是哪一位，再用他的用户名加：parlox friend add <用户名>"},
      {"nobody", "", std::nullopt, "",
       "没有找到「 bob 」。对方可能还没注册，或者设置了不让别人找到：请他把用户名或一个 Agent "
       "的地址告诉你"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    people(c.people);
    const std::size_t calls = api_.calls().size();
    const std::size_t before = out_.text().size();
    const Outcome outcome = friend_run(fc::Add{.who = " bob "});
    if (c.sent_to) {
      EXPECT_EQ(outcome, kDone);
      EXPECT_EQ(api_.calls().back().body,
                std::string(R"({"level":"L1","to":")") + *c.sent_to + R"("})");
      // Success is judged by the body of the last call alone; the output checks below belong to
      // the failing cases.
      continue;
    }
    EXPECT_EQ(outcome, fails(c.error));
    EXPECT_EQ(out_.text().substr(before), c.out);
    // Two calls and no more: an ambiguous or empty result must end before the window and before
    // the POST.
    EXPECT_EQ(api_.calls().size(), calls + 2);  // the default level and the search only
  }
}

// Three ways to send nothing, with different outcomes: an existing friendship and a refusal both
// succeed with a message, while a window that cannot open is an error.
TEST_F(Friends, AddAnExistingFriendOrARefusedWindowSendsNothing) {
  window("printf allowed");
  default_level("L1");
  people(R"({"username":"bob","friend":true})");
  EXPECT_EQ(friend_run(fc::Add{.who = "bob"}), kDone);
  EXPECT_EQ(out_.text(), "你们已经是好友了。\n");
  EXPECT_EQ(shown(), "");

  window("exit 0");
  people(R"({"username":"bob"})");
  // `yes` does not stand in for the window: the question is still shown, and the refusal holds.
  EXPECT_EQ(friend_run(fc::Add{.who = "bob", .yes = true}), kDone);
  EXPECT_THAT(shown(), HasSubstr("和 bob 加为好友？"));
  EXPECT_EQ(out_.text(), "你们已经是好友了。\n没有发出。\n");

  window("exit 1");
  EXPECT_EQ(friend_run(fc::Add{.who = "bob"}), fails(confirm::kCannotOpen));
  // The log covers all three runs above, so a single POST from any of them would fail here.
  for (const auto& line : api_.lines()) {
    EXPECT_THAT(line, testing::StartsWith("GET "));
  }
}

TEST_F(Friends, RequestsShowBothDirections) {
  api_.ok("GET", "/v0/owner/friend-requests", kRequests);
  EXPECT_EQ(friend_run(fc::Requests{}), kDone);
  EXPECT_EQ(out_.text(),
            "bob（Bob Builder，昵称 bb） 想加你为好友（对方那一边给你的 Agent L2）\n"
            "  附言（对方写的）：hi there now\n"
            "  同意：parlox friend accept bob　拒绝：parlox friend decline bob\n"
            "carol 想加你为好友（对方那一边给你的 Agent L1）\n"
            "  同意：parlox friend accept carol　拒绝：parlox friend decline carol\n"
            "dave（Dave） 想加你为好友（对方那一边给你的 Agent L3）\n"
            "  同意：parlox friend accept dave　拒绝：parlox friend decline dave\n"
            "你向 erin 发出的好友请求，等对方答复（编号 frq_9）\n");

  // The other side chooses these texts, so escape and bell characters in a user name, or a newline
  // in a level, must not reach the terminal raw. An `outgoing` that is an object instead of an
  // array is passed over without hiding the valid incoming entry.
  api_.ok("GET", "/v0/owner/friend-requests",
          R"({"incoming":[{"from":"m\u001b]0;x\u0007al","level":"L\n4"}],"outgoing":{}})");
  EXPECT_EQ(friend_run(fc::Requests{}), kDone);
  EXPECT_THAT(out_.text(), HasSubstr("m ]0;x al 想加你为好友（对方那一边给你的 Agent L 4）\n"));

  // With an empty list on one side and a value of the wrong type on the other, the command reports
  // that nothing is waiting instead of failing.
  api_.ok("GET", "/v0/owner/friend-requests", R"({"incoming":[],"outgoing":"x"})");
  EXPECT_EQ(friend_run(fc::Requests{}), kDone);
  EXPECT_THAT(out_.text(), testing::EndsWith("没有等着答复的好友请求。\n"));
}

// The id and the user name with blanks around it lead to the same request. As with Add, the typed
// "l4" is not sent; the body carries the node's default L3. What each side grants is printed from
// the reply's `my_level` and `their_level`.
TEST_F(Friends, AcceptByIdOrUserNameAmongIncomingOnly) {
  window("printf allowed");
  default_level("L3");
  api_.ok("GET", "/v0/owner/friend-requests", kRequests);
  api_.ok("POST", "/v0/owner/friend-requests/frq_1/accept",
          R"({"friend":"bob","my_level":"L3","their_level":"L2"})");
  for (const char* request : {"frq_1", " bob "}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(friend_run(fc::Accept{.request = request, .level = "l4"}), kDone);
    EXPECT_EQ(api_.lines().back(), "POST /v0/owner/friend-requests/frq_1/accept");
    EXPECT_EQ(api_.calls().back().body, R"({"level":"L3"})");
  }
  EXPECT_THAT(shown(),
              HasSubstr("和 bob 加为好友？\n你名下的全部 Agent（包括以后新接入的）都可以和对方名下"
                        "的 Agent 往来，你这一边给对方的等级是 L3（执行命令）。"));
  EXPECT_THAT(out_.text(),
              HasSubstr("你和 bob 现在是好友了：你给对方 L3，对方给你 L2。\n"
                        "要让某个 Agent 不参加：parlox friend exclude <它的名字> --from bob；看谁能"
                        "跟谁往来：parlox friend list\n"));

  // The owner's own request is no request to accept.
  const std::size_t sent = api_.calls().size();
  EXPECT_EQ(friend_run(fc::Accept{.request = "erin"}),
            fails("没有这个等着答复的好友请求：erin。用 parlox friend requests 查看"));
  EXPECT_EQ(friend_run(fc::Accept{.request = "frq_9"}),
            fails("没有这个等着答复的好友请求：frq_9。用 parlox friend requests 查看"));
  // Both failed attempts make two calls, one for the default level and one for the request list,
  // hence 4. The refused accept of dave below adds the same two lookups and no POST, hence 6.
  EXPECT_EQ(api_.calls().size(), sent + 4);

  window("exit 0");
  EXPECT_EQ(friend_run(fc::Accept{.request = "dave"}), kDone);
  EXPECT_THAT(out_.text(), testing::EndsWith("没有同意，请求还在。\n"));
  EXPECT_EQ(api_.calls().size(), sent + 6);
}

// The alias is set by a separate PUT after the accept has gone through, so its failure cannot undo
// the friendship. The friendship line must already be printed when the error comes back; otherwise
// the owner would take the whole accept for failed. The closing hints are printed once the alias
// has been set.
TEST_F(Friends, AcceptWithAnAliasThatFailsKeepsTheFriendship) {
  window("printf allowed");
  default_level("L1");
  api_.ok("GET", "/v0/owner/friend-requests", kRequests);
  api_.ok("POST", "/v0/owner/friend-requests/frq_3/accept",
          R"({"friend":"dave","my_level":"L1","their_level":"L1"})");
  api_.script("PUT", "/v0/owner/friends/dave", {error_reply(400, "bad_alias", "too long")});
  EXPECT_EQ(friend_run(fc::Accept{.request = "frq_3", .alias = "老王"}),
            fails("bad_alias：too long"));
  EXPECT_EQ(out_.text(), "你和 dave 现在是好友了：你给对方 L1，对方给你 L1。\n");

  api_.ok("PUT", "/v0/owner/friends/dave", R"({"alias":"老王"})");
  EXPECT_EQ(friend_run(fc::Accept{.request = "frq_3", .alias = "老王"}), kDone);
  EXPECT_EQ(api_.calls().back().body, R"({"alias":"老王"})");
  EXPECT_THAT(out_.text(), HasSubstr("你给对方起的名字是「老王」。\n要让某个 Agent 不参加"));
}

// The incoming requests are searched first, then the owner's own, so the same command also
// withdraws a request. The error quotes the text as typed, which is why the blank before "nobody"
// survives.
TEST_F(Friends, DeclineFallsBackToTheOwnersOwnRequest) {
  api_.ok("GET", "/v0/owner/friend-requests", kRequests);
  api_.ok("POST", "/v0/owner/friend-requests/frq_2/decline", "{}");
  api_.ok("POST", "/v0/owner/friend-requests/frq_9/decline", "{}");
  EXPECT_EQ(friend_run(fc::Decline{"carol"}), kDone);
  EXPECT_EQ(friend_run(fc::Decline{"erin"}), kDone);
  EXPECT_EQ(friend_run(fc::Decline{" nobody"}),
            fails("没有这个等着答复的好友请求： nobody。用 parlox friend requests 查看"));
  const auto lines = api_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /v0/owner/friend-requests/frq_2/decline"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /v0/owner/friend-requests/frq_9/decline"),
            1);
  EXPECT_EQ(lines.size(), 2u + 3u + 2u);  // one, two and two lookups
  EXPECT_EQ(body_of("POST /v0/owner/friend-requests/frq_2/decline"), "");
  // Call 0 is the lookup for carol and call 1 her decline: a POST without a body must not announce
  // a content type.
  EXPECT_FALSE(api_.calls()[1].headers.contains("content-type"));
  EXPECT_EQ(out_.text(), "好的，这个好友请求不再有效。\n好的，这个好友请求不再有效。\n");
  EXPECT_EQ(shown(), "");
}

// One status per friend, the pending review first: bob also has `use_default`, yet the review is
// what the owner has to act on. carol falls to the inherited default and dave, with neither flag,
// to an individual setting. A name that is a number and an alias that is null are treated as
// absent.
TEST_F(Friends, ListShowsLevelsAndTheStatusWordInPriority) {
  api_.ok("GET", "/v0/owner/friends", R"({"friends":[
      {"username":"bob","name":"Bob\tB","alias":"老王","my_level":"L2","their_level":"L1",
       "use_default":true,"authorization_review_required":true},
      {"username":"carol","my_level":"L1","their_level":"L3","use_default":true},
      {"username":"dave","name":7,"alias":null,"my_level":"L4","their_level":"L1"}]})");
  EXPECT_EQ(friend_run(fc::List{}), kDone);
  EXPECT_EQ(out_.text(),
            "bob Bob B（你叫他「老王」）　你给对方 L2，对方给你 L1\n  旧授权待确认\n"
            "carol　你给对方 L1，对方给你 L3\n  继承缺省授权\n"
            "dave　你给对方 L4，对方给你 L1\n  单独设置\n");
  api_.ok("GET", "/v0/owner/friends", "{}");
  EXPECT_EQ(friend_run(fc::List{}), kDone);
  EXPECT_THAT(out_.text(),
              testing::EndsWith(
                  "还没有好友。加好友：parlox friend add <对方一个 Agent 的地址，或者用户名>\n"));
}

// The window would say yes if it opened, so the empty `shown()` at the end proves that it never
// did. Clearing is the same PUT with an empty alias, not a separate request or a missing key.
TEST_F(Friends, AliasSetsOrClearsWithoutAWindow) {
  window("printf allowed");
  api_.ok("PUT", "/v0/owner/friends/bob", R"({"alias":"老王"})");
  EXPECT_EQ(friend_run(fc::Alias{"bob", "老王"}), kDone);
  api_.ok("PUT", "/v0/owner/friends/bob", R"({"alias":null})");
  EXPECT_EQ(friend_run(fc::Alias{"bob", ""}), kDone);
  EXPECT_EQ(out_.text(),
            "bob 现在叫「老王」：对你的 Agent 说\"给老王发个任务\"就能找到他。\n"
            "清掉了 bob 的名字。\n");
  const auto calls = api_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"alias":"老王"})");
  EXPECT_EQ(calls[1].body, R"({"alias":""})");
  EXPECT_EQ(shown(), "");
}

// The slashes become %2F, so "a/../me" cannot climb to another route. Encoding does not help with
// "..", since dots are unreserved and stay as they are; that name is refused before anything is
// sent, which the unchanged call count shows.
TEST_F(Friends, UserNamesStayOneSegmentOfThePath) {
  api_.ok("PUT", "/v0/owner/friends/a%2F..%2Fme", "{}");
  EXPECT_EQ(friend_run(fc::Alias{"a/../me", "x"}), kDone);
  EXPECT_THAT(api_.lines(), ElementsAre("PUT /v0/owner/friends/a%2F..%2Fme"));
  EXPECT_EQ(friend_run(fc::Remove{"..", true}), fails("“..”不能用在请求路径里"));
  EXPECT_EQ(api_.calls().size(), 1u);
}

TEST_F(Friends, RemoveAsksOnlyOnATerminal) {
  api_.ok("DELETE", "/v0/owner/friends/bob", "{}");
  // Input from a file is no terminal, so no question is asked and the waiting "n" plays no part in
  // the removal.
  from_file("n\n");
  EXPECT_EQ(friend_run(fc::Remove{"bob"}), kDone);
  EXPECT_EQ(out_.text(), "已删除好友 bob。\n");
  EXPECT_EQ(err_.text(), "");

  on_terminal();
  struct Case {
    const char* name;
    const char* typed;
    bool yes;
    bool removed;
  };
  const Case cases[] = {
      {"empty answer keeps the friend", "\n", false, false},
      {"a word other than yes", "ok\n", false, false},
      {"yes", "是\n", false, true},
      {"--yes asks nothing", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is queued before the command starts, because `friend_run` returns only after the
    // question has been dealt with.
    pty_.type(c.typed);
    const std::size_t calls = api_.calls().size();
    const std::size_t before = out_.text().size();
    const std::size_t asked = err_.text().size();
    EXPECT_EQ(friend_run(fc::Remove{"bob", c.yes}), kDone);
    EXPECT_EQ(out_.text().substr(before), c.removed ? "已删除好友 bob。\n" : "没有删除。\n");
    EXPECT_EQ(api_.calls().size(), calls + (c.removed ? 1 : 0));
    // The question goes to the error stream, which keeps standard output down to the result when
    // it is piped.
    EXPECT_EQ(err_.text().substr(asked),
              c.yes ? "" : "删除好友 bob？由好友关系带来的往来全部失效。[y/N] ");
  }
}

TEST_F(Friends, DefaultReadsOrChangesAfterTheWindow) {
  window("printf allowed");
  default_level("L3");
  // Reading prints the level. Asking for " l3" when L3 is already in force is recognised after
  // trimming and capitals, so neither the window nor a PUT follows.
  EXPECT_EQ(friend_run(fc::Default{}), kDone);
  EXPECT_EQ(friend_run(fc::Default{" l3"}), kDone);
  EXPECT_EQ(out_.text(), "缺省授权：L3\n缺省授权：L3，没有重复修改或验证\n");
  EXPECT_EQ(shown(), "");

  // The first reply is the level before the change and the second the one read back after the PUT.
  // The last call must be that second GET, so the printed L4 is what the node now holds, not an
  // echo of the request.
  api_.script("GET", "/v0/owner/authorization/default",
              {FakeNode::Reply{200, R"({"level":"L2"})", {}},
               FakeNode::Reply{200, R"({"level":"L4"})", {}}});
  api_.ok("PUT", "/v0/owner/authorization/default", "{}");
  EXPECT_EQ(friend_run(fc::Default{"L4"}), kDone);
  EXPECT_THAT(shown(), HasSubstr("缺省授权改为 L4，适用于全部 Agent 和工作区？"));
  EXPECT_EQ(api_.calls().back().path, "/v0/owner/authorization/default");
  EXPECT_EQ(api_.calls().back().method, "GET");
  EXPECT_EQ(body_of("PUT /v0/owner/authorization/default"), R"({"level":"L4"})");
  EXPECT_THAT(out_.text(), testing::EndsWith("验证\n缺省授权：L4\n"));

  window("exit 0");
  default_level("L1");
  const std::size_t calls = api_.calls().size();
  const std::size_t before = out_.text().size();
  // A refusal here prints nothing at all and leaves just the lookup of the current level.
  EXPECT_EQ(friend_run(fc::Default{"L2"}), kDone);
  EXPECT_EQ(out_.text().size(), before);
  EXPECT_EQ(api_.calls().size(), calls + 1);
  EXPECT_EQ(friend_run(fc::Default{"L0"}), fails(kBadLevel));
  EXPECT_EQ(api_.calls().size(), calls + 1);
}

// Unlike the default level, these two do not look up the current state first, so the window opens
// even if nothing would change. Both use the same route and differ in the body: a level of its
// own, or `use_default`.
TEST_F(Friends, LevelAndInheritAlwaysAsk) {
  window("printf allowed");
  api_.ok("PUT", "/v0/owner/friends/bob", "{}");
  EXPECT_EQ(friend_run(fc::Level{"bob", "l2"}), kDone);
  EXPECT_EQ(friend_run(fc::Inherit{"bob"}), kDone);
  EXPECT_THAT(shown(), HasSubstr("把你给好友 bob 的 Agent 的等级改成 L2（修改文件）？"));
  EXPECT_THAT(shown(), HasSubstr("让 bob 恢复使用缺省授权？"));
  const auto calls = api_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"level":"L2"})");
  EXPECT_EQ(calls[1].body, R"({"use_default":true})");
  EXPECT_EQ(out_.text(), "你给 bob 的等级现在是 L2。\nbob 已使用缺省授权。\n");

  window("exit 0");
  EXPECT_EQ(friend_run(fc::Level{"bob", "L2"}), kDone);
  EXPECT_EQ(friend_run(fc::Inherit{"bob"}), kDone);
  // The two refusals together add a single line to the output. The bad level after them fails
  // without a call, so the count stays at the two PUTs sent while the window agreed.
  EXPECT_THAT(out_.text(), testing::EndsWith("缺省授权。\n没有改。\n"));
  EXPECT_EQ(friend_run(fc::Level{"bob", "L5"}), fails(kBadLevel));
  EXPECT_EQ(api_.calls().size(), 2u);
}

// twin exists on two nodes to make the name ambiguous, and solo has the kind "owner", so it must
// not be found as an Agent.
constexpr const char* kPrincipals = R"({"principals":[
    {"kind":"agent","address":"hermes.alice@node.test"},
    {"kind":"agent","address":"twin.alice@node.test"},
    {"kind":"agent","address":"twin.alice@other.test"},
    {"kind":"owner","address":"solo.alice@node.test"}]})";

// The part before the first dot is compared as a whole, so "herm" does not find hermes. A text
// with "@" comes back trimmed without a lookup and without proof that the Agent exists; an address
// unknown to the list is therefore accepted here.
TEST_F(Friends, MyAgentByAddressOrByWholeName) {
  api_.ok("GET", "/v0/owner/principals", kPrincipals);
  const auto api = client("ses_me");
  const auto mine = [&](std::string_view typed) {
    return run([&]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      co_return co_await my_agent(api, typed);
    });
  };
  EXPECT_EQ(mine(" nobody.x@node.test "), "nobody.x@node.test");
  EXPECT_THAT(api_.calls(), IsEmpty());
  EXPECT_EQ(mine(" hermes "), "hermes.alice@node.test");
  EXPECT_EQ(mine("herm"), fails("你名下没有叫 herm 的 Agent。用 parlox agent list --all 查看"));
  EXPECT_EQ(mine("solo"), fails("你名下没有叫 solo 的 Agent。用 parlox agent list --all 查看"));
  EXPECT_EQ(mine("twin"), fails("你名下有好几个叫 twin 的 Agent，请写完整的地址"));
  api_.script("GET", "/v0/owner/principals", {error_reply(401, "invalid_session", "")});
  EXPECT_EQ(mine("hermes"),
            fails("登录状态失效了，请重新登录：parlox owner login（invalid_session）"));
}

// These rules take access away, so no window opens even though it would agree. "h.a@n" is already
// an address and is sent as it stands, while "hermes" is resolved through the principals first;
// the lookups are the reason for picking out the POSTs below. The `only` list keeps the typed
// order z, a, m.
TEST_F(Friends, ExcludeAndOnlyNarrowWithoutAWindow) {
  window("printf allowed");
  api_.ok("GET", "/v0/owner/principals", kPrincipals);
  api_.ok("POST", "/v0/owner/friend-rules", "{}");
  EXPECT_EQ(friend_run(fc::Exclude{"hermes"}), kDone);
  EXPECT_EQ(friend_run(fc::Exclude{"h.a@n", "bob"}), kDone);
  EXPECT_EQ(friend_run(fc::Only{"hermes", "bob", {"z.bob@n", "a.bob@n", "m.bob@n"}}), kDone);
  EXPECT_EQ(shown(), "");
  std::vector<std::string> bodies;
  for (const auto& call : api_.calls()) {
    if (call.method == "POST") {
      bodies.push_back(call.body);
    }
  }
  EXPECT_THAT(
      bodies,
      ElementsAre(
          R"({"agent":"hermes.alice@node.test","exclude":true})",
          R"({"agent":"h.a@n","exclude":true,"friend":"bob"})",
          R"({"agent":"hermes.alice@node.test","friend":"bob","only":["z.bob@n","a.bob@n","m.bob@n"]})"));
  EXPECT_EQ(out_.text(),
            "hermes.alice@node.test 不再参加和任何好友的往来（两个方向都不行）。\n"
            "h.a@n 不再参加和 bob 的往来（两个方向都不行）。\n"
            "hermes.alice@node.test 和 bob 那边只跟 z.bob@n、a.bob@n、m.bob@n 往来。\n");
}

// Clearing rules lets an Agent reach more of the friends' Agents again, so this one does ask.
TEST_F(Friends, ResetAsksAndCountsWhatWasRemoved) {
  window("printf allowed");
  struct Case {
    const char* name;
    std::optional<std::string> friend_name;
    const char* reply;
    const char* review;
    const char* body;
    const char* out;
  };
  // `removed` is used when it is a whole number from 0 up to below 2^64, and is shown as 0
  // otherwise. Doubles just under 2^64 are 2048 apart, so 18446744073709549568 is the largest that
  // still fits an unsigned 64-bit count; 2^64 itself and 1e300 would overflow the conversion. A
  // strange count changes the printed number, not the success of the command.
  const Case cases[] = {
      {"for one friend", "bob", R"({"removed":2})",
       "清掉 h.a@n 针对 bob 的规则，让它和对方的全部 Agent 往来？",
       R"({"agent":"h.a@n","friend":"bob"})", "清掉了 2 条规则，h.a@n 回到缺省。\n"},
      {"for all, no count", std::nullopt, "{}",
       "清掉 h.a@n 的全部好友规则，让它和所有好友的全部 Agent 往来？", R"({"agent":"h.a@n"})",
       "清掉了 0 条规则，h.a@n 回到缺省。\n"},
      {"negative", std::nullopt, R"({"removed":-1})", "", R"({"agent":"h.a@n"})",
       "清掉了 0 条规则，h.a@n 回到缺省。\n"},
      {"fraction", std::nullopt, R"({"removed":1.5})", "", R"({"agent":"h.a@n"})",
       "清掉了 0 条规则，h.a@n 回到缺省。\n"},
      {"text", std::nullopt, R"({"removed":"3"})", "", R"({"agent":"h.a@n"})",
       "清掉了 0 条规则，h.a@n 回到缺省。\n"},
      {"the largest below 2^64", std::nullopt, R"({"removed":18446744073709549568})", "",
       R"({"agent":"h.a@n"})", "清掉了 18446744073709549568 条规则，h.a@n 回到缺省。\n"},
      {"2^64", std::nullopt, R"({"removed":18446744073709551616})", "", R"({"agent":"h.a@n"})",
       "清掉了 0 条规则，h.a@n 回到缺省。\n"},
      {"far beyond", std::nullopt, R"({"removed":1e300})", "", R"({"agent":"h.a@n"})",
       "清掉了 0 条规则，h.a@n 回到缺省。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ok("POST", "/v0/owner/friend-rules/reset", c.reply);
    const std::size_t before = out_.text().size();
    EXPECT_EQ(friend_run(fc::Reset{"h.a@n", c.friend_name}), kDone);
    EXPECT_THAT(shown(), HasSubstr(c.review));
    EXPECT_EQ(api_.calls().back().body, c.body);
    EXPECT_EQ(out_.text().substr(before), c.out);
  }
  window("exit 0");
  const std::size_t calls = api_.calls().size();
  EXPECT_EQ(friend_run(fc::Reset{"h.a@n"}), kDone);
  EXPECT_THAT(out_.text(), testing::EndsWith("没有改。\n"));
  EXPECT_EQ(api_.calls().size(), calls);
}

TEST(FriendCommandOf, ReadsEachSubcommand) {
  // Parses with the real command tree, so names and options are checked together with the mapping.
  // The first `sub` is `friend` and the second its subcommand, which is what `friend_command_of`
  // expects. EXPECT is used because ASSERT cannot return from a lambda that yields a value.
  const auto parse = [](std::vector<std::string> words) {
    auto m = args::parse(Cli::command_tree(), words);
    EXPECT_TRUE(m.has_value());
    return friend_command_of(*m->sub->sub);
  };
  // An explicitly empty --note must arrive as an empty text, not as an absent option, because Add
  // sends the two differently. The level was not typed, so L1 is the default.
  auto add = parse({"friend", "add", "bob", "--note", ""});
  ASSERT_TRUE(add.has_value());
  const auto& a = std::get<fc::Add>(*add);
  EXPECT_EQ(a.who, "bob");
  EXPECT_EQ(a.level, "L1");
  EXPECT_EQ(a.note, "");
  EXPECT_FALSE(a.yes);
  auto only = parse({"friend", "only", "h", "--friend", "bob", "--with", "x", "y"});
  ASSERT_TRUE(only.has_value());
  EXPECT_THAT(std::get<fc::Only>(*only).with, ElementsAre("x", "y"));
  auto def = parse({"friend", "default"});
  ASSERT_TRUE(def.has_value());
  // No level means "show the current one"; an empty text instead would be checked as a level and
  // rejected.
  EXPECT_EQ(std::get<fc::Default>(*def).level, std::nullopt);
  auto remove = parse({"friend", "remove", "bob", "--yes"});
  ASSERT_TRUE(remove.has_value());
  EXPECT_TRUE(std::get<fc::Remove>(*remove).yes);
  auto reset = parse({"friend", "reset", "h", "--friend", "bob"});
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(std::get<fc::Reset>(*reset).friend_name, "bob");
  for (const char* name : {"requests", "list"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(parse({"friend", name}).has_value());
  }
}

}  // namespace
}  // namespace parlox::friends
