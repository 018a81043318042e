/*
 * Builds libcurl string lists one line at a time, hands out easy handles after a once-only global
 * initialisation, and sets the shared transport policy on a handle.
 */
#include "common/http.h"

#include <mutex>

namespace oru {

CurlList::CurlList(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) Append(line);
}

void CurlList::Append(const std::string& line) {
  // libcurl returns the head of the list, or null on failure with the old list untouched, which is
  // then kept.
  curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
  if (grown == nullptr) return;
  (void)list_.release();  // `grown` continues the same list
  list_.reset(grown);
}

CurlEasyHandle NewCurlEasyHandle() {
  static std::once_flag once;
  // call_once keeps concurrent first callers from initialising twice.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  return CurlEasyHandle(curl_easy_init());
}

void ApplyTransportPolicy(CURL* handle, const std::string& ca_bundle) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_bundle.c_str());  // libcurl copies it
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
}

}  // namespace oru
