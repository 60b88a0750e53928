/*
 * Feeds replies and downloads that are right, or wrong in some chosen way, to the two attachment
 * checks and compares the results and error texts. Both tests work on the same five bytes, so a
 * size of 5 is the right one throughout.
 */
#include "client/link/attachment_transfer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace parlox_client::attachments {
namespace {

namespace json = parlox_proto::json;
using json::Value;

constexpr std::string_view kBytes = "hello";

// Computes the hex digest with the same library calls as the code under test, so the table needs
// no digest written out by hand.
std::string digest_of(std::string_view bytes) {
  const Digest d = sha256(bytes);
  return hex({reinterpret_cast<const char*>(d.data()), d.size()});
}

TEST(StoredPart, TheReplyMustNameACopyOfExactlyTheBytesSent) {
  const std::string digest = digest_of(kBytes);
  struct Case {
    const char* name;
    std::string reply;
    bool stored;
  };
  // The digest is spliced in between raw string pieces. Extra members must be ignored, while a
  // size given as text must fail even though its digits are right.
  const std::vector<Case> cases = {
      {"as sent", R"({"att_id":"att_1","sha256":")" + digest + R"(","size":5})", true},
      {"extra members", R"({"att_id":"att_1","sha256":")" + digest + R"(","size":5,"x":1})", true},
      {"no id", R"({"sha256":")" + digest + R"(","size":5})", false},
      {"empty id", R"({"att_id":"","sha256":")" + digest + R"(","size":5})", false},
      {"id not text", R"({"att_id":7,"sha256":")" + digest + R"(","size":5})", false},
      {"other digest", R"({"att_id":"att_1","sha256":")" + digest_of("x") + R"(","size":5})",
       false},
      {"upper-case digest", R"({"att_id":"att_1","sha256":"ABC","size":5})", false},
      {"other size", R"({"att_id":"att_1","sha256":")" + digest + R"(","size":4})", false},
      {"no size", R"({"att_id":"att_1","sha256":")" + digest + R"("})", false},
      {"size as text", R"({"att_id":"att_1","sha256":")" + digest + R"(","size":"5"})", false},
      {"not an object", "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto part = stored_part(json::parse(c.reply).value(), "a.txt", "text/plain", kBytes);
    // A refused case ends here, because there is no part to dereference below.
    if (!c.stored) {
      ASSERT_FALSE(part.has_value());
      EXPECT_EQ(part.error().display(),
                "network: the node did not store the attachment as it was sent");
      continue;
    }
    ASSERT_TRUE(part.has_value()) << part.error().display();
    // Whole values are compared, so an extra or missing member in the part fails too.
    EXPECT_EQ(*part, json::parse(R"({"att_id":"att_1","kind":"file","mime":"text/plain",)"
                                 R"("name":"a.txt","sha256":")" +
                                 digest + R"(","size":5})")
                         .value());
  }
}

TEST(CheckDownload, OnlyTheSignedSizeAndDigestPass) {
  const Digest digest = sha256(kBytes);
  EXPECT_TRUE(check_download("att_1", kBytes, digest, 5).has_value());
  // "hellO" has the right length and fails on the digest alone; "hello" with 6 has the right
  // digest and fails on the size alone.
  for (const auto& [bytes, size] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"hell", 5}, {"hellO", 5}, {"hello!", 5}, {"hello", 6}}) {
    SCOPED_TRACE(bytes);
    auto checked = check_download("att_1", bytes, digest, size);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().display(),
              "attachment att_1 does not match the size and sha256 its sender signed");
  }
}

}  // namespace
}  // namespace parlox_client::attachments
