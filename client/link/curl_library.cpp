#include "client/link/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <utility>

namespace parlox_client::curl {

namespace {

// Resolves one entry point into `slot`; false when the library lacks it.
template <typename Fn>
bool find(void* handle, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(::dlsym(handle, name));
  return slot != nullptr;
}

}  // namespace

std::expected<Library, std::string> load(const std::string& file) {
  // Local binding keeps libcurl's dependencies from taking over symbols the program already
  // resolved from its own libraries.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(
        fmt::format("cannot load the HTTP library: {}", reason != nullptr ? reason : file.c_str()));
  }
  Library lib;
  const std::pair<const char*, bool> found[] = {
      {"curl_global_init", find(handle, "curl_global_init", lib.global_init)},
      {"curl_easy_init", find(handle, "curl_easy_init", lib.easy_init)},
      {"curl_easy_setopt", find(handle, "curl_easy_setopt", lib.easy_setopt)},
      {"curl_easy_perform", find(handle, "curl_easy_perform", lib.easy_perform)},
      {"curl_easy_getinfo", find(handle, "curl_easy_getinfo", lib.easy_getinfo)},
      {"curl_easy_reset", find(handle, "curl_easy_reset", lib.easy_reset)},
      {"curl_easy_cleanup", find(handle, "curl_easy_cleanup", lib.easy_cleanup)},
      {"curl_easy_strerror", find(handle, "curl_easy_strerror", lib.easy_strerror)},
      {"curl_share_init", find(handle, "curl_share_init", lib.share_init)},
      {"curl_share_setopt", find(handle, "curl_share_setopt", lib.share_setopt)},
      {"curl_share_cleanup", find(handle, "curl_share_cleanup", lib.share_cleanup)},
      {"curl_share_strerror", find(handle, "curl_share_strerror", lib.share_strerror)},
      {"curl_url", find(handle, "curl_url", lib.url)},
      {"curl_url_set", find(handle, "curl_url_set", lib.url_set)},
      {"curl_url_get", find(handle, "curl_url_get", lib.url_get)},
      {"curl_url_cleanup", find(handle, "curl_url_cleanup", lib.url_cleanup)},
      {"curl_free", find(handle, "curl_free", lib.free)},
      {"curl_slist_append", find(handle, "curl_slist_append", lib.slist_append)},
      {"curl_slist_free_all", find(handle, "curl_slist_free_all", lib.slist_free_all)},
  };
  for (const auto& [name, ok] : found) {
    if (!ok) {
      ::dlclose(handle);  // none of its code has run, and none will
      return std::unexpected(fmt::format("cannot load the HTTP library: {} has no {}", file, name));
    }
  }
  return lib;
}

std::expected<const Library*, std::string> library() {
  // Loaded and initialised once: curl_global_init is not thread-safe, and the library keeps
  // its global state (TLS back end, connection pools) until the process exits.
  static const std::expected<Library, std::string> loaded =
      []() -> std::expected<Library, std::string> {
    auto lib = load(std::string(kLibraryName));
    if (!lib) {
      return lib;
    }
    if (const CURLcode rc = lib->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return std::unexpected(std::string(lib->easy_strerror(rc)));
    }
    return lib;
  }();
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  return &*loaded;
}

}  // namespace parlox_client::curl
