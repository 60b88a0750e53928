/*
 * Runs small literal outputs through ResultSpec::extract and the codex turn reading and compares
 * what comes back with the wanted values. Several tests are tables whose rows pair an output with
 * its result and put the row's name in the failure trace. The document, nesting and failure tests
 * share the locators of claude_spec and vary the shape; the others set just the locators they
 * need. A result file's content is passed in as text, so no file is read.
 */
#include "runtime/result.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testkit/alloc_count.hpp"

namespace parlox_runtime::result {
namespace {

// Fills the members by position, so the locators must follow the order of ResultSpec's
// declaration. `error` and `status` stay absent; a test about failures has to set `error` itself.
ResultSpec claude_spec(ResultKind kind) {
  return ResultSpec{Locator::at("result"),
                    Locator::at("session_id"),
                    Locator::at("usage.input_tokens"),
                    Locator::at("usage.output_tokens"),
                    Locator::at("num_turns"),
                    kind};
}

TEST(ResultExtract, DocumentShapes) {
  struct Case {
    const char* name;
    const char* output;
    Extracted want;
  };
  // An array with an element of type "result" is narrowed to that element: "r" is found, while
  // session "s0", the 9 turns and "later" are ignored. Without such an element each value is
  // looked up on its own, so "b" comes from the second element and the turn count 1 from the
  // first. A count must be an unsigned integer, which leaves 12.0, -1 and "12" absent.
  const Case cases[] = {
      {"one document",
       R"({"type":"result","result":"done","session_id":"s1","usage":{"input_tokens":10,"output_tokens":3},"num_turns":2})",
       {"done", "s1", 10, 3, 2}},
      {"array with a result element: only it is searched",
       R"([{"type":"system","session_id":"s0","num_turns":9},{"type":"result","result":"r"},{"type":"x","result":"later"}])",
       {"r", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"array without result element: the last with the path wins",
       R"([{"result":"a","num_turns":1},{"result":"b"},{"other":1}])",
       {"b", std::nullopt, std::nullopt, std::nullopt, 1}},
      {"crash message", "Segmentation fault\n", {}},
      {"two documents", R"({"result":"a"} {"result":"b"})", {}},
      {"counts that are not counts",
       R"({"usage":{"input_tokens":12.0,"output_tokens":-1},"num_turns":"12"})",
       {}},
      {"empty session id kept, empty text absent",
       R"({"result":"","session_id":""})",
       {std::nullopt, "", std::nullopt, std::nullopt, std::nullopt}},
      {"blank text kept untrimmed", R"({"result":"  "})", {"  ", {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claude_spec(ResultKind::kDocument).extract(c.output, std::nullopt), c.want);
  }
}

// `depth` arrays nested inside one another.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The limit is 64 levels including the enclosing object: 1 + 63 is read, 1 + 64 is not, and then
// even the shallow "result" member is lost. In the lines shape it applies per line, so a line of
// 81 levels loses its own value and "kept" stays.
TEST(ResultExtract, NestingDeeperThanTheStrictReaderAllowsIsNotRead) {
  struct Case {
    const char* name;
    ResultKind kind;
    std::string output;
    std::optional<std::string> text;
  };
  // The object around the arrays is the first level.
  const Case cases[] = {
      {"64 levels", ResultKind::kDocument, R"({"result":"r","x":)" + nested(63) + "}", "r"},
      {"65 levels", ResultKind::kDocument, R"({"result":"r","x":)" + nested(64) + "}",
       std::nullopt},
      {"brackets inside strings do not count", ResultKind::kDocument,
       R"({"result":"[[\"{{","x":")" + std::string(200, '[') + R"("})", "[[\"{{"},
      {"a deep line is skipped, the others read", ResultKind::kLines,
       std::string(R"({"result":"kept"})") + "\n" + R"({"result":"deep","x":)" + nested(80) + "}\n",
       "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claude_spec(c.kind).extract(c.output, std::nullopt).text, c.text);
  }
}

TEST(ResultExtract, DeeplyNestedOutputIsNotBuiltUpInMemory) {
  if (!parlox_testkit::allocations_counted()) {
    GTEST_SKIP() << "allocations are not counted under a sanitizer";
  }
  // 16 MB of brackets: read level by level it would be millions of heap nodes.
  const std::string output = nested(8 * 1024 * 1024);
  for (ResultKind kind : {ResultKind::kDocument, ResultKind::kLines}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::uint64_t before = parlox_testkit::thread_allocations();
    const Extracted got = claude_spec(kind).extract(output, std::nullopt);
    // Taken before the expectations run, because their own allocations would otherwise be counted.
    const std::uint64_t made = parlox_testkit::thread_allocations() - before;
    EXPECT_EQ(got, Extracted{});
    // A fixed bound, far below one allocation per level; it leaves room for the strings of the
    // spec, which is built inside the measured span.
    EXPECT_LT(made, 100u);
  }
}

TEST(ResultExtract, LastEventDecidesWhateverItsType) {
  ResultSpec spec;
  spec.kind = ResultKind::kLines;
  spec.input_tokens = Locator::at("n");
  // The last event holding `n` decides even though its "7" is no count; the earlier 5 is not a
  // fallback.
  EXPECT_EQ(spec.extract("{\"n\":5}\n{\"n\":\"7\"}\n", std::nullopt).input_tokens, std::nullopt);
  // An event without `n` and a line that is not JSON leave the 5 standing, and the carriage return
  // does not disturb the reading.
  EXPECT_EQ(spec.extract("{\"n\":5}\n{\"m\":1}\r\nnot json\n", std::nullopt).input_tokens, 5u);
}

TEST(ResultExtract, SumAndStar) {
  ResultSpec spec;
  spec.kind = ResultKind::kLines;
  // The selector drops the 1000 of the "other" event and the string "x" adds nothing, which leaves
  // 100 + 50 = 150.
  spec.input_tokens = Locator::in_event("type", "step", "usage.input");
  spec.input_tokens->sum = true;
  // `sum` stays false here: the star adds 7 + 5 within one event, and the later event without
  // `tokens` does not displace that 12.
  spec.output_tokens = Locator::at("tokens.*");
  // Adds UINT64_MAX and 1, which plain unsigned addition would wrap to 0.
  spec.turns = Locator{"big", std::nullopt, true};
  const std::string output =
      "{\"type\":\"step\",\"usage\":{\"input\":100}}\n"
      "{\"type\":\"other\",\"usage\":{\"input\":1000}}\n"
      "{\"type\":\"step\",\"usage\":{\"input\":\"x\"}}\n"
      "{\"type\":\"step\",\"usage\":{\"input\":50},\"tokens\":{\"a\":7,\"b\":5},"
      "\"big\":18446744073709551615}\n"
      "{\"big\":1}\n";
  auto got = spec.extract(output, std::nullopt);
  EXPECT_EQ(got.input_tokens, 150u);
  EXPECT_EQ(got.output_tokens, 12u);
  EXPECT_EQ(got.turns, UINT64_MAX);  // the sum stops growing at the largest value

  // With a string among the members, the first member's value is taken instead.
  nlohmann::json ev = nlohmann::json::parse(R"({"tokens":{"a":7,"b":"5"}})");
  EXPECT_EQ(Locator::at("tokens.*").find(ev), nlohmann::json(7));
  // Members are visited in name order.
  ev = nlohmann::json::parse(R"({"tokens":{"z":{"v":"last"},"a":{"v":"first"}}})");
  EXPECT_EQ(Locator::at("tokens.*.v").find(ev), nlohmann::json("first"));
  // An event selector needs a string member of that value.
  EXPECT_EQ(Locator::in_event("type", "1", "x").find(nlohmann::json::parse(R"({"type":1,"x":2})")),
            std::nullopt);
}

TEST(ResultExtract, AFailureTheRuntimeReportsIsTrueOrAMessageAtTheErrorLocator) {
  struct Case {
    const char* name;
    ResultKind kind;
    Locator error;
    const char* output;
    bool failed;
    std::optional<std::string> failure;
  };
  // The flag reports a failure by being `true` and leaves `failure` absent; the number 1 does not
  // count as true.
  const Locator flag = Locator::at("is_error");
  // The selector keeps a passing "error" event, such as a reconnect notice, from marking the run
  // failed. A non-empty turn.failed message both marks it and becomes `failure`.
  const Locator turn = Locator::in_event("type", "turn.failed", "error.message");
  const Case cases[] = {
      {"true", ResultKind::kDocument, flag, R"({"is_error":true,"result":"Not logged in"})", true,
       std::nullopt},
      {"false", ResultKind::kDocument, flag, R"({"is_error":false,"result":"ok"})", false,
       std::nullopt},
      {"not a boolean", ResultKind::kDocument, flag, R"({"is_error":1,"result":"ok"})", false,
       std::nullopt},
      {"a failed turn's message", ResultKind::kLinesAndFile, turn,
       "{\"type\":\"error\",\"message\":\"Reconnecting...\"}\n"
       "{\"type\":\"turn.failed\",\"error\":{\"message\":\"401 Unauthorized\"}}\n",
       true, "401 Unauthorized"},
      {"an empty message", ResultKind::kLinesAndFile, turn,
       R"({"type":"turn.failed","error":{"message":""}})", false, std::nullopt},
      {"other events only", ResultKind::kLinesAndFile, turn,
       R"({"type":"error","message":"Reconnecting..."})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultSpec spec = claude_spec(c.kind);
    spec.error = c.error;
    const Extracted got = spec.extract(c.output, std::nullopt);
    EXPECT_EQ(got.failed, c.failed);
    EXPECT_EQ(got.failure, c.failure);
  }
}

TEST(ResultExtract, PlainTextAndResultFile) {
  ResultSpec plain;
  // The enum has a fixed underlying type, so it can hold the unnamed value 9, which must be read
  // as plain text.
  plain.kind = static_cast<ResultKind>(9);
  EXPECT_EQ(plain.extract("  answer\u3000\n", std::nullopt).text, "answer");
  EXPECT_EQ(plain.extract(" \n\t", std::nullopt).text, std::nullopt);

  ResultSpec file;
  file.kind = ResultKind::kLinesAndFile;
  file.text = Locator::at("result");  // never used for this shape
  // The locator would find "x" in the line, yet the text comes from the file, and it is absent
  // when the file is blank or was not given.
  EXPECT_EQ(file.extract("{\"result\":\"x\"}", "\n final \n").text, "final");
  EXPECT_EQ(file.extract("{\"result\":\"x\"}", "  ").text, std::nullopt);
  EXPECT_EQ(file.extract("{\"result\":\"x\"}", std::nullopt).text, std::nullopt);
}

TEST(CompletedCodexText, TurnStates) {
  // Opens a turn; without it a later turn.completed is not accepted, as the "completion outside a
  // turn" row shows.
  const std::string start = R"({"type":"thread.started","thread_id":"t"})"
                            "\n"
                            R"({"type":"turn.started"})"
                            "\n";
  const std::string hello =
      R"({"type":"item.completed","item":{"type":"agent_message","text":" Hello "}})"
      "\n";
  const std::string done = R"({"type":"turn.completed","usage":{"input_tokens":1}})"
                           "\n";
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  };
  // A message becomes the candidate answer and turn.completed confirms it. A command or an
  // analysis message drops the candidate, a blank message leaves it, and a readable event after
  // the completion cancels the answer. A line cut off in the middle is no event, so "Hello"
  // survives it. In the last row U+3000 is not JSON whitespace, so the completion is never seen.
  const Case cases[] = {
      {"completed turn", start + hello + done, "Hello"},
      {"command after the message",
       start + hello +
           R"({"type":"item.completed","item":{"type":"command_execution"}})"
           "\n" +
           done,
       std::nullopt},
      {"ends with a failed turn",
       start + hello + done +
           R"({"type":"turn.failed"})"
           "\n",
       std::nullopt},
      {"new turn after the completed one", start + hello + done + R"({"type":"turn.started"})",
       std::nullopt},
      {"analysis channel clears",
       start + hello +
           R"({"type":"item.completed","item":{"type":"agent_message","channel":"analysis","text":"x"}})"
           "\n" +
           done,
       std::nullopt},
      {"final channel counts",
       start +
           R"({"type":"item.completed","item":{"type":"agent_message","channel":"final","text":"F"}})"
           "\n" +
           done,
       "F"},
      {"empty text keeps the earlier candidate",
       start + hello +
           R"({"type":"item.completed","item":{"type":"agent_message","text":"  "}})"
           "\n" +
           done,
       "Hello"},
      {"truncated last line", start + hello + done + "{\"type\":\"item.comp", "Hello"},
      {"other event after completion", start + hello + done + R"({"type":"error"})", std::nullopt},
      {"completion outside a turn", hello + done, std::nullopt},
      {"no output", "", std::nullopt},
      {"ideographic space makes a line unreadable to codex's reader",
       start + hello +
           R"({"type":"turn.completed"})"
           "\u3000\n",
       std::nullopt},
  };
  ResultSpec lines_and_file;
  lines_and_file.kind = ResultKind::kLinesAndFile;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(completed_codex_text(c.output), c.want);
    // The one-pass reading gives the same text, and a result file still comes first.
    EXPECT_EQ(extract_with_codex_text(lines_and_file, c.output, std::nullopt).text, c.want);
    // Holds for the rows with a completed turn too: the codex text is a fallback for when the file
    // gave none.
    EXPECT_EQ(extract_with_codex_text(lines_and_file, c.output, "file").text, "file");
  }
}

}  // namespace
}  // namespace parlox_runtime::result
