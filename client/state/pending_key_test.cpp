#include "client/state/pending_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::keys {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using parlox_proto::keys::SigningKey;
using parlox_testkit::IsOk;
using parlox_testkit::TempDir;

// Each behaviour is checked against the key store in files and in the keychain.
class PendingKeyTest : public testing::Test {
 protected:
  PendingKeyTest()
      : chain_(std::make_shared<keychain::FileKeychain>(tmp_.path() / "keychain")),
        files_(home_ / "keys", chain_) {}

  struct Store {
    const char* name;
    KeyStore keys;
  };
  std::vector<Store> stores() const {
    return {{"files", files_}, {"keychain", files_.with_keychain("parlox").value()}};
  }

  // Whether the item or file `reference` names exists, whatever its name says.
  bool present(std::string_view reference) const {
    auto location = locate(reference);
    if (!location) {
      ADD_FAILURE() << reference;
      return false;
    }
    if (const auto* kc = std::get_if<KeychainLocation>(&*location)) {
      return chain_->find(kc->service, kc->account).has_value();
    }
    return fs::exists(home_ / "keys" / (std::get<FileLocation>(*location).stem + ".ed25519"));
  }

  // Whatever the key store's folder holds besides key files: records, temporary files.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(home_ / "keys", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() != ".ed25519") {
        out.push_back(it->path().filename().string());
      }
    }
    return out;
  }

  // Runs `body` with a fresh home's state store open, on two threads.
  template <class F>
  void with_store(F body) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    parlox_testkit::run_async(
        [&]() -> asio::awaitable<void> {
          auto store = co_await store::Store::open(home_ / "state.db");
          CO_ASSERT_TRUE(store.has_value());
          co_await body(*store);
          co_await store->close();
        },
        2);
  }

  TempDir tmp_;
  const fs::path home_ = tmp_.path() / "home";
  const fs::path lock_ = home_ / kRegistrationLock;
  std::shared_ptr<keychain::FileKeychain> chain_;
  KeyStore files_;
};

// Two registrations may run at once: a sweep by the other one must not touch this one's key,
// which then settles under its final name and leaves nothing else behind.
TEST_F(PendingKeyTest, ASweepLeavesARunningRegistrationsKeyAlone) {
  for (const Store& s : stores()) {
    SCOPED_TRACE(s.name);
    with_store([&](store::Store& store) -> asio::awaitable<void> {
      const SigningKey key = SigningKey::generate().value();
      auto pending = co_await PendingKey::save(lock_, s.keys, key);
      CO_ASSERT_TRUE(pending.has_value());
      const std::string pending_ref = s.keys.pending_reference(key);
      EXPECT_TRUE(present(pending_ref));
      EXPECT_FALSE(present(pending->reference()));
      // Not even a row naming the key makes a sweep act while its registration runs.
      EXPECT_TRUE((co_await store.execute(
                       "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES "
                       "('a.owner@node.test', 'codex', ?, ?, 0)",
                       {key.kid(), pending->reference()}))
                      .has_value());
      co_await sweep_pending(lock_, files_, store);
      EXPECT_TRUE(present(pending_ref));
      EXPECT_FALSE(leftovers().empty());

      EXPECT_THAT(pending->settle(), IsOk());
      EXPECT_FALSE(present(pending_ref));
      auto loaded = s.keys.load(pending->reference());
      EXPECT_TRUE(loaded && loaded->kid() == key.kid());
      EXPECT_THAT(leftovers(), testing::IsEmpty());
    });
  }
}

// What registrations cut short left (their process gone, so their lock released): a key whose
// final name a row already records was interrupted between the row and the move, and is moved;
// a key no row names is removed. Their records go too.
TEST_F(PendingKeyTest, ASweepFinishesWhatInterruptedRegistrationsLeft) {
  for (const Store& s : stores()) {
    SCOPED_TRACE(s.name);
    with_store([&](store::Store& store) -> asio::awaitable<void> {
      struct Left {
        const char* name;
        const char* row;  // the statement that records the key, or none
        SigningKey key;
        std::string final_ref;  // known once saved
      };
      Left left[] = {
          {"an agent",
           "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES "
           "('a.owner@node.test', 'codex', 'kid', ?, 0)",
           SigningKey::generate().value(), ""},
          {"an outbound-only registration begun",
           "INSERT INTO pending_outbound (registration_id, challenge_id, runtime, key_ref, "
           "domain, no_setup) VALUES ('reg_1', 'ch_1', 'codex', ?, 'node.test', 0)",
           SigningKey::generate().value(), ""},
          {"nothing", nullptr, SigningKey::generate().value(), ""},
      };
      for (Left& l : left) {
        // Dropped unsettled, as a killed process drops it.
        auto pending = co_await PendingKey::save(lock_, s.keys, l.key);
        CO_ASSERT_TRUE(pending.has_value());
        l.final_ref = pending->reference();
        if (l.row != nullptr) {
          EXPECT_TRUE((co_await store.execute(l.row, {l.final_ref})).has_value());
        }
      }
      EXPECT_EQ(leftovers().size(), 3u);

      co_await sweep_pending(lock_, files_, store);
      for (const Left& l : left) {
        SCOPED_TRACE(l.name);
        EXPECT_FALSE(present(s.keys.pending_reference(l.key)));
        EXPECT_EQ(present(l.final_ref), l.row != nullptr);
        if (l.row != nullptr) {
          auto loaded = s.keys.load(l.final_ref);
          EXPECT_TRUE(loaded && loaded->kid() == l.key.kid());
        }
      }
      EXPECT_THAT(leftovers(), testing::IsEmpty());
    });
  }
}

}  // namespace
}  // namespace parlox_client::keys
