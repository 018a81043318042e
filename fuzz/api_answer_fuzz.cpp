// Feeds arbitrary bytes to every reader of the product API's JSON answers:
// the access token, the strategy services (relations, preheat, slice, alias
// hosts) and the retention offer. Server data: any bytes must be survived.
// Alias hosts are checked to be host names only (they go into URLs).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "server_api/curl_request.h"
#include "server_api/strategy_services.h"
#include "support/retention_offer.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  oru::ReadApiCode(answer);
  oru::ReadAccessToken(answer);
  oru::ReadRelationAnswer(answer);
  oru::ReadPreheatAnswer(answer);
  oru::ReadSliceAnswer(answer);
  for (const std::string& host : oru::ReadAliasHostsAnswer(answer)) {
    Check(!host.empty() && host.find('/') == std::string::npos && host.find('@') == std::string::npos);
  }
  oru::ReadRetentionOfferAnswer(answer);
  return 0;
}
