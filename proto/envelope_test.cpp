/*
 * Exercises the envelope reader, from single faults to signed round trips. The first part writes
 * envelopes as raw JSON text from a list of members, so that a case can spoil one member and
 * compare the displayed fault. The second part composes a value for each listed message type,
 * signs it, turns it into canonical text, parses that text and verifies the signature over the
 * kept `raw` value. Both parts share the ids, group address and creation time defined at the top.
 */
#include "proto/envelope.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proto/jcs.hpp"
#include "proto/sign.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_proto::envelope {
namespace {

using parlox_testkit::IsOk;

// `kMsg` and `kThr` differ only in their prefix, so a refusal when one stands in for the other
// shows that the prefix is checked.
const std::string kMsg = "msg_01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kThr = "thr_01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kGroup = "grp_01ARZ3NDEKTSV4RRFFQ69G5FAV@node.example";
const std::string kCreated = "2026-12-14T10:00:00.000Z";

// An envelope as raw members, so cases can set, drop or reorder them.
using Members = std::vector<std::pair<std::string, std::string>>;

// A valid envelope without the optional members. The values are raw JSON, so strings bring their
// own quotes and a case can put a number, an array or null in their place.
Members base() {
  return {
      {"v", R"("0.1")"},
      {"id", '"' + kMsg + '"'},
      {"from", R"("alice.acme@node.example")"},
      {"to", R"("bob.acme@node.example")"},
      {"thread", '"' + kThr + '"'},
      {"hop", "0"},
      {"type", R"("text")"},
      {"created_at", '"' + kCreated + '"'},
      {"body", R"({"parts":[{"kind":"text","text":"hi"}]})"},
  };
}

// An existing key is changed in place, which keeps the order and avoids a second member of the
// same name, which the strict parser would refuse. A new key goes to the end; the reversal in a
// later test relies on that.
Members with(Members m, const std::string& key, const std::string& raw) {
  for (auto& [k, v] : m) {
    if (k == key) {
      v = raw;
      return m;
    }
  }
  m.emplace_back(key, raw);
  return m;
}

// Works on its own copy, like `with`, so calls can be nested around `base()`. A key that is not
// there changes nothing.
Members without(Members m, const std::string& key) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return m;
}

std::string text(const Members& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    // Keys and values are pasted without escaping. Before the first member `out` holds only "{",
    // so its size is 1 and no comma is written.
    out += fmt::format("{}\"{}\":{}", out.size() > 1 ? "," : "", k, v);
  }
  return out + "}";
}

// Gives success and refusal the same form, so one column of the table can state either.
std::string display_of(std::string_view bytes) {
  auto e = parse(bytes);
  return e ? "ok" : e.error().display();
}

TEST(Envelope, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // An agent address already in JSON quotes, ready to be placed in the `mentions` array of the
  // group case.
  const std::string group_text = R"("ab.bob@node.example")";
  // Byte positions count from 0: in the repeated member case the text up to the first comma fills
  // bytes 0 to 10, so the second key starts at byte 11. Where two members are wrong, as with `id`
  // and `from`, the expected text shows which is read first. The expiry cases sit on both sides of
  // each limit: 0 and 1 ms, then 7 days and 7 days plus 1 ms.
  const Case cases[] = {
      {"valid", text(base()), "ok"},
      {"not json", "{", "invalid_json: unexpected_end at byte 1"},
      {"repeated member", R"({"v":"0.1","v":"0.1"})", "invalid_json: duplicate_key at byte 11"},
      {"array", "[]", "invalid_envelope: : invalid"},
      {"version 0.2", text(with(base(), "v", R"("0.2")")), "unsupported_version"},
      {"version missing", text(without(base(), "v")), "invalid_envelope: v: missing"},
      {"version number", text(with(base(), "v", "0.1")), "invalid_envelope: v: invalid"},
      {"id of a thread", text(with(base(), "id", '"' + kThr + '"')),
       "invalid_envelope: id: invalid"},
      {"id missing", text(without(base(), "id")), "invalid_envelope: id: missing"},
      {"id checked before from", text(with(with(base(), "id", "1"), "from", "1")),
       "invalid_envelope: id: invalid"},
      {"from upper case", text(with(base(), "from", R"("Alice.acme@node.example")")),
       "invalid_envelope: from: invalid"},
      {"to group malformed", text(with(base(), "to", R"("grp_x@node.example")")),
       "invalid_envelope: to: invalid"},
      {"thread of a message", text(with(base(), "thread", '"' + kMsg + '"')),
       "invalid_envelope: thread: invalid"},
      {"reply_to bad", text(with(base(), "reply_to", '"' + kThr + '"')),
       "invalid_envelope: reply_to: invalid"},
      {"cause null", text(with(base(), "cause", "null")), "invalid_envelope: cause: invalid"},
      {"reply_to and cause",
       text(with(with(base(), "reply_to", '"' + kMsg + '"'), "cause", '"' + kMsg + '"')), "ok"},
      {"hop 255", text(with(base(), "hop", "255")), "ok"},
      {"hop 256", text(with(base(), "hop", "256")), "invalid_envelope: hop: invalid"},
      {"hop 1.5", text(with(base(), "hop", "1.5")), "invalid_envelope: hop: invalid"},
      {"hop -1", text(with(base(), "hop", "-1")), "invalid_envelope: hop: invalid"},
      {"type unknown", text(with(base(), "type", R"("Text")")), "invalid_envelope: type: invalid"},
      {"probe to group", text(with(with(base(), "to", '"' + kGroup + '"'), "type", R"("probe")")),
       "invalid_envelope: type: not_allowed"},
      {"probe result to group",
       text(with(with(base(), "to", '"' + kGroup + '"'), "type", R"("probe.result")")),
       "invalid_envelope: type: not_allowed"},
      {"text to group with mentions",
       text(with(with(base(), "to", '"' + kGroup + '"'), "body",
                 R"({"parts":[{"kind":"text","text":"hi"}],"mentions":[)" + group_text + "]}")),
       "ok"},
      {"created_at with offset",
       text(with(base(), "created_at", R"("2026-12-14T10:00:00.000+00:00")")),
       "invalid_envelope: created_at: invalid"},
      {"expires equal", text(with(base(), "expires_at", '"' + kCreated + '"')),
       "invalid_envelope: expires_at: invalid"},
      {"expires before", text(with(base(), "expires_at", R"("2026-12-14T09:59:59.999Z")")),
       "invalid_envelope: expires_at: invalid"},
      {"expires 1 ms", text(with(base(), "expires_at", R"("2026-12-14T10:00:00.001Z")")), "ok"},
      {"expires 7 days", text(with(base(), "expires_at", R"("2026-12-21T10:00:00.000Z")")), "ok"},
      {"expires 7 days + 1 ms", text(with(base(), "expires_at", R"("2026-12-21T10:00:00.001Z")")),
       "invalid_envelope: expires_at: invalid"},
      {"expires not a timestamp", text(with(base(), "expires_at", R"("tomorrow")")),
       "invalid_envelope: expires_at: invalid"},
      {"enc null", text(with(base(), "enc", "null")), "invalid_envelope: enc: not_allowed"},
      {"body missing", text(without(base(), "body")), "invalid_envelope: body: missing"},
      {"body not object", text(with(base(), "body", "[]")), "invalid_envelope: body: invalid"},
      {"body without parts", text(with(base(), "body", "{}")),
       "invalid_envelope: body.parts: missing"},
      {"unknown member ignored", text(with(base(), "x_extra", "[1,{}]")), "ok"},
      {"sig ignored", text(with(base(), "sig", "7")), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_of(c.text), c.want);
  }
}

TEST(Envelope, SizeLimitComesFirst) {
  std::string valid = text(base());
  // Trailing spaces are legal JSON whitespace, so the text grows to exactly the limit while its
  // value stays the same.
  valid.append(kMaxBytes - valid.size(), ' ');
  ASSERT_EQ(valid.size(), 65'536u);
  EXPECT_EQ(display_of(valid), "ok");
  valid.push_back(' ');
  EXPECT_EQ(display_of(valid), "too_large");
  // This is not JSON either, so a parser run first would have answered invalid_json. The result
  // shows that the size is checked before the syntax.
  EXPECT_EQ(display_of(std::string(65'537, 'x')), "too_large");
}

TEST(Envelope, FieldsAndRawAreKept) {
  Members m = with(with(with(base(), "to", '"' + kGroup + '"'), "reply_to", '"' + kMsg + '"'),
                   "expires_at", R"("2026-12-15T10:00:00.000Z")");
  // "3.0" is a whole number in decimal form and must be read as 3, whereas 1.5 is refused above.
  // `sig` is not in the list yet, so it is added at the end.
  m = with(with(m, "hop", "3.0"), "sig", R"({"alg":"x"})");
  // Reversing shows that members are found by name and not by position. It also brings `sig` to
  // the front, which the last check of this test depends on.
  std::reverse(m.begin(), m.end());
  auto e = parse(text(m));
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->id.to_string(), kMsg);
  EXPECT_EQ(e->from.to_string(), "alice.acme@node.example");
  ASSERT_NE(e->to.group(), nullptr);
  EXPECT_EQ(e->to.to_string(), kGroup);
  EXPECT_EQ(e->thread.to_string(), kThr);
  EXPECT_EQ(e->reply_to, kMsg);
  EXPECT_EQ(e->cause, std::nullopt);
  EXPECT_EQ(e->hop, 3);
  EXPECT_EQ(e->type, message::MessageType::kText);
  EXPECT_EQ(e->created_at.to_string(), kCreated);
  // The two times are one day apart: 24 × 3,600 × 1,000 = 86,400,000 ms.
  EXPECT_EQ(e->expires_at->millis() - e->created_at.millis(), 86'400'000u);
  EXPECT_EQ(e->body.type(), message::MessageType::kText);
  EXPECT_EQ(e->raw, *json::parse(text(m)));
  // `raw` keeps the members in the order received, including `sig`, which the reader itself
  // ignores.
  EXPECT_EQ(e->raw.if_object()->front().key, "sig");
}

// Composing, sealing and reading back an envelope of each type.

json::Value part_text(std::string_view t) {
  return json::Object{{"kind", "text"}, {"text", t}, {"role", "summary"}};
}

// The non-ASCII letters, line break, tab, quote and slash make the round trip depend on consistent
// escaping in the canonical text and the parser.
json::Value one_part() { return json::Array{part_text("hello, 世界 \n\t\"/")}; }

// One row of the sealing test: the type word, a body that fits it and the recipient, which is a
// single agent unless the row names the group.
struct Composed {
  std::string type;
  json::Value body;
  std::string to = "bob.acme@node.example";
};

// Bodies meant to be valid for their type. "text" appears twice, to an agent and to a group with
// mentions. `task_id`, `coalesced_into` and `probe_id` reuse `kMsg`, since the reader has no store
// to look them up in and only their form matters. The 0.5 in the schema puts a fraction through
// the canonical number format.
std::vector<Composed> all_types() {
  json::Value file =
      json::Object{{"kind", "file"},       {"att_id", "att_01ARZ3NDEKTSV4RRFFQ69G5FAV"},
                   {"name", "report.pdf"}, {"mime", "application/pdf"},
                   {"size", 1234},         {"sha256", std::string(64, 'c')}};
  return {
      {"text", json::Object{{"parts", one_part()}}},
      {"text",
       json::Object{{"parts", one_part()}, {"mentions", json::Array{"carol.acme@node.example"}}},
       kGroup},
      {"task", json::Object{{"title", "Summarise the report"},
                            {"parts", json::Array{part_text("please"), file}},
                            {"required_level", "L2"},
                            {"limits", json::Object{{"max_turns", 10}, {"timeout_s", 600}}},
                            {"output_schema", json::Object{{"type", "object"}, {"n", 0.5}}},
                            {"deadline", "2026-12-15T00:00:00.000Z"}}},
      {"task.update", json::Object{{"task_id", kMsg},
                                   {"state", "rejected"},
                                   {"reason", "coalesced"},
                                   {"coalesced_into", kMsg},
                                   {"note", "merged"}}},
      {"task.result",
       json::Object{
           {"task_id", kMsg},
           {"state", "failed"},
           {"reason", "timeout"},
           {"parts", one_part()},
           {"usage", json::Object{{"runtime", "codex"}, {"turns", 4}, {"duration_ms", 90'000}}}}},
      {"task.input", json::Object{{"task_id", kMsg}, {"parts", one_part()}}},
      {"task.cancel", json::Object{{"task_id", kMsg}, {"reason", "not needed"}}},
      {"probe", json::Object{{"required_level", "L1"}, {"workspace", "main"}}},
      {"probe.result", json::Object{{"probe_id", kMsg},
                                    {"ready", false},
                                    {"missing", json::Array{"busy", "net_unreachable"}}}},
  };
}

// Builds the value before signing, so there is no `sig` yet. The expiry is one hour after
// `kCreated`, well inside the 7 days allowed.
json::Value compose(const Composed& c) {
  return json::Object{{"v", "0.1"},
                      {"id", kMsg},
                      {"from", "alice.acme@node.example"},
                      {"to", c.to},
                      {"thread", kThr},
                      {"hop", 1},
                      {"type", c.type},
                      {"created_at", kCreated},
                      {"expires_at", "2026-12-14T11:00:00.000Z"},
                      {"body", c.body}};
}

// The whole receiving path: strict parse with envelope checks, then the signature.
bool receives(std::string_view wire, const keys::PublicKey& key) {
  auto e = parse(wire);
  // A refusal by the parser and one by the signature check both give false, and `raw` is touched
  // only after a successful parse.
  return e && sign::verify(sign::kEnvelopeDomain, e->raw, key).has_value();
}

TEST(Envelope, EveryTypeSealsParsesAndVerifies) {
  keys::Seed seed;
  // A fixed seed gives the same key on every run, so a failure at a given byte can be reproduced.
  seed.fill(42);
  const keys::SigningKey key = keys::SigningKey::from_seed(seed);
  for (const Composed& c : all_types()) {
    SCOPED_TRACE(c.type + " to " + c.to);
    auto signed_value = sign::sign(sign::kEnvelopeDomain, compose(c), key);
    ASSERT_THAT(signed_value, IsOk());
    auto wire = jcs::canonicalize(*signed_value);
    ASSERT_THAT(wire, IsOk());
    auto e = parse(*wire);
    // The streamed message is evaluated only when the assertion fails, so `error()` is not called
    // on a result that holds a value.
    ASSERT_THAT(e, IsOk()) << e.error().display();
    EXPECT_EQ(message::type_word(e->type), c.type);
    // The header and the body each carry a type, and the two must agree after parsing.
    EXPECT_EQ(e->body.type(), e->type);
    EXPECT_THAT(sign::verify(sign::kEnvelopeDomain, e->raw, key.public_key()), IsOk());
    EXPECT_EQ(jcs::canonicalize(e->raw), *wire);  // canonical text is a fixed point

    // Covers the whole wire text, including the `sig` member, so a changed signature must be
    // refused just like changed content.
    for (std::size_t i = 0; i < wire->size(); ++i) {
      std::string changed = *wire;
      // Flipping the lowest bit yields a different byte at each position. '0' becomes '1', which
      // can leave valid JSON that only the signature check catches, while '{' becomes 'z' and
      // already fails in the parser.
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      EXPECT_FALSE(receives(changed, key.public_key())) << "byte " << i << ": " << changed;
    }
  }
}

}  // namespace
}  // namespace parlox_proto::envelope
