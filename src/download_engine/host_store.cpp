/*
 * Finds IPv4 addresses for a download's host, keeps the ones that agree on the package's length,
 * and picks hosts and sizes for transfers. HostStore resolves a host with the system resolver and,
 * only when that and its cache give nothing, with a signed query to HTTP DNS servers; InitHost
 * then probes every address (HEAD, then a GET cut at the first body byte) and keeps the largest
 * group of equal lengths, caching that length and the redirect target per URL. CHostSelector hands
 * out the cached addresses by use count, queries sizes with retries, and uses CAliasSwitchState's
 * per-task rounds and sticky host to move a URL onto alias hosts. HostStore's maps sit behind
 * mutex_, and init_mutex_ lets only one resolution run at a time.
 */
#include "download_engine/host_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <utility>

#include "common/http.h"
#include "common/log.h"
#include "common/md5.h"
#include "common/text.h"
#include "common/url.h"
#include "download_engine/download_result.h"
#include "platform/locations.h"
#include "platform/net_info.h"

// The HTTP DNS service the product uses; a build may point elsewhere with
// -DORU_HTTPDNS_SERVER_1=... / -DORU_HTTPDNS_SERVER_2=...
#ifndef ORU_HTTPDNS_SERVER_1
#define ORU_HTTPDNS_SERVER_1 "https://203.0.113.53"
#endif
#ifndef ORU_HTTPDNS_SERVER_2
#define ORU_HTTPDNS_SERVER_2 "https://198.51.100.53"
#endif

namespace ns_PEM {
namespace {

using oru::kLogError;
using oru::kLogInfo;
using oru::kLogWarn;
using oru::Log;

// ------------------------------------------------------------ credentials

// Kept out of the binary's plain strings; Reveal() undoes the masking.
constexpr unsigned char kMask = 0x5A;
// Masked bytes that Reveal turns into the HTTP DNS account, access key and signing secret when
// DefaultHostStoreConfig builds a config.
constexpr std::array<unsigned char, 6> kAccountId = {0x6B, 0x6A, 0x66, 0x77, 0x72, 0x49};
constexpr std::array<unsigned char, 16> kAccessKeyId = {0x35, 0x2F, 0x21, 0x62, 0x22, 0x15, 0x5D, 0x0A,
                                                        0x09, 0x48, 0x2B, 0x73, 0x3D, 0x67, 0x09, 0x50};
constexpr std::array<unsigned char, 24> kSigningSecret = {0x0B, 0x2B, 0x6C, 0x3C, 0x08, 0x4B, 0x00, 0x27,
                                                          0x1A, 0x50, 0x4E, 0x7C, 0x3E, 0x55, 0x55, 0x0A,
                                                          0x62, 0x5A, 0x10, 0x85, 0xB5, 0xFF, 0x99, 0x9E};

// Each byte is XORed with kMask and with a key taken from its position, so byte 3 uses 0x5A and
// 21; XOR undoes itself, so the same function also masks plain text.
template <size_t N>
std::string Reveal(const std::array<unsigned char, N>& masked) {
  std::string plain(N, '\0');
  for (size_t i = 0; i < N; ++i) {
    plain[i] = static_cast<char>(masked[i] ^ kMask ^ static_cast<unsigned char>((i * 7) & 0xFF));
  }
  return plain;
}

// ------------------------------------------------------------ libcurl helpers

using CurlEasy = oru::CurlEasyHandle;
using oru::CurlList;

// State one transfer's callbacks share.
struct TransferState {
  // Body bytes kept by OnBody; stays empty when stop_at_body is set, because the first chunk is
  // refused.
  std::string body;
  // Raw header lines, each with its CRLF, from every answer in a redirect chain; filled only when
  // OnHeader is installed.
  std::string headers;
  bool stop_at_body = false;  // refuse the first body bytes (length probes)
  bool body_cut = false;      // ...and that happened
  // Polled by OnProgress during the transfer; a stop request aborts it.
  std::stop_token stop;
};

// libcurl write callback: returning fewer bytes than offered aborts the transfer, which is how a
// GET probe ends after the headers; the n > 0 check keeps an empty call from counting as the cut.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t n = size * count;
  if (state->stop_at_body && n > 0) {
    state->body_cut = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR, which we asked for
  }
  state->body.append(data, n);
  return n;
}

// libcurl header callback; it appends every line as delivered, so the text of earlier redirect
// answers stays in front of the final one.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  state->headers.append(data, size * count);
  return size * count;
}

// Returning nonzero makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, so a stop
// request ends a request without waiting for its timeout.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<TransferState*>(user);
  return state->stop.stop_requested() ? 1 : 0;
}

// Settings every request of this file shares: verified TLS, web protocols
// only (also after redirects), a redirect limit, no signals.
void ApplySafeDefaults(CURL* handle, const std::string& ca_bundle) { oru::ApplyTransportPolicy(handle, ca_bundle); }

// libcurl calls no progress callback while CURLOPT_NOPROGRESS is 1, its default, so it is cleared
// here; state is kept by address and must outlive the transfer.
void WatchStop(CURL* handle, TransferState& state) {
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);
}

// 51 is the old number of a certificate name mismatch (now reported as 60).
bool IsTlsError(CURLcode code) {
  // These codes count toward the run of TLS failures that makes QuerySizeDetailed give up on a
  // host.
  return code == CURLE_SSL_CONNECT_ERROR || static_cast<int>(code) == 51 || code == CURLE_PEER_FAILED_VERIFICATION ||
         code == CURLE_SSL_ISSUER_ERROR;
}

// Fixed address entries that send `address` every connection to the URL's
// host name: the default web ports and the URL's own port.
std::vector<std::string> PinEntries(const UrlParts& parts, const std::string& address) {
  std::vector<std::string> entries;
  std::string name = HostNameOf(parts.host);
  if (name.empty() || address.empty() || name.front() == '[') return entries;
  // Both web ports are pinned so that a redirect between http and https on the same name stays on
  // the same address.
  std::vector<int> ports = {80, 443};
  int own = PortOf(parts.scheme, parts.host);
  if (own != 80 && own != 443) ports.push_back(own);
  for (int port : ports) entries.push_back(name + ":" + std::to_string(port) + ":" + address);
  return entries;
}

// One synchronous request in the manner of the service request layer:
// follow redirects, IPv4, 5 s to connect, the caller's total time; the
// answer is the collected headers (when asked) followed by the body without
// its "\r\n" pairs.
struct Request {
  // Sends CURLOPT_NOBODY: a HEAD request.
  bool head = false;
  std::string url;
  std::vector<std::string> headers;
  // Pin entries for CURLOPT_RESOLVE; empty means normal name resolution.
  std::vector<std::string> resolve;
  // Forces HTTP/1.0, used for the HTTP DNS queries.
  bool http10 = false;
  bool collect_headers = false;
  bool stop_at_body = false;
  // Total time for the whole transfer, redirects included, in whole seconds.
  std::chrono::seconds timeout{10};
  std::string ca_bundle;
  std::stop_token stop;
};

struct Response {
  int code = 0;     // libcurl result
  long status = 0;  // last HTTP status, 0 when none arrived
  std::string text;
  std::string effective_url;  // where the redirects ended
};

// headers and resolve are handed to libcurl as list pointers, so they must stay alive until the
// transfer ends; Perform keeps them as locals across curl_easy_perform.
void SetRequestOptions(CURL* h, const Request& request, TransferState& state, const CurlList& headers,
                       const CurlList& resolve) {
  ApplySafeDefaults(h, request.ca_bundle);
  if (request.http10) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  if (request.collect_headers) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  }
  if (request.head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  // CURLOPT_RESOLVE is set only when there are pin entries.
  if (resolve.get() != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  WatchStop(h, state);
}

// Each call builds a new easy handle, so no connection is shared between calls. On a failed init
// it returns CURLE_FAILED_INIT with status 0 and empty text; otherwise status and effective URL
// are read even when the transfer failed.
Response Perform(const Request& request) {
  Response response;
  CurlEasy handle = oru::NewCurlEasyHandle();
  if (!handle) {
    Log(kLogError, "[ERROR] curl request, curl init failed!");
    response.code = CURLE_FAILED_INIT;
    return response;
  }
  TransferState state;
  state.stop_at_body = request.stop_at_body;
  state.stop = request.stop;
  CurlList headers(request.headers);
  CurlList resolve(request.resolve);
  SetRequestOptions(handle.get(), request, state, headers, resolve);
  CURLcode rc = curl_easy_perform(handle.get());
  // A GET probe cuts the body on purpose; that write error counts as success so its headers are
  // used.
  if (rc == CURLE_WRITE_ERROR && state.body_cut) rc = CURLE_OK;
  response.code = rc;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &response.status);
  const char* effective = nullptr;
  if (curl_easy_getinfo(handle.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    response.effective_url = effective;
  }
  if (rc != CURLE_OK) Log(kLogError, "[ERROR] curl request, curl easy perform failed, code=[%d].", static_cast<int>(rc));
  // Headers keep their CRLFs, which LastContentLength needs to find where a line ends; only the
  // body loses its "\r\n" pairs.
  response.text = state.headers + oru::RemoveCrLfPairs(state.body);
  return response;
}

// ------------------------------------------------------------ small texts

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of the last "Content-Length:" line (names compare without
// case: HTTP/2 sends them in lower case); nullopt when there is none.
std::optional<int64_t> LastContentLength(const std::string& text) {
  // rfind picks the last occurrence, so after a redirect the final answer wins: a 302 with
  // "Content-Length: 0" then a 200 with "Content-Length: 1048576" gives 1048576. lower has the
  // same size as text, so the index found there is used on the original.
  static const std::string kName = "content-length:";
  std::string lower(text.size(), '\0');
  std::transform(text.begin(), text.end(), lower.begin(), AsciiLower);
  size_t at = lower.rfind(kName);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + kName.size();
  size_t end = text.find("\r\n", start);
  if (end == std::string::npos) end = text.size();
  std::string digits;
  for (size_t i = start; i < end; ++i) {
    if (!IsAsciiSpace(text[i])) digits.push_back(text[i]);
  }
  int64_t value = 0;
  auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Text that is not a whole number gives 0 rather than nullopt; ProbeContentLength treats 0 like
  // no length.
  if (ec != std::errc() || last != digits.data() + digits.size()) return 0;
  return value;
}

// A length from a probe answer; only a successful answer counts, so that an
// error page's length never passes for the package's.
std::optional<int64_t> ProbedLength(const Response& response) {
  if (response.status < 200 || response.status > 299) return std::nullopt;
  return LastContentLength(response.text);
}

std::string JoinDotted(const std::set<uint32_t>& addresses, const char* separator) {
  std::string out;
  for (uint32_t address : addresses) {
    if (!out.empty()) out += separator;
    out += FormatIpv4(address);
  }
  return out;
}

// Adapter that passes ISystemResolver calls straight to the oru resolver functions;
// PlatformSystemResolver hands out one instance.
class PlatformResolver : public ISystemResolver {
 public:
  std::vector<uint32_t> ResolveIpv4(const std::string& host_name) override { return oru::ResolveIpv4(host_name); }
  bool FlushCache() override { return oru::FlushResolverCache(); }
};

}  // namespace

// ================================================================ URLs

bool SplitUrl(const std::string& url, UrlParts& parts) {
  // Fails only when there is no "://". The path is whatever follows the host text that
  // oru::UrlHost returned, which assumes that text starts right after "://".
  size_t pos = url.find("://");
  if (pos == std::string::npos) return false;
  parts.scheme = url.substr(0, pos);
  parts.host = oru::UrlHost(url);
  parts.path = url.substr(pos + 3 + parts.host.size());
  return true;
}

// Drops user info up to the last '@', keeps a bracketed IPv6 literal whole and otherwise cuts at
// the first ':': "user@name:8080" gives "name", "[::1]:80" gives "[::1]".
std::string HostNameOf(const std::string& host) {
  size_t at = host.rfind('@');
  std::string rest = at == std::string::npos ? host : host.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return close == std::string::npos ? rest : rest.substr(0, close + 1);
  }
  return rest.substr(0, rest.find(':'));
}

// The scheme compares without case and picks the fallback: ("HTTPS", "name") gives 443, ("http",
// "name:8080") gives 8080, and ("http", "name:abc") or a port outside 1..65535 gives 80.
int PortOf(const std::string& scheme, const std::string& host) {
  std::string lower_scheme(scheme.size(), '\0');
  std::transform(scheme.begin(), scheme.end(), lower_scheme.begin(), AsciiLower);
  int fallback = lower_scheme == "https" ? 443 : 80;
  size_t at = host.rfind('@');
  std::string rest = at == std::string::npos ? host : host.substr(at + 1);
  // 0 for plain names, so the colon search starts at the front; for "[...]" the search starts at
  // the ']', so colons inside the IPv6 literal are skipped; an unclosed '[' falls back.
  size_t name_end = rest.empty() || rest.front() != '[' ? 0 : rest.find(']');
  if (name_end == std::string::npos) return fallback;
  size_t colon = rest.find(':', name_end);
  if (colon == std::string::npos) return fallback;
  int port = 0;
  const char* first = rest.data() + colon + 1;
  const char* last = rest.data() + rest.size();
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || port <= 0 || port > 65535) return fallback;
  return port;
}

std::string ReplaceUrlHost(const std::string& url, const std::string& host) {
  size_t pos = url.find("://");
  if (pos == std::string::npos) return url;
  size_t slash = url.find('/', pos + 3);
  std::string rest = slash == std::string::npos ? std::string() : url.substr(slash);
  return url.substr(0, pos + 3) + host + rest;
}

// Allows only letters, digits and . - _ : [ ] and at most 262 characters, so a value with '/',
// '@', '?' or spaces is never spliced into a URL by ReplaceUrlHost or used as a sticky host.
bool IsPlausibleHost(std::string_view host) {
  if (host.empty() || host.size() > 262) return false;
  for (char c : host) {
    bool ok = IsAsciiAlnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::string FormatIpv4(uint32_t address) {
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<uint32_t> ParseIpv4(std::string_view text) {
  uint32_t address = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // The scan above stops after four digits, so "1234" is rejected as too long instead of being
    // read as a shorter part.
    size_t digits = pos - start;
    // No leading zeros: "010" means 8 to some parsers and 10 to others.
    if (digits == 0 || digits > 3 || (digits > 1 && text[start] == '0')) return std::nullopt;
    unsigned value = 0;
    // The range holds only one to three digits here, which always parse, so the result is not
    // checked.
    std::from_chars(text.data() + start, text.data() + pos, value);
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

// Keeps the unreserved characters of RFC 3986 and writes every other byte, each UTF-8 byte on its
// own, as %XX in upper case: "a b/c" gives "a%20b%2Fc".
std::string PercentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

// ================================================================ settings

HostStoreConfig DefaultHostStoreConfig() {
  // Servers are tried in this order by ResolveByHttpDns; the credentials are unmasked again on
  // every call.
  HostStoreConfig config;
  config.http_dns.servers = {ORU_HTTPDNS_SERVER_1, ORU_HTTPDNS_SERVER_2};
  config.http_dns.account_id = Reveal(kAccountId);
  config.http_dns.access_key_id = Reveal(kAccessKeyId);
  config.http_dns.signing_secret = Reveal(kSigningSecret);
  config.ca_bundle = oru::ProcessLocations().ca_bundle;
  return config;
}

// Created on first use and never deleted, so the reference stays valid while other statics are
// destroyed.
ISystemResolver& PlatformSystemResolver() {
  static auto* resolver = new PlatformResolver();
  return *resolver;
}

// ================================================================ requests

std::vector<std::string> ParseHttpDnsAnswer(std::string_view answer) {
  std::vector<std::string> addresses;
  while (!answer.empty() && IsAsciiSpace(answer.front())) answer.remove_prefix(1);
  while (!answer.empty() && IsAsciiSpace(answer.back())) answer.remove_suffix(1);
  if (answer.size() < 2) return addresses;
  std::string_view inner = answer.substr(1, answer.size() - 2);
  size_t start = 0;
  // The <= bound lets the piece after the last comma be read, even when it is empty.
  while (start <= inner.size()) {
    size_t comma = inner.find(',', start);
    std::string_view piece = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string compact;
    for (char c : piece) {
      if (!IsAsciiSpace(c)) compact.push_back(c);
    }
    if (compact.size() > 2) {
      std::string unquoted = compact.substr(1, compact.size() - 2);
      if (ParseIpv4(unquoted)) addresses.push_back(unquoted);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return addresses;
}

// One timestamp and key serve every server. The first server whose request succeeds with a
// non-empty body decides, even when its answer parses to no address, and later servers are not
// tried. An empty host name or server list gives no addresses.
std::vector<std::string> ResolveByHttpDns(const std::string& host_name, const HttpDnsConfig& config,
                                          const std::string& ca_bundle, oru::Clock& clock, std::stop_token stop) {
  if (host_name.empty()) return {};
  // Seconds since the epoch from the injected clock; the same string goes into the signed key and
  // the query.
  std::string ts = std::to_string(oru::UnixSeconds(clock.Now()));
  // The key is the SHA-256 hex of account id, secret, timestamp, host name and access key id
  // joined in this order.
  std::string key = oru::Sha256Hex(config.account_id + config.signing_secret + ts + host_name + config.access_key_id);
  std::string query = "/resolve?type=1&short=1&uid=" + PercentEncode(config.account_id) +
                      "&ak=" + PercentEncode(config.access_key_id) + "&name=" + PercentEncode(host_name) +
                      "&ts=" + ts + "&key=" + key;
  for (const std::string& server : config.servers) {
    if (stop.stop_requested()) break;
    Request request;
    request.url = server + query;
    request.http10 = true;
    request.timeout = config.timeout;
    request.ca_bundle = ca_bundle;
    request.stop = stop;
    Response response = Perform(request);
    // On a transfer failure or an empty answer the next server is tried.
    if (response.code != CURLE_OK || response.text.empty()) continue;
    return ParseHttpDnsAnswer(response.text);
  }
  return {};
}

// Returns the length a 2xx answer announces through the pinned address, or 0. final_url gets the
// URL the redirects ended at, only when a length was found. An empty address adds no pin entries,
// so normal resolution is used.
int64_t ProbeContentLength(const std::string& url, const std::string& address, const std::string& ca_bundle,
                           std::chrono::seconds timeout, std::stop_token stop, std::string* final_url) {
  UrlParts parts;
  if (!SplitUrl(url, parts) || parts.host.empty()) return 0;
  Request request;
  request.head = true;
  request.url = url;
  // Sends the URL's host text as Host, and asks for a fresh answer that no cache along the way may
  // serve.
  request.headers = {"connection: close", "Cache-Control: no-cache", "Pragma: no-cache", "Host: " + parts.host};
  request.resolve = PinEntries(parts, address);
  request.collect_headers = true;
  request.timeout = timeout;
  request.ca_bundle = ca_bundle;
  request.stop = stop;
  Response response = Perform(request);
  std::optional<int64_t> length = ProbedLength(response);
  if (!length && !stop.stop_requested()) {
    // Some servers announce no length to HEAD; the headers of a GET do,
    // and the body is not needed.
    request.head = false;
    request.stop_at_body = true;
    response = Perform(request);
    length = ProbedLength(response);
  }
  // Cleared when no length was found, so a caller never keeps a URL from a failed probe.
  if (final_url != nullptr) *final_url = length ? response.effective_url : std::string();
  return length.value_or(0) > 0 ? *length : 0;
}

// ================================================================ HostStore

HostStore::HostStore(HostStoreConfig config, ISystemResolver& resolver, oru::Clock& clock)
    : resolver_(resolver), clock_(clock), config_(std::move(config)) {}

// Built on first call from DefaultHostStoreConfig and never deleted.
HostStore& HostStore::Instance() {
  static auto* store = new HostStore(DefaultHostStoreConfig());
  return *store;
}

// Only later resolutions see the new config; a call already running works on the copy it took.
void HostStore::SetConfig(HostStoreConfig config) {
  std::lock_guard lock(mutex_);
  config_ = std::move(config);
}

HostStoreConfig HostStore::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// A system answer replaces the cached set entirely; HTTP DNS is asked only when the system gives
// nothing and there is no cached set. So when the system fails and the cache holds {A, B}, {A, B}
// comes back without an HTTP DNS query. Callers hold init_mutex_ but not mutex_, so readers are
// not blocked during the lookups.
std::set<uint32_t> HostStore::Resolve(const std::string& host, std::set<uint32_t> current,
                                      const HostStoreConfig& config, std::stop_token stop) {
  std::string name = HostNameOf(host);
  std::vector<uint32_t> system = resolver_.ResolveIpv4(name);
  if (!system.empty()) current = std::set<uint32_t>(system.begin(), system.end());
  if (current.empty()) {
    std::vector<std::string> texts = ResolveByHttpDns(name, config.http_dns, config.ca_bundle, clock_, stop);
    Log(kLogInfo, "[INFO] query httpdns, host=[%s], ip count=[%d].", host.c_str(), static_cast<int>(texts.size()));
    for (const std::string& text : texts) {
      if (std::optional<uint32_t> address = ParseIpv4(text)) current.insert(*address);
    }
  }
  Log(kLogInfo, "[INFO] query host=[%s], ip count=[%d].", host.c_str(), static_cast<int>(current.size()));
  return current;
}

// Keyed by host exactly as given, which must match the UrlParts::host text the other methods use.
// An empty result erases the entry. No stop token is passed, so this call cannot be cancelled.
bool HostStore::QueryHost(const std::string& host) {
  if (host.empty()) return false;
  std::lock_guard init(init_mutex_);
  std::set<uint32_t> current;
  HostStoreConfig config;
  {
    std::lock_guard lock(mutex_);
    auto it = address_sets_.find(host);
    if (it != address_sets_.end()) current = it->second;
    config = config_;
  }
  std::set<uint32_t> resolved = Resolve(host, std::move(current), config, {});
  std::lock_guard lock(mutex_);
  if (resolved.empty()) {
    address_sets_.erase(host);
    return false;
  }
  address_sets_[host] = std::move(resolved);
  return true;
}

// Probes addresses in ascending order and groups them by length; once ten agree, the rest go
// unprobed and are removed. With A:100, B:100, C:90 it keeps A and B and records 100 and the
// redirect target for the URL. Returns false only when stopped.
bool HostStore::ProbeAndKeepMajority(const std::string& url, std::set<uint32_t>& addresses,
                                     const HostStoreConfig& config, std::stop_token stop) {
  std::map<int64_t, std::vector<uint32_t>> groups;
  std::map<int64_t, std::string> finals;
  for (uint32_t address : addresses) {
    std::string dotted = FormatIpv4(address);
    Log(kLogInfo, "[INFO] host ip=[%s]", dotted.c_str());
    std::string final_url;
    int64_t length = ProbeContentLength(url, dotted, config.ca_bundle, config.probe_timeout, stop, &final_url);
    if (stop.stop_requested()) return false;
    if (length == 0) continue;
    // emplace keeps the first redirect target seen for each length.
    finals.emplace(length, final_url);
    std::vector<uint32_t>& group = groups[length];
    group.push_back(address);
    if (group.size() >= 10) break;  // a clear majority; spare the other nodes
  }
  int64_t chosen = 0;
  size_t best = 0;
  for (const auto& [length, members] : groups) {  // ascending: ties keep the smaller length
    if (members.size() <= best) continue;
    best = members.size();
    chosen = length;
    Log(kLogInfo, "[INFO] ulfs_max=[%lld], count=[%d]", static_cast<long long>(length), static_cast<int>(best));
  }
  if (chosen == 0) return true;  // nobody answered: keep every address
  // Addresses that gave another length, no length, or were never probed after the early break are
  // all removed.
  const std::vector<uint32_t>& keep = groups[chosen];
  for (auto it = addresses.begin(); it != addresses.end();) {
    if (std::find(keep.begin(), keep.end(), *it) != keep.end()) {
      ++it;
      continue;
    }
    Log(kLogWarn, "[WARN] remove host ip=[%s]", FormatIpv4(*it).c_str());
    it = addresses.erase(it);
  }
  std::lock_guard lock(mutex_);
  known_sizes_[url] = chosen;
  final_urls_[url] = finals[chosen];
  return true;
}

// A host that already has a non-empty set returns true at once, without probing or recording a
// size for this URL. Otherwise it resolves from scratch, probes, and stores the surviving set.
// init_mutex_ is held through the whole network phase, so an InitHost for any other host waits.
bool HostStore::InitHost(const std::string& url, std::stop_token stop) {
  if (url.empty()) {
    Log(kLogError, "[ERROR] init host url is empty.");
    return false;
  }
  UrlParts parts;
  if (!SplitUrl(url, parts) || parts.host.empty()) {
    Log(kLogError, "[ERROR] parse url failed!");
    return false;
  }
  std::lock_guard init(init_mutex_);
  HostStoreConfig config;
  {
    std::lock_guard lock(mutex_);
    auto it = address_sets_.find(parts.host);
    // Here GetSize for a new URL on an already known host stays 0.
    if (it != address_sets_.end() && !it->second.empty()) return true;
    config = config_;
  }
  std::set<uint32_t> addresses = Resolve(parts.host, {}, config, stop);
  if (addresses.empty()) {
    Log(kLogError, "[ERROR] query host failed!");
    return false;
  }
  if (!ProbeAndKeepMajority(url, addresses, config, stop)) {
    Log(kLogWarn, "[WARN] init host stopped, host=[%s].", parts.host.c_str());
    return false;
  }
  Log(kLogInfo, "[INFO] init host, vaild ip count=[%d]", static_cast<int>(addresses.size()));
  if (addresses.empty()) return false;
  std::lock_guard lock(mutex_);
  address_sets_[parts.host] = std::move(addresses);
  return true;
}

// Looked up by the URL's host text, so URLs that differ only in path share one set, while "name"
// and "name:443" are separate keys.
bool HostStore::HasHost(const std::string& url) const {
  UrlParts parts;
  if (!SplitUrl(url, parts)) return false;
  std::lock_guard lock(mutex_);
  auto it = address_sets_.find(parts.host);
  return it != address_sets_.end() && !it->second.empty();
}

// Only the address sets are emptied; known sizes and final URLs stay. The system resolver cache is
// flushed outside mutex_ but still under init_mutex_, so no resolution runs between the clear and
// the flush.
void HostStore::ClearAll() {
  std::lock_guard init(init_mutex_);
  {
    std::lock_guard lock(mutex_);
    address_sets_.clear();
  }
  resolver_.FlushCache();
}

// Keyed by the exact URL string a probe stored; 0 for any other.
int64_t HostStore::GetSize(const std::string& url) const {
  std::lock_guard lock(mutex_);
  auto it = known_sizes_.find(url);
  return it == known_sizes_.end() ? 0 : it->second;
}

std::string HostStore::GetFinalUrl(const std::string& url) const {
  std::lock_guard lock(mutex_);
  auto it = final_urls_.find(url);
  return it == final_urls_.end() ? std::string() : it->second;
}

bool HostStore::GetDnsInfo(const std::string& url, std::string& host, std::string& addresses) const {
  UrlParts parts;
  if (!SplitUrl(url, parts)) return false;
  std::lock_guard lock(mutex_);
  auto it = address_sets_.find(parts.host);
  if (it == address_sets_.end() || it->second.empty()) return false;
  host = parts.host;
  addresses = JoinDotted(it->second, ",");
  return true;
}

bool HostStore::GetHostIps(const std::string& host, std::vector<std::string>& addresses) const {
  std::lock_guard lock(mutex_);
  auto it = address_sets_.find(host);
  if (it == address_sets_.end() || it->second.empty()) return false;
  // The caller's vector is cleared only on success, so a false answer leaves it untouched.
  addresses.clear();
  for (uint32_t address : it->second) addresses.push_back(FormatIpv4(address));
  return true;
}

// ================================================================ alias hosts

CAliasSwitchState& CAliasSwitchState::Instance() {
  // Created on first use and never deleted, shared by every selector built on it.
  static auto* state = new CAliasSwitchState();
  return *state;
}

// operator[] creates an empty entry for an unknown task, so the answer is then an empty host.
std::string CAliasSwitchState::GetStickyHost(int32_t task_id) {
  std::lock_guard lock(mutex_);
  return entries_[task_id].sticky_host;
}

// Resets the failure count, so a newly chosen host starts with a clean record; an empty host
// clears the sticky choice.
void CAliasSwitchState::SetStickyHost(int32_t task_id, const std::string& host) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[task_id];
  entry.sticky_host = host;
  entry.sticky_failures = 0;
}

// Allows rounds 1 through kRoundLimit; the call after that sets gave_up, and every later call
// returns false until ResetAliasRounds. With a limit of 3, the calls return true, true, true,
// false.
bool CAliasSwitchState::BeginAliasRound(int32_t task_id) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[task_id];
  if (entry.gave_up) {
    Log(kLogWarn, "[WARN] alias switch, already gave up, pid=[%d], round=[%d].", task_id, entry.round);
    return false;
  }
  if (entry.round < kRoundLimit) {
    ++entry.round;
    Log(kLogInfo, "[INFO] alias switch, begin round=[%d/%d], pid=[%d].", entry.round, kRoundLimit, task_id);
    return true;
  }
  entry.gave_up = true;
  Log(kLogWarn, "[WARN] alias switch, round limit reached (%d), give up for pid=[%d].", kRoundLimit, task_id);
  return false;
}

// Does nothing without a sticky host. After kStickyFailureLimit reports without a SetStickyHost or
// ResetAliasRounds between them, the host is cleared, so ApplyStickyHost leaves later URLs on
// their origin.
void CAliasSwitchState::ReportStickyHostFailure(int32_t task_id) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[task_id];
  if (entry.sticky_host.empty()) return;
  ++entry.sticky_failures;
  if (entry.sticky_failures < kStickyFailureLimit) return;
  Log(kLogWarn, "[WARN] alias switch, sticky host=[%s] failed [%d] rounds, drop it and fall back to origin, pid=[%d].",
      entry.sticky_host.c_str(), entry.sticky_failures, task_id);
  entry.sticky_host.clear();
  entry.sticky_failures = 0;
}

// Keeps the sticky host, so a task that succeeded on an alias stays on it.
void CAliasSwitchState::ResetAliasRounds(int32_t task_id) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[task_id];
  entry.round = 0;
  entry.gave_up = false;
  entry.sticky_failures = 0;
}

void CAliasSwitchState::SetAliasHostProvider(AliasHostProvider provider) {
  std::lock_guard lock(provider_mutex_);
  provider_ = std::move(provider);
}

// The provider is copied under the lock and called outside it, so a slow provider, or one that
// sets a new provider, does not hold provider_mutex_ while it runs.
std::vector<std::string> CAliasSwitchState::GetAliasHosts(int32_t task_id, const std::string& exe_version) {
  AliasHostProvider provider;
  {
    std::lock_guard lock(provider_mutex_);
    provider = provider_;
  }
  // No provider set means no alias hosts, and the round reports that none is available.
  if (!provider) return {};
  return provider(task_id, exe_version);
}

// ================================================================ CHostSelector

CHostSelector::Options CHostSelector::DefaultOptions() {
  // Only the CA bundle is filled in; the timeouts keep the defaults declared with Options.
  Options options;
  options.ca_bundle = oru::ProcessLocations().ca_bundle;
  return options;
}

// store, alias and clock are kept as references and must outlive the selector.
CHostSelector::CHostSelector(HostEventSink sink, HostStore& store, CAliasSwitchState& alias, oru::Clock& clock,
                             Options options)
    : sink_(std::move(sink)), store_(store), alias_(alias), clock_(clock), options_(std::move(options)) {}

// Events are dropped when no sink was given.
void CHostSelector::Send(DownloadEvent event) {
  if (sink_) sink_(std::move(event));
}

// Leaves the job alone and returns false when there is no sticky host, it fails IsPlausibleHost,
// the URL has no "://", or the URL is already on it. Otherwise the whole host part, port included,
// is replaced.
bool CHostSelector::ApplyStickyHost(HostJob& job) {
  std::string sticky = alias_.GetStickyHost(job.task_id);
  UrlParts parts;
  if (sticky.empty() || !IsPlausibleHost(sticky) || !SplitUrl(job.url, parts) || parts.host == sticky) return false;
  job.url = ReplaceUrlHost(job.url, sticky);
  job.sticky_host = sticky;
  Log(kLogInfo, "[INFO] multi, reuse sticky alias host=[%s], url=[%s].", sticky.c_str(), job.url.c_str());
  return true;
}

// With clear_cache, and only when the store already knows this URL's host, every cached host is
// dropped and the system resolver cache flushed. total_size is written only when InitHost runs,
// and gets 0 when no probe found a length. The local address table is then rebuilt from the
// store's set for this host.
bool CHostSelector::PrepareHost(const std::string& url, bool clear_cache, int64_t& total_size, std::stop_token stop) {
  if (clear_cache && store_.HasHost(url)) {
    store_.ClearAll();
    Send(MakeValueEvent(DownloadEventType::DnsCacheCleared));
  }
  if (!store_.HasHost(url)) {
    if (!store_.InitHost(url, stop)) {
      Log(kLogError, "[ERROR] multi, get dns info failed!");
      ClearAddresses();
      return false;
    }
    total_size = store_.GetSize(url);
    std::string host;
    std::string addresses;
    if (store_.GetDnsInfo(url, host, addresses)) {
      Send(MakeTextEvent(DownloadEventType::DnsResolved, host + ":" + addresses));
    } else {
      Log(kLogError, "[ERROR] multi, get dns info failed! url=[%s].", url.c_str());
    }
  }
  UrlParts parts;
  std::vector<std::string> ips;
  if (SplitUrl(url, parts)) store_.GetHostIps(parts.host, ips);
  {
    std::lock_guard lock(map_mutex_);
    addresses_.clear();
    // Every address starts with a use count of 0, so TakeLeastUsedAddress hands them out in turn.
    for (const std::string& ip : ips) addresses_[ip] = 0;
  }
  // An empty table also ends up here when the URL has no "://".
  if (ips.empty()) {
    Log(kLogError, "[ERROR] multi, get dns info failed!");
    return false;
  }
  return true;
}

namespace {

// A size query's transfer: HEAD, later GET cut off at the first body byte.
struct SizeQuery {
  // One handle serves every try, so a later try may reuse the earlier connection; resolve and
  // state are kept next to it because libcurl only stores pointers to them.
  CurlEasy handle;
  CurlList resolve;
  TransferState state;
};

// The query starts as HEAD; FAILONERROR makes a status of 400 or more fail the transfer.
void SetSizeQueryOptions(SizeQuery& query, const std::string& url, const CHostSelector::Options& options) {
  CURL* h = query.handle.get();
  ApplySafeDefaults(h, options.ca_bundle);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.size_connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(options.size_total_timeout.count()));
  // An error page's length is not the package's size.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // With stop_at_body set, a GET ends at its first body byte.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &query.state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &query.state);
  if (query.resolve.get() != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, query.resolve.get());
  WatchStop(h, query.state);
}

// One try of a size query, as seen on the wire.
struct SizeTry {
  CURLcode code = CURLE_OK;
  long status = 0;
  int64_t length = -1;       // the announced length, -1 when none
  bool encoded = false;      // a Content-Encoding other than identity: the length is not the file's
  int64_t retry_after = 0;   // seconds, 0 when none
  std::string effective_url;  // where the redirects ended
  std::string content_type;
};

bool HasUnrequestedEncoding(const std::string& headers) {
  // Only the last answer's headers count (redirects come before it).
  size_t start = headers.rfind("HTTP/");
  // The search for "HTTP/" is case-sensitive and runs on the original text; without a status line
  // all the text is searched.
  std::string text = headers.substr(start == std::string::npos ? 0 : start);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = text.find("\ncontent-encoding:");
  if (at == std::string::npos) return false;
  size_t end = text.find('\n', at + 1);
  // 18 is the length of "\ncontent-encoding:". "gzip" gives true, while "identity", an empty value
  // or no such header gives false.
  std::string value = text.substr(at + 18, end == std::string::npos ? std::string::npos : end - at - 18);
  value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
              value.end());
  return !value.empty() && value != "identity";
}

// The cut flag and headers are reset each try so that an earlier try cannot leak into this one's
// result.
SizeTry PerformSizeTry(SizeQuery& query) {
  SizeTry result;
  query.state.body_cut = false;
  query.state.headers.clear();
  CURL* h = query.handle.get();
  result.code = curl_easy_perform(h);
  if (result.code == CURLE_WRITE_ERROR && query.state.body_cut) result.code = CURLE_OK;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  // Read before the failure check: 429 and 503 fail the transfer under FAILONERROR, and their
  // Retry-After is still needed.
  curl_off_t retry_after = 0;
  if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK) result.retry_after = retry_after;
  if (result.code != CURLE_OK) {
    Log(kLogError, "[ERROR] multi, curl_easy_perform failed! error=[%d][%s].", static_cast<int>(result.code),
        curl_easy_strerror(result.code));
    return result;
  }
  // -1 stays when libcurl knows no length.
  curl_off_t length = -1;
  CURLcode info = curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (info != CURLE_OK) {
    Log(kLogError, "[ERROR] multi, curl_easy_getinfo failed! error=[%d][%s].", static_cast<int>(info),
        curl_easy_strerror(info));
    length = -1;
  }
  result.length = static_cast<int64_t>(length);
  result.encoded = HasUnrequestedEncoding(query.state.headers);
  const char* text = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &text) == CURLE_OK && text != nullptr) result.effective_url = text;
  text = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &text) == CURLE_OK && text != nullptr) result.content_type = text;
  return result;
}

// The handle stays in GET mode for every later try.
void AskWithGet(SizeQuery& query) {
  curl_easy_setopt(query.handle.get(), CURLOPT_NOBODY, 0L);
  curl_easy_setopt(query.handle.get(), CURLOPT_HTTPGET, 1L);
}

}  // namespace

// Zero or unknown sizes both give 0.
int64_t CHostSelector::QuerySize(const std::string& url, int tries, std::stop_token stop) {
  SizeAnswer answer = QuerySizeDetailed(url, tries, stop);
  return answer.size > 0 ? answer.size : 0;
}

// Tries up to n times with one pinned address. A positive length without a foreign encoding
// returns at once. A successful HEAD without a length switches to GET at once; a GET with length 0
// gives a known size of 0, and any other GET without a length gives no_length. Failures wait
// size_retry_wait, or Retry-After for 429/503 until max_wait would be passed.
CHostSelector::SizeAnswer CHostSelector::QuerySizeDetailed(const std::string& url, int tries, std::stop_token stop,
                                                           std::chrono::milliseconds max_wait) {
  // Zero or negative tries mean ten.
  const int n = tries < 1 ? 10 : tries;
  SizeAnswer answer;
  SizeQuery query;
  query.handle.reset(curl_easy_init());
  if (!query.handle) {
    Log(kLogError, "[ERROR] multi, curl_easy_init failed!");
    answer.cause = "libcurl handle not created";
    return answer;
  }
  query.state.stop_at_body = true;
  query.state.stop = stop;
  // Each query uses and counts one address; with no address table it runs without pinning.
  std::string address = TakeLeastUsedAddress();
  UrlParts parts;
  if (!address.empty() && SplitUrl(url, parts)) {
    for (const std::string& entry : PinEntries(parts, address)) query.resolve.Append(entry);
  }
  SetSizeQueryOptions(query, url, options_);
  int tls_errors = 0;
  bool asking_get = false;
  std::chrono::milliseconds waited{0};
  for (int i = 0; i < n && !stop.stop_requested(); ++i) {
    // With n = 10, tries 0 to 4 use HEAD and tries 5 to 9 use GET, unless a successful HEAD
    // without a length switches earlier.
    if (!asking_get && i > 0 && i == n / 2) {  // the later half asks for the body: some servers ignore HEAD
      AskWithGet(query);
      asking_get = true;
    }
    const SizeTry t = PerformSizeTry(query);
    if (t.code != CURLE_OK) {
      answer.cause = DescribeTransferFailure(static_cast<int>(t.code), t.status, url);
      // Only a success resets the count, so six TLS failures with no success between them end the
      // loop, even if other failures came in between.
      if (IsTlsError(t.code) && ++tls_errors >= 6) {
        Log(kLogWarn, "[WARN] multi, ssl error %d times in a row, stop retrying this host.", tls_errors);
        break;
      }
    } else {
      tls_errors = 0;
      answer.effective_url = t.effective_url;
      answer.content_type = t.content_type;
      // A length with a Content-Encoding other than identity is not the file's own length, so it
      // is not taken.
      if (t.length > 0 && !t.encoded) {
        answer.size = t.length;
        answer.known = true;
        answer.no_length = false;
        answer.cause.clear();
        return answer;
      }
      // "0" or no length from a HEAD may be the HEAD's fault: a GET decides.
      if (asking_get) {
        // A GET that announces 0 is taken as an empty file.
        if (t.length == 0 && !t.encoded) {
          answer.known = true;
          answer.cause.clear();
          return answer;
        }
        answer.no_length = true;
        answer.cause = t.encoded ? "encoded answer without the file's length" : "answer without a length";
        Log(kLogWarn, "[WARN] multi, size query: http code=[%ld], %s.", t.status, answer.cause.c_str());
        return answer;
      }
      AskWithGet(query);
      asking_get = true;
      continue;
    }
    // No wait after the last try.
    if (i + 1 >= n) break;
    std::chrono::milliseconds wait = options_.size_retry_wait;
    // Retry-After counts only with 429 or 503; waited adds up those waits over the whole query.
    if (t.retry_after > 0 && (t.status == 503 || t.status == 429)) {
      wait = std::chrono::seconds(t.retry_after);
      if (waited + wait > max_wait) {
        Log(kLogError, "[ERROR] multi, size query: http code=[%ld] asks to retry after [%lld] s, beyond the bound.",
            t.status, static_cast<long long>(t.retry_after));
        answer.bound_reached = true;
        answer.cause = "HTTP " + std::to_string(t.status) + ", retry after " + std::to_string(t.retry_after) + " s";
        return answer;
      }
      Log(kLogInfo, "[INFO] multi, size query: http code=[%ld], retry after [%lld] s.", t.status,
          static_cast<long long>(t.retry_after));
      waited += wait;
    }
    // SleepFor returns false when stopped, which ends the loop with the answer gathered so far.
    if (!clock_.SleepFor(wait, stop)) break;
  }
  return answer;
}

std::string CHostSelector::TakeLeastUsedAddress() {
  std::lock_guard lock(map_mutex_);
  auto least = addresses_.end();
  for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
    if (least == addresses_.end() || it->second < least->second) least = it;
  }
  if (least == addresses_.end()) return {};
  ++least->second;
  return least->first;
}

void CHostSelector::ClearAddresses() {
  std::lock_guard lock(map_mutex_);
  addresses_.clear();
}

std::map<std::string, uint32_t> CHostSelector::Addresses() const {
  std::lock_guard lock(map_mutex_);
  return addresses_;
}

bool CHostSelector::TryAliasHostsForSize(HostJob& job, std::stop_token stop) {
  return RunAliasRound(job, RoundKind::kForSize, 0, {}, stop);
}

bool CHostSelector::SwitchAliasForTls(HostJob& job, int32_t tls_error_count,
                                      const std::function<void()>& discard_temp_file, std::stop_token stop) {
  return RunAliasRound(job, RoundKind::kForTls, tls_error_count, discard_temp_file, stop);
}

// Clears the task's sticky host first, so a failed round leaves it on its origin. It tries at most
// kHostsPerRound plausible hosts other than the origin and stops at the first success. After a
// failure, the addresses of the starting URL are rebuilt; a TLS round then restores the starting
// size and a size round sets it to 0.
bool CHostSelector::RunAliasRound(HostJob& job, RoundKind kind, int32_t tls_error_count,
                                  const std::function<void()>& discard_temp_file, std::stop_token stop) {
  const bool tls = kind == RoundKind::kForTls;
  // Clearing also resets the sticky failure count.
  alias_.SetStickyHost(job.task_id, {});
  if (!alias_.BeginAliasRound(job.task_id)) return false;
  std::vector<std::string> hosts = alias_.GetAliasHosts(job.task_id, job.exe_version);
  if (hosts.empty()) {
    if (tls) Log(kLogWarn, "[WARN] multi, ssl error, but no alias host available.");
    if (!tls) Log(kLogWarn, "[WARN] multi, no alias host available.");
    return false;
  }
  UrlParts parts;
  // The parse result is not checked; without "://" the origin stays empty and no alias is skipped
  // as the origin.
  SplitUrl(job.url, parts);
  const std::string origin = parts.host;
  const int count = static_cast<int>(hosts.size());
  if (tls) {
    Log(kLogInfo, "[INFO] multi, ssl error count=[%d], try alias hosts, origin=[%s], count=[%d].", tls_error_count,
        origin.c_str(), count);
  } else {
    Log(kLogInfo, "[INFO] multi, try alias hosts, origin=[%s], count=[%d].", origin.c_str(), count);
  }
  const std::string start_url = job.url;
  const int64_t start_size = job.total_size;
  int tried = 0;
  for (const std::string& host : hosts) {
    // Empty entries and the origin itself are skipped without using up a try.
    if (host.empty() || host == origin) continue;
    if (!IsPlausibleHost(host)) {
      // Never spliced into a URL, never printed as it stands.
      Log(kLogWarn, "[WARN] multi, skip alias host that is not a host name, length=[%d].", static_cast<int>(host.size()));
      continue;
    }
    if (tried >= CAliasSwitchState::kHostsPerRound) {
      Log(kLogWarn, "[WARN] multi, alias host try limit reached (%d).", CAliasSwitchState::kHostsPerRound);
      break;
    }
    if (stop.stop_requested()) break;
    ++tried;
    if (TryOneAlias(job, kind, origin, host, discard_temp_file, stop)) return true;
  }
  ClearAddresses();
  // The cache is cleared and the starting host set up again, so later transfers pin its addresses;
  // the size written here is replaced just below.
  if (!stop.stop_requested()) PrepareHost(start_url, true, job.total_size, stop);
  if (tls) {
    job.total_size = start_size;
    Log(kLogError, "[ERROR] multi, ssl error, all alias hosts failed, tried=[%d].", tried);
  } else {
    job.total_size = 0;
    Log(kLogError, "[ERROR] multi, all alias hosts failed, tried=[%d].", tried);
  }
  return false;
}

// Sets up the alias's addresses, then asks for its size with two tries. A size round takes any
// positive size and stores it in the job. A TLS round needs the size the download already
// expected, and on success discards the partial file. On success the job's URL and sticky host
// move to the alias.
bool CHostSelector::TryOneAlias(HostJob& job, RoundKind kind, const std::string& origin, const std::string& host,
                                const std::function<void()>& discard_temp_file, std::stop_token stop) {
  const bool tls = kind == RoundKind::kForTls;
  const std::string alias_url = ReplaceUrlHost(job.url, host);
  if (tls) Log(kLogInfo, "[INFO] multi, ssl error, try alias host=[%s].", host.c_str());
  if (!tls) Log(kLogInfo, "[INFO] multi, try alias host=[%s], url=[%s].", host.c_str(), alias_url.c_str());
  const int64_t expected = job.total_size;
  ClearAddresses();
  // The outcome is not checked; with no addresses the size query below runs without pinning.
  PrepareHost(alias_url, true, job.total_size, stop);
  // PrepareHost may have written the alias probe's length; a TLS round keeps the size the partial
  // download was based on.
  if (tls) job.total_size = expected;
  const int64_t size = QuerySize(alias_url, 2, stop);
  if (!tls && size <= 0) {
    Log(kLogWarn, "[WARN] multi, alias host failed, host=[%s].", host.c_str());
    return false;
  }
  if (tls && (size <= 0 || size != expected)) {
    Log(kLogWarn, "[WARN] multi, alias host size mismatch, host=[%s], size=[%lld], expect=[%lld], skip.", host.c_str(),
        static_cast<long long>(size), static_cast<long long>(expected));
    return false;
  }
  if (tls) {
    // The next attempt starts fresh on the new host.
    if (discard_temp_file) discard_temp_file();
    Log(kLogInfo, "[INFO] multi, ssl error, switch host [%s] -> [%s], size=[%lld].", origin.c_str(), host.c_str(),
        static_cast<long long>(size));
  } else {
    Log(kLogInfo, "[INFO] multi, alias host success, [%s] -> [%s], size=[%lld].", origin.c_str(), host.c_str(),
        static_cast<long long>(size));
    job.total_size = size;
  }
  // Job, task state and sticky failure count all move to the alias together, so
  // ReportAttemptFailed later counts against this host.
  job.url = alias_url;
  job.sticky_host = host;
  alias_.SetStickyHost(job.task_id, host);
  return true;
}

// Only jobs on a sticky host count; results 9 and 10 are not counted against it.
void CHostSelector::ReportAttemptFailed(const HostJob& job, int32_t result) {
  if (job.sticky_host.empty() || result == 9 || result == 10) return;
  alias_.ReportStickyHostFailure(job.task_id);
}

// Keeps the sticky host but resets rounds, gave_up and the failure count.
void CHostSelector::ReportDownloadSucceeded(const HostJob& job) { alias_.ResetAliasRounds(job.task_id); }

}  // namespace ns_PEM
