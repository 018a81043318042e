/*
 * Maps download result codes and libcurl codes to texts, categories and engine results.
 * GetDownloadResultText indexes a table whose row order must match the DownloadResult numbers. The
 * curl-code helpers compare against the local constants, which hold libcurl's numeric codes.
 * ResultForFinishedSegment combines those helpers with the HTTP status, and
 * DescribeTransferFailure builds the short cause text for failure reporting.
 */
#include "download_engine/download_result.h"

#include <array>

#include <curl/curl.h>

namespace ns_PEM {
namespace {

constexpr int kCurlCouldntResolveHost = 6;
constexpr int kCurlCouldntConnect = 7;
constexpr int kCurlWriteError = 23;
constexpr int kCurlOperationTimedOut = 28;
constexpr int kCurlRangeError = 33;
constexpr int kCurlSslConnectError = 35;
constexpr int kCurlAbortedByCallback = 42;
constexpr int kCurlTooManyRedirects = 47;
constexpr int kCurlPeerFailedVerification = 51;
constexpr int kCurlGotNothing = 52;
constexpr int kCurlSendError = 55;
constexpr int kCurlRecvError = 56;
constexpr int kCurlSslCacertBadFile = 60;  // older libcurl: CURLE_SSL_CACERT

constexpr long kHttpRangeNotSatisfiable = 416;

// Indexed by result code, so row N must be the text of code N; adding or losing a row shifts every
// later text. Codes 15 and 27 both read Unknown error.
constexpr std::array<const char*, 30> kTexts = {
    "",
    "Already downloaded",
    "Connection failed",
    "Receive failed",
    "Send failed",
    "Get site information failed",
    "Download task allocation failed",
    "Buffer error",
    "Parameter error",
    "File operation failed",
    "Insufficient disk space",
    "MD5 verification failed",
    "File size error",
    "User canceled",
    "Download failed",
    "Unknown error",
    "End event error",
    "Save path error",
    "PID error",
    "URL error",
    "URL parsing error",
    "Thread creation error",
    "Timeout",
    "SSL verification failed",
    "DNS resolve failed",
    "Too many redirects",
    "Server closed connection",
    "Unknown error",
    "File changed on server",
    "File in use by another download",
};

}  // namespace

const char* GetDownloadResultText(int code) {
  // The bounds check keeps any code outside 0..29 from indexing the array: 30, -1 and 1 << 30 all
  // get Unknown error, so the result is never null.
  if (code < 0 || code >= static_cast<int>(kTexts.size())) return "Unknown error";
  return kTexts[static_cast<size_t>(code)];
}

bool IsDownloadSuccess(int code) { return code == kResultSuccess || code == kResultAlreadyDownloaded; }

bool IsEngineCausedCurlCode(int curl_code) {
  return curl_code == kCurlWriteError || curl_code == kCurlAbortedByCallback;
}

bool IsTlsCurlCode(int curl_code) {
  return curl_code == kCurlSslConnectError || curl_code == kCurlPeerFailedVerification ||
         curl_code == kCurlSslCacertBadFile;
}

int32_t DownloadResultFromCurlCode(int curl_code) {
  switch (curl_code) {
    case 0:
      return kResultSuccess;
    case kCurlCouldntResolveHost:
      return kResultDnsResolveFailed;
    case kCurlCouldntConnect:
      return kResultConnectFailed;
    case kCurlOperationTimedOut:
      return kResultTimeout;
    case kCurlRangeError:
    case kCurlRecvError:
      return kResultReceiveFailed;
    case kCurlSslConnectError:
    case kCurlPeerFailedVerification:
    case kCurlSslCacertBadFile:
      return kResultSslVerifyFailed;
    case kCurlSendError:
      return kResultSendFailed;
    case kCurlTooManyRedirects:
      return kResultTooManyRedirects;
    case kCurlGotNothing:
      return kResultServerClosedConnection;
    default:
      return kResultOtherTransferError;
  }
}

std::optional<int32_t> ResultForFinishedSegment(int curl_code, long http_status) {
  std::optional<int32_t> result;
  // Codes 0, 23 and 42 leave the result empty, so a segment that completed, was shortened by a
  // split or was stopped by the progress function sets nothing.
  if (curl_code != 0 && !IsEngineCausedCurlCode(curl_code)) result = DownloadResultFromCurlCode(curl_code);
  // Checked after the mapping so that it overrides it: curl 22 with status 416 first maps to 27,
  // then this returns 3.
  if (http_status == kHttpRangeNotSatisfiable) return kResultReceiveFailed;
  if (http_status == 0 && curl_code == kCurlOperationTimedOut) return kResultTimeout;
  return result;
}

std::string DescribeTransferFailure(int curl_code, long http_status, const std::string& url) {
  // The status wins over the libcurl code: curl 22 with 404 gives HTTP 404, and a status of 400 or
  // more is named even with code 0.
  if (http_status >= 400) return "HTTP " + std::to_string(http_status);
  const std::string code = "libcurl " + std::to_string(curl_code);
  switch (curl_code) {
    case 0:
      return {};
    case kCurlTooManyRedirects:
      return "too many redirects (" + code + ")";
    case CURLE_UNSUPPORTED_PROTOCOL: {
      const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
      return std::string(web ? "redirect to an unsupported scheme" : "unsupported scheme") + " (" + code + ")";
    }
    case kCurlPeerFailedVerification:
    case kCurlSslCacertBadFile:
    case CURLE_SSL_ISSUER_ERROR:
      return "certificate not trusted (" + code + ")";
    case kCurlSslConnectError:
      return "TLS handshake failed (" + code + ")";
    default:
      return code + " (" + curl_easy_strerror(static_cast<CURLcode>(curl_code)) + ")";
  }
}

}  // namespace ns_PEM
