// What the local commands open of a home: its settings (a node must be named), the private
// home directory and state.db, with the key store choice checked as the daemon makes it; and
// the path of the daemon's socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <expected>
#include <filesystem>
#include <string>

#include "client/state/config.hpp"
#include "client/state/store.hpp"

namespace parlox::local {

struct Home {
  std::filesystem::path dir;  // absolute
  parlox_client::config::Settings settings;
  parlox_client::store::Store store;
};

// Reads the settings, requires [node] url, makes the home absolute and creates it 0700, opens
// state.db (migrations run) and checks the key store choice. Every failure is a ready text:
// the settings' texts, the missing-node message, "cannot resolve {}: {}", "cannot create {}:
// {}", the store's display text, or the key store's text with the hint to use files.
[[nodiscard]] boost::asio::awaitable<std::expected<Home, std::string>> open(
    const std::filesystem::path& home);

// Runs `work` to completion on `runtime` (a private context when null) and waits for it on
// the calling thread, which must not be one of the runtime's. An escaped exception becomes its
// text.
template <typename T, typename E>
std::expected<T, E> run_on(boost::asio::io_context* runtime,
                           boost::asio::awaitable<std::expected<T, E>> work) {
  try {
    if (runtime != nullptr) {
      return boost::asio::co_spawn(*runtime, std::move(work), boost::asio::use_future).get();
    }
    boost::asio::io_context own;
    auto done = boost::asio::co_spawn(own, std::move(work), boost::asio::use_future);
    own.run();
    return done.get();
  } catch (const std::exception& e) {
    return std::unexpected(E(e.what()));
  }
}

// The daemon's socket in `home`.
[[nodiscard]] std::filesystem::path daemon_socket(const std::filesystem::path& home);

}  // namespace parlox::local
