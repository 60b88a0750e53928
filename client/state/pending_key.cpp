#include "client/state/pending_key.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "client/state/log.hpp"
#include "client/state/platform.hpp"

namespace parlox_client::keys {
namespace {

namespace fs = std::filesystem;
using error::Error;

constexpr std::string_view kModule = "parlox_client::keys";

fs::path record_of(const KeyStore& keys, std::string_view kid) {
  return keys.dir() / (std::string(kid) + std::string(kPendingSuffix));
}

// The records in the key store's folder. Key files end in ".ed25519" and the writer's
// temporary files in ".partial", so the suffix alone tells a record.
std::vector<fs::path> records(const KeyStore& keys) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(keys.dir(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kPendingSuffix) && it->is_regular_file(ec)) {
      out.push_back(it->path());
    }
  }
  return out;
}

void warn(std::string_view message, const fs::path& record, std::string_view why) {
  log::event(spdlog::level::warn, kModule, message,
             {log::field("record", record.string()), log::field("error", why)});
}

void drop(const fs::path& record) {
  std::error_code ec;
  if (!fs::remove(record, ec) && ec) {
    warn("the record of a pending key could not be removed", record, ec.message());
  }
}

// Settles or removes the key one record names, then drops the record.
boost::asio::awaitable<void> finish(const KeyStore& keys, store::Store& store,
                                    const fs::path& record) {
  auto text = platform::read_file(record);
  if (!text) {
    warn("the record of a pending key cannot be read", record, text.error().message());
    co_return;
  }
  const std::string pending(platform::trim_space(*text));
  const std::optional<std::string> final_ref = final_reference(pending);
  if (!final_ref || !locate(pending)) {
    // Nothing this program wrote: no key can be told from it, so only the record goes.
    warn("a damaged record of a pending key is removed", record, platform::debug_quoted(pending));
    drop(record);
    co_return;
  }
  auto named = co_await store.query(
      "SELECT EXISTS (SELECT 1 FROM agents WHERE key_ref = ?) OR EXISTS (SELECT 1 FROM "
      "pending_outbound WHERE key_ref = ?) AS named",
      {*final_ref, *final_ref});
  if (!named) {
    warn("a pending key cannot be looked up", record, named.error().display());
    co_return;
  }
  auto is_named =
      named->empty() ? std::expected<bool, Error>(false) : named->front().get<bool>("named");
  if (!is_named) {
    warn("a pending key cannot be looked up", record, is_named.error().display());
    co_return;
  }
  auto finished = *is_named ? keys.settle(pending) : keys.remove(pending);
  if (!finished) {
    warn("a pending key left by an interrupted registration cannot be cleared", record,
         finished.error().display());
    co_return;
  }
  log::event(spdlog::level::debug, kModule,
             *is_named ? "the key of an interrupted registration is kept: its agent is recorded"
                       : "the key of an interrupted registration is removed",
             {log::field("key", *final_ref)});
  drop(record);
}

}  // namespace

store::Async<PendingKey> PendingKey::save(fs::path lock, KeyStore keys,
                                          const parlox_proto::keys::SigningKey& key) {
  auto turn = co_await FileLock::wait(lock, FileLock::Mode::kShared, 0600);
  if (!turn) {
    co_return std::unexpected(
        Error::store(fmt::format("cannot lock {}: {}", lock.string(), turn.error().message())));
  }
  const std::string kid = key.kid();
  const auto fail = [&kid](std::string_view why) {
    return std::unexpected(Error::keys(fmt::format("cannot record key {}: {}", kid, why)));
  };
  // The record comes first: from the moment the key exists, a sweep can find it.
  if (auto made = create_private_dir(keys.dir()); !made) {
    co_return fail(made.error().message());
  }
  const fs::path record = record_of(keys, kid);
  std::string pending = keys.pending_reference(key);
  auto written = platform::write_private_new(record, pending + "\n");
  if (!written) {
    co_return fail(written.error().message());
  }
  if (*written == platform::Written::kExisted) {
    co_return fail(fmt::format("{} already exists", record.string()));
  }
  auto saved = keys.save_pending(key);
  if (!saved) {
    drop(record);
    co_return std::unexpected(saved.error());
  }
  std::string final_ref = *final_reference(*saved);
  co_return PendingKey(std::move(*turn), std::move(keys), record, std::move(*saved),
                       std::move(final_ref));
}

void PendingKey::done() {
  drop(record_);
  turn_.reset();
}

std::expected<void, Error> PendingKey::settle() {
  if (auto settled = keys_.settle(pending_); !settled) {
    return settled;
  }
  done();
  return {};
}

std::expected<void, Error> PendingKey::discard() {
  if (auto removed = keys_.remove(pending_); !removed) {
    return removed;
  }
  done();
  return {};
}

boost::asio::awaitable<void> sweep_pending(fs::path lock, KeyStore keys, store::Store store) {
  // Most opens find no record and touch nothing, not even the lock file.
  if (records(keys).empty()) {
    co_return;
  }
  auto held = FileLock::try_lock(lock, FileLock::Mode::kExclusive, 0600);
  if (!held) {
    log::event(spdlog::level::warn, kModule, "pending keys cannot be swept",
               {log::field("lock", lock.string()), log::field("error", held.error().message())});
    co_return;
  }
  if (!*held) {
    co_return;  // a registration is under way; a later command sweeps
  }
  // Listed again under the lock: every record now is one whose registration has ended.
  for (const fs::path& record : records(keys)) {
    co_await finish(keys, store, record);
  }
}

}  // namespace parlox_client::keys
