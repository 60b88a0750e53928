/*
 * Checks the path from message parts to prompt parts, and the collectors, on small messages built
 * in memory. The first test renders one message under three image settings and then feeds the
 * result to prompt_parts, so both steps are covered together. The second mixes texts and files to
 * show that order is kept and other kinds are dropped. No file is opened; the saved paths are
 * plain values.
 */
#include "client/tasks/render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/json.hpp"

namespace parlox_client::tasks {
namespace {

namespace message = parlox_proto::message;
namespace json = parlox_proto::json;
using parlox_runtime::template_::ImageInput;
using testing::ElementsAre;

message::Part file(std::string id, std::string name, std::string mime, std::uint64_t size) {
  message::FilePart f;
  // The parse result is dereferenced unchecked, so `id` must be a valid attachment identifier, as
  // the constants below are.
  f.att_id = *parlox_proto::id::Id::parse(parlox_proto::id::Kind::kAtt, id);
  f.name = std::move(name);
  f.mime = std::move(mime);
  f.size = size;
  return message::Part{f, std::nullopt};
}

constexpr const char* kPng = "att_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kPdf = "att_01HZZZZZZZZZZZZZZZZZZZZZZ2";
// Left out of `saved` in the test below, which makes its part render as the line for a file not
// fetched.
constexpr const char* kLost = "att_01HZZZZZZZZZZZZZZZZZZZZZZ3";

TEST(Render, EachPartKindBecomesWhatThePromptShows) {
  std::vector<message::Part> parts{
      message::Part{message::TextContent{"hello", std::nullopt}, std::nullopt},
      message::Part{message::DataContent{*json::parse(R"({"b":1,"a":[true]})"), std::nullopt},
                    std::nullopt},
      file(kPng, "shot.png", "image/png", 10),
      file(kPdf, "doc.pdf", "application/pdf", 20),
      file(kLost, "gone.txt", "text/plain", 30),
  };
  const SavedFiles saved{{kPng, "/in/shot.png"}, {kPdf, "/in/doc.pdf"}};
  // Only the image setting varies, and only the PNG's flag should follow it: true, true, then
  // false.
  struct Case {
    const char* name;
    ImageInput::Kind images;
    std::optional<bool> png_viewable;
  } cases[] = {
      {"reads from path", ImageInput::Kind::kReadFromPath, true},
      {"as argument", ImageInput::Kind::kArgument, true},
      {"cannot view images", ImageInput::Kind::kNotSupported, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "-i" is the same in each case, so a difference in the result can come from the kind
    // alone.
    auto rendered = render(parts, saved, ImageInput{c.images, "-i"});
    EXPECT_THAT(
        rendered,
        ElementsAre(
            Rendered(RenderedText{"hello"}), Rendered(RenderedData{R"({"a":[true],"b":1})"}),
            Rendered(RenderedFile{"shot.png", "image/png", "/in/shot.png", c.png_viewable}),
            Rendered(RenderedFile{"doc.pdf", "application/pdf", "/in/doc.pdf", std::nullopt}),
            Rendered(RenderedText{"[附件 gone.txt（text/plain，30 字节）没有取到]"})));
    // `rendered` is still in scope here, as the views need.
    auto views = prompt_parts(rendered);
    // An assertion that stops the test, because the indexing below would be out of range on a
    // shorter list.
    ASSERT_EQ(views.size(), 5u);
    const auto& shot = std::get<parlox_runtime::prompt::FilePart>(views[2]);
    EXPECT_EQ(shot.path, "/in/shot.png");
    EXPECT_EQ(shot.viewable, c.png_viewable);
    EXPECT_EQ(std::get<parlox_runtime::prompt::TextPart>(views[0]).text, "hello");
  }
}

TEST(Render, CollectorsKeepOrderAndSkipOtherKinds) {
  std::vector<message::Part> parts{
      message::Part{message::TextContent{"one", std::nullopt}, std::nullopt},
      file(kPng, "shot.png", "image/png", 10),
      message::Part{message::TextContent{"two", std::nullopt}, std::nullopt},
      file(kPdf, "doc.pdf", "application/pdf", 20),
  };
  EXPECT_THAT(text_views(parts), ElementsAre("one", "two"));
  ASSERT_EQ(text_refs(parts).size(), 2u);
  // Compares addresses, not text: the second entry must be the very string held in parts[2], the
  // file at index 1 having been skipped.
  EXPECT_EQ(text_refs(parts)[1], &std::get<message::TextContent>(parts[2].content).text);
  auto files = file_parts(parts);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "shot.png");
  EXPECT_EQ(files[1].name, "doc.pdf");
  EXPECT_TRUE(text_views({}).empty());
  EXPECT_TRUE(file_parts({}).empty());
}

}  // namespace
}  // namespace parlox_client::tasks
