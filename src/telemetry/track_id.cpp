#include "telemetry/track_id.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "common/json.h"
#include "common/log.h"
#include "common/md5.h"
#include "common/url.h"
#include "platform/system_info.h"
#include "server_api/curl_request.h"
#include "telemetry/report_store.h"

namespace oru {
namespace {

constexpr std::chrono::seconds kTrackIdTimeout{10};

// The answer is parsed as JSON: a "data" text is only taken from a
// well-formed object whose top-level "code" is the number 0.
std::optional<std::string> TrackIdFromAnswer(const std::string& answer) {
  if (ReadApiCode(answer) != 0) return std::nullopt;
  auto doc = JsonDocument::Parse(answer);
  if (!doc) return std::nullopt;
  std::optional<std::string> data = doc->root().Get("data").String();
  if (!data || data->empty()) return std::nullopt;
  return data;
}

// The id only has to differ between runs; without the random source the
// monotonic clock's low bits do.
uint32_t PseudoRandom() {
  uint32_t value = 0;
  if (FillRandomBytes(&value, sizeof value)) return value;
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

std::string LocalTrackId(const std::string& product_id, uint32_t timestamp, uint32_t random) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "_%u_%u", timestamp, random);
  return Md5Hex(product_id + suffix, HexCase::kLower);
}

std::string RequestTrackId(const std::string& product_id, const Clock& clock) {
  const std::string url =
      ReportStore::Instance().platform_origin() + "api/v1/prodweb/trk?pid=" + UrlEncode(product_id) + "&os=Windows";
  Log(kLogInfo, "[INFO] get tid: %s", url.c_str());
  int32_t result = -1;
  const std::string answer = CurlRequest(RequestMethod::Get, url, {}, false, false, {}, &result, kTrackIdTimeout);
  Log(kLogInfo, "[INFO] response tid: %s", answer.c_str());
  if (result == 0) {
    if (std::optional<std::string> tid = TrackIdFromAnswer(answer)) return *tid;
  }
  const auto timestamp = static_cast<uint32_t>(UnixSeconds(clock.Now()));
  const uint32_t random = PseudoRandom();
  const std::string tid = LocalTrackId(product_id, timestamp, random);
  Log(kLogInfo, "[INFO] generate local tid: pid=[%s], timestamp=[%u], random=[%u], tid=[%s]", product_id.c_str(),
      timestamp, random, tid.c_str());
  return tid;
}

}  // namespace oru
