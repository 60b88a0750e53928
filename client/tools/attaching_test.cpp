// Attachments in the tools: uploads checked against the node's reply before anything is
// queued, refusals of local files before any upload, and downloads verified by size and digest,
// served from the shelf the second time and never overwriting an earlier copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/state/attachments.hpp"
#include "client/tools/tools_fixture.hpp"

namespace parlox_client::tools {
namespace {

namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using json::Value;
using testing_support::j;
using testing_support::kPeer;
using testing_support::ToolsFixture;

// SHA-256 of "hello".
constexpr const char* kHelloSha =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty text, which
// fails the comparison with "hello".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AttachingToolsTest : public ToolsFixture {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    // Outside the client's home, where nothing may be sent from.
    const fs::path path = files_.path() / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Counts exact matches of method and target over the whole test so far, so counts add up across
  // the cases of a loop.
  int requests(const std::string& method, const std::string& target) const {
    int n = 0;
    for (const auto& r : http_.requests()) {
      n += r.method == method && r.target == target ? 1 : 0;
    }
    return n;
  }
  parlox_testkit::TempDir files_;

  // Builds the arguments of a send by hand. Paths go in without JSON escaping, so they must hold
  // no quote or backslash.
  std::string send_with(const std::vector<fs::path>& files) {
    std::string list;
    for (const auto& f : files) {
      list += (list.empty() ? "\"" : ",\"") + f.string() + "\"";
    }
    return std::string(R"({"to":")") + kPeer + R"(","text":"see","files":[)" + list + "]}";
  }
};

TEST_F(AttachingToolsTest, UploadsAreCheckedAgainstTheNodesReplyBeforeAnythingIsQueued) {
  const fs::path hello = write("hello.txt", "hello");
  // A good reply repeats the digest and size of the bytes sent, 5 for "hello", and adds the id.
  http_.on("POST", "/v0/attachments",
           {200,
            std::string(R"({"att_id":"att_01HZZZZZZZZZZZZZZZZZZZZZZ1","sha256":")") + kHelloSha +
                R"(","size":5})",
            {}});
  const Outcome sent = call("parlox_send", j(send_with({hello})));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  // The pattern spells out the part with its keys in sorted order, as the stored envelope has
  // them, so it fails if a member is missing, added or changed.
  EXPECT_EQ(count(std::string("SELECT count(*) FROM outbox WHERE envelope LIKE "
                              "'%{\"att_id\":\"att_01HZZZZZZZZZZZZZZZZZZZZZZ1\",\"kind\":\"file\","
                              "\"mime\":\"text/plain\","
                              "\"name\":\"hello.txt\",\"sha256\":\"") +
                  kHelloSha + "\",\"size\":5}%'"),
            1);
  ASSERT_EQ(requests("POST", "/v0/attachments"), 1);
  for (const auto& r : http_.requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.body, "hello");
      EXPECT_EQ(r.headers.at("content-type"), "text/plain");
      EXPECT_EQ(r.signer, testing_support::kMe);
    }
  }

  struct Case {
    const char* name;
    std::string reply;
  };
  // Each reply departs from the good one in what its name says, so a digest, a size and an id are
  // each shown to be needed.
  const Case wrong[] = {
      {"another digest", R"({"att_id":"att_01HZZZZZZZZZZZZZZZZZZZZZZ2","sha256":"00","size":5})"},
      {"another size", std::string(R"({"att_id":"att_01HZZZZZZZZZZZZZZZZZZZZZZ2","sha256":")") +
                           kHelloSha + R"(","size":6})"},
      {"no id", std::string(R"({"sha256":")") + kHelloSha + R"(","size":5})"},
  };
  for (const Case& c : wrong) {
    SCOPED_TRACE(c.name);
    http_.on("POST", "/v0/attachments", {200, c.reply, {}});
    const Outcome out = call("parlox_send", j(send_with({hello})));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(),
              ToolError("network", "the node did not store the attachment as it was sent"));
  }
  // The one row is from the good send at the start; the three refused sends queued nothing.
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 1);
}

TEST_F(AttachingToolsTest, LocalRefusalsComeBeforeAnyUpload) {
  const fs::path user = files_.path() / "user";
  fs::create_directories(user / ".ssh");
  std::ofstream(user / ".ssh" / "id_ed25519") << "secret";
  // The home directory is read from the environment at each send, so this makes the `.ssh` made
  // above the user's own.
  parlox_testkit::EnvGuard home("HOME", user.c_str());
  const fs::path hello = write("hello.txt", "hello");
  // The same file 21 times: the limit counts the paths given, not distinct files.
  std::vector<fs::path> many(21, hello);
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    std::string code;
  };
  // The large file is a single byte over the limit, and the relative path is refused although a
  // file of that name was written in the test's directory.
  const Case cases[] = {
      {"21 files", many, "attachment_limit"},
      {"too large",
       {write("big.bin", std::string(parlox_client::attachments::kMaxFileBytes + 1, 'x'))},
       "attachment_limit"},
      {"credential directory", {user / ".ssh" / "id_ed25519"}, "credential_detected"},
      {"relative path", {fs::path("hello.txt")}, "invalid_arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = call("parlox_send", j(send_with(c.files)));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, c.code) << out.error();
  }
  // Checked after the loop, so it covers all the cases: not one of them got as far as a request.
  EXPECT_EQ(requests("POST", "/v0/attachments"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
}

TEST_F(AttachingToolsTest, DownloadsAreVerifiedKeptAndNeverOverwritten) {
  // Both the message id and the file name try to climb out of the downloads directory. The id
  // loses everything but letters, digits and '_', so "msg/../01" becomes "msg01".
  receive(
      envelope(
          "msg/../01", "text",
          std::string(
              R"({"parts":[{"kind":"text","text":"x"},{"att_id":"att_01HZZZZZZZZZZZZZZZZZZZZZZ1",)"
              R"("kind":"file","mime":"text/plain","name":"../notes.txt",)"
              R"("sha256":")") +
              kHelloSha + R"(","size":5}]})"),
      1);
  const std::string args =
      R"({"message_id":"msg/../01","att_id":"att_01HZZZZZZZZZZZZZZZZZZZZZZ1"})";

  // "HELLO" has the signed size of 5, so only the digest can tell it from the real content.
  http_.on("GET", "/v0/attachments/att_01HZZZZZZZZZZZZZZZZZZZZZZ1", {200, "HELLO", {}});
  const Outcome forged = call("parlox_get_attachment", j(args));
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error(), ToolError("invalid_arguments",
                                      "attachment att_01HZZZZZZZZZZZZZZZZZZZZZZ1 does not match "
                                      "the size and sha256 its sender signed"));
  // The directory is made when the file is saved, which comes after the check, so a rejected
  // download leaves no trace here.
  EXPECT_FALSE(fs::exists(dir_.path() / "downloads" / "msg01"));

  http_.on("GET", "/v0/attachments/att_01HZZZZZZZZZZZZZZZZZZZZZZ1", {200, "hello", {}});
  const fs::path dir = dir_.path() / "downloads" / "msg01";
  // The name is made safe first: "../notes.txt" becomes "_notes.txt".
  const char* names[] = {"_notes.txt", "1-_notes.txt", "2-_notes.txt"};
  // Identical calls step through the names. The first takes the plain name, the second finds it
  // taken and tries counter 1, and the third finds both taken and tries 2.
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const Outcome out = call("parlox_get_attachment", j(args));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out->get("path")->if_string(), (dir / name).string());
    // The answer gives the name as the sender signed it; only the path shows the safe form.
    EXPECT_EQ(*out->get("name"), Value("../notes.txt"));
    EXPECT_EQ(*out->get("mime"), Value("text/plain"));
    EXPECT_EQ(*out->get("size"), Value(5));
    EXPECT_EQ(read_file(dir / name), "hello");
    // Only the owner may read or write the saved file, and below, only the owner may enter its
    // directory.
    EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The first verified download went to the shelf; the others came from it.
  EXPECT_EQ(requests("GET", "/v0/attachments/att_01HZZZZZZZZZZZZZZZZZZZZZZ1"), 2);

  // Here the message exists but has no part with this id. The next call names a message that was
  // never received, and both get the same error code.
  const Outcome other = call("parlox_get_attachment", j(R"({"message_id":"msg/../01",
      "att_id":"att_01HZZZZZZZZZZZZZZZZZZZZZZ2"})"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, "unknown_attachment");
  const Outcome none =
      call("parlox_get_attachment",
           j(R"({"message_id":"msg_x","att_id":"att_01HZZZZZZZZZZZZZZZZZZZZZZ1"})"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ToolError("unknown_attachment",
                                    "no received message with that id carries that attachment"));
}

}  // namespace
}  // namespace parlox_client::tools
