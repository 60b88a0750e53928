// The libcurl functions this client calls, loaded from the shared library the first time a
// transfer is set up rather than at program start: libcurl pulls in some thirty libraries
// (TLS, Kerberos, LDAP, SSH, compression) whose loading and relocation would otherwise be paid
// by every command, `--version` and `status` among them, that never makes a request.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>
#include <string_view>

namespace parlox_client::curl {

// The entry points, each typed after its declaration in <curl/curl.h>.
struct Library {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_strerror) share_strerror = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The shared library's file name the program was built against.
inline constexpr std::string_view kLibraryName =
#if defined(__APPLE__)
    "libcurl.4.dylib";
#else
    "libcurl.so.4";
#endif

// Opens `file` and finds every entry point in it; does not initialise the library. Fails with
// "cannot load the HTTP library: ..." and the loader's reason (the file missing, or the name of
// an entry point it lacks). A library with every entry point stays loaded for the life of the
// process.
[[nodiscard]] std::expected<Library, std::string> load(const std::string& file);

// The process's libcurl: loaded and globally initialised by the first call, from any thread;
// every later call returns the same outcome. Fails as `load` does, or with curl's own text when
// its global initialisation fails.
[[nodiscard]] std::expected<const Library*, std::string> library();

}  // namespace parlox_client::curl
