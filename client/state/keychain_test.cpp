/*
 * Runs the file-backed keychain in temporary directories and pins the status codes and texts that
 * its callers branch on. Each test builds its own chain, so none relies on items left by another.
 * The environment test varies only the variables that choose the user's folder and touches no
 * items.
 */
#include "client/state/keychain.hpp"

#include <gtest/gtest.h>

#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::keychain {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::EnvGuard;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::TempDir;

// The status of a failed lookup, or kSuccess.
template <typename T>
Status status(const std::expected<T, Status>& r) {
  return r ? kSuccess : r.error();
}

TEST(FileKeychain, StatusCodesOfEachOperation) {
  TempDir tmp;
  FileKeychain chain(tmp.path() / "kc");
  // The root directory does not exist yet, since the constructor only stores the path; a lookup
  // there must still report a missing item, not an I/O error.
  EXPECT_EQ(status(chain.find("svc", "acct")), kItemNotFound);
  EXPECT_EQ(chain.update("svc", "acct", "x"), kItemNotFound);
  EXPECT_EQ(chain.remove("svc", "acct"), kItemNotFound);
  EXPECT_EQ(chain.add("svc", "acct", "one"), kSuccess);
  EXPECT_EQ(chain.add("svc", "acct", "two"), kDuplicateItem);
  // The refused second add must leave the first value in place.
  EXPECT_THAT(chain.find("svc", "acct"), IsOkAndHolds("one"));
  EXPECT_EQ(status(chain.find("other", "acct")), kItemNotFound);
  EXPECT_EQ(chain.update("svc", "acct", "three"), kSuccess);
  EXPECT_THAT(chain.find("svc", "acct"), IsOkAndHolds("three"));
  EXPECT_EQ(chain.remove("svc", "acct"), kSuccess);
  EXPECT_EQ(status(chain.find("svc", "acct")), kItemNotFound);
}

TEST(FileKeychain, NamesCannotLeaveTheDirectory) {
  TempDir tmp;
  FileKeychain chain(tmp.path() / "kc");
  for (const char* bad : {"", "..", ".hidden", "a/b", "../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(chain.add("svc", bad, "x"), kParam);
    EXPECT_EQ(chain.add(bad, "acct", "x"), kParam);
    EXPECT_EQ(status(chain.find(bad, "acct")), kParam);
    EXPECT_EQ(chain.remove("svc", bad), kParam);
  }
  // As a service, "../x" would resolve from kc to x beside it, so this path would appear if a bad
  // name got through.
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

TEST(FileKeychain, OpenNeedsAKeychainDirectory) {
  TempDir tmp;
  FileKeychain chain(tmp.path() / "kc");
  EXPECT_EQ(status(chain.open(tmp.path() / "none")), kNoSuchKeychain);
  ASSERT_EQ(FileKeychain(tmp.path() / "other").add("s", "a", "d"), kSuccess);
  auto other = chain.open(tmp.path() / "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_THAT((*other)->find("s", "a"), IsOkAndHolds("d"));
}

TEST(FileKeychain, UserDefaultFollowsDataHome) {
  {
    EnvGuard xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(FileKeychain::user_default()->root(), "/data/parlox-keychain");
  }
  // Stays set to the end of the test, so a relative value is passed over and HOME alone decides
  // both remaining cases.
  EnvGuard xdg("XDG_DATA_HOME", "relative");
  {
    EnvGuard home("HOME", "/home/ann");
    EXPECT_EQ(FileKeychain::user_default()->root(), "/home/ann/.local/share/parlox-keychain");
  }
  EnvGuard home("HOME", nullptr);
  EXPECT_EQ(FileKeychain::user_default(), nullptr);
}

TEST(Keychain, Messages) {
  EXPECT_EQ(message(kItemNotFound), "The specified item could not be found in the keychain.");
  // A status without a text of its own falls back to its number.
  EXPECT_EQ(message(-1), "OSStatus -1");
}

}  // namespace
}  // namespace parlox_client::keychain
