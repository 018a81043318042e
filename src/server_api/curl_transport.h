#pragma once
// The transport shared by the transfers of this module and the analytics
// sender: libcurl handles and options. Included by .cpp files only, so that
// libcurl (and on Windows the system headers it pulls in) stays out of the
// module's public headers.

#include <curl/curl.h>

#include "common/http.h"
#include "server_api/curl_request.h"

namespace oru {

// CurlEasyHandle, CurlHeaderSlist and NewCurlEasyHandle: common/http.h.

// The libcurl list of `headers` in order. A line is cut at its first CR or
// LF so that a value cannot smuggle in a header of its own. Null for an
// empty list (or when libcurl runs out of memory on the first line).
CurlHeaderSlist BuildCurlHeaderList(const HeaderList& headers);

// The transport policy (ApplyTransportPolicy with
// ProcessLocations().ca_bundle) plus what the requests here add: IPv4-only
// resolution and a 5 s connect timeout.
void SetSharedTransportOptions(CURL* handle);

}  // namespace oru
