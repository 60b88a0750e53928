/*
 * Checks the body parser mostly through tables: a case gives a message type, a recipient kind,
 * JSON text and either acceptance or the exact fault expected. `run` parses the JSON, calls
 * `parse_body` and compares the outcome. Small helpers build valid JSON fragments, so that a case
 * can spoil one detail and show which fault is reported. Separate tests cover the stored field
 * values, the word lists and the level rules.
 */
#include "proto/message.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testkit/expected_matchers.hpp"

namespace parlox_proto::message {
namespace {

using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using validate::Invalid;
using K = validate::Kind;

// The constants down to `kText` are valid building blocks. `kMsg` and `kAtt` differ only in their
// prefix, which lets a case show that the prefix alone makes an id the wrong kind.
const std::string kMsg = "msg_01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kMsg2 = "msg_01ARZ3NDEKTSV4RRFFQ69G5FAW";
const std::string kAtt = "att_01ARZ3NDEKTSV4RRFFQ69G5FAV";
// 64 times the digit a, which decodes to 32 bytes of 0xaa.
const std::string kHex = std::string(64, 'a');
const std::string kText = R"({"kind":"text","text":"hi"})";

// Builds a valid file part in which one argument at a time can be spoiled. `size` is text so that
// it lands in the JSON as a bare number. `extra` is inserted before the closing brace and must
// begin with a comma. Values are not escaped, so a caller passes JSON escapes itself: the C++
// literal "a\\\\b" becomes a\\b in the JSON and a\b once parsed.
std::string file_part(const std::string& extra = "", const std::string& name = "a.txt",
                      const std::string& mime = "text/plain", const std::string& size = "3",
                      const std::string& sha = kHex) {
  // Doubled braces are literal braces to fmt; the single pairs are the placeholders.
  return fmt::format(R"({{"kind":"file","att_id":"{}","name":"{}","mime":"{}","size":{},)"
                     R"("sha256":"{}"{}}})",
                     kAtt, name, mime, size, sha, extra);
}

// Joins n copies with commas and without a trailing one, as JSON arrays require; 0 copies give an
// empty string.
std::string repeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + item;
  }
  return out;
}

// The index makes the addresses differ (a0.bob, a1.bob and so on), so that a case about the number
// of mentions does not trip over the rule against repeats.
std::string mentions(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{}\"a{}.bob@node.example\"", i ? "," : "", i);
  }
  return out;
}

// `chars` counts copies of `ch`, not bytes: 200 copies of a three-byte character give 600 bytes.
std::string title_of(int chars, const std::string& ch) {
  std::string t;
  for (int i = 0; i < chars; ++i) {
    t += ch;
  }
  return t;
}

struct Case {
  const char* name;
  MessageType type;
  bool to_group;
  std::string body;
  std::optional<Invalid> want;  // nothing: accepted
};

// Keeps the tables short: a case wants either this or `std::nullopt`, which means accepted.
std::optional<Invalid> err(const char* path, K kind) { return Invalid(path, kind); }

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since the failing line is the same for the whole
    // table.
    SCOPED_TRACE(c.name);
    auto value = json::parse(c.body);
    // A fatal assertion returns from `run`, so a typo in a case's JSON ends that table instead of
    // being taken for a parser fault. It needs a function that returns void.
    ASSERT_TRUE(value.has_value()) << c.body;
    auto body = parse_body(c.type, *value, c.to_group);
    if (c.want) {
      EXPECT_THAT(body, HasError(*c.want));
    } else {
      EXPECT_THAT(body, IsOk());
      // `EXPECT_THAT` goes on after a failure, so the body is tested again before it is used.
      // Comparing the type also checks that the variant alternatives are in the order of
      // `MessageType`.
      if (body) {
        EXPECT_EQ(body->type(), c.type);
      }
    }
  }
}

// Must stay below `kText`: namespace-scope objects in one source file are initialized from top to
// bottom, and this one reads `kText`.
const std::string kParts = "\"parts\":[" + kText + "]";

// Text bodies, where the recipient decides what is allowed: mentions are for groups, discovery is
// for agents.
TEST(MessageBody, Text) {
  using T = MessageType;
  // An absent "parts" is missing while an empty one is invalid. The empty mentions list to an
  // agent shows that presence is refused, whatever the content. Five and six mentions sit on both
  // sides of the limit, and a repeat is reported at index 1, the second entry. The accepted
  // discovery case uses the upper bounds 7, 1048576 and 32768, and seq 8 goes one past. A null
  // discovery counts as present and so is invalid.
  run({
      {"plain text", T::kText, false, "{" + kParts + "}", std::nullopt},
      {"not an object", T::kText, false, "[]", err("body", K::kInvalid)},
      {"no parts", T::kText, false, "{}", err("body.parts", K::kMissing)},
      {"empty parts", T::kText, false, R"({"parts":[]})", err("body.parts", K::kInvalid)},
      {"mentions to agent", T::kText, false, "{" + kParts + R"(,"mentions":[]})",
       err("body.mentions", K::kNotAllowed)},
      {"five mentions to group", T::kText, true,
       "{" + kParts + ",\"mentions\":[" + mentions(5) + "]}", std::nullopt},
      {"empty mentions to group", T::kText, true, "{" + kParts + ",\"mentions\":[]}", std::nullopt},
      {"six mentions", T::kText, true, "{" + kParts + ",\"mentions\":[" + mentions(6) + "]}",
       err("body.mentions", K::kInvalid)},
      {"repeated mention", T::kText, true,
       "{" + kParts + R"(,"mentions":["ab.bob@node.example","ab.bob@node.example"]})",
       err("body.mentions[1]", K::kInvalid)},
      {"bad mention", T::kText, true, "{" + kParts + R"(,"mentions":["Ab.bob@node.example"]})",
       err("body.mentions[0]", K::kInvalid)},
      {"discovery", T::kText, false,
       "{" + kParts +
           R"(,"discovery":{"seq":7,"input_tokens":1048576,"output_tokens":32768,"attempt_id":"x"}})",
       std::nullopt},
      {"discovery with file", T::kText, false,
       "{\"parts\":[" + file_part() +
           R"(],"discovery":{"seq":0,"input_tokens":0,"output_tokens":0}})",
       err("body.discovery", K::kInvalid)},
      {"discovery to group", T::kText, true,
       "{" + kParts + R"(,"discovery":{"seq":0,"input_tokens":0,"output_tokens":0}})",
       err("body.discovery", K::kInvalid)},
      {"discovery seq 8", T::kText, false,
       "{" + kParts + R"(,"discovery":{"seq":8,"input_tokens":0,"output_tokens":0}})",
       err("body.discovery.seq", K::kInvalid)},
      {"discovery not object", T::kText, false, "{" + kParts + R"(,"discovery":null})",
       err("body.discovery", K::kInvalid)},
  });
}

// Task bodies: the title, the optional members, the trigger, and the assignee rule for both kinds
// of recipient.
TEST(MessageBody, Task) {
  using T = MessageType;
  // Gives a valid minimal task with `extra` appended, which must begin with a comma. Cases about
  // the title or the level write out the whole object instead, since an appended copy would repeat
  // a member that is already there.
  auto task = [](const std::string& extra) {
    return R"({"title":"t",)" + kParts + R"(,"required_level":"L2")" + extra + "}";
  };
  // The 200-character title takes 600 bytes, which shows that the limit counts characters. The two
  // time formats differ: a trigger accepts nine fraction digits and the offset +05:30, while a
  // deadline with +00:00 is refused. In the no-break space case the bytes \xc2\xa0 stand in their
  // own literal, because a hex escape would otherwise take in the digit 1 that follows.
  run({
      {"minimal", T::kTask, false, task(""), std::nullopt},
      {"title 200 multi-byte", T::kTask, false,
       R"({"title":")" + title_of(200, "\xe4\xbd\xa0") + "\"," + kParts +
           R"(,"required_level":"L1"})",
       std::nullopt},
      {"title 201", T::kTask, false,
       R"({"title":")" + title_of(201, "a") + "\"," + kParts + R"(,"required_level":"L1"})",
       err("body.title", K::kInvalid)},
      {"empty title", T::kTask, false, R"({"title":"",)" + kParts + R"(,"required_level":"L1"})",
       err("body.title", K::kInvalid)},
      {"level L0", T::kTask, false, R"({"title":"t",)" + kParts + R"(,"required_level":"L0"})",
       err("body.required_level", K::kInvalid)},
      {"workspace bad char", T::kTask, false, task(R"(,"workspace":"a/b")"),
       err("body.workspace", K::kInvalid)},
      {"collapse key with space", T::kTask, false, task(R"(,"collapse_key":"a b")"),
       err("body.collapse_key", K::kInvalid)},
      {"output schema not object", T::kTask, false, task(R"(,"output_schema":[])"),
       err("body.output_schema", K::kInvalid)},
      {"deadline", T::kTask, false, task(R"(,"deadline":"2026-01-01T00:00:00.000Z")"),
       std::nullopt},
      {"deadline offset", T::kTask, false, task(R"(,"deadline":"2026-01-01T00:00:00.000+00:00")"),
       err("body.deadline", K::kInvalid)},
      {"timeout 0", T::kTask, false, task(R"(,"limits":{"timeout_s":0})"),
       err("body.limits.timeout_s", K::kInvalid)},
      {"max turns 1001", T::kTask, false, task(R"(,"limits":{"max_turns":1001})"),
       err("body.limits.max_turns", K::kInvalid)},
      {"trigger", T::kTask, false,
       task(R"(,"trigger":{"specversion":"1.0","id":"e1","source":"/s","type":"t.x",)"
            R"("subject":"s","time":"2026-01-01T00:00:00.123456789+05:30"})"),
       std::nullopt},
      {"trigger id with space", T::kTask, false,
       task(R"(,"trigger":{"specversion":"1.0","id":"e 1","source":"s","type":"t"})"),
       err("body.trigger.id", K::kInvalid)},
      {"trigger id with nbsp", T::kTask, false,
       task(","
            R"("trigger":{"specversion":"1.0","id":"e)"
            "\xc2\xa0"
            R"(1","source":"s","type":"t"})"),
       err("body.trigger.id", K::kInvalid)},
      {"trigger spec 1.1", T::kTask, false,
       task(R"(,"trigger":{"specversion":"1.1","id":"e","source":"s","type":"t"})"),
       err("body.trigger.specversion", K::kInvalid)},
      {"trigger with data", T::kTask, false,
       task(R"(,"trigger":{"specversion":"1.0","data":null,"id":"e","source":"s","type":"t"})"),
       err("body.trigger.data", K::kNotAllowed)},
      {"trigger bad time", T::kTask, false,
       task(R"(,"trigger":{"specversion":"1.0","id":"e","source":"s","type":"t","time":"x"})"),
       err("body.trigger.time", K::kInvalid)},
      {"based_on thread id", T::kTask, false,
       task(R"(,"based_on":"thr_01ARZ3NDEKTSV4RRFFQ69G5FAV")"), err("body.based_on", K::kInvalid)},
      {"group without assignee", T::kTask, true, task(""), err("body.assignee", K::kMissing)},
      {"group with assignee", T::kTask, true, task(R"(,"assignee":"ab.bob@node.example")"),
       std::nullopt},
      {"agent with assignee", T::kTask, false, task(R"(,"assignee":"ab.bob@node.example")"),
       err("body.assignee", K::kNotAllowed)},
  });
}

// Updates, results, inputs, cancels and probes, with the weight on which members a state requires
// or forbids.
TEST(MessageBody, UpdatesResultsAndTheRest) {
  using T = MessageType;
  // Already wrapped in JSON quotes, so it can be appended directly as a member's value.
  const std::string id = "\"" + kMsg + "\"";
  // Supplies the task id shared by updates, results, inputs and cancels. It adds the comma itself,
  // so unlike the `extra` of the task test, `rest` must begin with a member.
  auto upd = [&](const std::string& rest) { return R"({"task_id":)" + id + "," + rest + "}"; };
  // The coalesced target is checked both ways: required with "coalesced", refused with "busy".
  // "busy" appears again as the reason of a failed result, where it is invalid because it is a
  // reject word and not a fail word. An update may omit "parts" but a result may not. The duration
  // 9007199254740992 is 2^53, the largest value accepted. The cancel reason of 501 characters is
  // one past its limit.
  run({
      {"update working, no parts", T::kTaskUpdate, false, upd(R"("state":"working")"),
       std::nullopt},
      {"update bad task id", T::kTaskUpdate, false, R"({"task_id":"msg_x","state":"working"})",
       err("body.task_id", K::kInvalid)},
      {"update unknown state", T::kTaskUpdate, false, upd(R"("state":"done")"),
       err("body.state", K::kInvalid)},
      {"update working with reason", T::kTaskUpdate, false,
       upd(R"("state":"working","reason":"busy")"), err("body.reason", K::kNotAllowed)},
      {"update rejected no reason", T::kTaskUpdate, false, upd(R"("state":"rejected")"),
       err("body.reason", K::kMissing)},
      {"update coalesced without target", T::kTaskUpdate, false,
       upd(R"("state":"rejected","reason":"coalesced")"), err("body.coalesced_into", K::kMissing)},
      {"update coalesced", T::kTaskUpdate, false,
       upd(R"("state":"rejected","reason":"coalesced","coalesced_into":)" + id), std::nullopt},
      {"update busy with target", T::kTaskUpdate, false,
       upd(R"("state":"rejected","reason":"busy","coalesced_into":)" + id),
       err("body.coalesced_into", K::kNotAllowed)},
      {"update empty note", T::kTaskUpdate, false, upd(R"("state":"submitted","note":"")"),
       err("body.note", K::kInvalid)},
      {"update 65 parts", T::kTaskUpdate, false,
       upd(R"("state":"working","parts":[)" + repeat(kText, 65) + "]"),
       err("body.parts", K::kInvalid)},
      {"result completed", T::kTaskResult, false, upd(R"("state":"completed","parts":[])"),
       std::nullopt},
      {"result without parts", T::kTaskResult, false, upd(R"("state":"completed")"),
       err("body.parts", K::kMissing)},
      {"result failed no reason", T::kTaskResult, false, upd(R"("state":"failed","parts":[])"),
       err("body.reason", K::kMissing)},
      {"result failed bad reason", T::kTaskResult, false,
       upd(R"("state":"failed","reason":"busy","parts":[])"), err("body.reason", K::kInvalid)},
      {"result canceled with reason", T::kTaskResult, false,
       upd(R"("state":"canceled","reason":"timeout","parts":[])"),
       err("body.reason", K::kNotAllowed)},
      {"result usage", T::kTaskResult, false,
       upd(R"("state":"completed","parts":[],"usage":{"runtime":"claude","turns":3,)"
           R"("duration_ms":9007199254740992,"input_tokens":1})"),
       std::nullopt},
      {"result usage bad runtime", T::kTaskResult, false,
       upd(R"("state":"completed","parts":[],"usage":{"runtime":"a b","turns":0,"duration_ms":0})"),
       err("body.usage.runtime", K::kInvalid)},
      {"input needs a part", T::kTaskInput, false, upd(R"("parts":[])"),
       err("body.parts", K::kInvalid)},
      {"cancel", T::kTaskCancel, false, upd(R"("reason":"no longer needed")"), std::nullopt},
      {"cancel reason 501", T::kTaskCancel, false, upd(R"("reason":")" + title_of(501, "x") + "\""),
       err("body.reason", K::kInvalid)},
      {"probe", T::kProbe, false, R"({"required_level":"L4","workspace":"w.1_-"})", std::nullopt},
      {"probe level lower case", T::kProbe, false, R"({"required_level":"l1"})",
       err("body.required_level", K::kInvalid)},
  });
}

// Probe results, where "ready" and "missing" have to agree.
TEST(MessageBody, ProbeResult) {
  using T = MessageType;
  // Supplies a valid probe id, so the fault in a case comes from the members in `rest`, which
  // begins without a comma.
  auto pr = [](const std::string& rest) {
    return R"({"probe_id":"msg_01ARZ3NDEKTSV4RRFFQ69G5FAV",)" + rest + "}";
  };
  // Both contradictions, ready with an entry and not ready without one, are reported at the list
  // and not at "ready". An unknown or repeated word is reported at its own index instead. The
  // accepted list mixes a reject word with the two words that exist only here.
  run({
      {"ready", T::kProbeResult, false, pr(R"("ready":true,"missing":[])"), std::nullopt},
      {"not ready", T::kProbeResult, false,
       pr(R"("ready":false,"missing":["net_unreachable","busy","mcp_unreachable"])"), std::nullopt},
      {"ready with missing", T::kProbeResult, false, pr(R"("ready":true,"missing":["busy"])"),
       err("body.missing", K::kInvalid)},
      {"not ready, none missing", T::kProbeResult, false, pr(R"("ready":false,"missing":[])"),
       err("body.missing", K::kInvalid)},
      {"unknown word", T::kProbeResult, false, pr(R"("ready":false,"missing":["offline"])"),
       err("body.missing[0]", K::kInvalid)},
      {"repeated word", T::kProbeResult, false, pr(R"("ready":false,"missing":["busy","busy"])"),
       err("body.missing[1]", K::kInvalid)},
      {"ready not boolean", T::kProbeResult, false, pr(R"("ready":1,"missing":[])"),
       err("body.ready", K::kInvalid)},
  });
}

// Parts are tested through text bodies, but `parse_parts` is shared, so the same rules hold for
// tasks, updates, results and inputs.
TEST(MessageBody, Parts) {
  using T = MessageType;
  // `parts` is the inside of the array, without the brackets; several parts need commas between
  // them.
  auto text = [](const std::string& parts) { return "{\"parts\":[" + parts + "]}"; };
  std::string files20 = repeat(file_part(), 20);
  // Paths such as "body.parts[0].kind" show that a fault names the element and the member. An
  // empty text is accepted, as is null data. The wrong attachment id case leaves out the name and
  // the members after it, and depends on the id being checked before them. Sizes 20971520 and
  // 20971521 lie on both sides of 20 MiB. The last two cases both have 30 parts, 20 + 10 and 21 +
  // 9, so the number of files alone decides the outcome.
  run({
      {"file part", T::kText, false, text(file_part()), std::nullopt},
      {"data part", T::kText, false,
       text(R"({"kind":"data","data":null,"schema":{},"role":"deliverable"})"), std::nullopt},
      {"text part format", T::kText, false,
       text(R"({"kind":"text","text":"","format":"markdown","role":"open_issues"})"), std::nullopt},
      {"bad format", T::kText, false, text(R"({"kind":"text","text":"","format":"html"})"),
       err("body.parts[0].format", K::kInvalid)},
      {"bad role", T::kText, false, text(R"({"kind":"text","text":"","role":"main"})"),
       err("body.parts[0].role", K::kInvalid)},
      {"element not object", T::kText, false, text(kText + ",1"),
       err("body.parts[1]", K::kInvalid)},
      {"no kind", T::kText, false, text(R"({"text":"x"})"), err("body.parts[0].kind", K::kMissing)},
      {"unknown kind", T::kText, false, text(R"({"kind":"image"})"),
       err("body.parts[0].kind", K::kInvalid)},
      {"data missing", T::kText, false, text(R"({"kind":"data"})"),
       err("body.parts[0].data", K::kMissing)},
      {"url", T::kText, false, text(file_part(R"(,"url":"https://x")")),
       err("body.parts[0].url", K::kNotAllowed)},
      {"mime with parameter", T::kText, false,
       text(file_part("", "a.txt", "text/plain; charset=utf-8")),
       err("body.parts[0].mime", K::kInvalid)},
      {"mime two slashes", T::kText, false, text(file_part("", "a", "a/b/c")),
       err("body.parts[0].mime", K::kInvalid)},
      {"mime no subtype", T::kText, false, text(file_part("", "a", "text/")),
       err("body.parts[0].mime", K::kInvalid)},
      {"name ..", T::kText, false, text(file_part("", "..")),
       err("body.parts[0].name", K::kInvalid)},
      {"name with slash", T::kText, false, text(file_part("", "a/b")),
       err("body.parts[0].name", K::kInvalid)},
      {"name with backslash", T::kText, false, text(file_part("", "a\\\\b")),
       err("body.parts[0].name", K::kInvalid)},
      {"name with C1 control", T::kText, false, text(file_part("", "a\\u0085b")),
       err("body.parts[0].name", K::kInvalid)},
      {"size 20 MiB", T::kText, false, text(file_part("", "a", "a/b", "20971520")), std::nullopt},
      {"size over 20 MiB", T::kText, false, text(file_part("", "a", "a/b", "20971521")),
       err("body.parts[0].size", K::kInvalid)},
      {"upper-case digest", T::kText, false,
       text(file_part("", "a", "a/b", "1", std::string(64, 'A'))),
       err("body.parts[0].sha256", K::kInvalid)},
      {"short digest", T::kText, false, text(file_part("", "a", "a/b", "1", std::string(63, 'a'))),
       err("body.parts[0].sha256", K::kInvalid)},
      {"bad att id", T::kText, false,
       text(R"({"kind":"file","att_id":"msg_01ARZ3NDEKTSV4RRFFQ69G5FAV"})"),
       err("body.parts[0].att_id", K::kInvalid)},
      {"64 parts", T::kText, false, text(repeat(kText, 64)), std::nullopt},
      {"65 parts", T::kText, false, text(repeat(kText, 65)), err("body.parts", K::kInvalid)},
      {"20 file parts", T::kText, false, text(files20 + "," + repeat(kText, 10)), std::nullopt},
      {"21 file parts among 30", T::kText, false,
       text(files20 + "," + file_part() + "," + repeat(kText, 9)), err("body.parts", K::kInvalid)},
  });
}

// Looks at the stored values rather than just acceptance, using a task that fills many of the
// optional members.
TEST(MessageBody, TaskFieldsAndFileParts) {
  // The last member, "ignored", is unknown to the parser and must not cause a fault.
  std::string text =
      R"({"title":"Build","parts":[)" + kText + "," + file_part() +
      R"(],"workspace":"main","collapse_key":"k!","output_schema":{"type":"object"},)"
      R"("required_level":"L3","deadline":"2026-12-14T00:00:00.000Z",)"
      R"("limits":{"max_turns":5},"based_on":")" +
      kMsg2 + R"(","ignored":1})";
  // The parsed JSON is a temporary that ends with this statement, so the checks below can rely
  // only on what the body holds itself.
  auto body = parse_body(MessageType::kTask, *json::parse(text), false);
  // Fatal, because the lines below dereference `body`.
  ASSERT_THAT(body, IsOk());
  // `std::get` throws if the variant holds another alternative, so this also checks the type. The
  // reference is valid while `body` lives.
  const Task& task = std::get<Task>(body->value);
  EXPECT_EQ(task.title, "Build");
  EXPECT_EQ(task.workspace, "main");
  EXPECT_EQ(task.collapse_key, "k!");
  EXPECT_EQ(task.required_level, Level::kL3);
  // Writing the timestamp back gives the input text, including its three fraction digits.
  EXPECT_EQ(task.deadline->to_string(), "2026-12-14T00:00:00.000Z");
  EXPECT_EQ(task.limits.max_turns, 5u);
  // A limit that is left out stays empty even though the "limits" object is present.
  EXPECT_EQ(task.limits.timeout_s, std::nullopt);
  EXPECT_EQ(task.based_on, kMsg2);
  ASSERT_TRUE(task.output_schema.has_value());
  // The task has a text part and a file part; only the file is listed. The pointers refer into
  // `body`, which outlives them here.
  auto files = body->file_parts();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->att_id.to_string(), kAtt);
  // The first two digits of the digest are "aa", so the first byte is 0xaa.
  EXPECT_EQ(files[0]->sha256[0], 0xaa);
  EXPECT_EQ(files[0]->size, 3u);
  // Exercises the defaulted comparison through the variant down to the parts and their contents.
  Body copy = *body;
  EXPECT_EQ(copy, *body);
}

// Spot checks from several word lists, with the last reject and fail words among them: they would
// be off if a table and its enum fell out of step. "Task" shows that case matters, and "busy" that
// reject words are not fail words.
TEST(MessageBody, Words) {
  EXPECT_EQ(parse_type("task.result"), MessageType::kTaskResult);
  EXPECT_EQ(parse_type("Task"), std::nullopt);
  EXPECT_EQ(type_word(MessageType::kProbeResult), "probe.result");
  EXPECT_EQ(parse_reject_reason("quota_exceeded"), RejectReason::kQuotaExceeded);
  EXPECT_EQ(parse_fail_reason("precondition_failed"), FailReason::kPreconditionFailed);
  EXPECT_EQ(parse_fail_reason("busy"), std::nullopt);
  EXPECT_EQ(parse_level("L4"), Level::kL4);
  EXPECT_EQ(level_word(Level::kL1), "L1");
  EXPECT_LT(Level::kL1, Level::kL2);
}

// Runs words through both level parsers side by side; for a known word they differ at L0 alone.
TEST(MessageBody, LevelsL0ToL4) {
  // Hides the `Case` of the enclosing namespace within this test. `level` is the result wanted
  // from `parse_level`, and `required` the one from `parse_required_level`.
  struct Case {
    std::string_view name;
    std::string_view word;
    std::optional<Level> level;
    std::optional<Level> required;
  };
  // The last three words show that the match is exact: lower case, an unknown digit and a leading
  // space are refused, with no trimming.
  const Case cases[] = {
      {"L0 is a grant level, never a required one", "L0", Level::kL0, std::nullopt},
      {"L1", "L1", Level::kL1, Level::kL1},
      {"L2", "L2", Level::kL2, Level::kL2},
      {"L3", "L3", Level::kL3, Level::kL3},
      {"L4", "L4", Level::kL4, Level::kL4},
      {"lower case", "l0", std::nullopt, std::nullopt},
      {"no such level", "L5", std::nullopt, std::nullopt},
      {"blank", " L0", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_level(c.word), c.level);
    EXPECT_EQ(parse_required_level(c.word), c.required);
    // A word that was recognized must come back unchanged; a refused word has no level to convert.
    if (c.level) {
      EXPECT_EQ(level_word(*c.level), c.word);
    }
  }
  // Pins the numeric value and the ordering, since comparing levels with `<` depends on the
  // enumerators rising from L0 to L4.
  EXPECT_EQ(static_cast<int>(Level::kL0), 0);
  EXPECT_LT(Level::kL0, Level::kL1);
  EXPECT_LT(Level::kL3, Level::kL4);
}

}  // namespace
}  // namespace parlox_proto::message
