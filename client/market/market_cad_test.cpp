/*
 * Tests the CAD conversion from its small parts up to whole runs: reading the model's answer,
 * checking the drawing, making the order folder, listing the container arguments, inspecting the
 * image, dropping a container guard, then convert itself. Docker is replaced by a FakeDocker
 * program whose path goes into Docker::program and whose recorded calls the tests compare. Whole
 * conversions share a Harness, which holds the job and the drawing and notes what its download and
 * upload callbacks receive. A removal starts when a guard goes and ends later, so a test drains
 * its Cleanup inside the coroutine before it reads the recorded rm calls.
 */
#include "client/market/market_cad.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "client/async/race.hpp"
#include "client/state/attachments.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_docker.hpp"

namespace parlox_client::market_cad {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using parlox_testkit::FakeDocker;
using parlox_testkit::TempDir;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::UnorderedElementsAre;

// A well-formed image id: 7 characters of prefix and 64 more, 71 in all. The image tests break it
// by one character or by its prefix.
const std::string kId = "sha256:" + std::string(64, 'a');

// Gives the digest in the lower-case form that matches compares with. The cast is there because
// the digest is an array of unsigned bytes while hex reads characters.
std::string hex_sha(std::string_view bytes) {
  const auto d = attachments::sha256(bytes);
  return attachments::hex({reinterpret_cast<const char*>(d.data()), d.size()});
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with real content fails instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CadParameters, ParsesTheModelsAnswer) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<Parameters> want;  // nullopt: `error` expected
    std::string_view error;
  };
  // The limits are inclusive: height 0.1 to 500 and hole 0.1 to 1000 pass, while 0.05, 500.01,
  // 0.01 and 1000.5 are out of range. An answer of the wrong shape gets the other text, be it a
  // code fence, trailing words, an unknown member or a number given as text. The hole may be
  // missing from an object, but the array form needs both elements.
  const Case cases[] = {
      {"null hole with blanks",
       "  \n{\"height_mm\":12,\"hole_diameter_mm\":null}\n\t ",
       Parameters{12, std::nullopt},
       {}},
      {"missing hole", R"({"height_mm":12})", Parameters{12, std::nullopt}, {}},
      {"both at the top",
       R"({"height_mm":500,"hole_diameter_mm":1000})",
       Parameters{500, 1000},
       {}},
      {"both at the bottom",
       R"({"height_mm":0.1,"hole_diameter_mm":0.1})",
       Parameters{0.1, 0.1},
       {}},
      {"array form", "[3.5, 8]", Parameters{3.5, 8}, {}},
      {"array with null", "[3.5,null]", Parameters{3.5, std::nullopt}, {}},
      {"too thin", R"({"height_mm":0.05})", std::nullopt, kOutOfRange},
      {"too thick", R"({"height_mm":500.01})", std::nullopt, kOutOfRange},
      {"hole too wide", R"({"height_mm":12,"hole_diameter_mm":1000.5})", std::nullopt, kOutOfRange},
      {"hole too small", R"({"height_mm":12,"hole_diameter_mm":0.01})", std::nullopt, kOutOfRange},
      {"clarification", R"({"error":"need clarification"})", std::nullopt, kIncomplete},
      {"unknown member", R"({"height_mm":12,"note":1})", std::nullopt, kIncomplete},
      {"code fence", "```json\n{\"height_mm\":12}\n```", std::nullopt, kIncomplete},
      {"text after", R"({"height_mm":12} ok)", std::nullopt, kIncomplete},
      {"height as text", R"({"height_mm":"12"})", std::nullopt, kIncomplete},
      {"no height", R"({"hole_diameter_mm":5})", std::nullopt, kIncomplete},
      {"short array", "[12]", std::nullopt, kIncomplete},
      {"empty", "", std::nullopt, kIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parameters::parse(c.text);
    if (c.want) {
      // Stops here on a refusal, since reading the value of a failed result is undefined
      // behaviour.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
      // Both refusals carry the same kind, so the text alone tells an incomplete answer from one
      // out of range.
      EXPECT_EQ(got.error().kind(), error::Error::Kind::kInvalid);
    }
  }
}

TEST(CadParameters, WritesShortestNumbersInFieldOrder) {
  EXPECT_EQ((Parameters{12, std::nullopt}.to_json()),
            R"({"height_mm":12,"hole_diameter_mm":null})");
  EXPECT_EQ((Parameters{0.1, 1000}.to_json()), R"({"height_mm":0.1,"hole_diameter_mm":1000})");
  // One third has no finite decimal form, so this pair comes back equal only if enough digits are
  // written to restore the same double. The text is read by parse, which ties the writer to the
  // reader.
  const Parameters odd{1.0 / 3, 2.5};
  EXPECT_EQ(Parameters::parse(odd.to_json()), odd);
}

TEST(CadMatches, ComparesSizeAndLowerCaseDigest) {
  // Exactly 2,097,152 bytes, the largest drawing the conversion takes, so the limit itself is
  // shown to be allowed.
  const std::string at_limit(kMaxDrawing, 'x');
  const std::string digest = hex_sha(at_limit);
  std::string upper = digest;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  // A digest made of decimal digits alone would not change in upper case, and the upper-case row
  // below would then test nothing.
  ASSERT_NE(upper, digest);
  struct Case {
    const char* name;
    json input_file;
    bool want;
  };
  // The size must be a JSON integer equal to the byte count. 2097152.0 has the right value but is
  // a float, and "2097152" is text, so both are refused. A missing digest or an array in place of
  // the object gives false rather than an exception.
  const Case cases[] = {
      {"exact", {{"size", kMaxDrawing}, {"sha256", digest}}, true},
      {"upper-case digest", {{"size", kMaxDrawing}, {"sha256", upper}}, false},
      {"other size", {{"size", kMaxDrawing + 1}, {"sha256", digest}}, false},
      {"negative size", {{"size", -1}, {"sha256", digest}}, false},
      {"size as float", {{"size", 2097152.0}, {"sha256", digest}}, false},
      {"size as text", {{"size", "2097152"}, {"sha256", digest}}, false},
      {"no digest", {{"size", kMaxDrawing}}, false},
      {"not an object", json::array(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(c.input_file, at_limit), c.want);
  }
}

TEST(CadWorkspace, CreatesEachLevelAndRefusesReuseAndLinks) {
  TempDir home;
  auto made = workspace(home.path(), "agenthex", "ord1", "exe1");
  ASSERT_TRUE(made.has_value()) << made.error();
  // The temporary folder may itself be reached through a link, so the expected path is made
  // canonical like the returned one.
  EXPECT_EQ(*made, fs::canonical(home.path()) / "market-orders" / "agenthex" / "ord1" / "exe1");
  EXPECT_TRUE(fs::is_directory(*made));

  // The last level is new for every execution; an existing one is left as it was.
  home.write("market-orders/agenthex/ord1/exe1/keep.txt", "kept");
  auto again = workspace(home.path(), "agenthex", "ord1", "exe1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "order workspace exists or cannot be created");
  EXPECT_EQ(read(*made / "keep.txt"), "kept");

  // Another execution of the same order is fine.
  EXPECT_TRUE(workspace(home.path(), "agenthex", "ord1", "exe2").has_value());
}

// The levels above an execution are closed to other users (one left open before included); the
// execution's own folder is the container's, so its mode is set later, for the run.
TEST(CadWorkspace, LevelsAboveTheExecutionAreTheDaemonsAlone) {
  TempDir home;
  fs::create_directory(home.path() / "market-orders");
  // Opens the first level to everybody beforehand, to show that an existing level is closed again
  // and not just accepted.
  fs::permissions(home.path() / "market-orders", fs::perms::all);
  auto made = workspace(home.path(), "agenthex", "ord1", "exe1");
  ASSERT_TRUE(made.has_value()) << made.error();
  for (const char* level :
       {"market-orders", "market-orders/agenthex", "market-orders/agenthex/ord1"}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(fs::status(home.path() / level).permissions(), fs::perms::owner_all);
  }
}

// Puts the link at one level per round. For level 2 the folders market-orders and
// market-orders/agent are real and the link stands at market-orders/agent/ord.
TEST(CadWorkspace, RefusesALinkAtAnyLevel) {
  for (int level = 0; level < 3; ++level) {
    SCOPED_TRACE(level);
    TempDir home;
    TempDir elsewhere;
    const fs::path levels[] = {"market-orders", "market-orders/agent", "market-orders/agent/ord"};
    for (int i = 0; i < level; ++i) {
      fs::create_directory(home.path() / levels[i]);
    }
    // The link leads to a real, writable folder, so code that merely created what is missing would
    // follow it and succeed.
    fs::create_directory_symlink(elsewhere.path(), home.path() / levels[level]);
    auto got = workspace(home.path(), "agent", "ord", "exe");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "order workspace must not be a symbolic link");
    // The refusal must come before anything is created beyond the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
}

// A plain file where a level should be is refused with the same text as a link, so that text does
// not prove a link was found.
TEST(CadWorkspace, AFileInTheWayCannotBeUsed) {
  TempDir home;
  home.write("market-orders", "not a directory");
  auto got = workspace(home.path(), "agent", "ord", "exe");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "order workspace must not be a symbolic link");
}

// Order matters to docker: whatever follows the image is taken as the command to run inside, so
// all options stand before it. The image is given by the inspected id and not by its tag, because
// a tag can be moved to another image between inspection and run.
TEST(CadRun, HasTheTwentyFourArgumentsInOrder) {
  EXPECT_THAT(run_arguments("vemo-cad-N", "/h/market-orders/a/o/e", kId),
              ElementsAreArray(
                  std::vector<std::string>{"run",
                                           "--rm",
                                           "--name",
                                           "vemo-cad-N",
                                           "--network",
                                           "none",
                                           "--read-only",
                                           "--cap-drop",
                                           "ALL",
                                           "--security-opt",
                                           "no-new-privileges",
                                           "--memory",
                                           "1g",
                                           "--cpus",
                                           "2",
                                           "--pids-limit",
                                           "64",
                                           "--user",
                                           "65534:65534",
                                           "--tmpfs",
                                           "/tmp:rw,nosuid,noexec,size=128m",
                                           "--mount",
                                           "type=bind,source=/h/market-orders/a/o/e,target=/work",
                                           kId}));
}

TEST(CadImage, CountsOnlyAWellFormedIdFromASuccessfulInspection) {
  FakeDocker docker;
  // The lambda holds its own copy of the settings, and image_id takes them by value, so the
  // coroutine does not depend on the caller's temporary.
  const auto inspect = [&](Docker d) {
    return parlox_testkit::run_async([d] { return image_id(d); });
  };
  EXPECT_EQ(inspect(Docker{docker.program()}), std::nullopt);  // not installed: exit 1

  // White space around the printed id is trimmed before its form is checked.
  docker.set_image("  " + kId + "  ");
  EXPECT_EQ(inspect(Docker{docker.program()}), kId);
  EXPECT_THAT(docker.calls("image").at(0),
              ElementsAre("image", "inspect", "--format", "{{.Id}}", "vemo-cadquery:2.8.0-v1"));

  // One character too many, 72 instead of 71.
  docker.set_image(kId + "0");
  EXPECT_EQ(inspect(Docker{docker.program()}), std::nullopt);
  // The right length with the wrong prefix.
  docker.set_image("sha512:" + std::string(64, 'a'));
  EXPECT_EQ(inspect(Docker{docker.program()}), std::nullopt);

  // The id is valid again, so the hang is what makes the next inspection give nothing.
  docker.set_image(kId);
  docker.set_image_hang();
  Docker slow{docker.program()};
  slow.image_limit = std::chrono::milliseconds(200);
  EXPECT_EQ(inspect(slow), std::nullopt);

  // A program that cannot be started counts as no image, the same as a failed inspection.
  EXPECT_EQ(inspect(Docker{(docker.program() + "-missing")}), std::nullopt);
}

TEST(CadContainer, DroppingStartsARemovalThatDrainWaitsFor) {
  FakeDocker docker;
  Cleanup cleanup;
  parlox_testkit::run_async(
      [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        {
          Container a("vemo-cad-A", ex, docker.program(), cleanup);
          // Both objects are destroyed at the closing brace, and the one moved from must not start
          // a removal of its own.
          Container moved(std::move(a));  // one removal, not two
        }
        {
          Container b("vemo-cad-B", ex, docker.program(), cleanup);
        }
        // Drained inside the coroutine because the removals run on this executor and need it to be
        // still at work.
        co_await cleanup.drain();
        EXPECT_EQ(cleanup.pending(), 0u);
      },
      2);
  // The two removals run side by side, in either order.
  EXPECT_THAT(docker.calls("rm"), UnorderedElementsAre(ElementsAre("rm", "-f", "vemo-cad-A"),
                                                       ElementsAre("rm", "-f", "vemo-cad-B")));
}

// A conversion against the fake docker, a scripted download and a recording upload.
struct Harness {
  // The size and digest in the job are taken from the drawing. That works although the drawing is
  // declared further down, because member initializers run before this body. A test that changes
  // the drawing later must update both fields itself or expect a mismatch.
  Harness() {
    docker_.set_image(kId);
    docker_.set_run(FakeDocker::Run::kResults);
    job_ = {{"order_id", "ord1"},
            {"id", "exe1"},
            {"lease", "lease1"},
            {"input_file",
             {{"att_id", "att_01"}, {"size", drawing_.size()}, {"sha256", hex_sha(drawing_)}}}};
  }

  // Runs one conversion with the current job and settings, under the harness's own folder when no
  // home is given. It returns after the removals are done, so the caller can read the docker calls
  // at once.
  std::expected<Converted, error::Error> run(fs::path home = {}) {
    if (home.empty()) {
      home = home_.path();
    }
    Io io;
    io.download = [this](std::string order, std::string att, std::string run,
                         std::string lease) -> Async<std::string> {
      downloads_.push_back({order, att, run, lease});
      co_return drawing_;
    };
    io.upload = [this](std::string name, std::string mime, std::string bytes) -> Async<json> {
      uploads_.push_back(name);
      // Size and digest are computed from the bytes received, so the part describes what was
      // really handed over.
      co_return json{{"kind", "file"}, {"att_id", "att_" + name}, {"name", name},
                     {"mime", mime},   {"size", bytes.size()},    {"sha256", hex_sha(bytes)}};
    };
    Docker d{docker_.program()};
    d.run_limit = run_limit_;
    auto out = parlox_testkit::run_async(
        [&]() -> Async<Converted> {
          auto got =
              co_await convert(home, "agent@node.test", io, job_, Parameters{12, 6}, d, cleanup_);
          // The result is held back until the removals finish. Without this wait the coroutine
          // could end first and the rm calls might not be recorded yet.
          co_await cleanup_.drain();
          co_return got;
        },
        2);
    return out;
  }

  // The agent's level is named by the SHA-256 of its address, so the address itself never appears
  // in the path.
  fs::path order_dir(const fs::path& home) const {
    return home / "market-orders" / hex_sha("agent@node.test") / "ord1" / "exe1";
  }

  // The assertion leaves this helper but not the calling test, which goes on with its later
  // checks.
  void expect_error(const std::expected<Converted, error::Error>& got, std::string_view text) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), text);
  }

  TempDir home_;
  FakeDocker docker_;
  Cleanup cleanup_;
  std::string drawing_ = "0\nSECTION\n2\nENTITIES\n0\nEOF\n";
  json job_;
  std::chrono::steady_clock::duration run_limit_ = std::chrono::seconds(80);
  std::vector<std::vector<std::string>> downloads_;
  std::vector<std::string> uploads_;
};

// Joins the fixture and the harness so that tests use its members directly, with a new home, fake
// docker and cleanup for each test.
class CadConvert : public testing::Test, public Harness {};

TEST_F(CadConvert, RunsTheImageOnceAndUploadsTheFourResults) {
  auto got = run();
  ASSERT_TRUE(got.has_value()) << got.error();
  // The run passed to the download is the job's id, which also names the last folder level.
  EXPECT_THAT(downloads_, ElementsAre(ElementsAre("ord1", "att_01", "exe1", "lease1")));
  EXPECT_THAT(uploads_, ElementsAre("model.step", "model.stl", "preview.svg", "model.json"));
  ASSERT_EQ(got->artifacts.size(), 4u);
  EXPECT_EQ(got->artifacts[2]["mime"], "image/svg+xml");
  EXPECT_EQ(got->artifacts[0]["mime"], "application/step");
  EXPECT_EQ(got->manifest, json({{"volume_mm3", 120}}));

  // The container is given the canonical path, and the arguments below are compared as text, so
  // this path needs the same form.
  const fs::path dir = fs::canonical(order_dir(home_.path()));
  EXPECT_EQ(read(dir / "input.dxf"), drawing_);
  EXPECT_EQ(read(dir / "parameters.json"), R"({"height_mm":12,"hole_diameter_mm":6})");
  // The container runs as user 65534, who does not own this folder, so it must be open for the
  // results to be written. The levels above stay closed to other users.
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::all);

  const auto runs = docker_.calls("run");
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 24u);
  // The element after --name in the argument list.
  const std::string& name = runs[0][3];
  EXPECT_TRUE(name.starts_with("vemo-cad-") && name.size() == 9 + 26) << name;
  EXPECT_EQ(runs[0], run_arguments(name, dir, kId));
  // The guard starts a removal after a successful run too, although the run itself has --rm.
  EXPECT_THAT(docker_.calls("rm"), ElementsAre(ElementsAre("rm", "-f", name)));
}

TEST_F(CadConvert, FailsWithTheTextOfTheFirstFailingStep) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::string_view error;
    bool downloaded;
  };
  // The rows follow the order of the steps, and the downloaded flag tells on which side of the
  // fetch each one stops. The scope check is stricter than that of market_download: "ord_1" and a
  // lease of 100 characters are refused here, though the download would accept both.
  const Case cases[] = {
      {"no image", [](Harness& t) { t.docker_.set_image("nope"); }, kNoImage, false},
      {"bad order id", [](Harness& t) { t.job_["order_id"] = "ord_1"; }, "invalid CAD order scope",
       false},
      {"long lease", [](Harness& t) { t.job_["lease"] = std::string(100, 'a'); },
       "invalid CAD order scope", false},
      {"no attachment", [](Harness& t) { t.job_["input_file"].erase("att_id"); }, kNoDrawing,
       false},
      {"digest mismatch", [](Harness& t) { t.job_["input_file"]["sha256"] = hex_sha("other"); },
       kDrawingMismatch, true},
      {"too large whatever announced",
       [](Harness& t) {
         // One byte over the limit, with size and digest announced correctly, so the limit alone
         // can cause the refusal.
         t.drawing_.assign(kMaxDrawing + 1, 'x');
         t.job_["input_file"]["size"] = t.drawing_.size();
         t.job_["input_file"]["sha256"] = hex_sha(t.drawing_);
       },
       kDrawingMismatch, true},
      {"no solid", [](Harness& t) { t.docker_.set_run(FakeDocker::Run::kFail); }, kNoSolid, true},
      {"empty manifest", [](Harness& t) { t.docker_.set_run(FakeDocker::Run::kEmptyJson); },
       "invalid CAD artifact", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per row keeps one row's edits, downloads and docker calls out of the next.
    Harness t;
    c.setup(t);
    t.expect_error(t.run(), c.error);
    EXPECT_EQ(t.downloads_.size(), c.downloaded ? 1u : 0u);
  }
}

// Files are uploaded one after another in delivery order, not held until all four are found. With
// the preview missing, the two before it have already gone out and model.json is not reached.
TEST_F(CadConvert, AMissingResultFailsAfterTheEarlierUploads) {
  docker_.set_run(FakeDocker::Run::kNoPreview);
  expect_error(run(), kMissingResult);
  EXPECT_THAT(uploads_, ElementsAre("model.step", "model.stl"));
  EXPECT_EQ(docker_.calls("rm").size(), 1u);
}

// Ending the docker command does not end the container it started, so a timed-out run needs the
// explicit rm -f with the same name.
TEST_F(CadConvert, ATimeOutRemovesTheContainer) {
  docker_.set_run(FakeDocker::Run::kHang);
  run_limit_ = std::chrono::milliseconds(300);
  expect_error(run(), kTimedOut);
  const auto runs = docker_.calls("run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(docker_.calls("rm"), ElementsAre(ElementsAre("rm", "-f", runs[0][3])));
  EXPECT_TRUE(uploads_.empty());
}

// The mount option is a comma-separated list, so a home such as "a,b" would cut the source path
// short and turn the rest into another option.
TEST_F(CadConvert, ACommaInTheHomeIsRefusedBeforeTheDrawingIsWritten) {
  const fs::path home = home_.path() / "a,b";
  fs::create_directory(home);
  expect_error(run(home), "unsupported workspace path");
  // The order folder is made before its path is checked, so it stays behind after the refusal.
  EXPECT_TRUE(fs::is_directory(order_dir(home)));
  EXPECT_FALSE(fs::exists(order_dir(home) / "input.dxf"));
  EXPECT_TRUE(docker_.calls("run").empty());
}

TEST_F(CadConvert, AnAbandonedConversionStillRemovesItsContainer) {
  docker_.set_run(FakeDocker::Run::kHang);
  Io io;
  io.download = [this](std::string, std::string, std::string, std::string) -> Async<std::string> {
    co_return drawing_;
  };
  io.upload = [](std::string, std::string, std::string) -> Async<json> { co_return json(); };
  parlox_testkit::run_async([&]() -> boost::asio::awaitable<void> {
    // The worker's task is dropped mid-run, as a daemon stop does: once the container runs.
    auto running = [this]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
      // Polls every 20 ms for at most 3000 rounds, about 60 seconds, which is below the default
      // run limit of 80. The hanging conversion therefore cannot win the race by timing out.
      for (int i = 0; i < 3000 && docker_.calls("run").empty(); ++i) {
        poll.expires_after(std::chrono::milliseconds(20));
        co_await poll.async_wait(boost::asio::use_awaitable);
      }
    };
    // The poller ends as soon as the run call is recorded, and the race then drops the conversion,
    // whose container guard goes with it.
    auto raced =
        co_await async::race(convert(home_.path(), "agent@node.test", io, job_, Parameters{12, {}},
                                     Docker{docker_.program()}, cleanup_),
                             running());
    EXPECT_EQ(raced.index(), 1u);
    // The cleanup belongs to the fixture and outlives the dropped conversion, so the removal it
    // started can still be awaited.
    co_await cleanup_.drain();
  });
  const auto runs = docker_.calls("run");
  // The poller also wins when its rounds run out, so this check is what proves a container was
  // started.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(docker_.calls("rm"), ElementsAre(ElementsAre("rm", "-f", runs[0][3])));
}

TEST_F(CadConvert, ADockerThatCannotStartIsReported) {
  // The inspection answers, then the program disappears before the run.
  Io io;
  io.download = [this](std::string, std::string, std::string, std::string) -> Async<std::string> {
    // The download falls between the inspection and the run, which makes it the place to take the
    // program away.
    fs::remove(docker_.program());
    co_return drawing_;
  };
  io.upload = [](std::string, std::string, std::string) -> Async<json> { co_return json(); };
  auto got = parlox_testkit::run_async([&]() -> Async<Converted> {
    auto out = co_await convert(home_.path(), "agent@node.test", io, job_, Parameters{12, {}},
                                Docker{docker_.program()}, cleanup_);
    co_await cleanup_.drain();
    co_return out;
  });
  expect_error(got, kCannotStart);
}

}  // namespace
}  // namespace parlox_client::market_cad
