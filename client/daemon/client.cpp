/*
 * Turns a home directory into an open client and derives the per-Agent objects from it. Opening
 * runs from the settings check through the directory, the store and the node client to the sweep
 * of pending keys, and returns at the first of the checked steps that fails. An identity joins an
 * Agent's row with its stored key, an outbox is built on that identity, and a mailbox needs just
 * the archive path and the store.
 */
#include "client/daemon/client.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <system_error>

#include "client/state/pending_key.hpp"
#include "client/state/platform.hpp"
#include "proto/address.hpp"

namespace parlox_client {

namespace fs = std::filesystem;
using error::Error;

store::Async<Client> Client::open(fs::path home, const config::Settings& settings) {
  if (!settings.node) {
    co_return std::unexpected(Error::invalid("no node URL is configured"));
  }
  if (home.empty()) {
    co_return std::unexpected(Error::invalid(
        fmt::format("cannot resolve {}: cannot make an empty path absolute", home.string())));
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(home, ec);
  if (ec) {
    co_return std::unexpected(
        Error::invalid(fmt::format("cannot resolve {}: {}", home.string(), ec.message())));
  }
  if (auto made = create_private_dir(absolute); !made) {
    co_return std::unexpected(Error::invalid(
        fmt::format("cannot create {}: {}", absolute.string(), made.error().message())));
  }
  auto store = co_await store::Store::open(absolute / "state.db");
  if (!store) {
    co_return std::unexpected(store.error());
  }
  auto node = node::Node::create(*settings.node);
  if (!node) {
    // The store is already open here, so it is closed before the error goes back; the earlier
    // failures have nothing to close.
    co_await store->close();
    co_return std::unexpected(node.error());
  }
  keys::KeyStore keys(absolute / "keys");
  // Runs before the moves below, while `keys` and `*store` still hold their values. Its outcome is
  // not looked at, so it does not decide whether the home opens.
  co_await keys::sweep_pending(absolute / keys::kRegistrationLock, keys, *store);
  co_return Client(std::move(absolute), std::move(*store), std::move(keys), std::move(*node));
}

store::Async<node::Identity> Client::identity(std::string address) const {
  // The query runs on a copy of the store handle held in the coroutine frame. `keys_` is still
  // read after the suspension, so the `Client` must outlive this coroutine.
  store::Store pool = store_;
  auto row = co_await pool.agent(address);
  if (!row) {
    co_return std::unexpected(row.error());
  }
  // Two layers: the outer result says whether the query worked, the inner one whether a row
  // exists.
  if (!*row) {
    co_return std::unexpected(
        Error::invalid(fmt::format("{} is not an agent on this machine", address)));
  }
  auto key = keys_.load((*row)->key_ref);
  if (!key) {
    co_return std::unexpected(key.error());
  }
  if (key->kid() != (*row)->kid) {
    co_return std::unexpected(
        Error::keys(fmt::format("the stored key for {} is not the registered one", address)));
  }
  auto parsed = parlox_proto::address::Address::parse(address);
  if (!parsed) {
    co_return std::unexpected(Error::invalid(fmt::format("bad address {}", address)));
  }
  co_return node::Identity{std::move(*parsed),
                           std::make_shared<const parlox_proto::keys::SigningKey>(std::move(*key))};
}

store::Async<connection::Outbox> Client::outbox(std::string address) const {
  // `this->` is needed because the local variable of the same name hides the method.
  auto identity = co_await this->identity(std::move(address));
  if (!identity) {
    co_return std::unexpected(identity.error());
  }
  co_return connection::Outbox(std::move(*identity), store_);
}

std::shared_ptr<mailbox::Mailbox> Client::mailbox() const {
  return std::make_shared<mailbox::Mailbox>(home_ / "archive", store_);
}

}  // namespace parlox_client
