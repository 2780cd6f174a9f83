// Opening libcurl at run time and resolving the entry points the exchanges use.
#include "internal/controlplane/curl_lib.h"

#include <dlfcn.h>

#include <string>

namespace controlplane {
namespace {

// The soname of libcurl's current ABI, which the headers we build against describe.
constexpr const char* kSoname = "libcurl.so.4";
// Where it comes from on the distributions the portable program runs on.
constexpr const char* kPackages =
    "install the package libcurl4 on Debian, Ubuntu or SUSE, libcurl on Fedora, RHEL or "
    "Alpine, curl on Arch";

// Looks name up in the library; the first name that is missing is kept for the error.
template <class F>
void resolve(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (out == nullptr && missing.empty()) missing = name;
}

struct Loaded {
  CurlLib lib{};
  std::string error;  // empty when lib is complete
};

[[gnu::cold]] Loaded load() {
  Loaded l;
  // Kept for the life of the process: libcurl and the TLS library do not support unloading.
  void* h = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // Every distribution packages libcurl, under one of three names; the loader's own text
    // follows, since it also tells a missing library of libcurl's own from libcurl itself.
    const char* why = ::dlerror();
    l.error = std::string("cannot load ") + kSoname + " (" + kPackages +
              "): " + (why != nullptr ? why : "no reason given");
    return l;
  }
  CurlLib& c = l.lib;
  std::string missing;
  resolve(h, "curl_easy_init", c.easy_init, missing);
  resolve(h, "curl_easy_cleanup", c.easy_cleanup, missing);
  resolve(h, "curl_easy_setopt", c.easy_setopt, missing);
  resolve(h, "curl_easy_getinfo", c.easy_getinfo, missing);
  resolve(h, "curl_easy_strerror", c.easy_strerror, missing);
  resolve(h, "curl_multi_init", c.multi_init, missing);
  resolve(h, "curl_multi_cleanup", c.multi_cleanup, missing);
  resolve(h, "curl_multi_add_handle", c.multi_add_handle, missing);
  resolve(h, "curl_multi_remove_handle", c.multi_remove_handle, missing);
  resolve(h, "curl_multi_perform", c.multi_perform, missing);
  resolve(h, "curl_multi_poll", c.multi_poll, missing);
  resolve(h, "curl_multi_wakeup", c.multi_wakeup, missing);
  resolve(h, "curl_multi_info_read", c.multi_info_read, missing);
  resolve(h, "curl_multi_strerror", c.multi_strerror, missing);
  resolve(h, "curl_slist_append", c.slist_append, missing);
  resolve(h, "curl_slist_free_all", c.slist_free_all, missing);
  resolve(h, "curl_url", c.url, missing);
  resolve(h, "curl_url_cleanup", c.url_cleanup, missing);
  resolve(h, "curl_url_set", c.url_set, missing);
  resolve(h, "curl_url_get", c.url_get, missing);
  resolve(h, "curl_url_strerror", c.url_strerror, missing);
  resolve(h, "curl_free", c.free, missing);
  decltype(&::curl_global_init) globalInit = nullptr;
  resolve(h, "curl_global_init", globalInit, missing);
  if (!missing.empty()) {
    l.error = std::string(kSoname) + ": undefined symbol: " + missing;
    return l;
  }
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.error = std::string(kSoname) + ": global initialisation failed";
  }
  return l;
}

const Loaded& loaded() {
  // A function-local static: loaded and initialised once, even when two threads ask at once
  // (curl_global_init is not safe to run twice at the same time).
  static const Loaded l = load();
  return l;
}

}  // namespace

base::Result<const CurlLib*> LoadCurl() {
  const Loaded& l = loaded();
  if (!l.error.empty()) return base::Error(l.error);
  return &l.lib;
}

const CurlLib& Curl() { return loaded().lib; }

}  // namespace controlplane
