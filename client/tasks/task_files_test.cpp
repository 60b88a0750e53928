#include "client/tasks/task_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "client/async/race.hpp"
#include "proto/json.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_attachments.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
namespace message = parlox_proto::message;
using parlox_testkit::EngineHome;
using parlox_testkit::FakeAttachments;
using parlox_testkit::FakeNode;
using parlox_testkit::kEngineAgent;
using parlox_testkit::PeerMessage;

constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

message::Part file_part(const std::string& att_id, const std::string& name,
                        const std::string& bytes) {
  message::FilePart part;
  part.att_id = *parlox_proto::id::Id::parse(parlox_proto::id::Kind::kAtt, att_id);
  part.name = name;
  part.mime = "text/plain";
  part.size = bytes.size();
  part.sha256 = attachments::sha256(bytes);
  return message::Part{part, std::nullopt};
}

class TaskFilesTest : public testing::Test {
 protected:
  TaskFilesTest() : home_("", 4, node_.api()) {
    node_.add_agent(kEngineAgent, home_.key().public_key().bytes());
    files_.attach(node_);
    row_.task_id = kTaskId;
  }

  std::expected<SavedFiles, std::string> fetch(const message::Task& task) {
    std::expected<SavedFiles, std::string> out;
    home_.run([&]() -> asio::awaitable<void> {
      out = co_await attachments::fetch(home_.engine(), row_, task);
    });
    return out;
  }

  std::expected<std::vector<json::Value>, DeliveryFailure> deliver() {
    std::expected<std::vector<json::Value>, DeliveryFailure> out;
    home_.run(
        [&]() -> asio::awaitable<void> { out = co_await home_.engine().deliver_files(row_); });
    return out;
  }

  fs::path inbox() const {
    return home_.home() / "scratch" / kEngineAgent / row_.task_id / "inbox";
  }
  fs::path outbox() const {
    return home_.home() / "scratch" / kEngineAgent / row_.task_id / "outbox";
  }

  parlox_testkit::CapturedLog log_;  // before the engine's threads start
  FakeNode node_;
  FakeAttachments files_;
  EngineHome home_;
  TaskRow row_;
};

TEST_F(TaskFilesTest, DownloadsIntoTheInboxAndAResumedRunUsesTheCopy) {
  const std::string a = "first file", b = "second, same name";
  const std::string id_a = files_.put(a), id_b = files_.put(b);
  message::Task task;
  task.parts = {file_part(id_a, "notes.txt", a), file_part(id_b, "notes.txt", b)};

  auto saved = fetch(task);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ASSERT_EQ(saved->size(), 2U);
  EXPECT_EQ(saved->at(id_a), inbox() / id_a / "notes.txt");
  EXPECT_EQ(saved->at(id_b), inbox() / id_b / "notes.txt");
  EXPECT_EQ(read(saved->at(id_a)), a);
  EXPECT_EQ(read(saved->at(id_b)), b);
  struct stat st{};
  ASSERT_EQ(::stat(saved->at(id_a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  for (const fs::path& dir : {inbox() / id_a, inbox(), inbox().parent_path()}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
  }
  EXPECT_EQ(files_.downloads().size(), 2U);

  // A resumed run finds verified copies in place and asks the node for nothing.
  auto again = fetch(task);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *saved);
  EXPECT_EQ(files_.downloads().size(), 2U);

  // Another task with the same bytes is served from the shelf.
  row_.task_id = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ2";
  auto other = fetch(task);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->at(id_a), inbox() / id_a / "notes.txt");
  EXPECT_EQ(read(other->at(id_a)), a);
  EXPECT_EQ(files_.downloads().size(), 2U);
}

TEST_F(TaskFilesTest, AStaleCopyIsKeptAndTheNewOneTakesTheNextName) {
  const std::string bytes = "the real thing";
  const std::string id = files_.put(bytes);
  write(inbox() / id / "a.txt", "stale");
  write(inbox() / id / "1-a.txt", "also stale");
  message::Task task;
  task.parts = {file_part(id, "../a.txt", bytes)};
  auto saved = fetch(task);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // A name that reaches out of its directory is made safe and stays inside it.
  EXPECT_EQ(saved->at(id), inbox() / id / attachments::safe_name("../a.txt"));
  EXPECT_EQ(read(saved->at(id)), bytes);
  EXPECT_EQ(read(inbox() / id / "a.txt"), "stale");

  message::Task same_name;
  same_name.parts = {file_part(id, "a.txt", bytes)};
  auto numbered = fetch(same_name);
  ASSERT_TRUE(numbered.has_value()) << numbered.error();
  EXPECT_EQ(numbered->at(id), inbox() / id / "2-a.txt");
  EXPECT_EQ(read(numbered->at(id)), bytes);
  EXPECT_EQ(read(inbox() / id / "1-a.txt"), "also stale");
}

TEST_F(TaskFilesTest, FailuresEndTheFetch) {
  const std::string bytes = "0123456789";
  struct Case {
    const char* name;
    std::string served;  // what the node hands out for the part
    std::optional<FakeNode::Reply> reply;
    std::string error;  // {} for the id
  };
  const std::vector<Case> cases = {
      {"one byte short", bytes.substr(1), std::nullopt,
       "attachment {} does not match the size and sha256 its sender signed"},
      {"other digest", "9876543210", std::nullopt,
       "attachment {} does not match the size and sha256 its sender signed"},
      {"node refusal", bytes, parlox_testkit::error_reply(403, "forbidden", "not yours"),
       "node refused: forbidden (not yours)"},
      {"not a node error", bytes, FakeNode::Reply{500, "oops", {}},
       "network: the node's reply to attachments is not what the protocol specifies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = files_.put(c.served);
    if (c.reply) {
      files_.queue_download_reply(*c.reply);
    }
    message::Task task;
    task.parts = {file_part(id, "f.bin", bytes)};
    auto saved = fetch(task);
    ASSERT_FALSE(saved.has_value());
    std::string expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, id);
    }
    EXPECT_EQ(saved.error(), expected);
    EXPECT_FALSE(fs::exists(inbox() / id / "f.bin"));
    // Nothing that failed its check reached the shelf.
    EXPECT_FALSE(attachments::Shelf(home_.home(), kEngineAgent)
                     .find(attachments::sha256(c.served), c.served.size())
                     .has_value());
  }
}

TEST_F(TaskFilesTest, AFetchFromAStalledNodeGivesWayToCancellation) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  node_.set_handler([released](const FakeNode::Request&) -> std::optional<FakeNode::Reply> {
    released.wait();
    return std::nullopt;
  });
  message::Task task;
  task.parts = {file_part("att_01HZZZZZZZZZZZZZZZZZZZZZZ1", "a.txt", "bytes")};
  const auto started = std::chrono::steady_clock::now();
  std::size_t winner = 99;
  home_.run([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    auto won = co_await async::race(timer.async_wait(asio::use_awaitable),
                                    attachments::fetch(home_.engine(), row_, task));
    winner = won.index();
  });
  // The transfer was abandoned with the race, long before the HTTP client's own time limit.
  EXPECT_EQ(winner, 0U);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  release.set_value();
  EXPECT_FALSE(fs::exists(inbox()));
}

TEST_F(TaskFilesTest, TheStoredAnswersFilesComeAfterTheTasks) {
  const std::string a = "task file", b = "answer file";
  const std::string id_a = files_.put(a), id_b = files_.put(b);
  message::Task task;
  task.parts = {file_part(id_a, "a.txt", a)};
  row_.input = home_.envelope_text(PeerMessage(
      "task.input",
      *json::parse(R"({"task_id":")" + std::string(kTaskId) +
                   R"(","parts":[{"kind":"file","att_id":")" + id_b +
                   R"(","name":"b.txt","mime":"text/plain","size":)" + std::to_string(b.size()) +
                   R"(,"sha256":")" + FakeAttachments::sha256_hex(b) + R"("}]})")));
  auto saved = fetch(task);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read(saved->at(id_b)), b);
  ASSERT_EQ(files_.downloads().size(), 2U);
  EXPECT_EQ(files_.downloads()[0].att_id, id_a);
  EXPECT_EQ(files_.downloads()[1].att_id, id_b);

  row_.input = "{not an envelope";
  auto broken = fetch(task);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), testing::StartsWith("invalid_json"));
}

TEST_F(TaskFilesTest, DeliversTheOutboxInNameOrder) {
  auto none = deliver();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  write(outbox() / "b.json", R"({"ok":true})");
  write(outbox() / "a.txt", "plain text");
  auto parts = deliver();
  ASSERT_TRUE(parts.has_value()) << parts.error().text;
  const auto uploads = files_.uploads();
  ASSERT_EQ(parts->size(), 2U);
  ASSERT_EQ(uploads.size(), 2U);
  const struct {
    const char* name;
    const char* mime;
    std::string bytes;
  } expected[] = {{"a.txt", "text/plain", "plain text"},
                  {"b.json", "application/json", R"({"ok":true})"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].name);
    const json::Value part =
        json::Object{{"att_id", uploads[i].att_id},
                     {"kind", "file"},
                     {"mime", expected[i].mime},
                     {"name", expected[i].name},
                     {"sha256", FakeAttachments::sha256_hex(expected[i].bytes)},
                     {"size", std::uint64_t{expected[i].bytes.size()}}};
    EXPECT_EQ((*parts)[i], part);
    EXPECT_EQ(uploads[i].bytes, expected[i].bytes);
    EXPECT_EQ(uploads[i].content_type, expected[i].mime);
    EXPECT_EQ(uploads[i].signer, kEngineAgent);
    EXPECT_TRUE(attachments::Shelf(home_.home(), kEngineAgent)
                    .find(attachments::sha256(expected[i].bytes), expected[i].bytes.size())
                    .has_value());
  }
}

TEST_F(TaskFilesTest, ARefusedOutboxSendsNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> fill;
    std::function<void(FakeAttachments&)> script;
    DeliveryFailure failure;
    std::size_t uploads;  // requests that reached the node
    const char* log;
  };
  const std::vector<Case> cases = {
      {"21 files",
       [](const fs::path& dir) {
         for (int i = 0; i < 21; ++i) {
           write(dir / ("f" + std::to_string(i) + ".txt"), "x");
         }
       },
       nullptr,
       {"attachment_limit", "要交付的文件超过了数量或大小的上限，没有发出任何文件。"},
       0,
       "the files left for delivery were not sent"},
      {"credential",
       [](const fs::path& dir) {
         write(dir / "a.txt", "fine");
         write(dir / "b.txt", "key: sk-ant-api03-" + std::string(90, 'A'));
       },
       nullptr,
       {"runtime_error", "要交付的文件里含有疑似凭据的内容，已被本机拦截，没有发出。"},
       0,
       "the files left for delivery were not sent"},
      {"digest echoed wrong",
       [](const fs::path& dir) {
         write(dir / "a.txt", "one");
         write(dir / "b.txt", "two");
       },
       [](FakeAttachments& f) {
         f.tamper_next_upload([](nlohmann::json& a) { a["sha256"] = std::string(64, 'f'); });
       },
       {"runtime_error", "要交付的文件没能上传到节点。"},
       1,
       "could not upload a file left for delivery"},
      {"node refuses",
       [](const fs::path& dir) { write(dir / "a.txt", "one"); },
       [](FakeAttachments& f) {
         f.queue_upload_reply(parlox_testkit::error_reply(413, "too_large", ""));
       },
       {"runtime_error", "要交付的文件没能上传到节点。"},
       1,
       "could not upload a file left for delivery"},
  };
  std::size_t before = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    row_.task_id = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ" + std::to_string(3 + n++);
    c.fill(outbox());
    if (c.script) {
      c.script(files_);
    }
    const std::size_t logged = log_.text().size();
    auto result = deliver();
    const std::string log = log_.text().substr(logged);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.failure);
    EXPECT_EQ(files_.uploads().size() - before, c.uploads);
    before = files_.uploads().size();
    EXPECT_THAT(log, testing::HasSubstr(c.log));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("sk-ant-")));
  }
}

}  // namespace
}  // namespace parlox_client::tasks
