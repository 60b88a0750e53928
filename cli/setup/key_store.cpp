#include "cli/setup/key_store.hpp"

#include <fmt/format.h>

#include "cli/join/config_file.hpp"
#include "client/state/toml_document.hpp"

namespace parlox::setup {

namespace toml_document = parlox_client::toml_document;

std::expected<void, std::string> keep_keys_in_files(const std::filesystem::path& home) {
  return join::edit_config(
      home, "写不了配置：",
      [](const std::string& text) -> std::expected<std::optional<std::string>, std::string> {
        // A `[keys]` spelt with blanks or a comment, a dotted `keys.store` or an inline table all
        // define the table already; a second header would make the file unreadable.
        auto doc = toml_document::Document::parse(text);
        if (!doc) {
          return std::unexpected(fmt::format("config.toml: {}", doc.error()));
        }
        if (doc->shape("keys") != toml_document::Shape::kAbsent) {
          return std::nullopt;
        }
        std::string next = text;
        if (!next.empty() && next.back() != '\n') {
          next.push_back('\n');
        }
        return next + "\n[keys]\nstore = \"file\"\n";
      });
}

}  // namespace parlox::setup
