// Attachments in the tools: uploading the files a sending tool names and appending their file
// parts, and downloading a received attachment, verified by its signed size and digest, into
// the home's downloads directory. Files are read and written on the tools' blocking thread.
#include <fmt/format.h>
#include <fmt/std.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "client/async/blocking.hpp"
#include "client/link/attachment_transfer.hpp"
#include "client/state/attachments.hpp"
#include "client/tools/arguments.hpp"
#include "client/tools/members.hpp"
#include "client/tools/tools.hpp"

namespace parlox_client::tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using json::Value;

namespace {

constexpr std::string_view kNoSuchAttachment =
    "no received message with that id carries that attachment";
// A bound on the names tried for one download: far beyond any real use, it only keeps a
// directory that keeps refusing from holding the call forever.
constexpr int kMostCopies = 100'000;

ToolError refused(const attachments::Refusal& refusal) {
  switch (refusal.kind) {
    case attachments::Refusal::Kind::kLimit:
      return ToolError("attachment_limit", refusal.message);
    case attachments::Refusal::Kind::kCredential:
      return ToolError("credential_detected", refusal.message);
    case attachments::Refusal::Kind::kUnreadable:
      break;
  }
  return ToolError("invalid_arguments", refusal.message);
}

// The digest a hex text names; nothing for any other text.
std::optional<attachments::Digest> digest_of(std::string_view hex) {
  attachments::Digest out{};
  if (hex.size() != out.size() * 2) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char* first = hex.data() + 2 * i;
    const auto [end, ec] = std::from_chars(first, first + 2, out[i], 16);
    if (ec != std::errc() || end != first + 2) {
      return std::nullopt;
    }
  }
  return out;
}

// The download directory of a message: `downloads` in the home, then the message id with
// everything but ASCII letters, digits and '_' removed, so no id can leave that directory.
fs::path downloads_of(const fs::path& home, std::string_view message_id) {
  std::string name;
  for (char c : message_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      name += c;
    }
  }
  return home / "downloads" / name;
}

// Writes `bytes` under the safe form of `name` in `dir`, or "{n}-{name}" with the first free
// counter. Each name is created exclusively, so two downloads at once never share a file.
std::expected<fs::path, std::error_code> save(const fs::path& dir, std::string_view name,
                                              std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  for (const fs::path& level : {dir.parent_path(), dir}) {
    fs::permissions(level, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
      return std::unexpected(ec);
    }
  }
  const std::string safe = attachments::safe_name(name);
  for (int n = 0; n < kMostCopies; ++n) {
    const fs::path path = dir / (n == 0 ? safe : fmt::format("{}-{}", n, safe));
    auto written = attachments::write_private(path, bytes);
    if (written) {
      return path;
    }
    if (written.error() != std::errc::file_exists) {
      return std::unexpected(written.error());
    }
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// The file part of `envelope` that names `att_id`, or nullptr.
const Value* file_part(const Value& envelope, std::string_view att_id) {
  const Value* body = envelope.get("body");
  const Value* parts = body != nullptr ? body->get("parts") : nullptr;
  if (parts == nullptr || parts->if_array() == nullptr) {
    return nullptr;
  }
  for (const Value& part : *parts->if_array()) {
    if (text_member(part, "kind") == "file" && text_member(part, "att_id") == att_id) {
      return &part;
    }
  }
  return nullptr;
}

}  // namespace

asio::awaitable<std::expected<void, ToolError>> Tools::attach(const Value& arguments,
                                                              Value& body) const {
  const Value* files = arguments.get("files");
  if (files == nullptr || files->is_null()) {
    co_return std::expected<void, ToolError>();
  }
  std::vector<std::string> paths;
  const json::Array* list = files->if_array();
  if (list == nullptr) {
    co_return std::unexpected(ToolError("invalid_arguments", "files must be a list of paths"));
  }
  for (const Value& item : *list) {
    if (item.if_string() == nullptr) {
      co_return std::unexpected(ToolError("invalid_arguments", "files must be a list of paths"));
    }
    paths.push_back(*item.if_string());
  }
  if (paths.empty()) {
    co_return std::expected<void, ToolError>();
  }
  std::optional<fs::path> user_home;
  if (const char* h = std::getenv("HOME"); h != nullptr) {
    user_home = fs::path(h);
  }
  auto read = co_await pool_->run([paths = std::move(paths), home = parts_.home, user_home] {
    return attachments::read_for_sending(paths, home, user_home);
  });
  if (!read) {
    co_return std::unexpected(refused(read.error()));
  }
  const attachments::Shelf shelf(parts_.home, parts_.agent);
  for (attachments::Outgoing& file : *read) {
    // The reply is checked against what was sent; the bytes stay on the shelf either way.
    co_await pool_->run([shelf, bytes = file.bytes] { shelf.keep(bytes); });
    auto reply = co_await parts_.node.upload(parts_.identity, file.mime, file.bytes);
    if (!reply) {
      co_return std::unexpected(ToolError::from(reply.error()));
    }
    auto part = attachments::stored_part(*reply, file.name, file.mime, file.bytes);
    if (!part) {
      co_return std::unexpected(ToolError::from(part.error()));
    }
    if (json::Object* object = body.if_object()) {
      for (json::Member& m : *object) {
        if (m.key == "parts" && m.value.if_array() != nullptr) {
          m.value.if_array()->push_back(std::move(*part));
        }
      }
    }
  }
  co_return std::expected<void, ToolError>();
}

asio::awaitable<Outcome> Tools::call_get_attachment(const Value& arguments) const {
  auto message_id = required(arguments, "message_id");
  if (!message_id) {
    co_return std::unexpected(message_id.error());
  }
  auto att_id = required(arguments, "att_id");
  if (!att_id) {
    co_return std::unexpected(att_id.error());
  }
  auto entry = co_await parts_.mailbox->entry(parts_.agent, std::string(*message_id));
  if (!entry) {
    co_return std::unexpected(ToolError::from(entry.error()));
  }
  const Value* part = nullptr;
  if (*entry && (*entry)->row.direction == "in") {
    part = file_part((*entry)->envelope(), *att_id);
  }
  if (part == nullptr) {
    co_return std::unexpected(ToolError("unknown_attachment", std::string(kNoSuchAttachment)));
  }
  const std::string name(text_member(*part, "name").value_or(""));
  const std::string mime(text_member(*part, "mime").value_or(""));
  const std::string sha(text_member(*part, "sha256").value_or(""));
  const Value size = member_or_null(*part, "size");
  const double* size_number = size.if_number();
  const std::optional<attachments::Digest> digest = digest_of(sha);
  const std::optional<std::uint64_t> bytes_expected =
      size_number != nullptr && *size_number >= 0
          ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*size_number))
          : std::nullopt;

  const attachments::Shelf shelf(parts_.home, parts_.agent);
  std::optional<std::string> bytes;
  if (digest && bytes_expected) {
    bytes =
        co_await pool_->run([shelf, d = *digest, s = *bytes_expected] { return shelf.find(d, s); });
  }
  if (!bytes) {
    auto downloaded =
        co_await parts_.node.download(parts_.identity, connection::encode_path_segment(*att_id));
    if (!downloaded) {
      co_return std::unexpected(ToolError::from(downloaded.error()));
    }
    // A part without a readable size or digest can match no bytes.
    const auto checked = attachments::check_download(
        *att_id, *downloaded, digest.value_or(attachments::Digest{}),
        bytes_expected.value_or(std::numeric_limits<std::uint64_t>::max()));
    if (!checked) {
      co_return std::unexpected(ToolError::from(checked.error()));
    }
    bytes = std::move(*downloaded);
    co_await pool_->run([shelf, kept = *bytes] { shelf.keep(kept); });
  }
  const fs::path dir = downloads_of(parts_.home, *message_id);
  auto saved = co_await pool_->run(
      [dir, name, content = std::move(*bytes)] { return save(dir, name, content); });
  if (!saved) {
    co_return std::unexpected(
        ToolError("invalid_arguments",
                  fmt::format("cannot save an attachment: {}", saved.error().message())));
  }
  co_return Value(json::Object{{"mime", Value(mime)},
                               {"name", Value(name)},
                               {"notice", Value(kPeerNotice)},
                               {"path", Value(saved->string())},
                               {"size", size}});
}

}  // namespace parlox_client::tools
