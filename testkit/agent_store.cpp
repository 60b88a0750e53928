/*
 * Writes an agent's row into a store, builds its signing identity and reads single integers back.
 * The two store coroutines hand a store error to the caller as it came. Give `add_agent` and
 * `identity_of` the same key, so that the recorded kid matches the identity.
 */
#include "testkit/agent_store.hpp"

namespace parlox_testkit {

namespace store = parlox_client::store;
using parlox_client::error::Error;

store::Async<void> add_agent(store::Store& store, const std::string& address,
                             const parlox_proto::keys::SigningKey& key, bool outbound_only,
                             std::string runtime) {
  store::Params params{address, std::move(runtime), key.kid(), "file:" + key.kid(), outbound_only};
  auto inserted = co_await store.execute(
      "INSERT INTO agents (address, runtime, kid, key_ref, created_at, outbound_only) "
      "VALUES (?, ?, ?, ?, 0, ?)",
      std::move(params));
  if (!inserted) {
    co_return std::unexpected(inserted.error());
  }
  co_return std::expected<void, Error>();
}

parlox_client::node::Identity identity_of(const std::string& address,
                                          const parlox_proto::keys::SigningKey& key) {
  // The address must parse, as the result is dereferenced here. The identity gets its own copy of
  // the key, so `key` need not outlive the call.
  return parlox_client::node::Identity{*parlox_proto::address::Address::parse(address),
                                       std::make_shared<parlox_proto::keys::SigningKey>(key)};
}

store::Async<std::int64_t> scalar(store::Store& store, std::string_view sql, store::Params params) {
  auto rows = co_await store.query(sql, std::move(params));
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  if (rows->empty() || rows->front().values().empty()) {
    co_return std::unexpected(Error::store("no value"));
  }
  // Only the first column of the first row counts; further rows are ignored.
  const auto* v = std::get_if<std::int64_t>(&rows->front().values().front().variant());
  if (v == nullptr) {
    co_return std::unexpected(Error::store("not an integer"));
  }
  co_return *v;
}

}  // namespace parlox_testkit
