#pragma once
// The installer's one HTTP transport policy and the libcurl RAII types. Every
// transfer (the request layer, the segment transfers, the host store's
// probes and DNS queries, the analytics sender) starts from
// ApplyTransportPolicy, so TLS verification, the allowed protocols and the
// redirect limit cannot drift apart between them.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace oru {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaderSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A libcurl string list owned for its whole life; a line libcurl cannot
// append (out of memory) is left out.
class CurlList {
 public:
  CurlList() = default;
  explicit CurlList(const std::vector<std::string>& lines);
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;

  void Append(const std::string& line);
  curl_slist* get() const { return list_.get(); }

 private:
  CurlHeaderSlist list_;
};

// A new easy handle, after the process-wide libcurl initialisation (done
// once, on first use; libcurl counts it, so another init/cleanup pair in
// the process cannot pull the library away). Null when libcurl cannot make
// one.
CurlEasyHandle NewCurlEasyHandle();

// Redirects a transfer follows at most.
inline constexpr long kMaxRedirects = 10;

// The policy: TLS peer and host verification on, against `ca_bundle` when
// it is not empty (the TLS library's default store otherwise); HTTP and
// HTTPS only, also after a redirect (never file:// or others for an
// elevated process); redirects followed, at most kMaxRedirects; no
// signals. Timeouts, the IP version, headers and callbacks are the
// caller's; a caller that must not follow redirects turns
// CURLOPT_FOLLOWLOCATION off afterwards.
void ApplyTransportPolicy(CURL* handle, const std::string& ca_bundle);

}  // namespace oru
