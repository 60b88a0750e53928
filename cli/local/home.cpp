/*
 * Opens what a local command needs of a home, in an order where each step relies on the one
 * before: settings, absolute path, private directory, store, then the key store choice. The first
 * failure ends it with a text ready to print. On success the caller owns the open store in the
 * returned Home and has to close it.
 */
#include "cli/local/home.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstring>

#include "cli/helpers.hpp"
#include "client/state/keys.hpp"
#include "client/state/platform.hpp"
#include "proto/brand.hpp"

namespace parlox::local {

namespace fs = std::filesystem;

boost::asio::awaitable<std::expected<Home, std::string>> open(const fs::path& home) {
  auto read = settings(home);
  if (!read) {
    co_return std::unexpected(read.error());
  }
  if (!read->node) {
    co_return std::unexpected(owner::missing_node(home));
  }
  std::error_code ec;
  const fs::path dir = home.empty() ? fs::path() : fs::absolute(home, ec);
  if (home.empty() || ec) {
    co_return std::unexpected(
        fmt::format("cannot resolve {}: {}", home.string(),
                    home.empty() ? "cannot make an empty path absolute" : ec.message()));
  }
  // Comes before the store, whose state.db lies in this directory.
  if (auto made = parlox_client::create_private_dir(dir); !made) {
    co_return std::unexpected(
        fmt::format("cannot create {}: {}", dir.string(), made.error().message()));
  }
  auto store = co_await parlox_client::store::Store::open(dir / "state.db");
  if (!store) {
    co_return std::unexpected(store.error().display());
  }
  // Choosing files needs no check. For the other choices the keychain is tried now, so that a
  // command fails here with a hint and not later in its work.
  if (read->key_store != parlox_client::config::KeyStoreChoice::File) {
    const parlox_client::keys::KeyStore files(dir / "keys");
    if (auto chosen = files.with_keychain(parlox_proto::brand::current().keychain_service);
        !chosen) {
      // Closing has to be awaited, which a destructor cannot do, so the store is closed by hand
      // before this error leaves.
      co_await store->close();
      co_return std::unexpected(
          fmt::format("{}。可以在 config.toml 里写 [keys] store = \"file\" 改用文件",
                      chosen.error().display()));
    }
  }
  co_return Home{dir, std::move(*read), std::move(*store)};
}

fs::path daemon_socket(const fs::path& home) {
  // The same name under both brands: the desktop App looks for it too.
  return home / "parloxd.sock";
}

}  // namespace parlox::local
