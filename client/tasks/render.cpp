/*
 * Turns message parts into prompt parts in two steps: render makes values that own their text, and
 * prompt_parts then wraps those for the prompt builders. The split matters for lifetimes, since
 * the second step's results look into the first's. The remaining functions pick the files or the
 * texts out of the same parts; file_parts copies, while text_refs and text_views refer into the
 * message.
 */
#include "client/tasks/render.hpp"

#include <fmt/format.h>

#include "client/state/platform.hpp"
#include "proto/jcs.hpp"

namespace parlox_client::tasks {

namespace message = parlox_proto::message;
using parlox_runtime::template_::ImageInput;

namespace {

constexpr std::string_view kImagePrefix = "image/";

// Text and data are tried first, so the std::get below relies on a file being the sole kind left;
// it would throw for another.
Rendered render_one(const message::Part& part, const SavedFiles& saved, const ImageInput& images) {
  if (const auto* text = std::get_if<message::TextContent>(&part.content)) {
    return RenderedText{text->text};
  }
  if (const auto* data = std::get_if<message::DataContent>(&part.content)) {
    // Canonical form sorts object keys, so equal data gives equal prompt text: {"b":1,"a":[true]}
    // becomes {"a":[true],"b":1}.
    auto canonical = parlox_proto::jcs::canonicalize(data->data);
    return RenderedData{canonical ? std::move(*canonical) : std::string()};
  }
  const auto& file = std::get<message::FilePart>(part.content);
  auto found = saved.find(file.att_id.to_string());
  if (found == saved.end()) {
    return RenderedText{
        fmt::format("[附件 {}（{}，{} 字节）没有取到]", file.name, file.mime, file.size)};
  }
  // Three states: image/png gives true or false according to the template, while application/pdf
  // leaves it unset because the question does not arise.
  std::optional<bool> viewable;
  if (file.mime.starts_with(kImagePrefix)) {
    viewable = images.kind != ImageInput::Kind::kNotSupported;
  }
  return RenderedFile{file.name, file.mime, platform::utf8_lossy(found->second.native()), viewable};
}

}  // namespace

std::vector<Rendered> render(const std::vector<message::Part>& parts, const SavedFiles& saved,
                             const ImageInput& images) {
  std::vector<Rendered> out;
  out.reserve(parts.size());
  for (const auto& part : parts) {
    out.push_back(render_one(part, saved, images));
  }
  return out;
}

std::vector<parlox_runtime::prompt::Part> prompt_parts(const std::vector<Rendered>& rendered) {
  namespace prompt = parlox_runtime::prompt;
  std::vector<prompt::Part> out;
  out.reserve(rendered.size());
  for (const auto& r : rendered) {
    if (const auto* text = std::get_if<RenderedText>(&r)) {
      out.emplace_back(prompt::TextPart{text->text});
    } else if (const auto* data = std::get_if<RenderedData>(&r)) {
      out.emplace_back(prompt::DataPart{data->text});
    } else {
      const auto& file = std::get<RenderedFile>(r);
      out.emplace_back(prompt::FilePart{file.name, file.mime, file.path, file.viewable});
    }
  }
  return out;
}

std::vector<message::FilePart> file_parts(const std::vector<message::Part>& parts) {
  std::vector<message::FilePart> out;
  for (const auto& part : parts) {
    if (const auto* file = part.file()) {
      out.push_back(*file);
    }
  }
  return out;
}

std::vector<const std::string*> text_refs(const std::vector<message::Part>& parts) {
  std::vector<const std::string*> out;
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<message::TextContent>(&part.content)) {
      // The address of the string inside `parts`, so the vector must outlive the result and not be
      // changed meanwhile.
      out.push_back(&text->text);
    }
  }
  return out;
}

std::vector<std::string_view> text_views(const std::vector<message::Part>& parts) {
  std::vector<std::string_view> out;
  // The pointer list lasts only for this loop, but the views refer to the strings in `parts` and
  // stay valid as long as those do.
  for (const auto* text : text_refs(parts)) {
    out.emplace_back(*text);
  }
  return out;
}

}  // namespace parlox_client::tasks
