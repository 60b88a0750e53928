#include "client/link/compose.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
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

  // Pushed in ascending key order, which is the order the object keeps.
  json::Object object;
  object.reserve(11);
  object.push_back({"body", std::move(draft.body)});
  if (draft.cause) {
    object.push_back({"cause", std::move(*draft.cause)});
  }
  if (draft.expires_at) {
    object.push_back({"expires_at", draft.expires_at->to_string()});
  }
  object.push_back({"from", from});
  object.push_back({"hop", static_cast<int>(draft.hop)});
  object.push_back({"id", *message_id});
  if (draft.reply_to) {
    object.push_back({"reply_to", std::move(*draft.reply_to)});
  }
  object.push_back({"thread", thread});
  object.push_back({"to", std::move(draft.to)});
  object.push_back({"type", std::move(draft.type)});
  object.push_back({"v", "0.1"});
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

namespace {

constexpr std::array<std::string_view, 2> kStamped = {"created_at", "sig"};

// `check_seal`'s usual case in one pass: the stamped object with its blank signature written
// once and validated by the envelope reader as it stands. Writing is exact, so when `reads_back`
// holds the strict reader would give this same object back from the text, and reading it is
// skipped. Besides the wire text, the same writing without "created_at" and "sig" (the stored
// form of a value that has neither). Nothing when anything fails, which the long way then tells.
std::optional<Checked> check_at_once(const json::Value& value,
                                     const parlox_proto::keys::SigningKey& key,
                                     parlox_proto::time::Timestamp created_at) {
  if (value.if_object() == nullptr) {
    return std::nullopt;
  }
  json::Value stamped = value;
  put(*stamped.if_object(), "created_at", created_at.to_string());
  auto blank = parlox_proto::sign::sign_blank(std::move(stamped), key);
  if (!blank) {
    return std::nullopt;
  }
  auto split = parlox_proto::jcs::canonicalize_split(*blank, kStamped);
  if (!split || split->whole.size() > kMaxWireBytes || !json::reads_back(*blank) ||
      !parlox_proto::envelope::from_value(std::move(*blank))) {
    return std::nullopt;
  }
  return Checked{std::move(split->whole), std::move(split->without)};
}

std::expected<std::string, Error> check_the_long_way(const json::Value& value,
                                                     const parlox_proto::keys::SigningKey& key,
                                                     parlox_proto::time::Timestamp created_at) {
  return seal_with(value, created_at, [&](const json::Value& reread) {
    return parlox_proto::sign::sign_blank(reread, key);
  });
}

}  // namespace

std::expected<std::string, Error> check_seal(const json::Value& value,
                                             const parlox_proto::keys::SigningKey& key,
                                             parlox_proto::time::Timestamp created_at) {
  if (auto checked = check_at_once(value, key, created_at)) {
    return std::move(checked->wire);
  }
  return check_the_long_way(value, key, created_at);
}

std::expected<Checked, Error> check_and_store(const json::Value& value,
                                              const parlox_proto::keys::SigningKey& key,
                                              parlox_proto::time::Timestamp created_at) {
  auto checked = check_at_once(value, key, created_at);
  const json::Object* object = value.if_object();
  const bool stamped_already =
      object != nullptr && std::any_of(object->begin(), object->end(), [](const json::Member& m) {
        return std::find(kStamped.begin(), kStamped.end(), m.key) != kStamped.end();
      });
  if (checked && !stamped_already) {
    return std::move(*checked);
  }
  auto wire = checked ? std::move(checked->wire) : check_the_long_way(value, key, created_at);
  if (!wire) {
    return std::unexpected(wire.error());
  }
  auto stored = stored_form(value);
  if (!stored) {
    return std::unexpected(stored.error());
  }
  return Checked{std::move(*wire), std::move(*stored)};
}

}  // namespace parlox_client::compose
