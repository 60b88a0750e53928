#include "cli/setup/key_store.hpp"

#include <fmt/format.h>

#include "cli/helpers.hpp"
#include "cli/setup/config_lock.hpp"
#include "client/state/config_edit.hpp"
#include "client/state/toml_document.hpp"

namespace parlox::setup {

namespace config_edit = parlox_client::config_edit;
namespace toml_document = parlox_client::toml_document;

std::expected<void, std::string> keep_keys_in_files(const std::filesystem::path& home) {
  return under_config_lock(home, [&]() -> std::expected<void, std::string> {
    auto text = owner::read_config(home);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    // A `[keys]` spelt with blanks or a comment, a dotted `keys.store` or an inline table all
    // define the table already; a second header would make the file unreadable.
    auto doc = toml_document::Document::parse(*text);
    if (!doc) {
      return std::unexpected(fmt::format("config.toml: {}", doc.error()));
    }
    if (doc->shape("keys") != toml_document::Shape::kAbsent) {
      return {};
    }
    std::string next = std::move(*text);
    if (!next.empty() && next.back() != '\n') {
      next.push_back('\n');
    }
    next += "\n[keys]\nstore = \"file\"\n";
    auto user_home = owner::user_home();
    if (!user_home) {
      return std::unexpected(std::move(user_home.error()));
    }
    if (auto checked = config_edit::check(next, *user_home); !checked) {
      return std::unexpected(checked.error().display());
    }
    if (auto written = config_edit::write_config(home, next); !written) {
      return std::unexpected(fmt::format("写不了配置：{}", written.error().message()));
    }
    return {};
  });
}

}  // namespace parlox::setup
