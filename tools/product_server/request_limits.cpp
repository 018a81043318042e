/*
 * Looks up an endpoint name's request body limit in a fixed table. Any name not listed falls back
 * to kDefaultBodyLimit.
 */
#include "product_server/request_limits.h"

#include <map>

namespace oru::product_server {

int64_t RequestBodyLimit(const std::string& endpoint) {
  static const std::map<std::string, int64_t> kLimits = {
      {"logupload", kUploadBodyLimit}, {"ticketupload", kUploadBodyLimit}, {"collect", kCollectorBodyLimit},
      {"track", kJsonBodyLimit},       {"ticket", kJsonBodyLimit},         {"logreport", kJsonBodyLimit},
      {"whitelist", kJsonBodyLimit},   {"token", kJsonBodyLimit},          {"offerapply", kJsonBodyLimit},
      {"offer", kJsonBodyLimit},       {"admin", kJsonBodyLimit},
  };
  auto it = kLimits.find(endpoint);
  // For example, "package" is not in the table, so it gets 64 KiB.
  return it == kLimits.end() ? kDefaultBodyLimit : it->second;
}

}  // namespace oru::product_server
