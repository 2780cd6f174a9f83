// libcurl's entry points, resolved when the control plane is first reached.
//
// The serving agent needs the API only after it has lost its gateway for good, and libcurl
// brings some twenty libraries with it (a second TLS stack, Kerberos, LDAP, SSH, IDN,
// compression) whose relocated and initialised pages would otherwise stay resident for the
// whole run, about a third of an idle agent's memory. So the agent does not link libcurl; it
// loads it on first use.
#pragma once

#include <curl/curl.h>

#include "internal/base/error.h"

namespace controlplane {

struct CurlLib {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The library, loaded and globally initialised once (safe from any thread); the loader's
// message when libcurl.so.4 or one of its entry points is missing.
base::Result<const CurlLib*> LoadCurl();

// The library once LoadCurl has succeeded.
const CurlLib& Curl();

}  // namespace controlplane
