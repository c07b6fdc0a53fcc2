#pragma once

// libcurl, opened on first use (see syslib.h).

#include <curl/curl.h>

#include <string>

namespace syslib {

// Each entry: the table's member and libcurl's function it points at.
#define SYSLIB_CURL_FUNCTIONS(X)                  \
  X(global_init, curl_global_init)                \
  X(easy_init, curl_easy_init)                    \
  X(easy_cleanup, curl_easy_cleanup)              \
  X(easy_reset, curl_easy_reset)                  \
  X(easy_setopt, curl_easy_setopt)                \
  X(easy_getinfo, curl_easy_getinfo)              \
  X(easy_strerror, curl_easy_strerror)            \
  X(multi_init, curl_multi_init)                  \
  X(multi_cleanup, curl_multi_cleanup)            \
  X(multi_setopt, curl_multi_setopt)              \
  X(multi_add_handle, curl_multi_add_handle)      \
  X(multi_remove_handle, curl_multi_remove_handle) \
  X(multi_perform, curl_multi_perform)            \
  X(multi_poll, curl_multi_poll)                  \
  X(multi_wakeup, curl_multi_wakeup)              \
  X(multi_info_read, curl_multi_info_read)        \
  X(multi_strerror, curl_multi_strerror)          \
  X(share_init, curl_share_init)                  \
  X(share_setopt, curl_share_setopt)              \
  X(share_cleanup, curl_share_cleanup)            \
  X(slist_append, curl_slist_append)              \
  X(slist_free_all, curl_slist_free_all)

struct CurlFunctions {
#define SYSLIB_SLOT(member, function) decltype(&::function) member = nullptr;
  SYSLIB_CURL_FUNCTIONS(SYSLIB_SLOT)
#undef SYSLIB_SLOT
};

// libcurl's functions, libcurl loaded and curl_global_init called on the
// first call. Null when libcurl cannot be loaded; *why then says why.
const CurlFunctions* Curl(std::string* why = nullptr);

}  // namespace syslib
