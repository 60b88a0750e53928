// Message parts made ready for a prompt: text and data as text, a received file as the local
// copy the run saved (or, when it was not saved, a line saying so), and the views the prompt
// builders take. Also the small collectors the attempt uses over a message's parts.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/message.hpp"
#include "runtime/prompt.hpp"
#include "runtime/template.hpp"

namespace parlox_client::tasks {

// Attachment identifier text -> the local path where the run saved that file (the same alias
// as the task files' own).
using SavedFiles = std::map<std::string, std::filesystem::path>;

struct RenderedText {
  std::string text;
  friend bool operator==(const RenderedText&, const RenderedText&) = default;
};
struct RenderedData {
  std::string text;  // canonical JSON; empty when the data cannot be canonicalised
  friend bool operator==(const RenderedData&, const RenderedData&) = default;
};
struct RenderedFile {
  std::string name;
  std::string mime;
  std::string path;
  std::optional<bool> viewable;  // absent unless the mime type begins with "image/"
  friend bool operator==(const RenderedFile&, const RenderedFile&) = default;
};
using Rendered = std::variant<RenderedText, RenderedData, RenderedFile>;

// One element per part, in order. A file part found in `saved` becomes a file (an image is
// viewable unless the template cannot view images); one not found becomes the text
// "[附件 {name}（{mime}，{size} 字节）没有取到]". Never fails.
std::vector<Rendered> render(const std::vector<parlox_proto::message::Part>& parts,
                             const SavedFiles& saved,
                             const parlox_runtime::template_::ImageInput& images);

// Views into `rendered` for the prompt builders; `rendered` must outlive them.
std::vector<parlox_runtime::prompt::Part> prompt_parts(const std::vector<Rendered>& rendered);

// Copies of the file parts, in order.
std::vector<parlox_proto::message::FilePart> file_parts(
    const std::vector<parlox_proto::message::Part>& parts);

// The texts of the text parts, in order; other parts are skipped.
std::vector<const std::string*> text_refs(const std::vector<parlox_proto::message::Part>& parts);
std::vector<std::string_view> text_views(const std::vector<parlox_proto::message::Part>& parts);

}  // namespace parlox_client::tasks
