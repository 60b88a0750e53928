#include "client/link/curl_library.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string>
#include <vector>

#include "testkit/expected_matchers.hpp"

extern ElfW(Dyn) _DYNAMIC[];

namespace parlox_client::curl {
namespace {

using ::parlox_testkit::HasError;
using ::testing::StartsWith;

// The shared libraries this program names as needed, read from its own dynamic section.
std::vector<std::string> needed_libraries() {
  const char* strings = nullptr;
  for (const ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) {
      strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
    }
  }
  std::vector<std::string> names;
  for (const ElfW(Dyn)* d = _DYNAMIC; strings != nullptr && d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_NEEDED) {
      names.emplace_back(strings + d->d_un.d_val);
    }
  }
  return names;
}

TEST(CurlLibrary, ProgramStartsWithoutIt) {
  const auto names = needed_libraries();
  ASSERT_FALSE(names.empty());  // the scan itself works: libc at least is there
  for (const auto& name : names) {
    EXPECT_THAT(name, ::testing::Not(StartsWith("libcurl"))) << "linked at start: " << name;
  }
}

TEST(CurlLibrary, LoadFailureNamesItsCause) {
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      // The loader's own reason follows the file's name.
      {"no such file", "libparlox-absent.so.9",
       "cannot load the HTTP library: libparlox-absent.so.9: "},
      {"a library without the interface", "libc.so.6",
       "cannot load the HTTP library: libc.so.6 has no curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(load(c.file), HasError(StartsWith(c.error)));
  }
}

TEST(CurlLibrary, LoadedOnceAndWorking) {
  auto first = library();
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = library();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  // The entry points are the library's own: a handle is made, set up and freed.
  const Library& lib = **first;
  CURL* handle = lib.easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(lib.easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  lib.easy_cleanup(handle);
  EXPECT_STREQ(lib.easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace parlox_client::curl
