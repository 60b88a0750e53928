/*
 * Checks the line rewriting and image saving as plain functions, then the whole browser against a
 * fake docker program. BrowserCapture gives capture an empty outbox in a temporary folder.
 * BrowserTest starts a real Browser on a threaded runtime, and its `talk` plays the agent over the
 * socket while the fake records commands and requests and supplies the answers. Relay ends and
 * detached removals happen on other threads, so tests poll for them with `eventually` before they
 * look at results.
 */
#include "client/tools/browser.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/tools/ipc.hpp"
#include "runtime/browser_image.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_docker.hpp"
#include "testkit/threaded_runtime.hpp"

namespace parlox_client::browser {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

// A format string with the file name open; the text must match the note in capture word for word.
constexpr const char* kSaved =
    "Vemo: saved {} in the task outbox; it will be delivered as an attachment. Do not copy it "
    "again.";
constexpr const char* kBudget =
    "Vemo: screenshot attachment budget exhausted; this image was NOT saved for delivery.";

// The inverse of the decoder under test, written apart from it. "img1" splits into "img", which
// gives "aW1n", and a lone "1", which gives "MQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for input shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) {
      out += kAlphabet[(v >> shift) & 63];
    }
  }
  // One byte left over gives two characters and two pads; two bytes give three characters and one
  // pad.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63],
                       kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

json image(std::string_view bytes, const char* mime = "image/png") {
  return {{"type", "image"}, {"mimeType", mime}, {"data", base64(bytes)}};
}

// A response line with `n` PNG images "img1".."imgN" and one GIF after them.
std::string images_response(int n) {
  json content = json::array();
  for (int i = 1; i <= n; ++i) {
    content.push_back(image("img" + std::to_string(i)));
  }
  // The GIF is a type that capture does not save, so a response with n = 0 has an image but
  // nothing to do.
  content.push_back(image("gif", "image/gif"));
  return json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"content", content}}}}.dump() + "\n";
}

// A file that cannot be opened reads as an empty string, which then fails the comparison in the
// test.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  // lstat looks at the entry itself, so a link in place of the file would show its own mode and
  // not its target's.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Polls every 10 ms for up to 30 seconds. The condition is tried before the clock is read, so one
// that already holds returns at once.
template <class F>
bool eventually(F condition) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(BrowserLines, ScreenshotRequestsAskForTheImageInline) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // `call` and `tail` enclose the arguments object. Their keys are in alphabetical order because a
  // rewritten message is serialized with sorted keys, so input and output differ only in the
  // arguments.
  const std::string call =
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)";
  const std::string tail = R"(,"name":"browser_take_screenshot"}})";
  // Rewritten cases cover the four extension outcomes and a type that was already given. The
  // others keep their odd spacing or broken JSON, which would show at once if the line had been
  // parsed and written again.
  const Case cases[] = {
      {"jpg file, no type", call + R"({"filename":"a/shot.jpg","fullPage":true})" + tail + "\n",
       call + R"({"fullPage":true,"type":"jpeg"})" + tail + "\n"},
      {"jpeg file", call + R"({"filename":"x.jpeg"})" + tail + "\n",
       call + R"({"type":"jpeg"})" + tail + "\n"},
      {"webp file", call + R"({"filename":"x.webp"})" + tail + "\n",
       call + R"({"type":"webp"})" + tail + "\n"},
      {"no extension", call + R"({"filename":"shot"})" + tail + "\n",
       call + R"({"type":"png"})" + tail + "\n"},
      {"type kept", call + R"({"filename":"x.jpg","type":"png"})" + tail + "\n",
       call + R"({"type":"png"})" + tail + "\n"},
      {"no filename stays byte for byte",
       R"({ "jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": )"
       R"("browser_take_screenshot", "arguments": {"type": "png"}}})"
       "\n",
       R"({ "jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": )"
       R"("browser_take_screenshot", "arguments": {"type": "png"}}})"
       "\n"},
      {"another tool",
       R"({"method":"tools/call","params":{"name":"browser_navigate",)"
       R"( "arguments":{"filename":"x.jpg"}}})"
       "\n",
       R"({"method":"tools/call","params":{"name":"browser_navigate",)"
       R"( "arguments":{"filename":"x.jpg"}}})"
       "\n"},
      {"not json", "{oops\n", "{oops\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.in;
    ASSERT_TRUE(inline_screenshot(line));
    EXPECT_EQ(line, c.out);
  }
}

class BrowserCapture : public testing::Test {
 protected:
  parlox_testkit::TempDir dir_;
  // Built from `dir_`, so it must be declared after it.
  fs::path outbox_ = dir_.path() / "outbox";
  BrowserCapture() { fs::create_directories(outbox_); }
};

TEST_F(BrowserCapture, SixImagesSaveFourFilesAndSixNotes) {
  std::string line = images_response(6);
  unsigned counter = 0;
  ASSERT_TRUE(capture(line, outbox_, "0123456789ab", counter));
  EXPECT_EQ(counter, 4U);
  ASSERT_TRUE(line.ends_with("\n"));
  const json content = json::parse(line)["result"]["content"];
  // Six PNGs and the GIF take indexes 0 to 6, and six notes follow: 7 to 10 for saved files, 11
  // and 12 for images over the budget. The GIF gets no note.
  ASSERT_EQ(content.size(), 7U + 6U);
  EXPECT_EQ(content[6]["mimeType"], "image/gif");
  for (int i = 1; i <= 4; ++i) {
    const std::string name = "browser-0123456789ab-" + std::to_string(i) + ".png";
    EXPECT_EQ(read(outbox_ / name), "img" + std::to_string(i));
    EXPECT_EQ(mode_of(outbox_ / name), 0600U);
    // Image i has its note at 6 + i, so the first saved file is described at index 7.
    EXPECT_EQ(content[6 + i], (json{{"type", "text"}, {"text", fmt::format(kSaved, name)}}));
  }
  EXPECT_EQ(content[11]["text"], kBudget);
  EXPECT_EQ(content[12]["text"], kBudget);
  // Counts the files as well, so one saved under an unexpected name would be noticed.
  EXPECT_EQ(std::distance(fs::directory_iterator(outbox_), fs::directory_iterator()), 4);

  // A response with only a GIF is left as it was.
  std::string gif = images_response(0);
  const std::string before = gif;
  // The counter is already at 4 here. The type is tested before the budget, so the GIF still
  // causes no budget note and the line keeps its bytes.
  ASSERT_TRUE(capture(gif, outbox_, "0123456789ab", counter));
  EXPECT_EQ(gif, before);
}

TEST_F(BrowserCapture, RefusedImages) {
  unsigned counter = 0;
  // One byte over the limit: 5,242,881 bytes encode to 6,990,508 characters. The limit applies to
  // the decoded size, and the line itself is far below kMaxLine.
  std::string big =
      json{{"result", {{"content", {image(std::string(kMaxImage + 1, 'x'))}}}}}.dump() + "\n";
  EXPECT_EQ(capture(big, outbox_, "t", counter).error(), "browser screenshot exceeds 5 MiB");
  // Two characters are not a whole group, so the length check refuses this before the alphabet is
  // consulted.
  std::string bad =
      R"({"result":{"content":[{"type":"image","mimeType":"image/png","data":"@@"}]}})";
  EXPECT_FALSE(capture(bad, outbox_, "t", counter));
  // An existing file (or a link in its place) is never written through.
  fs::create_symlink(dir_.path() / "elsewhere", outbox_ / "browser-t-1.png");
  // With the counter at 0 the next name is "browser-t-1.png", the one the link occupies. Its
  // target does not exist, so following the link would create "elsewhere".
  std::string one = images_response(1);
  EXPECT_FALSE(capture(one, outbox_, "t", counter));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
  // None of the three refusals used up a number.
  EXPECT_EQ(counter, 0U);
}

class BrowserTest : public testing::Test {
 protected:
  // The fake's program stands in for "docker"; the limits are the same as the defaults.
  Options options() const { return Options{docker_.program(), 15'000ms, 100ms}; }

  // Returns null after a recorded failure, so callers must assert the pointer before using it.
  std::unique_ptr<Browser> start() {
    auto started =
        rt_.run([this]() -> asio::awaitable<std::expected<std::unique_ptr<Browser>, std::string>> {
          co_return co_await Browser::start(home_, outbox_, options());
        });
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  std::optional<std::string> stop(Browser& browser) {
    return rt_.run([&]() -> asio::awaitable<std::optional<std::string>> {
      co_return co_await browser.stop();
    });
  }

  // Connects to the browser, sends each request and reads one answer line per request, then
  // closes; what came back.
  std::vector<std::string> talk(const Browser& browser, const std::vector<std::string>& requests) {
    return rt_.run([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> answers;
      auto conn = co_await ipc::connect(browser.socket());
      if (!conn) {
        ADD_FAILURE() << conn.error().message();
        co_return answers;
      }
      // Kept across requests, because one read may bring the end of one answer together with the
      // start of the next.
      std::string pending;
      for (const std::string& request : requests) {
        std::string_view rest = request;
        // A write may take only part of the data, so it is repeated with the rest until nothing is
        // left.
        while (!rest.empty()) {
          auto wrote = co_await (*conn)->write(std::span<const char>(rest.data(), rest.size()));
          if (!wrote) {
            co_return answers;
          }
          rest.remove_prefix(*wrote);
        }
        std::array<char, 65536> buf{};
        while (pending.find('\n') == std::string::npos) {
          auto n = co_await (*conn)->read(buf);
          // A relay that ends early shows up as an error or a read of 0. The answers so far are
          // returned without a test failure, and the oversize cases rely on that.
          if (!n || *n == 0) {
            co_return answers;
          }
          pending.append(buf.data(), *n);
        }
        const auto feed = pending.find('\n');
        answers.push_back(pending.substr(0, feed + 1));
        pending.erase(0, feed + 1);
      }
      co_return answers;
    });
  }

  // Order matters both ways: the paths are built from `dir_`, and destruction runs in reverse, so
  // the runtime goes before the fake docker and the folder its work uses. Only the outbox is
  // created here; `home_` is left for start to deal with.
  parlox_testkit::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path outbox_ = dir_.path() / "task" / "outbox";
  parlox_testkit::FakeDocker docker_;
  parlox_testkit::ThreadedRuntime rt_;
  BrowserTest() { fs::create_directories(outbox_); }
};

TEST_F(BrowserTest, StartCreatesTheContainerWithItsArgumentsAndAPrivateSocket) {
  auto browser = start();
  ASSERT_TRUE(browser);
  const std::string name = browser->container();
  ASSERT_THAT(name, testing::MatchesRegex("vemo-browser-[0-9a-f]{32}"));
  // "vemo-browser-" is 13 characters long, so the tag is the 12 characters after it.
  const std::string tag = name.substr(13, 12);
  // start resolves the run folder before it builds the socket path, so the expectation must be
  // canonical too in case the temporary folder lies behind a link.
  EXPECT_EQ(browser->socket(), fs::canonical(home_ / "run") / ("b" + tag));
  EXPECT_EQ(mode_of(home_ / "run"), 0700U);
  EXPECT_EQ(mode_of(browser->socket()), 0600U);

  const auto created = docker_.calls("create");
  ASSERT_EQ(created.size(), 1U);
  const std::vector<std::string> expected = {"create",
                                             "--pull=never",
                                             "--init",
                                             "-i",
                                             "--name",
                                             name,
                                             "--label",
                                             "com.parlox.browser=true",
                                             "--memory",
                                             "1g",
                                             "--cpus",
                                             "2",
                                             "--pids-limit",
                                             "256",
                                             "--cap-drop=ALL",
                                             "--security-opt=no-new-privileges",
                                             "--read-only",
                                             "--tmpfs",
                                             "/tmp:rw,size=268435456,mode=1777",
                                             "--shm-size",
                                             "256m",
                                             "--workdir",
                                             "/tmp",
                                             "--env",
                                             "HOME=/tmp",
                                             "--env",
                                             "XDG_CACHE_HOME=/tmp/cache",
                                             "--add-host",
                                             "host.docker.internal:host-gateway",
                                             std::string(parlox_runtime::browser::kImage),
                                             "--isolated",
                                             "--output-dir",
                                             "/tmp",
                                             "--block-service-workers"};
  // Guards the expected list itself against a dropped entry and holds the count that the header
  // states.
  EXPECT_EQ(expected.size(), 34U);
  EXPECT_EQ(created[0], expected);
  // start spawns the attached client without waiting for it, so its call may be recorded a little
  // later. The create call needs no polling, as start waits for that command to finish.
  ASSERT_TRUE(eventually([&] { return !docker_.calls("start").empty(); }));
  EXPECT_THAT(docker_.calls("start")[0], ElementsAre("start", "-ai", name));

  EXPECT_EQ(stop(*browser), std::nullopt);  // never connected: aborted, no error
  // stop waits for the removal, so the call is already there, and it has run just once.
  EXPECT_THAT(docker_.calls("rm"), ElementsAre(ElementsAre("rm", "-f", name)));
}

TEST_F(BrowserTest, TheRelayRewritesRequestsAndSavesTheFirstFourImages) {
  // The same response answers both requests, which lets the second one meet a budget that is
  // already spent.
  docker_.set_response(images_response(6));
  auto browser = start();
  ASSERT_TRUE(browser);
  const std::string tag = browser->container().substr(13, 12);
  const std::string shot =
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"filename":"p.jpg"},"name":"browser_take_screenshot"}})"
      "\n";
  // The spaces after colons and commas would vanish if this request were serialized again, so its
  // recorded form proves that it passed untouched.
  const std::string other = R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})"
                            "\n";
  const auto answers = talk(*browser, {shot, other});
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_THAT(
      docker_.requests(),
      ElementsAre(
          R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"type":"jpeg"},"name":"browser_take_screenshot"}})",
          other.substr(0, other.size() - 1)));
  const json first = json::parse(answers[0])["result"]["content"];
  const json second = json::parse(answers[1])["result"]["content"];
  // Six images, the GIF and six notes, as in the direct test of capture.
  EXPECT_EQ(first.size(), 13U);
  EXPECT_EQ(first[7]["text"], fmt::format(kSaved, "browser-" + tag + "-1.png"));
  EXPECT_EQ(second[7]["text"], kBudget);  // the budget is per browser
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(mode_of(outbox_ / fmt::format("browser-{}-{}.png", tag, i)), 0600U);
  }
  // The runtime closing its end ends the relay without an error.
  ASSERT_TRUE(eventually([&] { return browser->relay_ended(); }));
  // stop finds the relay finished and takes its stored result, which is a success because the
  // agent closed first.
  EXPECT_EQ(stop(*browser), std::nullopt);
}

TEST_F(BrowserTest, OversizedMessagesEndTheRelay) {
  struct Case {
    const char* name;
    std::string response;  // the container's answer
    std::string request;
    std::string error;
  };
  // A 6 MiB image becomes 8,388,608 characters of base64, well under the line limit, so the image
  // limit is what ends the relay. The long request has no line feed, which shows that the size
  // alone is enough to refuse it. The errors end in ": " because the container's standard error,
  // empty here, is appended.
  const Case cases[] = {
      {"a 6 MiB image",
       json{{"result", {{"content", {image(std::string(6 * 1024 * 1024, 'x'))}}}}}.dump() + "\n",
       "{}\n", "browser screenshot exceeds 5 MiB: "},
      {"a response line over 32 MiB", std::string(kMaxLine + 1, 'y') + "\n", "{}\n",
       "browser MCP response exceeded 32 MiB: "},
      {"a request line over 32 MiB", "", std::string(kMaxLine + 1, 'z'),
       "browser MCP request exceeded 32 MiB: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before start, and a new browser is made for each case because a relay serves one
    // connection and does not recover from an error.
    docker_.set_response(c.response);
    auto browser = start();
    ASSERT_TRUE(browser);
    // The relay ends before an answer is passed on, so `talk` comes back with nothing.
    EXPECT_TRUE(talk(*browser, {c.request}).empty());
    ASSERT_TRUE(eventually([&] { return browser->relay_ended(); }));
    EXPECT_EQ(stop(*browser), c.error);
  }
}

TEST_F(BrowserTest, AContainerThatExitsFirstEndsWithItsStandardError) {
  docker_.set_start_failure("Error: No such image\n");
  auto browser = start();
  ASSERT_TRUE(browser);
  // No connection is made in this test, so only the exit of the docker client can end the relay.
  ASSERT_TRUE(eventually([&] { return browser->relay_ended(); }));
  const std::optional<std::string> failure = stop(*browser);
  ASSERT_TRUE(failure.has_value());
  // The text is joined from the exit status and the captured standard error, so the two parts are
  // checked separately.
  EXPECT_THAT(*failure, StartsWith("browser exited before MCP connected: exit status: 1: "));
  EXPECT_THAT(*failure, HasSubstr("Error: No such image"));
}

TEST_F(BrowserTest, DroppingRemovesTheSocketAndTheContainer) {
  auto browser = start();
  ASSERT_TRUE(browser);
  const fs::path socket = browser->socket();
  const std::string name = browser->container();
  // Destroyed without stop. The socket is unlinked within the destructor and can be checked right
  // away, while the container is removed by a detached coroutine and has to be polled for. The
  // relay was running, so one removal is enough.
  browser.reset();
  EXPECT_FALSE(fs::exists(socket));
  ASSERT_TRUE(eventually([&] { return docker_.calls("rm").size() == 1; }));
  EXPECT_THAT(docker_.calls("rm")[0], ElementsAre("rm", "-f", name));
}

TEST_F(BrowserTest, AFailedCreationRemovesTheSocketAndTriesTheRemovalThreeTimes) {
  docker_.set_create_failure("Unable to find image\n");
  // Calls Browser::start directly, because the fixture's helper records a failure when the start
  // does not succeed.
  auto started =
      rt_.run([this]() -> asio::awaitable<std::expected<std::unique_ptr<Browser>, std::string>> {
        co_return co_await Browser::start(home_, outbox_, options());
      });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), fmt::format("browser container creation failed; install Docker and "
                                         "pull {}: Unable to find image\n",
                                         parlox_runtime::browser::kImage));
  // The half-built Browser was destroyed before start returned, so the socket is gone without
  // polling.
  EXPECT_TRUE(fs::is_empty(home_ / "run"));
  // No relay was spawned, so the destructor removes three times, with pauses of 250 ms and 1,000
  // ms between the attempts; this takes at least 1.25 seconds.
  ASSERT_TRUE(eventually([&] { return docker_.calls("rm").size() == 3; }));
  EXPECT_TRUE(docker_.calls("start").empty());
}

TEST_F(BrowserTest, TheCommandSideCopiesBothWays) {
  // A listener standing in for the browser socket: echoes one line back in upper case.
  const fs::path path = dir_.path() / "b.sock";
  // The relay reads from to_relay[0] and writes to from_relay[1]; the test holds the other ends.
  int to_relay[2];
  int from_relay[2];
  ASSERT_EQ(::pipe(to_relay), 0);
  ASSERT_EQ(::pipe(from_relay), 0);
  auto copied = rt_.run([&]() -> asio::awaitable<std::expected<std::size_t, std::error_code>> {
    auto executor = co_await asio::this_coro::executor;
    auto listener = ipc::Listener::bind(executor, path);
    EXPECT_TRUE(listener.has_value());
    // The connection can be made before accept is called because the listening socket queues it.
    auto conn = co_await ipc::connect(path);
    auto served = co_await listener->accept();
    EXPECT_TRUE(conn && served);
    std::shared_ptr<ipc::Duplex> stream = std::move(*conn);
    std::shared_ptr<ipc::Duplex> peer = std::move(*served);
    const std::string line = "{\"id\":1}\n";
    // The pipe buffers this short line, so it can be written before the relay runs. The write end
    // stays open, so the input copy sees no end and cannot win the race.
    EXPECT_EQ(::write(to_relay[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    asio::co_spawn(
        peer->executor(),
        [peer, line]() -> asio::awaitable<void> {
          char buf[64];
          auto n = co_await peer->read(buf);
          EXPECT_EQ(std::string(buf, n.value_or(0)), line);
          (void)co_await peer->write(std::span<const char>("ok\n", 3));
          (void)co_await peer->shutdown();  // the browser side ends: so does the relay
        },
        asio::detached);
    // The relay must run on the stream's own executor, so it is spawned there and its result
    // awaited from here.
    co_return co_await asio::co_spawn(stream->executor(), relay(stream, to_relay[0], from_relay[1]),
                                      asio::use_awaitable);
  });
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 3U);  // the copy that ended: socket to output
  char buf[8] = {};
  // The relay writes its output before it counts the bytes, so all three are in the pipe by now
  // and this blocking read returns at once.
  EXPECT_EQ(::read(from_relay[0], buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "ok\n");
  // The relay worked on duplicates, so all four original descriptors are still open and belong to
  // the test.
  for (int fd : {to_relay[0], to_relay[1], from_relay[0], from_relay[1]}) {
    ::close(fd);
  }
}

}  // namespace
}  // namespace parlox_client::browser
