#include "client/state/keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/state/platform.hpp"
#include "proto/base64url.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::keys {
namespace {

namespace fs = std::filesystem;
using parlox_proto::keys::Seed;
using parlox_proto::keys::SigningKey;
using parlox_testkit::EnvGuard;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::TempDir;

SigningKey key(std::uint8_t fill) {
  Seed seed;
  seed.fill(fill);
  return SigningKey::from_seed(seed);
}

std::string seed_text(const SigningKey& k) { return parlox_proto::base64url::encode(k.seed()); }

// The error's display text, or "(ok)".
template <typename T>
std::string shown(const std::expected<T, error::Error>& r) {
  return r ? "(ok)" : r.error().display();
}

// The loaded key's kid, or the error's display text.
std::string loaded_kid(const std::expected<SigningKey, error::Error>& r) {
  return r ? r->kid() : r.error().display();
}

fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

class KeyStoreTest : public testing::Test {
 protected:
  KeyStoreTest()
      : chain_(std::make_shared<keychain::FileKeychain>(tmp_.path() / "keychain")),
        files_(tmp_.path() / "home/keys", chain_, (tmp_.path() / "security").string()),
        desktop_("VEMO_DESKTOP_MANAGED", nullptr) {}

  KeyStore keychain_store() const { return files_.with_keychain("parlox").value(); }

  TempDir tmp_;
  std::shared_ptr<keychain::FileKeychain> chain_;
  KeyStore files_;
  EnvGuard desktop_;
};

TEST(KeyReference, Locate) {
  const std::string n64(64, 'n');
  struct Case {
    std::string reference;
    std::optional<Location> want;
  };
  const Case cases[] = {
      {"file:AbC-_.9", FileLocation{"AbC-_.9"}},
      {"file:" + n64, FileLocation{n64}},
      {"keychain:parlox/k1", KeychainLocation{"parlox", "k1"}},
      {"file:", std::nullopt},
      {"file:.hidden", std::nullopt},
      {"file:" + n64 + "n", std::nullopt},
      {"file:a/b", std::nullopt},
      {"file:a b", std::nullopt},
      {"keychain:parlox", std::nullopt},
      {"keychain:/k1", std::nullopt},
      {"keychain:parlox/", std::nullopt},
      {"keychain:parlox/k1/x", std::nullopt},
      {"File:k1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto got = locate(c.reference);
    if (c.want) {
      EXPECT_THAT(got, IsOkAndHolds(*c.want));
    } else {
      EXPECT_EQ(shown(got), "key store: unknown key reference \"" + c.reference + "\"");
    }
  }
  EXPECT_EQ(shown(locate("file:a\"b\n")), "key store: unknown key reference \"file:a\\\"b\\n\"");
}

TEST_F(KeyStoreTest, WithKeychainChecksTheServiceName) {
  EXPECT_THAT(files_.with_keychain(std::string(64, 's')), IsOk());
  EXPECT_EQ(keychain_store().service(), "parlox");
  EXPECT_EQ(files_.service(), std::nullopt);
  EXPECT_EQ(shown(files_.with_keychain("")), "key store: bad keychain service name \"\"");
  EXPECT_EQ(shown(files_.with_keychain(".p")), "key store: bad keychain service name \".p\"");
  EXPECT_EQ(shown(files_.with_keychain("a b")), "key store: bad keychain service name \"a b\"");
}

TEST_F(KeyStoreTest, FileRoundTrip) {
  const SigningKey k = key(1);
  auto ref = files_.save(k);
  ASSERT_THAT(ref, IsOkAndHolds("file:" + k.kid()));
  const fs::path file = files_.dir() / (k.kid() + ".ed25519");
  EXPECT_THAT(platform::read_file(file), IsOkAndHolds(seed_text(k) + "\n"));
  EXPECT_EQ(mode(file), fs::perms(0600));
  EXPECT_EQ(mode(files_.dir()), fs::perms(0700));
  EXPECT_EQ(loaded_kid(files_.load(*ref)), k.kid());
  // The reference alone decides: a keychain store loads file references too.
  EXPECT_THAT(keychain_store().load(*ref), IsOk());
  EXPECT_EQ(fs::directory_iterator(files_.dir())->path(), file);  // no temporary left

  EXPECT_THAT(files_.remove(*ref), IsOk());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(files_.remove(*ref), IsOk());
}

TEST_F(KeyStoreTest, KeychainRoundTrip) {
  const SigningKey k = key(2);
  const KeyStore store = keychain_store();
  auto ref = store.save(k);
  ASSERT_THAT(ref, IsOkAndHolds("keychain:parlox/" + k.kid()));
  const fs::path item = chain_->root() / "parlox" / k.kid();
  EXPECT_THAT(platform::read_file(item), IsOkAndHolds(seed_text(k)));
  EXPECT_EQ(mode(item), fs::perms(0600));
  EXPECT_EQ(mode(chain_->root() / "parlox"), fs::perms(0700));
  EXPECT_EQ(loaded_kid(files_.load(*ref)), k.kid());

  // An existing item is replaced.
  ASSERT_TRUE(platform::write_private(item, "junk"));
  EXPECT_THAT(store.save(k), IsOk());
  EXPECT_THAT(platform::read_file(item), IsOkAndHolds(seed_text(k)));

  EXPECT_THAT(files_.remove(*ref), IsOk());
  EXPECT_FALSE(fs::exists(item));
  EXPECT_THAT(store.remove(*ref), IsOk());
  EXPECT_EQ(shown(store.load(*ref)),
            "key store: cannot read key " + k.kid() +
                ": The specified item could not be found in the keychain.");
}

TEST_F(KeyStoreTest, LoadFailures) {
  const SigningKey k = key(3);
  const SigningKey other = key(4);
  fs::create_directories(files_.dir());
  const auto put = [&](const std::string& stem, const std::string& content) {
    tmp_.write(fs::path("home/keys") / (stem + ".ed25519"), content);
    return "file:" + stem;
  };
  const std::string padded = seed_text(k) + "=";
  struct Case {
    const char* name;
    std::string reference;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"blanks around", put(k.kid(), " \n" + seed_text(k) + " \r\n\n"), ""},
      {"another key's seed", put("k-other", seed_text(other)),
       "key store: key k-other does not match its name"},
      {"named by another kid", put(other.kid(), seed_text(k)),
       "key store: key " + other.kid() + " does not match its name"},
      {"pad character", put("padded", padded), "key store: key padded is damaged"},
      {"short seed", put("short", seed_text(k).substr(0, 40)), "key store: key short is damaged"},
      {"empty", put("empty", ""), "key store: key empty is damaged"},
      {"not utf-8", put("binary", "\xFF\xFE"),
       "key store: cannot read key binary: stream did not contain valid UTF-8"},
      {"missing file", "file:missing",
       "key store: cannot read key missing: No such file or directory"},
      {"unknown reference", "vault:x", "key store: unknown key reference \"vault:x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.empty()) {
      EXPECT_THAT(files_.load(c.reference), IsOk());
    } else {
      EXPECT_EQ(shown(files_.load(c.reference)), c.want);
    }
  }
  // A keychain item that is not UTF-8 counts as empty text.
  ASSERT_EQ(chain_->add("parlox", "bin", "\xFF"), keychain::kSuccess);
  EXPECT_EQ(shown(files_.load("keychain:parlox/bin")), "key store: key bin is damaged");
}

TEST_F(KeyStoreTest, SaveOverAnExistingFileNeedsTheSameSeed) {
  const SigningKey k = key(5);
  const fs::path file = files_.dir() / (k.kid() + ".ed25519");
  fs::create_directories(files_.dir());

  // Same seed, written differently: counts as saved and is left as it was.
  tmp_.write(fs::path("home/keys") / file.filename(), "  " + seed_text(k) + "\n\n");
  EXPECT_THAT(files_.save(k), IsOkAndHolds("file:" + k.kid()));
  EXPECT_THAT(platform::read_file(file), IsOkAndHolds("  " + seed_text(k) + "\n\n"));

  // A damaged file or another key's seed is not silently kept as this key.
  for (const std::string& content : {std::string("half-written"), seed_text(key(6)) + "\n"}) {
    SCOPED_TRACE(content);
    tmp_.write(fs::path("home/keys") / file.filename(), content);
    EXPECT_EQ(shown(files_.save(k)), "key store: cannot save key " + k.kid() + ": " +
                                         file.string() +
                                         " already exists and holds something else");
    EXPECT_THAT(platform::read_file(file), IsOkAndHolds(content));
  }
}

TEST_F(KeyStoreTest, SaveFailsWhenTheDirectoryCannotBeMade) {
  tmp_.write("home/keys", "a file where the directory should be");
  const SigningKey k = key(7);
  auto r = files_.save(k);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().display(),
              testing::StartsWith("key store: cannot save key " + k.kid() + ": "));
}

// Under the desktop App a missing item is looked up in the real user's login keychain, which
// the `security` program names when run with HOME set to the workspace user's home.
class DesktopKeychain : public KeyStoreTest {
 protected:
  DesktopKeychain() {
    const fs::path user = tmp_.path() / "user";
    user_keychain_ = user / "Library/Keychains/login.keychain-db";
    fs::create_directories(user_keychain_ / "parlox");
    tmp_.write(fs::path("user/Library/Keychains/login.keychain-db/parlox") / k_.kid(),
               seed_text(k_));
    write_security(
        "[ \"$*\" = 'default-keychain -d user' ] || exit 9\n"
        "printf '    \"%s/Library/Keychains/login.keychain-db\"\\n' \"$HOME\"\n");
  }

  void write_security(const std::string& body) {
    const fs::path script = tmp_.write("security", "#!/bin/sh\n" + body);
    fs::permissions(script, fs::perms(0700));
  }

  std::string ref() const { return "keychain:parlox/" + k_.kid(); }

  const SigningKey k_ = key(8);
  fs::path user_keychain_;
};

TEST_F(DesktopKeychain, FallsBackToTheUserKeychain) {
  EnvGuard managed("VEMO_DESKTOP_MANAGED", "1");
  EnvGuard user("VEMO_WORKSPACE_USER_HOME", (tmp_.path() / "user").c_str());
  EXPECT_EQ(loaded_kid(files_.load(ref())), k_.kid());
  // Found in the default keychain first: the program is not needed.
  write_security("exit 1\n");
  ASSERT_EQ(chain_->add("parlox", k_.kid(), seed_text(k_)), keychain::kSuccess);
  EXPECT_THAT(files_.load(ref()), IsOk());
}

TEST_F(DesktopKeychain, Failures) {
  const std::string prefix = "key store: cannot read key " + k_.kid() + ": ";
  {
    EnvGuard managed("VEMO_DESKTOP_MANAGED", "true");  // only exactly "1" counts
    EnvGuard user("VEMO_WORKSPACE_USER_HOME", (tmp_.path() / "user").c_str());
    EXPECT_EQ(shown(files_.load(ref())),
              prefix + "The specified item could not be found in the keychain.");
  }
  EnvGuard managed("VEMO_DESKTOP_MANAGED", "1");
  {
    EnvGuard user("VEMO_WORKSPACE_USER_HOME", nullptr);
    EXPECT_EQ(shown(files_.load(ref())), prefix + "desktop user home is unavailable");
  }
  EnvGuard user("VEMO_WORKSPACE_USER_HOME", (tmp_.path() / "elsewhere").c_str());
  EXPECT_EQ(shown(files_.load(ref())), prefix + "The specified keychain could not be found.");
  write_security("exit 1\n");
  EXPECT_EQ(shown(files_.load(ref())), prefix + "cannot locate the macOS user keychain");
  fs::remove(tmp_.path() / "security");
  EXPECT_EQ(shown(files_.load(ref())), prefix + "No such file or directory");
}

}  // namespace
}  // namespace parlox_client::keys
