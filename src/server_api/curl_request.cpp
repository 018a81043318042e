/*
 * Builds and runs blocking libcurl transfers for the service API. CurlRequest and
 * CurlFormDataRequest each create their own easy handle and set the method, headers and write
 * callbacks, plus the options shared through SetSharedTransportOptions. They then hand the handle
 * to PerformAndQuery, which logs and returns the first failing libcurl code. PostWithHostSwitch
 * wraps CurlRequest with one retry on the secondary API host. The two token functions build on it
 * or on the primary host alone and read the token with ReadAccessToken. Response bodies lose their
 * "\r\n" pairs through RemoveCrLfPairs before they are returned.
 */
#include "server_api/curl_request.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "server_api/curl_transport.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/locations.h"
#include "server_api/service_endpoints.h"

namespace oru {
namespace {

using namespace std::chrono_literals;

// Limits only the connection phase on every handle; each call sets its total timeout on top of it.
constexpr std::chrono::seconds kConnectTimeout = 5s;
// Total limit of form uploads and API POSTs; 10 s becomes 10000 ms when handed to
// CURLOPT_TIMEOUT_MS or to the milliseconds overload.
constexpr std::chrono::seconds kApiTimeout = 10s;
constexpr const char* kTokenPath = "/v3/user/client/token";

// Which request logs: the two kinds have their own texts.
enum class RequestKind { kPlain, kForm };

// Picks the log text by kind, so in the log a failed form upload can be told apart from a failed
// plain request.
void LogInitFailed(RequestKind kind) {
  if (kind == RequestKind::kForm) {
    Log(kLogError, "[ERROR] curl form data request, curl init failed!");
    return;
  }
  Log(kLogError, "[ERROR] curl request, curl init failed!");
}

// The code is the CURLcode of the failed step, printed as a number; errors while building a form
// are logged through this text too.
void LogPerformFailed(RequestKind kind, int code) {
  if (kind == RequestKind::kForm) {
    Log(kLogError, "[ERROR] curl form data request, curl easy perform failed, code=[%d].", code);
    return;
  }
  Log(kLogError, "[ERROR] curl request, curl easy perform failed, code=[%d].", code);
}

void LogGetinfoFailed(RequestKind kind, int code) {
  if (kind == RequestKind::kForm) {
    Log(kLogError, "[ERROR] curl form data request, curl easy getinfo failed, code=[%d].", code);
    return;
  }
  Log(kLogError, "[ERROR] curl request, curl easy getinfo failed, code=[%d].", code);
}

// Serves as both the libcurl write callback and the header callback: it appends size*count bytes
// to the std::string passed as user data. Returning that same count tells libcurl everything was
// consumed; any other value would abort the transfer.
size_t AppendToText(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Performs the transfer and asks for the status; returns the code of the
// step that failed (0 when both worked) and logs it.
int32_t PerformAndQuery(CURL* handle, RequestKind kind) {
  CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    LogPerformFailed(kind, static_cast<int>(code));
    return static_cast<int32_t>(code);
  }
  long status = 0;  // callers judge the answer by its content, not its status
  code = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) LogGetinfoFailed(kind, static_cast<int>(code));
  return static_cast<int32_t>(code);
}

// GET needs no option because it is libcurl's default; HEAD only drops the body, and POST sends
// `body` with an explicit size.
void SetMethod(CURL* handle, RequestMethod method, const std::string& body) {
  if (method == RequestMethod::Head) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (method != RequestMethod::Post) return;
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // libcurl keeps this pointer rather than a copy, so `body` must outlive curl_easy_perform; every
  // caller holds it for the whole call.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  // The explicit size counts every byte, so a body with embedded NULs is sent whole instead of
  // being cut short by strlen.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

// The JSON body of both token requests, carrying the app secret of the current endpoints record.
std::string AccessTokenBody() {
  return JsonObjectBuilder()
      .AddString("grant_type", "client_credentials")
      .AddString("app_secret", GetServiceEndpoints().app_secret)
      .Print();
}

}  // namespace

// Text that does not parse gives empty at once; otherwise value_or turns any chain that yields no
// string into empty.
std::string ReadAccessToken(const std::string& response) {
  std::optional<JsonDocument> doc = JsonDocument::Parse(response);
  if (!doc) return {};
  return doc->root().Get("data").Get("access_token").String().value_or("");
}

// Builds the libcurl header list line by line; CurlHeaderSlist owns it.
CurlHeaderSlist BuildCurlHeaderList(const HeaderList& headers) {
  CurlHeaderSlist list;
  for (const std::string& header : headers) {
    // Cuts at the first CR or LF so that a value cannot add a header line: "X-Client-Sn:
    // abc\r\nX-Injected: 1" is sent as "X-Client-Sn: abc". Without either character, find_first_of
    // gives npos and the whole line is kept.
    std::string line = header.substr(0, header.find_first_of("\r\n"));
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    // On failure curl_slist_append returns null and leaves the existing list intact, so stopping
    // here still sends the lines appended so far.
    if (grown == nullptr) break;  // out of memory: keep what was built
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

// Shared by both request kinds: the transport policy with the locations record's CA bundle,
// IPv4-only name resolution and the 5 s connect limit.
void SetSharedTransportOptions(CURL* handle) {
  ApplyTransportPolicy(handle, ProcessLocations().ca_bundle);
  curl_easy_setopt(handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeout.count()));
}

// Converts the timeout and delegates, so 10 s arrives as 10000 ms.
std::string CurlRequest(RequestMethod method, const std::string& url, const HeaderList& headers, bool use_http10,
                        bool collect_headers, const std::string& body, int32_t* result,
                        std::chrono::seconds total_timeout) {
  return CurlRequest(method, url, headers, use_http10, collect_headers, body, result,
                     std::chrono::duration_cast<std::chrono::milliseconds>(total_timeout));
}

std::string CurlRequest(RequestMethod method, const std::string& url, const HeaderList& headers, bool use_http10,
                        bool collect_headers, const std::string& body, int32_t* result,
                        std::chrono::milliseconds total_timeout) {
  // When the handle cannot be created, only the init message is logged and `result` is not
  // written.
  CurlEasyHandle handle = NewCurlEasyHandle();
  if (!handle) {
    LogInitFailed(RequestKind::kPlain);
    return {};
  }
  CURL* h = handle.get();
  std::string response_body;
  std::string header_text;
  CurlHeaderSlist header_list = BuildCurlHeaderList(headers);
  // PostWithHostSwitch and ApiIdentity::GetAccessToken always ask for HTTP/1.0.
  if (use_http10) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  if (collect_headers) {
    // The header lines of every response, redirect hops included, are appended raw to header_text
    // and keep their CRLFs.
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &AppendToText);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &header_text);
  }
  SetMethod(h, method, body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Body bytes land in response_body as they arrive, so a failed transfer still returns what came
  // before the failure.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendToText);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response_body);
  SetSharedTransportOptions(h);
  // libcurl reads a timeout of 0 as no limit, so anything below 1 ms is raised to 1: both 0 ms and
  // -5 ms become 1 ms.
  const long timeout_ms = static_cast<long>(std::max<int64_t>(total_timeout.count(), 1));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  const int32_t code = PerformAndQuery(h, RequestKind::kPlain);
  if (result != nullptr) *result = code;
  // The handle is freed first because it still points at header_list; freeing the list first would
  // leave the handle holding a dangling pointer.
  handle.reset();
  header_list.reset();
  // Only the body loses its "\r\n" pairs; a lone CR or LF stays, so "x\r\r\ny" becomes "x\ry".
  return header_text + RemoveCrLfPairs(response_body);
}

std::string CurlFormDataRequest(const std::string& url, const HeaderList& headers, const std::string& file_path,
                                int32_t* result) {
  CurlEasyHandle handle = NewCurlEasyHandle();
  if (!handle) {
    LogInitFailed(RequestKind::kForm);
    return {};
  }
  CURL* h = handle.get();
  // The form is tied to this handle, and curl_mime_free releases it when the function returns.
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(h), &curl_mime_free);
  curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
  // If curl_mime_init or addpart fails, the part is null and the failure is reported as
  // CURLE_OUT_OF_MEMORY. Each later step runs only while the code is still CURLE_OK.
  CURLcode code = part == nullptr ? CURLE_OUT_OF_MEMORY : curl_mime_name(part, "file");
  if (code == CURLE_OK) code = curl_mime_filedata(part, file_path.c_str());
  // Setup errors are logged with the perform-failed text and written to `result`, and nothing is
  // sent.
  if (code != CURLE_OK) {
    LogPerformFailed(RequestKind::kForm, static_cast<int>(code));
    if (result != nullptr) *result = static_cast<int32_t>(code);
    return {};
  }
  std::string response_body;
  CurlHeaderSlist header_list = BuildCurlHeaderList(headers);
  // Uploads always use HTTP/1.0 and never collect headers; in CurlRequest the caller chooses both.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendToText);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response_body);
  SetSharedTransportOptions(h);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kApiTimeout).count()));
  const int32_t transfer = PerformAndQuery(h, RequestKind::kForm);
  if (result != nullptr) *result = transfer;
  return RemoveCrLfPairs(response_body);
}

// ReadApiCode decides. A primary answer is kept only when its code reads as 0. An empty answer
// from a failed transfer, an error page, a string "0" or a missing code all lead to the secondary
// host, which gets the same path, headers and body.
std::string PostWithHostSwitch(const std::string& path, const HeaderList& headers, const std::string& body) {
  const ServiceEndpoints endpoints = GetServiceEndpoints();
  int32_t result = 0;
  std::string response =
      CurlRequest(RequestMethod::Post, endpoints.api_primary + path, headers, true, false, body, &result, kApiTimeout);
  if (ReadApiCode(response) == 0) return response;
  result = 0;
  return CurlRequest(RequestMethod::Post, endpoints.api_secondary + path, headers, true, false, body, &result,
                     kApiTimeout);
}

// The header order is fixed; the app key comes from the endpoints record, not from an ApiIdentity.
HeaderList AccessTokenHeaders(const std::string& product_id, const std::string& client_serial,
                              const std::string& product_version) {
  return {
      "X-Client-Type: 1",
      "Content-Type: application/json",
      "X-App-Key: " + GetServiceEndpoints().app_key,
      "X-Client-Sn: " + client_serial,
      "X-Prod-Id: " + product_id,
      "X-Prod-Ver: " + product_version,
  };
}

std::string GetAccessToken(const std::string& product_id, const std::string& client_serial,
                           const std::string& product_version) {
  const std::string response =
      PostWithHostSwitch(kTokenPath, AccessTokenHeaders(product_id, client_serial, product_version), AccessTokenBody());
  // A failed transfer leaves the response empty, which is logged as "result=[]"; any other
  // non-zero code logs the raw answer.
  if (ReadApiCode(response) != 0) {
    Log(kLogError, "[ERROR] get token failed! result=[%s].", response.c_str());
    return {};
  }
  return ReadAccessToken(response);
}

// Asks the primary host only: a non-zero code returns empty with no retry and no log. The call
// fills an empty product_version through AppendCommonHeaders, and the headers carry this
// identity's own app key.
std::string ApiIdentity::GetAccessToken() {
  HeaderList headers = {"Content-Type: application/json"};
  AppendCommonHeaders(*this, headers);
  int32_t result = 0;
  const std::string response = CurlRequest(RequestMethod::Post, GetServiceEndpoints().api_primary + kTokenPath,
                                           headers, true, false, AccessTokenBody(), &result, kApiTimeout);
  if (ReadApiCode(response) != 0) return {};
  return ReadAccessToken(response);
}

bool AppendCommonHeaders(ApiIdentity& identity, HeaderList& headers) {
  // The default is written back into the identity, so later header lists carry it too.
  if (identity.product_version.empty()) identity.product_version = "4.0.5.0";
  headers.push_back("X-Client-Sn: " + identity.client_serial);
  headers.push_back("X-Client-Type: 1");
  headers.push_back("X-App-Key: " + identity.app_key);
  // std::to_string keeps the sign, so a negative id is sent as "X-Prod-Id: -3".
  headers.push_back("X-Prod-Id: " + std::to_string(identity.product_id));
  headers.push_back("X-Lang: " + identity.language);
  headers.push_back("X-Prod-Ver: " + identity.product_version);
  Log(kLogInfo, "[INFO] x-lang=[%s]", identity.language.c_str());
  return true;
}

}  // namespace oru
