/*
 * Fetches four kinds of per-product download settings from the secondary API service (related
 * product ids, preheat config, slice strategy and alias hosts) and times a ranged CDN download to
 * estimate bandwidth. Each public getter first asks a process-wide cache. On a miss it gets an
 * access token, sends a GET through ServiceGet, checks the success marker, parses "data" and
 * stores only successful answers. Timeouts, service errors and malformed answers return a
 * default-constructed value and are not cached, so the next call asks again. The Read*Answer
 * functions expose the same parsers without network, and the testing hooks swap the timeout, the
 * probe clock and the probe second, and clear the caches.
 */
#include "server_api/strategy_services.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "server_api/curl_transport.h"
#include "common/log.h"
#include "common/url.h"
#include "platform/system_info.h"
#include "server_api/service_endpoints.h"

namespace oru {
namespace {

using namespace std::chrono_literals;

// Token version for the relation, preheat and slice tokens, and for alias hosts when the caller's
// version is empty.
constexpr const char* kTokenVersion = "1.1.1";
constexpr std::chrono::milliseconds kRelationTimeout = 10s;
constexpr std::chrono::milliseconds kStrategyTimeout = 5s;
constexpr int32_t kCurlTimedOut = CURLE_OPERATION_TIMEDOUT;  // 28
// Beyond these a probe measures nothing new and only delays the download.
constexpr int32_t kMaxProbeMb = 64;
constexpr int32_t kMaxProbeSeconds = 30;

// Read on every request through StrategyTimeout, so a value set by SetStrategyTimeoutForTesting
// applies to the next call. The relation call uses kRelationTimeout instead, and the warning texts
// say "5s" whatever this holds.
std::atomic<int64_t> g_strategy_timeout_ms{kStrategyTimeout.count()};
// Null means SystemClock. The pointer is not owned, so a clock set here must outlive every probe
// that reads it.
std::atomic<Clock*> g_probe_clock{nullptr};
// Length of one probe "second" in milliseconds. The libcurl timeout is time_s times this, so a
// test setting 10 turns a 30 s cap into 300 ms.
std::atomic<int64_t> g_probe_second_ms{1000};

// One cache of successful answers; any thread.
template <typename Key, typename Value>
class AnswerCache {
 public:
  // Returns a copy, so the caller never holds a reference into the map after the lock is released.
  std::optional<Value> Find(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(key);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }
  // Overwrites any earlier answer for the same key, so the last writer wins.
  void Store(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    answers_[key] = std::move(value);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    answers_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<Key, Value> answers_;
};

// Preheat and slice answers are keyed by product id alone. Package size, throughput, strategy name
// and tier basis do not take part in lookup, so the first success for a product answers every
// later call for it.
struct StrategyCaches {
  AnswerCache<int32_t, std::vector<int32_t>> relation;
  AnswerCache<int32_t, PreheatConfig> preheat;
  AnswerCache<int32_t, SliceStrategy> slice;
  AnswerCache<std::string, std::vector<std::string>> alias;
  // Held for a whole alias-host call, so concurrent downloads ask one after
  // another and the later ones are usually answered from the cache.
  std::mutex alias_call;
};

StrategyCaches& Caches() {
  // Function-local static initialisation makes the first call thread-safe from any thread.
  static auto* caches = new StrategyCaches();  // never destroyed: used until exit
  return *caches;
}

std::chrono::milliseconds StrategyTimeout() { return std::chrono::milliseconds(g_strategy_timeout_ms.load()); }

Clock& ProbeClock() {
  Clock* clock = g_probe_clock.load();
  return clock != nullptr ? *clock : SystemClock();
}

// The path is appended as is, so it must begin with '/' and carry its own query encoding.
std::string ServiceUrl(const std::string& path_and_query) {
  return GetServiceEndpoints().api_secondary + path_and_query;
}

std::string BearerLine(const std::string& token) { return "Authorization: Bearer " + token; }

// GET with the settings all four services share.
std::string ServiceGet(const std::string& url, const HeaderList& headers, std::chrono::milliseconds timeout,
                       int32_t* curl_code) {
  *curl_code = 0;
  // curl_code is zeroed first so every caller starts from 0 before CurlRequest reports a transfer
  // code.
  return CurlRequest(RequestMethod::Get, url, headers, true, false, std::string(), curl_code, timeout);
}

// The services' success marker, checked on the text as the service writes
// it and on the parsed answer, so that a "code":0 nested somewhere else
// cannot pass for success.
bool IsServiceSuccess(const std::string& response) {
  // Both tests must pass. {"code":1,"data":{"code":0}} contains the text but fails ReadApiCode.
  // {"code": 0} with a space fails the text search even though its parsed code is 0.
  return response.find("\"code\":0") != std::string::npos && ReadApiCode(response) == 0;
}

// A non-negative whole-number member, fraction dropped; 0 for anything else
// (negative numbers, texts, values beyond 32 bits).
int32_t ReadInt(JsonView object, std::string_view name) {
  std::optional<double> value = object.Get(name).Number();
  // Examples: 12.9 reads as 12 through the truncating cast, -1 reads as 0, and 3e9 exceeds
  // INT32_MAX and reads as 0.
  if (!value || !std::isfinite(*value) || *value < 0 || *value > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(*value);
}

std::string ReadText(JsonView object, std::string_view name) { return object.Get(name).String().value_or(""); }

bool ReadFlag(JsonView object, std::string_view name) { return object.Get(name).Bool().value_or(false); }

// A positive whole number within 32 bits.
std::optional<int32_t> PositiveId(JsonView element) {
  std::optional<double> value = element.Number();
  if (!value || !std::isfinite(*value) || *value < 1 || *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  // Unlike ReadInt, a fraction is rejected rather than truncated: 7.5 gives nullopt, and so do 0
  // and -3.
  if (std::trunc(*value) != *value) return std::nullopt;
  return static_cast<int32_t>(*value);
}

// --------------------------------------------------------------- relations

// The ids of a relation answer; nullopt when "data" is not an array.
std::optional<std::vector<int32_t>> ReadRelationIds(const std::string& response) {
  // A parse failure also gives nullopt. Elements that are not positive whole numbers are skipped
  // silently, so [3,"x",0,5] yields {3,5}.
  std::optional<JsonDocument> doc = JsonDocument::Parse(response);
  if (!doc) return std::nullopt;
  JsonView data = doc->root().Get("data");
  if (!data.IsArray()) return std::nullopt;
  std::vector<int32_t> ids;
  for (int i = 0; i < data.Size(); ++i) {
    if (std::optional<int32_t> id = PositiveId(data.At(i))) ids.push_back(*id);
  }
  return ids;
}

// ----------------------------------------------------------------- preheat

PreheatConfig ReadPreheat(JsonView data) {
  PreheatConfig config;
  config.preheat_file_size_mb = ReadInt(data, "preheat_file_size_mb");
  config.max_probe_time_s = ReadInt(data, "max_probe_time_s");
  config.version = ReadText(data, "version");
  config.hit_strategy = ReadFlag(data, "hit_strategy");
  // Enabling depends only on the probe time. A missing, zero or negative max_probe_time_s disables
  // preheat even when a file size is given.
  config.enabled = config.max_probe_time_s >= 1;
  return config;
}

std::string PreheatUrl(int32_t product_id, int32_t package_size, const std::string& strategy_name) {
  return ServiceUrl("/v3/downloader/strategy/preheat?pid=" + std::to_string(product_id) +
                    "&package_size=" + std::to_string(package_size) + "&strategy_name=" + UrlEncode(strategy_name));
}

// ------------------------------------------------------------------- slice

SliceStrategy ReadSlice(JsonView data) {
  SliceStrategy strategy;
  strategy.slice_count = ReadInt(data, "slice_count");
  strategy.concurrency = ReadInt(data, "concurrency");
  strategy.slice_upper_limit = ReadInt(data, "slice_upper_limit");
  strategy.target_slice_size = ReadInt(data, "target_slice_size");
  strategy.version = ReadText(data, "version");
  strategy.hit_strategy = ReadFlag(data, "hit_strategy");
  strategy.network_tier_label = ReadText(data, "network_tier_label");
  strategy.package_tier_min_mb = ReadText(data, "package_tier_min_mb");
  strategy.package_tier_max_mb = ReadText(data, "package_tier_max_mb");
  // Set whenever "data" is an object, even if every number read as 0. Failure paths return a
  // default-constructed SliceStrategy instead.
  strategy.valid = true;
  return strategy;
}

std::string FormatThroughput(double throughput) {
  char text[64];
  // Two decimals, so 12.345 is sent as "12.35".
  std::snprintf(text, sizeof(text), "%.2f", throughput);
  return text;
}

std::string SliceUrl(int32_t product_id, int32_t package_size, double throughput, bool enable_custom_strategy,
                     const std::string& strategy_name, int32_t network_tier_basis) {
  // The bool goes out as 1 or 0, and every text value is URL-encoded.
  return ServiceUrl("/v3/downloader/strategy?pid=" + std::to_string(product_id) +
                    "&throughput_mbps=" + UrlEncode(FormatThroughput(throughput)) +
                    "&package_size=" + std::to_string(package_size) +
                    "&enable_custom_strategy=" + std::to_string(enable_custom_strategy ? 1 : 0) +
                    "&strategy_name=" + UrlEncode(strategy_name) +
                    "&network_tier_basis=" + std::to_string(network_tier_basis));
}

void LogSliceSuccess(int32_t product_id, const SliceStrategy& s) {
  Log(kLogInfo,
      "[INFO] GetSliceStrategy, success, product_id=[%d], slice_count=[%d], concurrency=[%d], "
      "slice_upper_limit=[%d], target_slice_size=[%d], version=[%s], hit_strategy=[%d], network_tier=[%s], "
      "package_tier_min_mb=[%s], package_tier_max_mb=[%s]",
      product_id, s.slice_count, s.concurrency, s.slice_upper_limit, s.target_slice_size, s.version.c_str(),
      s.hit_strategy ? 1 : 0, s.network_tier_label.c_str(), s.package_tier_min_mb.c_str(),
      s.package_tier_max_mb.c_str());
}

// ------------------------------------------------------------ alias hosts

int32_t AliasPlatformNumber() {
  const MachineFacts& facts = GetMachineFacts();
  // Gives 1 when facts.wow64 is false, 8 when it is true and the native architecture is ARM64, and
  // 2 otherwise. The number is sent to the service and is part of the alias cache key.
  if (!facts.wow64) return 1;
  if (facts.native == CpuArchitecture::kArm64) return 8;
  return 2;
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// "name" or "name:port": the shape of a host the download engine can pin.
bool IsPlausibleHost(std::string_view host) {
  // Only the first colon splits, so "a:1:2" fails on the non-digit in its port. The five-digit
  // limit keeps stoi within int range, and the range check then rejects "a:0" and "a:99999". A
  // bracketed IPv6 literal fails the character check.
  size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsHostNameChar)) return false;
  if (colon == std::string_view::npos) return true;
  std::string_view port = host.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

// Host part of a piece the service sent: trimmed, scheme dropped, path cut.
std::string NormaliseAliasHost(std::string_view piece) {
  constexpr std::string_view kTrim = " \t\r\n\"";
  size_t first = piece.find_first_not_of(kTrim);
  if (first == std::string_view::npos) return {};
  piece = piece.substr(first, piece.find_last_not_of(kTrim) - first + 1);
  size_t scheme = piece.find("://");
  if (scheme != std::string_view::npos) piece.remove_prefix(scheme + 3);
  // The scheme separator is searched anywhere in the piece, not only at its start.
  return std::string(piece.substr(0, piece.find('/')));
}

std::vector<std::string> ReadAliasHosts(const std::string& response) {
  std::vector<std::string> hosts;
  std::optional<JsonDocument> doc = JsonDocument::Parse(response);
  JsonView data = doc ? doc->root().Get("data") : JsonView();
  // Order is kept. Non-string elements and empty results are skipped silently, and implausible
  // hosts are logged and dropped.
  for (int i = 0; i < data.Size(); ++i) {
    std::optional<std::string> piece = data.At(i).String();
    if (!piece) continue;
    std::string host = NormaliseAliasHost(*piece);
    if (host.empty()) continue;
    if (!IsPlausibleHost(host)) {
      Log(kLogWarn, "[WARN] GetDownloadAliasHosts, host dropped, host=[%s]", host.c_str());
      continue;
    }
    hosts.push_back(std::move(host));
  }
  return hosts;
}

// The hosts of the service's answer; nullopt when the request failed.
std::optional<std::vector<std::string>> FetchAliasHosts(int32_t product_id, const std::string& version,
                                         const std::string& client_serial, int32_t platform) {
  const std::string url = ServiceUrl("/v5/product/download-alias-host?pid=" + std::to_string(product_id) +
                                     "&version=" + UrlEncode(version) + "&platform=" + std::to_string(platform));
  Log(kLogInfo, "[INFO] GetDownloadAliasHosts, url=[%s]", url.c_str());
  // Only the token and the X-Prod-Ver header fall back to kTokenVersion. The URL still carries the
  // caller's version, empty or not.
  const std::string token_version = version.empty() ? kTokenVersion : version;
  const std::string token = GetAccessToken(std::to_string(product_id), client_serial, token_version);
  int32_t curl_code = 0;
  const std::string response = ServiceGet(
      url, DownloadAliasHostHeaders(product_id, token, token_version, client_serial), StrategyTimeout(), &curl_code);
  Log(kLogInfo, "[INFO] GetDownloadAliasHosts, response=[%s]", response.c_str());
  // Timeouts are reported on their own. Any other transfer failure reaches the success check,
  // whose log includes curl_code.
  if (curl_code == kCurlTimedOut) {
    Log(kLogWarn, "[WARN] GetDownloadAliasHosts, timeout (5s), skip. product_id=[%d], version=[%s]", product_id,
        version.c_str());
    return std::nullopt;
  }
  if (!IsServiceSuccess(response)) {
    Log(kLogWarn,
        "[WARN] GetDownloadAliasHosts, api error, product_id=[%d], version=[%s], curl_code=[%d], response=[%s]",
        product_id, version.c_str(), curl_code, response.c_str());
    return std::nullopt;
  }
  // A successful answer whose hosts were all dropped gives an empty vector, which
  // GetDownloadAliasHosts treats as no answer and does not cache.
  return ReadAliasHosts(response);
}

// ------------------------------------------------------------------- probe

size_t CountBytes(char*, size_t size, size_t count, void* user) {
  *static_cast<int64_t*>(user) += static_cast<int64_t>(size * count);
  // Reporting every byte as consumed keeps libcurl going. The body is only counted, never kept.
  return size * count;
}

// Converts for the %lld format, since int64_t need not be long long.
long long Ll(int64_t value) { return static_cast<long long>(value); }

// One timed ranged GET whose body is counted and dropped. nullopt when no
// handle could be made (logged); otherwise the transfer's code, with the
// bytes received and the seconds it took.
std::optional<CURLcode> RunProbe(const std::string& url, int32_t size_mb, int32_t time_s, int64_t* bytes,
                                 double* elapsed) {
  CurlEasyHandle handle = NewCurlEasyHandle();
  if (!handle) {
    Log(kLogError, "[ERROR] ProbeCdnBandwidth, curl init failed!");
    return std::nullopt;
  }
  CURL* h = handle.get();
  CurlHeaderSlist headers = BuildCurlHeaderList(
      {"Range: bytes=0-" + std::to_string(static_cast<int64_t>(size_mb) * 1048576 - 1), "connection: close"});
  SetSharedTransportOptions(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CountBytes);
  // The counter belongs to the caller and is added to, not reset, so ProbeCdnBandwidth starts it
  // at 0.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, bytes);
  // An error page is not the package: its bytes say nothing about bandwidth.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // With the default second this is at most 30 × 1000 = 30000 ms, since time_s is already capped.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_s * g_probe_second_ms.load()));
  Log(kLogInfo, "[INFO] ProbeCdnBandwidth, start, url=[%s], probe_size_mb=[%d], max_time_s=[%d]", url.c_str(),
      size_mb, time_s);
  Clock& clock = ProbeClock();
  // Timing covers only curl_easy_perform, which includes connection setup as well as the body.
  const Clock::Ticks start = clock.NowTicks();
  const CURLcode code = curl_easy_perform(h);
  *elapsed = static_cast<double>((clock.NowTicks() - start).count()) / 1000.0;
  return code;
}

}  // namespace

// Any failure, and a successful answer without ids, returns an empty list. Only non-empty lists
// are cached, so an empty answer is asked again on the next call. Timeouts are not told apart from
// other failures here.
std::vector<int32_t> GetRelationProductIds(int32_t product_id, const std::string& client_serial) {
  if (std::optional<std::vector<int32_t>> cached = Caches().relation.Find(product_id)) {
    Log(kLogInfo, "[INFO] GetRelationProductIds, use cache, product_id=[%d], relation_count=[%d]", product_id,
        static_cast<int>(cached->size()));
    return *cached;
  }
  const std::string url = ServiceUrl("/v5/product/get-relation-pid/" + std::to_string(product_id));
  Log(kLogInfo, "[INFO] GetRelationProductIds, url=[%s]", url.c_str());
  const std::string token = GetAccessToken(std::to_string(product_id), client_serial, kTokenVersion);
  int32_t curl_code = 0;
  const std::string response = ServiceGet(url, {BearerLine(token)}, kRelationTimeout, &curl_code);
  Log(kLogInfo, "[INFO] GetRelationProductIds, response=[%s]", response.c_str());
  if (!IsServiceSuccess(response)) {
    Log(kLogWarn, "[WARN] GetRelationProductIds, api error, product_id=[%d], response=[%s]", product_id,
        response.c_str());
    return {};
  }
  std::optional<std::vector<int32_t>> ids = ReadRelationIds(response);
  // Reached when "data" is not an array even though the success marker was present.
  if (!ids) return {};
  Log(kLogInfo, "[INFO] GetRelationProductIds, success, product_id=[%d], relation_count=[%d]", product_id,
      static_cast<int>(ids->size()));
  if (ids->empty()) return {};
  Caches().relation.Store(product_id, *ids);
  Log(kLogInfo, "[INFO] GetRelationProductIds, cache saved, product_id=[%d]", product_id);
  return *ids;
}

// On a cache hit, package_size and strategy_name are ignored, because the key is the product id
// alone.
PreheatConfig GetPreheatConfig(int32_t product_id, int32_t package_size, const std::string& client_serial,
                               const std::string& strategy_name) {
  if (std::optional<PreheatConfig> c = Caches().preheat.Find(product_id)) {
    Log(kLogInfo,
        "[INFO] GetPreheatConfig, use cache, product_id=[%d], preheat_file_size_mb=[%d], max_probe_time_s=[%d], "
        "hit_strategy=[%d]",
        product_id, c->preheat_file_size_mb, c->max_probe_time_s, c->hit_strategy ? 1 : 0);
    return *c;
  }
  const std::string url = PreheatUrl(product_id, package_size, strategy_name);
  Log(kLogInfo, "[INFO] GetPreheatConfig, url=[%s]", url.c_str());
  const std::string token = GetAccessToken(std::to_string(product_id), client_serial, kTokenVersion);
  int32_t curl_code = 0;
  const std::string response = ServiceGet(url, {BearerLine(token)}, StrategyTimeout(), &curl_code);
  Log(kLogInfo, "[INFO] GetPreheatConfig, response=[%s]", response.c_str());
  if (curl_code == kCurlTimedOut) {
    Log(kLogWarn, "[WARN] GetPreheatConfig, timeout (5s), skip. product_id=[%d], package_size_mb=[%d]", product_id,
        package_size);
    return {};
  }
  if (!IsServiceSuccess(response)) {
    Log(kLogWarn,
        "[WARN] GetPreheatConfig, api error, product_id=[%d], package_size_mb=[%d], curl_code=[%d], "
        "response=[%s]",
        product_id, package_size, curl_code, response.c_str());
    return {};
  }
  std::optional<JsonDocument> doc = JsonDocument::Parse(response);
  JsonView data = doc ? doc->root().Get("data") : JsonView();
  // A success answer without an object "data" is treated as a failure and is not cached.
  if (!data.IsObject()) return {};
  const PreheatConfig config = ReadPreheat(data);
  Log(kLogInfo,
      "[INFO] GetPreheatConfig, success, product_id=[%d], preheat_file_size_mb=[%d], max_probe_time_s=[%d], "
      "version=[%s], hit_strategy=[%d]",
      product_id, config.preheat_file_size_mb, config.max_probe_time_s, config.version.c_str(),
      config.hit_strategy ? 1 : 0);
  // Cached even when enabled is false, so a disabled answer holds for the rest of the process.
  Caches().preheat.Store(product_id, config);
  return config;
}

BandwidthProbeResult ProbeCdnBandwidth(const std::string& package_url, int32_t probe_size_mb,
                                       int32_t max_probe_time_s) {
  // Rejected before any handle is made, so nothing is sent for bad input.
  if (package_url.empty() || probe_size_mb <= 0 || max_probe_time_s <= 0) {
    Log(kLogWarn, "[WARN] ProbeCdnBandwidth, invalid params, probe_size_mb=[%d], max_probe_time_s=[%d]", probe_size_mb,
        max_probe_time_s);
    return {};
  }
  // Example: a request for 100 MB and 60 s becomes 64 MB and 30 s.
  const int32_t size_mb = std::min(probe_size_mb, kMaxProbeMb);
  const int32_t time_s = std::min(max_probe_time_s, kMaxProbeSeconds);
  int64_t bytes = 0;
  double elapsed = 0;
  std::optional<CURLcode> code = RunProbe(package_url, size_mb, time_s, &bytes, &elapsed);
  if (!code) return {};
  // Hitting the time cap is the expected end of a slow probe. The bytes counted up to that point
  // still give a throughput.
  if (*code != CURLE_OK && *code != CURLE_OPERATION_TIMEDOUT) {
    Log(kLogWarn, "[WARN] ProbeCdnBandwidth, curl failed, code=[%d], elapsed_s=[%.3f]", static_cast<int>(*code),
        elapsed);
    return {};
  }
  // Guards the division below against zero or near-zero time and against a transfer that delivered
  // nothing.
  if (elapsed < 0.001 || bytes <= 0) {
    Log(kLogWarn, "[WARN] ProbeCdnBandwidth, no data, bytes=[%lld], elapsed_s=[%.3f]", Ll(bytes), elapsed);
    return {};
  }
  // Throughput is bytes per second over 1,000,000, so 25,000,000 bytes in 2 s gives 12.5. The
  // initialiser order must match the field order of BandwidthProbeResult.
  BandwidthProbeResult result{static_cast<double>(bytes) / elapsed / 1000000.0, elapsed, bytes};
  Log(kLogInfo,
      "[INFO] ProbeCdnBandwidth, done, bytes=[%lld], elapsed_s=[%.3f], throughput_mbps=[%.2f], curl_code=[%d]",
      Ll(bytes), elapsed, result.throughput, static_cast<int>(*code));
  return result;
}

SliceStrategy GetSliceStrategy(int32_t product_id, int32_t package_size, double throughput,
                               bool enable_custom_strategy, const std::string& strategy_name,
                               int32_t network_tier_basis, const std::string& client_serial) {
  // On a hit, throughput, package size, custom flag, strategy name and tier basis are all ignored.
  if (std::optional<SliceStrategy> c = Caches().slice.Find(product_id)) {
    Log(kLogInfo,
        "[INFO] GetSliceStrategy, use cache, product_id=[%d], slice_count=[%d], concurrency=[%d], hit_strategy=[%d]",
        product_id, c->slice_count, c->concurrency, c->hit_strategy ? 1 : 0);
    return *c;
  }
  const std::string url =
      SliceUrl(product_id, package_size, throughput, enable_custom_strategy, strategy_name, network_tier_basis);
  Log(kLogInfo, "[INFO] GetSliceStrategy, url=[%s]", url.c_str());
  const std::string token = GetAccessToken(std::to_string(product_id), client_serial, kTokenVersion);
  int32_t curl_code = 0;
  const std::string response = ServiceGet(url, {BearerLine(token)}, StrategyTimeout(), &curl_code);
  Log(kLogInfo, "[INFO] GetSliceStrategy, response=[%s]", response.c_str());
  if (curl_code == kCurlTimedOut) {
    Log(kLogWarn,
        "[WARN] GetSliceStrategy, timeout (5s), skip. product_id=[%d], throughput_mbps=[%.2f], "
        "package_size_mb=[%d]",
        product_id, throughput, package_size);
    return {};
  }
  if (!IsServiceSuccess(response)) {
    Log(kLogWarn,
        "[WARN] GetSliceStrategy, api error, product_id=[%d], throughput_mbps=[%.2f], package_size_mb=[%d], "
        "curl_code=[%d], response=[%s]",
        product_id, throughput, package_size, curl_code, response.c_str());
    return {};
  }
  std::optional<JsonDocument> doc = JsonDocument::Parse(response);
  JsonView data = doc ? doc->root().Get("data") : JsonView();
  // A success answer without an object "data" yields a default strategy and is not cached.
  if (!data.IsObject()) return {};
  const SliceStrategy strategy = ReadSlice(data);
  LogSliceSuccess(product_id, strategy);
  Caches().slice.Store(product_id, strategy);
  return strategy;
}

std::vector<std::string> GetDownloadAliasHosts(int32_t product_id, const std::string& version,
                                               const std::string& client_serial) {
  const int32_t platform = AliasPlatformNumber();
  // Example: product 42, version "2.1" and platform 2 give the key "42_2.1_2".
  const std::string key = std::to_string(product_id) + "_" + version + "_" + std::to_string(platform);
  // Held across the network request, so alias calls for different keys also wait behind one
  // another, each for up to the strategy timeout.
  std::lock_guard call_lock(Caches().alias_call);
  if (std::optional<std::vector<std::string>> cached = Caches().alias.Find(key)) {
    Log(kLogInfo, "[INFO] GetDownloadAliasHosts, use cache, key=[%s], host_count=[%d]", key.c_str(),
        static_cast<int>(cached->size()));
    return *cached;
  }
  std::optional<std::vector<std::string>> fetched = FetchAliasHosts(product_id, version, client_serial, platform);
  // A failed request returns empty and leaves the cache untouched, so a later call retries.
  if (!fetched) return {};
  std::vector<std::string> hosts = std::move(*fetched);
  if (hosts.empty()) {
    Log(kLogWarn, "[WARN] GetDownloadAliasHosts, empty data, product_id=[%d], version=[%s]", product_id,
        version.c_str());
    return {};
  }
  Caches().alias.Store(key, hosts);
  Log(kLogInfo, "[INFO] GetDownloadAliasHosts, success, product_id=[%d], version=[%s], platform=[%d], host_count=[%d]",
      product_id, version.c_str(), platform, static_cast<int>(hosts.size()));
  return hosts;
}

HeaderList DownloadAliasHostHeaders(int32_t product_id, const std::string& token, const std::string& token_version,
                                    const std::string& client_serial) {
  // The order shown is the header order. X-Prod-Ver gets the token version, which is kTokenVersion
  // when the caller's version was empty.
  return {
      "Content-Type: application/json",
      BearerLine(token),
      "X-Prod-Id: " + std::to_string(product_id),
      "X-Prod-Ver: " + token_version,
      "X-Client-Type: 1",
      "X-Client-Sn: " + client_serial,
  };
}

std::optional<std::vector<int32_t>> ReadRelationAnswer(const std::string& response) {
  // Unlike the preheat and slice readers, this one does not check the success marker. It only
  // requires "data" to be an array.
  return ReadRelationIds(response);
}

std::optional<PreheatConfig> ReadPreheatAnswer(const std::string& response) {
  // Applies the same success check and object test as GetPreheatConfig, without fetching or
  // caching.
  if (!IsServiceSuccess(response)) return std::nullopt;
  std::optional<JsonDocument> doc = JsonDocument::Parse(response);
  JsonView data = doc ? doc->root().Get("data") : JsonView();
  if (!data.IsObject()) return std::nullopt;
  return ReadPreheat(data);
}

std::optional<SliceStrategy> ReadSliceAnswer(const std::string& response) {
  if (!IsServiceSuccess(response)) return std::nullopt;
  std::optional<JsonDocument> doc = JsonDocument::Parse(response);
  JsonView data = doc ? doc->root().Get("data") : JsonView();
  if (!data.IsObject()) return std::nullopt;
  return ReadSlice(data);
}

// Does not check the success marker. Unparsable or failing answers give an empty list.
std::vector<std::string> ReadAliasHostsAnswer(const std::string& response) { return ReadAliasHosts(response); }

void ResetStrategyCachesForTesting() {
  StrategyCaches& caches = Caches();
  caches.relation.Clear();
  caches.preheat.Clear();
  caches.slice.Clear();
  // Taking the call lock waits for any in-flight alias request to finish, so its Store lands
  // before the Clear. The other caches are cleared without such a wait.
  std::lock_guard call_lock(caches.alias_call);
  caches.alias.Clear();
}

void SetStrategyTimeoutForTesting(std::chrono::milliseconds timeout) {
  // A zero or negative value restores the 5 s default.
  g_strategy_timeout_ms.store(timeout.count() > 0 ? timeout.count() : kStrategyTimeout.count());
}

void SetProbeTimingForTesting(Clock* clock, std::chrono::milliseconds probe_second) {
  // Passing null restores SystemClock, and a non-positive second restores 1000 ms.
  g_probe_clock.store(clock);
  g_probe_second_ms.store(probe_second.count() > 0 ? probe_second.count() : 1000);
}

}  // namespace oru
