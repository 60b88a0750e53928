/*
 * Ties an attachment's bytes to what was promised about them by hashing the bytes in hand. A
 * download is held against the caller's digest and size; an upload is held against the node's
 * reply, and the file part is built once that reply matches. Neither function keeps state.
 */
#include "client/link/attachment_transfer.hpp"

#include <fmt/format.h>

namespace parlox_client::attachments {

using error::Error;
using parlox_proto::json::Value;

namespace {

std::string hex_digest(std::string_view bytes) {
  const Digest d = sha256(bytes);
  return hex({reinterpret_cast<const char*>(d.data()), d.size()});
}

}  // namespace

std::expected<void, Error> check_download(std::string_view att_id, std::string_view bytes,
                                          const Digest& digest, std::uint64_t size) {
  // The length is compared first, so bytes of the wrong length are refused without being hashed.
  if (bytes.size() != size || sha256(bytes) != digest) {
    return std::unexpected(Error::invalid(
        fmt::format("attachment {} does not match the size and sha256 its sender signed", att_id)));
  }
  return {};
}

std::expected<Value, Error> stored_part(const Value& reply, std::string_view name,
                                        std::string_view mime, std::string_view bytes) {
  const std::string digest = hex_digest(bytes);
  const Value* id = reply.get("att_id");
  const Value* sha = reply.get("sha256");
  const Value* size = reply.get("size");
  // Each pointer is tested before it is followed, so a missing or wrongly typed member ends the
  // chain as a mismatch.
  const bool stored =
      id != nullptr && id->if_string() != nullptr && !id->if_string()->empty() && sha != nullptr &&
      sha->if_string() != nullptr && *sha->if_string() == digest && size != nullptr &&
      size->if_number() != nullptr && *size->if_number() == static_cast<double>(bytes.size());
  if (!stored) {
    return std::unexpected(Error::network("the node did not store the attachment as it was sent"));
  }
  // The id is the one value taken from the reply; name, type, digest and size come from this side.
  return Value(parlox_proto::json::Object{{"att_id", *id->if_string()},
                                          {"kind", "file"},
                                          {"mime", std::string(mime)},
                                          {"name", std::string(name)},
                                          {"sha256", digest},
                                          {"size", static_cast<std::uint64_t>(bytes.size())}});
}

}  // namespace parlox_client::attachments
