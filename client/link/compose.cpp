#include "client/link/compose.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "proto/envelope.hpp"
#include "proto/id.hpp"
#include "proto/jcs.hpp"
#include "proto/sign.hpp"

namespace parlox_client::compose {

namespace json = parlox_proto::json;
namespace id = parlox_proto::id;

namespace {

constexpr std::size_t kMaxWireBytes = 65'536;

std::expected<std::string, Error> fresh_id(id::Kind kind) {
  auto generated = id::Id::generate(kind);
  if (!generated) {
    return std::unexpected(Error::random(generated.error().message()));
  }
  return generated->to_string();
}

// Sets `key` in an object kept in ascending key order.
void put(json::Object& object, std::string key, json::Value value) {
  auto it = std::lower_bound(object.begin(), object.end(), key,
                             [](const json::Member& m, const std::string& k) { return m.key < k; });
  if (it != object.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    object.insert(it, json::Member{std::move(key), std::move(value)});
  }
}

}  // namespace

std::expected<Unsigned, Error> prepare(const std::string& from, Draft draft) {
  auto message_id = fresh_id(id::Kind::kMsg);
  if (!message_id) {
    return std::unexpected(message_id.error());
  }
  std::string thread;
  if (draft.thread) {
    thread = std::move(*draft.thread);
  } else {
    auto new_thread = fresh_id(id::Kind::kThr);
    if (!new_thread) {
      return std::unexpected(new_thread.error());
    }
    thread = std::move(*new_thread);
  }

  json::Object object;
  put(object, "v", "0.1");
  put(object, "id", *message_id);
  put(object, "from", from);
  put(object, "to", std::move(draft.to));
  put(object, "thread", thread);
  put(object, "hop", static_cast<int>(draft.hop));
  put(object, "type", std::move(draft.type));
  put(object, "body", std::move(draft.body));
  if (draft.reply_to) {
    put(object, "reply_to", std::move(*draft.reply_to));
  }
  if (draft.cause) {
    put(object, "cause", std::move(*draft.cause));
  }
  if (draft.expires_at) {
    put(object, "expires_at", draft.expires_at->to_string());
  }
  return Unsigned{std::move(*message_id), std::move(thread), json::Value(std::move(object))};
}

std::expected<std::string, Error> stored_form(const json::Value& value) {
  // The canonical writer is compact and sorts members at every level, which is the stored form.
  auto text = parlox_proto::jcs::canonicalize(value);
  if (!text) {
    return std::unexpected(Error::invalid(std::string(text.error().display())));
  }
  return std::move(*text);
}

namespace {

// `seal` with `sign_value` making the "sig" member of the re-read object.
template <typename Sign>
std::expected<std::string, Error> seal_with(const json::Value& value,
                                            parlox_proto::time::Timestamp created_at,
                                            Sign&& sign_value) {
  json::Value stamped = value;
  if (auto* object = stamped.if_object()) {
    put(*object, "created_at", created_at.to_string());
  }

  // Written out and read back strictly, so that only what the strict reader accepts is signed.
  auto written = parlox_proto::jcs::canonicalize(stamped);
  if (!written) {
    return std::unexpected(Error::invalid(
        fmt::format("the message is not valid JSON: {}", written.error().display())));
  }
  auto reread = json::parse(*written);
  if (!reread) {
    return std::unexpected(
        Error::invalid(fmt::format("the message is not valid JSON: {}", reread.error().display())));
  }

  auto signed_value = sign_value(*reread);
  if (!signed_value) {
    return std::unexpected(Error::invalid(fmt::format(
        "cannot sign the message: {}", parlox_proto::sign::error_word(signed_value.error()))));
  }

  auto canonical = parlox_proto::jcs::canonicalize(*signed_value);
  if (!canonical) {
    return std::unexpected(Error::invalid(
        fmt::format("cannot serialize the message: {}", canonical.error().display())));
  }
  if (canonical->size() > kMaxWireBytes) {
    return std::unexpected(Error::invalid("the message is larger than 64 KiB"));
  }

  auto envelope = parlox_proto::envelope::parse(*canonical);
  if (!envelope) {
    return std::unexpected(Error::invalid(envelope.error().display()));
  }
  return std::move(*canonical);
}

}  // namespace

std::expected<std::string, Error> seal(const json::Value& value,
                                       const parlox_proto::keys::SigningKey& key,
                                       parlox_proto::time::Timestamp created_at) {
  return seal_with(value, created_at, [&](const json::Value& reread) {
    return parlox_proto::sign::sign(parlox_proto::sign::kEnvelopeDomain, reread, key);
  });
}

std::expected<std::string, Error> check_seal(const json::Value& value,
                                             const parlox_proto::keys::SigningKey& key,
                                             parlox_proto::time::Timestamp created_at) {
  // The usual case in one pass: the stamped object written once with its blank signature and
  // read by the envelope reader. Writing is exact, so reading the text back first would give
  // the same text; only a message that fails is taken the long way, for the exact error.
  json::Value stamped = value;
  if (auto* object = stamped.if_object()) {
    put(*object, "created_at", created_at.to_string());
    if (auto blank = parlox_proto::sign::sign_blank(stamped, key)) {
      auto text = parlox_proto::jcs::canonicalize(*blank);
      if (text && text->size() <= kMaxWireBytes && parlox_proto::envelope::parse(*text)) {
        return std::move(*text);
      }
    }
  }
  return seal_with(value, created_at, [&](const json::Value& reread) {
    return parlox_proto::sign::sign_blank(reread, key);
  });
}

}  // namespace parlox_client::compose
